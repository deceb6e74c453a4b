// Subscriptions of registered phones at the server: the routing of SUBSCRIBE and its refusals, the
// four event packages with their NOTIFYs, resource lists in batches, the answers to NOTIFY, the
// fan-out of status, data and voicemail news, and the ends of a subscription.
#include <gtest/gtest.h>

#include "RegistrarTestSupport.h"
#include "VkSIP/VkSIPSrvSubscr.h"

namespace {

using namespace regtest;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ManualEnvironment);

// Builds the text of one SUBSCRIBE from alice; the defaults ask for bob's presence. A test repeats
// the callId to refresh or end a subscription and takes a new one to create another.
struct Subscribe {
  std::string to = "bob";
  std::string event = "presence";
  std::string callId = "sub-1";
  // Goes into the branch as well, so a later request with the same callId needs a higher number,
  // both for its order in the dialog and to be a transaction of its own.
  int cseq = 1;
  std::string expires = "3600";
  // Whole header lines, each with its CRLF: the text goes in unchanged ahead of Content-Length.
  std::string extra;
  std::string body;     // a resource list when set
  std::string contact;  // "" gives the phone's own address
  std::string Text(const Phone& phone, int port) const {
    std::string t = "SUBSCRIBE sip:" + to + "@tarvo.test:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                    phone.ip + ":" + std::to_string(phone.port) + ";branch=z9hG4bK-" + callId + "-" +
                    std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@tarvo.test>;tag=s" + callId +
                    "\r\nTo: <sip:" + to + "@tarvo.test>\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
                    " SUBSCRIBE\r\nContact: " +
                    (contact.empty() ? "<sip:alice@" + phone.ip + ":" + std::to_string(phone.port) + ">" : contact) +
                    "\r\n";
    // An empty event or expires leaves the header out altogether, which is how the tests reach the
    // missing Event and the default duration.
    if (!event.empty()) t += "Event: " + event + "\r\n";
    if (!expires.empty()) t += "Expires: " + expires + "\r\n";
    if (!body.empty()) t += "Content-Type: application/resource-lists+xml\r\n";
    return t + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// The names go into the XML unescaped and repeated ones stay repeated, which the batch test uses
// to show that the server drops the second.
std::string ResourceList(const std::vector<std::string>& users) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
      "<list>";
  for (const std::string& u : users) body += "<entry uri=\"sip:" + u + "@tarvo.test\"/>";
  return body + "</list></resource-lists>";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on behind the match, so overlapping matches count once, and `part` must not be
  // empty: a length of 0 would find the same place for ever.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Registers alice's phone before each test, so that subscriptions can hang on `device`. News from
// the control side is simulated by changing gk and calling the endpoint's On... methods; the phone
// then sees the result as a NOTIFY.
class Subscriptions : public RegistrarTest {
protected:
  void SetUp() override {
    // Taken over before the base sets up, so that a derived fixture can choose the duration in its
    // constructor, which runs ahead of SetUp.
    registerExpiry = registration;
    RegistrarTest::SetUp();
    SetNumber("MaxSipPresenceNotifyBodies", 5);
    gk.registerResult = 0;
    Register r;
    phone.Send(port, r.Text(phone, port));
    ASSERT_EQ(phone.Final().Code(), 200);
    device = gk.Last();
    // bob is user id 2 from here on: status news names users by this id, not by name, and so does
    // the list of deregistered ones.
    gk.statuses[L"bob"] = {2, VkTCL::UserStatus::LoggedOn};
  }
  // The next NOTIFY, answered 200.
  Sip Notify(int ms = 3000) {
    // An empty result means that no NOTIFY came within `ms`; the loops that collect news end on
    // it. The 200 matters: an error answer such as 481 ends the subscription, as
    // ResponsesToANotify shows.
    const Sip n = phone.Request("NOTIFY", ms);
    if (!n.empty()) phone.Answer(n, 200, "OK", port);
    return n;
  }
  // The subscription asked for by alice's phone, which answers the challenge.
  Sip Ask(const Subscribe& s) { return SendAnswering407(phone, port, s.Text(phone, port), "alice", "alice-pw"); }
  void Status(uint32_t user, int status) {
    int record[2] = {static_cast<int>(user), status};
    endpoint.OnUserStatusChange(device, record);
  }

  // Longer than the 3600 seconds a subscription is granted, so that in the tests of this fixture
  // the subscription runs out before the registration.
  unsigned registration = 7200;
  Phone phone;
  SipDevice* device = nullptr;
};

class ShortRegistration : public Subscriptions {
protected:
  ShortRegistration() { registration = 120; }
};

TEST_F(Subscriptions, RefusedSubscribesCreateNothing) {
  // The load applies to the whole table, so the 400 and 489 rows also show that those checks come
  // before the load check: otherwise they would get 503.
  endpoint.SetUsageOverride(100);
  struct Case {
    const char* what;
    std::function<void(Subscribe&)> edit;
    int code;
    std::string extraCheck;  // a header that must be there
  } const cases[] = {
      {"no Event header", [](Subscribe& s) { s.event.clear(); }, 400, ""},
      {"an Event of parameters only", [](Subscribe& s) { s.event = ";id=1"; }, 400, ""},
      {"a package in other case", [](Subscribe& s) { s.event = "Presence"; }, 489, "Allow-Events"},
      {"an unknown package", [](Subscribe& s) { s.event = "conference"; }, 489, "Allow-Events"},
      {"a new presence subscription under load", nullptr, 503, "Retry-After"},
      {"a Contact of 0.0.0.0", [](Subscribe& s) { s.contact = "<sip:alice@0.0.0.0:5060>"; }, 400, ""},
      {"a Contact that is this server", [&](Subscribe& s) { s.contact = "<sip:x@127.0.0.1:" + std::to_string(port) + ">"; },
       400, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subscribe s;
    s.callId = "refused-" + std::to_string(++n);
    if (c.edit) c.edit(s);
    const Sip answer = Ask(s);
    EXPECT_EQ(answer.Code(), c.code) << answer.text;
    if (!c.extraCheck.empty()) {
      EXPECT_FALSE(answer.Header(c.extraCheck).empty()) << answer.text;
    }
    EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
  }
  // The server's own package meets the load limit like every other.
  Subscribe own;
  own.event = "x-tarvo";
  own.callId = "own";
  EXPECT_EQ(Ask(own).Code(), 503);
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
  // Lifted here, or the stranger's 404 could be hidden behind a 503.
  endpoint.SetUsageOverride(-1);
  // A subscriber that is not registered (another address) is not found.
  Phone stranger("127.0.0.2");
  Subscribe s;
  s.callId = "stranger";
  // Sent without Ask because the 404 comes without a challenge first. The From still names alice,
  // who is registered, so the sender's address makes the difference.
  stranger.Send(port, s.Text(stranger, port));
  EXPECT_EQ(stranger.Final().Code(), 404);
}

// At "SIPMaxSubscriptions" a new subscription is refused like one under load, and traced; the
// subscriptions there keep their refreshes.
class BoundedSubscriptions : public Subscriptions {
protected:
  BoundedSubscriptions() { options.emplace_back("SIPMaxSubscriptions", 1); }
};

TEST_F(BoundedSubscriptions, ANewSubscriptionPastTheBoundIsRefused) {
  Subscribe first;
  first.callId = "first";
  ASSERT_EQ(Ask(first).Code(), 200);
  Notify();
  Subscribe second;
  second.callId = "second";
  const Sip refused = Ask(second);
  EXPECT_EQ(refused.Code(), 503) << refused.text;
  EXPECT_NE(refused.Header("Retry-After").find("(Server busy)"), std::string::npos) << refused.text;
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 1u);
  EXPECT_EQ(Trace().Count("reached SIPMaxSubscriptions=1"), 1u) << Trace().Text();
  // With the same Call-ID this is a refresh: it passes although the one place is taken, because
  // the bound is checked for new subscriptions.
  first.cseq = 3;
  EXPECT_EQ(Ask(first).Code(), 200) << "a refresh is no new subscription";
}

// A subscription lasts what the subscriber asked for, never longer than the server's period.
TEST_F(Subscriptions, TheGrantIsAtMostWhatWasAsked) {
  // An empty `asked` sends no Expires and gets the server's period; 100000 is cut to 3600, and 60
  // stays 60 because it is below.
  const struct {
    std::string asked, granted;
  } cases[] = {{"60", "60"}, {"100000", "3600"}, {"", "3600"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Subscribe s;
    s.event = "message-summary";
    s.callId = "grant-" + std::to_string(++n);
    s.expires = c.asked;
    const Sip ok = Ask(s);
    EXPECT_EQ(ok.Code(), 200);
    EXPECT_EQ(ok.Header("Expires"), c.granted);
  }
}

// One device and one user hold a bounded share of the subscriptions: past it 503, while another user
// still subscribes.
class SubscriptionsPerDeviceAndUser : public Subscriptions {
protected:
  SubscriptionsPerDeviceAndUser() {
    options.emplace_back("SIPMaxSubscriptionsPerDevice", 2);
    options.emplace_back("SIPMaxSubscriptionsPerUser", 3);
  }
};

TEST_F(SubscriptionsPerDeviceAndUser, APhoneOrUserOverItsBoundIsRefused) {
  int n = 0;
  auto ask = [&](Phone& from, const std::string& user) {
    Subscribe s;
    s.callId = "share-" + std::to_string(++n);
    std::string text = s.Text(from, port);
    // The From is the first place where alice stands in angle brackets, since the To names bob and
    // the Contact follows later; 22 is the length of that text.
    text.replace(text.find("<sip:alice@tarvo.test>"), 22, "<sip:" + user + "@tarvo.test>");
    return SendAnswering407(from, port, text, user, user + "-pw").Code();
  };
  Phone second("127.0.0.3"), bobs("127.0.0.4");
  // Both need a registration, or their requests would end in 404. After this alice has two phones
  // and bob has one.
  for (auto* p : {&second, &bobs}) {
    Register r;
    r.user = p == &bobs ? "bob" : "alice";
    r.callId = "reg-" + p->ip;
    p->Send(port, r.Text(*p, port));
    ASSERT_EQ(p->Final().Code(), 200);
  }
  // `phone` reaches its 2, and the third is refused though alice has one left of her 3. That one
  // goes to her other phone, whose next is refused with a single subscription on the device.
  EXPECT_EQ(ask(phone, "alice"), 200);
  EXPECT_EQ(ask(phone, "alice"), 200);
  EXPECT_EQ(ask(phone, "alice"), 503) << "the device's bound";
  EXPECT_EQ(ask(second, "alice"), 200);
  EXPECT_EQ(ask(second, "alice"), 503) << "the user's bound, on his other phone";
  EXPECT_EQ(ask(bobs, "bob"), 200) << "another user is not affected";
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 4u);
}

TEST_F(Subscriptions, PresenceOfOneUserFollowsItsStatus) {
  const Sip ok = Ask(Subscribe{});
  ASSERT_EQ(ok.Code(), 200) << ok.text;
  EXPECT_EQ(ok.Header("Expires"), "3600");
  EXPECT_EQ(ok.Header("Contact"), "<sip:127.0.0.1:" + std::to_string(port) + ">");
  EXPECT_EQ(ok.Header("Event"), "presence");
  const std::string localTag = Sip::Param(ok.Header("To"), "tag");

  const Sip first = Notify();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.Header("Subscription-State"), "active");
  EXPECT_EQ(first.Header("Content-Type"), "application/pidf+xml");
  EXPECT_EQ(first.Header("CSeq"), "1 NOTIFY");
  // The server set its tag in the To of its 200; in its own requests the same tag stands in the
  // From, as the roles are swapped.
  EXPECT_EQ(Sip::Param(first.Header("From"), "tag"), localTag);
  EXPECT_NE(first.Body().find("Logged on"), std::string::npos) << first.Body();
  EXPECT_EQ(device->registeredNumbers, std::vector<std::wstring>{L"bob"});

  Status(2, VkTCL::UserStatus::Active);
  const Sip changed = Notify();
  EXPECT_EQ(changed.Header("CSeq"), "2 NOTIFY");
  EXPECT_NE(changed.Body().find("Active"), std::string::npos) << changed.Body();
  Status(2, VkTCL::UserStatus::Active);
  EXPECT_TRUE(phone.Quiet()) << "the same status again sends nothing";
  Status(3, VkTCL::UserStatus::LoggedOff);
  EXPECT_TRUE(phone.Quiet()) << "another user's status is not this subscription's";

  // A refresh sends the state again without a new registration at the gatekeeper.
  Subscribe refresh;
  refresh.cseq = 3;
  EXPECT_EQ(Ask(refresh).Code(), 200);
  EXPECT_FALSE(Notify().empty());
  EXPECT_EQ(device->registeredNumbers.size(), 1u);

  Subscribe end;
  end.cseq = 4;
  end.expires = "0";
  const Sip bye = Ask(end);
  EXPECT_EQ(bye.Code(), 200);
  EXPECT_TRUE(bye.Header("Expires").empty());
  EXPECT_EQ(Notify().Header("Subscription-State"), "terminated;reason=timeout");
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
  EXPECT_EQ(device->deregistered, std::set<int>{2});
}

TEST_F(Subscriptions, ResourceListsNotifyInBatchesOfTheConfiguredSize) {
  std::vector<std::string> users;
  for (int i = 1; i <= 12; ++i) {
    users.push_back("user" + std::to_string(i));
    // Ids 101 to 112, so status news for 105 below concerns user5.
    gk.statuses[Tools::ToWideString(users.back())] = {100 + i, VkTCL::UserStatus::LoggedOn};
  }
  users.push_back("user3");  // named twice: the first entry counts

  Subscribe refused;
  refused.callId = "list-0";
  refused.body = ResourceList(users);
  refused.extra = "Supported: 100rel, eventlist\r\n";
  const Sip extension = Ask(refused);
  EXPECT_EQ(extension.Code(), 421);
  EXPECT_EQ(extension.Header("Require"), "eventlist");

  Subscribe list;
  list.callId = "list-1";
  list.to = "buddies";
  list.body = ResourceList(users);
  list.extra = "Supported: eventlist\r\n";
  const Sip ok = Ask(list);
  ASSERT_EQ(ok.Code(), 200) << ok.text;
  EXPECT_EQ(ok.Header("Require"), "eventlist");
  // The 13 entries name 12 users; batches of at most 5 make 5, 5 and 2 parts, in versions 0, 1 and
  // 2. The version counts on per NOTIFY, so the single change later is version 3.
  const size_t parts[] = {5, 5, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Sip n = Notify();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.Header("Subscription-State"), "active");
    EXPECT_EQ(n.Header("Require"), "eventlist");
    EXPECT_NE(n.Header("Content-Type").find("type=\"application/rlmi+xml\""), std::string::npos);
    EXPECT_EQ(Count(n.Body(), "Content-Type: application/pidf+xml"), parts[i]);
    EXPECT_NE(n.Body().find("version=\"" + std::to_string(i) + "\""), std::string::npos);
    EXPECT_NE(n.Body().find("fullState=\"false\""), std::string::npos);
  }
  EXPECT_TRUE(phone.Quiet());

  // One user's change: one part, partial state, the next version; the same status again nothing.
  Status(105, VkTCL::UserStatus::Alerting);
  const Sip one = Notify();
  EXPECT_EQ(Count(one.Body(), "Content-Type: application/pidf+xml"), 1u);
  EXPECT_NE(one.Body().find("version=\"3\""), std::string::npos);
  Status(105, VkTCL::UserStatus::Alerting);
  EXPECT_TRUE(phone.Quiet());

  // Expires 0: the last batch alone carries the end.
  Subscribe end = list;
  end.cseq = 3;
  end.expires = "0";
  // The end needs no list: the server still knows it by the Call-ID and sends all three batches
  // once more.
  end.body.clear();
  EXPECT_EQ(Ask(end).Code(), 200);
  const char* states[] = {"active", "active", "terminated;reason=timeout"};
  for (const char* state : states) EXPECT_EQ(Notify().Header("Subscription-State"), state);
}

TEST_F(Subscriptions, MessageSummaryFollowsTheVoicemailCount) {
  gk.users[L"alice"].voicemail = 2;
  Subscribe mwi;
  mwi.to = "alice";
  mwi.event = "message-summary";
  ASSERT_EQ(Ask(mwi).Code(), 200);
  const Sip first = Notify();
  EXPECT_EQ(first.Header("Content-Type"), "application/simple-message-summary");
  EXPECT_NE(first.Body().find("Messages-Waiting: yes"), std::string::npos) << first.Body();
  EXPECT_NE(first.Body().find("Voice-Message: 2/2"), std::string::npos) << first.Body();

  endpoint.OnVoicemailStatus(device, 2);
  EXPECT_TRUE(phone.Quiet()) << "unchanged count";
  // The next call passes no count, so the "no" can come only from a new look at the gatekeeper's
  // record.
  gk.users[L"alice"].voicemail = 0;
  endpoint.OnUserDataChanged(device, VkTCL::DataChangeIds::UserRecord);
  EXPECT_NE(Notify().Body().find("Messages-Waiting: no"), std::string::npos);

  // This is 20 seconds past the granted 3600 but well within the registration's 7200, so the
  // reason is timeout and not deactivated.
  Advance(3620 * 1000);
  EXPECT_EQ(Notify().Header("Subscription-State"), "terminated;reason=timeout");
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
}

TEST_F(Subscriptions, ResponsesToANotify) {
  struct Case {
    int code;
    bool kept;
  } const cases[] = {{408, false}, {481, false}, {500, false}};  // 408: also a NOTIFY nobody answered
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Subscribe s;
    s.event = "x-tarvo";
    s.callId = "resp-" + std::to_string(++n);
    ASSERT_EQ(Ask(s).Code(), 200);
    // Read without Notify(), which would answer 200 before the case can give its own code.
    const Sip notify = phone.Request("NOTIFY");
    phone.Answer(notify, c.code, "Whatever", port);
    phone.Quiet();
    EXPECT_EQ(endpoint.GetSrvSubscrCount(), c.kept ? 1u : 0u);
    endpoint.TermAllSrvSubscrByDev(device);
    if (c.kept) {
      EXPECT_FALSE(Notify().empty());
    }
    EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
  }
}

TEST_F(Subscriptions, NewsReachTheSubscriptionsTheyConcern) {
  gk.statuses[L"user17"] = {17, VkTCL::UserStatus::LoggedOn};
  gk.statuses[L"user18"] = {18, VkTCL::UserStatus::LoggedOn};
  struct Sub {
    const char *callId, *event, *to;
    bool list;
  } const subs[] = {
      {"p17", "presence", "user17", false},
      {"d18", "dialog", "user18", false},
      {"l17", "presence", "friends", true},
      {"x", "x-tarvo", "alice", false},
      {"m", "message-summary", "alice", false},
  };
  for (const Sub& s : subs) {
    Subscribe r;
    r.callId = s.callId;
    r.event = s.event;
    r.to = s.to;
    if (s.list) {
      r.body = ResourceList({"user17"});
      r.extra = "Supported: eventlist\r\n";
    }
    ASSERT_EQ(Ask(r).Code(), 200) << s.callId;
    // Takes the opening NOTIFY off the line, so that the sets collected later hold news alone.
    Notify();
  }
  // Waits up to 3 seconds for the first NOTIFY and then until 300 ms pass without another. The set
  // shows which subscriptions heard something, not how often.
  auto notified = [&] {
    std::set<std::string> ids;
    for (Sip n = Notify(); !n.empty(); n = Notify(300)) ids.insert(n.Header("Call-ID"));
    return ids;
  };
  // user17 is watched directly by p17 and as a list member by l17; d18 watches user18, and x and m
  // follow no status.
  Status(17, VkTCL::UserStatus::Active);
  EXPECT_EQ(notified(), (std::set<std::string>{"p17", "l17"}));
  EXPECT_TRUE(endpoint.OnUserDataChanged(device, VkTCL::DataChangeIds::UserPhonebook));
  Sip data;
  std::set<std::string> ids;
  for (Sip n = Notify(); !n.empty(); n = Notify(300)) {
    ids.insert(n.Header("Call-ID"));
    if (n.Header("Call-ID") == "x") data = n;
  }
  EXPECT_EQ(ids, std::set<std::string>{"x"}) << "the voicemail count did not change";
  EXPECT_EQ(data.Header("X-TARVOUserDataChange"), "4");
  // Sends nothing either: a NOTIFY from here would turn up in the next set, which holds m alone.
  EXPECT_FALSE(endpoint.OnUserDataChanged(device, 0));
  gk.users[L"alice"].voicemail = 4;
  EXPECT_TRUE(endpoint.OnVoicemailStatus(device, 4));
  EXPECT_EQ(notified(), std::set<std::string>{"m"});

  // A forced logoff ends them all: the server's own package says the user is gone.
  endpoint.OnForcedUserLogoff(device, 0, 0, 0);
  std::map<std::string, Sip> last;
  // Later NOTIFYs of a Call-ID replace earlier ones, so the checks see how each subscription
  // ended.
  for (Sip n = Notify(); !n.empty(); n = Notify(300)) last[n.Header("Call-ID")] = n;
  ASSERT_EQ(last.size(), 5u);
  for (auto& [id, n] : last) EXPECT_EQ(n.Header("Subscription-State"), "terminated;reason=deactivated") << id;
  EXPECT_EQ(last["x"].Header("X-TARVOUserLogoff"), "1");
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
}

TEST_F(ShortRegistration, TheRegistrationsExpiryEndsItsSubscriptions) {
  ASSERT_EQ(Ask(Subscribe{}).Code(), 200);
  Notify();
  // The subscription still had most of its 3600 seconds left; the registration's 120 are over, and
  // its end takes the subscription along, with the reason deactivated instead of timeout.
  Advance(130 * 1000);
  EXPECT_EQ(Notify().Header("Subscription-State"), "terminated;reason=deactivated");
  EXPECT_EQ(endpoint.GetSrvSubscrCount(), 0u);
  EXPECT_TRUE(device->released);
}

}  // namespace
