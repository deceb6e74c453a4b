// The registrar and its bindings in-process: digest registration, the refusals of answers that do
// not count, the registrar's own answers, the protection of a registration against other hosts,
// expiry and forced logoff, and the references a binding takes while its queue runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "RegistrarTestSupport.h"
#include "VkSIP/VkSIPAuthGuard.h"
#include "velklib/EventLog.h"

namespace {

using namespace regtest;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ManualEnvironment);

class Registrar : public RegistrarTest {
protected:
  void SetUp() override {
    RegistrarTest::SetUp();
    gk.users[L"alice"].tarvoName = L"alice.a";
  }
  VkSIP::VkSIPBinding* BindingOf(SipDevice* device) { return endpoint.GetBindingByDevice(device); }
};

TEST_F(Registrar, DigestRegistrationGrantsTheServersExpiryAndRenews) {
  Phone phone;
  Register r;
  r.expires = "3600";
  r.userAgent = "PolycomModelX/1.2.3";
  phone.Send(port, r.Text(phone, port));
  const Sip challenge = phone.Final();
  ASSERT_EQ(challenge.Code(), 401) << challenge.text;
  // The challenge is all there is until it is answered: no binding, no device, no provisional.
  EXPECT_EQ(Bindings(), 0u);
  EXPECT_EQ(gk.Last(), nullptr);
  EXPECT_EQ(phone.Await([](const Sip& s) { return s.Code() == 100; }, 50).Code(), 0);
  const std::string www = challenge.Header("WWW-Authenticate");
  EXPECT_EQ(www.rfind("Digest ", 0), 0u) << www;
  EXPECT_EQ(Sip::Param(www, "algorithm"), "MD5");
  EXPECT_EQ(Sip::Param(www, "realm"), "tarvo.test");
  EXPECT_EQ(Sip::Param(www, "qop"), "auth");
  // The nonce's time counts from a random origin: it tells nothing of the server's uptime.
  EXPECT_GE(std::stoull(Sip::Param(www, "nonce").substr(0, 16), nullptr, 16), uint64_t{1} << 40);

  r.cseq = 2;
  r.authorization = Answer401(challenge, "alice", "alice-pw");
  phone.Send(port, r.Text(phone, port));
  const Sip ok = phone.Final();
  ASSERT_EQ(ok.Code(), 200) << ok.text << Trace().Text();
  EXPECT_EQ(ok.Header("Expires"), "120");
  const std::string contact = ok.Header("Contact");
  EXPECT_NE(contact.find("sip:alice@127.0.0.1:" + std::to_string(phone.port)), std::string::npos) << contact;
  EXPECT_NE(contact.find("expires=120"), std::string::npos) << contact;
  EXPECT_FALSE(ok.Header("Date").empty());
  EXPECT_EQ(Trace().Count("Calculated response"), 0u) << "the expected answer stays out of the trace";

  SipDevice* device = gk.Last();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->entityId_, 1);
  EXPECT_EQ(device->version, L"PolycomModelX/1.2.3");
  VkSIP::VkSIPBinding* binding = BindingOf(device);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->GetStateForTest(), VkSIP::VkSIPBinding::Registered);
  EXPECT_EQ(binding->manufacturer, L"Polycom");
  EXPECT_EQ(binding->registeredUser, L"alice");
  VK_DECREF(binding);

  // A renewal repeating the answer with the next nonce count is granted without a new challenge; the
  // gatekeeper hears of it.
  r.cseq = 3;
  r.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", 2);
  phone.Send(port, r.Text(phone, port));
  EXPECT_EQ(phone.Final().Code(), 200);
  EXPECT_EQ(device->renewals, 1);
}

// Every REGISTER of a user who logs in with a password proves it: a refresh, a new Contact, a removal,
// a query and a wildcard removal, even from the binding's own address. Without it nothing changes and
// nothing is told; with it (the last nonce and a higher count) they do what RFC 3261 10.3 says.
TEST_F(Registrar, EveryRegisterOfAPasswordUserNeedsThePassword) {
  Phone phone;
  Register r;
  phone.Send(port, r.Text(phone, port));
  const Sip challenge = phone.Final();
  ASSERT_EQ(challenge.Code(), 401);
  r.cseq = 2;
  r.authorization = Answer401(challenge, "alice", "alice-pw");
  phone.Send(port, r.Text(phone, port));
  ASSERT_EQ(phone.Final().Code(), 200);
  SipDevice* device = gk.Last();
  const std::string where = "127.0.0.1:" + std::to_string(phone.port);
  struct Case {
    const char* what;
    std::string contact, expires;
  } const cases[] = {
      {"a refresh", "", ""},
      {"a Contact change", "<sip:alice@127.0.0.1:9>", ""},
      {"a removal", "", "0"},
      {"a query", "none", ""},
      {"a wildcard removal", "*", "0"},
  };
  int cseq = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Register q = r;
    q.cseq = cseq++;
    q.authorization.clear();
    q.contact = c.contact;
    q.expires = c.expires;
    phone.Send(port, q.Text(phone, port));
    const Sip answer = phone.Final();
    EXPECT_EQ(answer.Code(), 401) << answer.text;
    EXPECT_EQ(answer.text.find(std::to_string(phone.port) + ">"), std::string::npos) << "the phone's address told";
    phone.Quiet();
    EXPECT_EQ(Bindings(), 1u);
    EXPECT_FALSE(device->released);
  }

  unsigned nc = 2;
  Register query = r;
  query.contact = "none";
  query.cseq = cseq++;
  query.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", nc);
  phone.Send(port, query.Text(phone, port));
  const Sip listed = phone.Final();
  EXPECT_EQ(listed.Code(), 200) << listed.text;
  EXPECT_NE(listed.Header("Contact").find(where), std::string::npos) << listed.text;
  // The same count again is a replay: a fresh challenge, marked stale (the password was right).
  query.cseq = cseq++;
  phone.Send(port, query.Text(phone, port));
  const Sip replay = phone.Final();
  EXPECT_EQ(replay.Code(), 401);
  EXPECT_EQ(Sip::Param(replay.Header("WWW-Authenticate"), "stale"), "true") << replay.text;
  // bob's bindings are not alice's to see: her answer is one of the wrong user, refused as a wrong
  // password is (as an unknown name's would be).
  Register bobs = query;
  bobs.user = "bob";
  bobs.cseq = cseq++;
  bobs.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", ++nc);
  phone.Send(port, bobs.Text(phone, port));
  const Sip notHers = phone.Final();
  EXPECT_EQ(notHers.Code(), 401) << notHers.text;
  EXPECT_EQ(notHers.Header("Contact"), "") << notHers.text;

  // With her password the wildcard removes all of alice's bindings, the one of another host too.
  Phone second("127.0.0.2");
  Register other;
  other.callId = "second";
  ASSERT_EQ(RegisterPhone(second, "alice", "alice-pw", other).Code(), 200);
  EXPECT_EQ(Bindings(), 2u);
  Register all = r;
  all.cseq = cseq++;
  all.contact = "*";
  all.expires = "0";
  all.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", ++nc);
  phone.Send(port, all.Text(phone, port));
  EXPECT_EQ(phone.Final().Code(), 200);
  phone.Quiet();
  EXPECT_EQ(Bindings(), 0u);
}

// A nonce serves a phone's refreshes while it is fresh; after that the right answer gets a challenge
// marked stale, and the phone goes on with the new nonce.
TEST_F(Registrar, AnOldNonceIsChallengedAsStale) {
  Phone phone;
  Register r;
  phone.Send(port, r.Text(phone, port));
  const Sip challenge = phone.Final();
  ASSERT_EQ(challenge.Code(), 401);
  unsigned nc = 1;
  for (uint32_t wait : {0u, 100000u, 100000u}) {
    Advance(wait);
    r.cseq++;
    r.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", nc++);
    phone.Send(port, r.Text(phone, port));
    ASSERT_EQ(phone.Final().Code(), 200) << "after " << wait << " ms";
  }
  Advance(101000);
  r.cseq++;
  r.authorization = Answer401(challenge, "alice", "alice-pw", "sip:tarvo.test", nc++);
  phone.Send(port, r.Text(phone, port));
  const Sip stale = phone.Final();
  ASSERT_EQ(stale.Code(), 401);
  EXPECT_EQ(Sip::Param(stale.Header("WWW-Authenticate"), "stale"), "true") << stale.text;
  r.cseq++;
  r.authorization = Answer401(stale, "alice", "alice-pw");
  phone.Send(port, r.Text(phone, port));
  EXPECT_EQ(phone.Final().Code(), 200);
  EXPECT_EQ(Bindings(), 1u);
}

TEST_F(Registrar, DeviceTypeAndVersionFollowTheUserAgent) {
  gk.registerResult = 0;  // registered without a challenge
  struct Case {
    std::string agent;
    int type;
    bool cti;
    std::wstring version;
  } const cases[] = {
      {"Linphone/3.0", VkTCL::DeviceTypes::SIPClient, false, L"Linphone/3.0"},
      {"Dexor/5.1 (linemgr=dexor.exe/5.1.2)(os=Win/10)", VkTCL::DeviceTypes::SIPClient, false,
       L"dexor.exe 5.1.2;Win (10);Dexor;5.1;;;"},
      {"Dexor/5.1 (linemgr=dexor.exe/5.1.2)(ctimaster=no)", VkTCL::DeviceTypes::PCClient, false,
       L"dexor.exe 5.1.2; ();Dexor;5.1;;;"},
      {"Dexor/5.1 (linemgr=dexor.exe/5.1.2)(ctimaster=yes)", VkTCL::DeviceTypes::PCClient, true,
       L"dexor.exe 5.1.2; ();Dexor;5.1;;;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Phone phone;
    Register r;
    r.callId = "ua-" + std::to_string(++n);
    r.userAgent = c.agent;
    phone.Send(port, r.Text(phone, port));
    ASSERT_EQ(phone.Final().Code(), 200);
    SipDevice* device = gk.Last();
    EXPECT_EQ(device->GetDeviceType(), c.type);
    EXPECT_EQ(device->IsCTI(), c.cti);
    EXPECT_EQ(device->version, c.version);
    EXPECT_EQ(device->userAgent, Tools::ToWideString(c.agent));
  }
}

TEST_F(Registrar, AnswersThatDoNotCountRegisterNothing) {
  // Each case leaves a phone at 127.0.0.2 with a challenge open and sends the Authorization it makes.
  Phone first;
  ASSERT_EQ(RegisterPhone(first, "alice", "alice-pw").Code(), 200);
  struct Case {
    const char* what;
    std::function<std::string(const Sip& challenge)> authorization;
  };
  std::string usedAnswer;
  {
    // The answer the first phone's registration used, as a listener on the wire would have it.
    Phone spy("127.0.0.3");
    Register r;
    r.callId = "spy";
    spy.Send(port, r.Text(spy, port));
    const Sip challenge = spy.Final();
    usedAnswer = Answer401(challenge, "alice", "alice-pw");
    r.cseq = 2;
    r.authorization = usedAnswer;
    spy.Send(port, r.Text(spy, port));
    ASSERT_EQ(spy.Final().Code(), 200);
  }
  const Case cases[] = {
      {"wrong password", [](const Sip& c) { return Answer401(c, "alice", "guess"); }},
      {"an answer offered again", [&](const Sip&) { return usedAnswer; }},
      {"a nonce of no server",
       [](const Sip& c) {
         Sip forged = c;
         const std::string nonce = Sip::Param(c.Header("WWW-Authenticate"), "nonce");
         forged.text.replace(forged.text.find(nonce), nonce.size(), "00000000000000aa.made-up");
         return Answer401(forged, "alice", "alice-pw");
       }},
      {"an answer computed for another realm",
       [](const Sip& c) {
         Sip forged = c;
         const std::string realm = "realm=\"tarvo.test\"";
         forged.text.replace(forged.text.find(realm), realm.size(), "realm=\"other.realm\"");
         return Answer401(forged, "alice", "alice-pw");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone("127.0.0.2");
    Register r;
    r.callId = "case-" + std::to_string(++n);
    phone.Send(port, r.Text(phone, port));
    const Sip challenge = phone.Final();
    ASSERT_EQ(challenge.Code(), 401);
    r.cseq = 2;
    r.authorization = c.authorization(challenge);
    phone.Send(port, r.Text(phone, port));
    const Sip answer = phone.Final();
    EXPECT_EQ(answer.Code(), 401) << answer.text;
    EXPECT_EQ(Sip::Param(answer.Header("WWW-Authenticate"), "realm"), "tarvo.test") << "a fresh challenge of ours";
    EXPECT_EQ(Bindings(), 2u) << "the first phone's and the spy's";
    EXPECT_EQ(gk.made.size(), 2u) << "no gatekeeper device for an answer that does not count";
  }

  // A nonce older than its window: the right answer gets a fresh challenge, marked stale, and nothing else.
  Phone late("127.0.0.4");
  Register r;
  r.callId = "late";
  late.Send(port, r.Text(late, port));
  const Sip old = late.Final();
  Advance(301000);
  const size_t before = Bindings();
  r.cseq = 2;
  r.authorization = Answer401(old, "alice", "alice-pw");
  late.Send(port, r.Text(late, port));
  const Sip stale = late.Final();
  EXPECT_EQ(stale.Code(), 401);
  EXPECT_EQ(Sip::Param(stale.Header("WWW-Authenticate"), "stale"), "true") << stale.text;
  EXPECT_EQ(Bindings(), before);
}

TEST_F(Registrar, AuthorizationHeadersOfEveryKind) {
  gk.users[L"bob"].tarvoName = L"bobby";
  struct Case {
    const char* what;
    std::string registerAs, user, password;
    std::function<std::string(std::string)> edit;  // of the Authorization value
    int code;
    std::string warning;
    std::string uri = "sip:tarvo.test";  // what the answer was made for; the Request-URI is sip:tarvo.test
  };
  const Case cases[] = {
      {"an answer made for another URI", "alice", "alice", "alice-pw", nullptr, 400,
       "Digest uri differs from the Request-URI", "sip:elsewhere.test"},
      {"the Request-URI with the host in other case", "alice", "alice", "alice-pw", nullptr, 200, "", "sip:TARVO.test"},
      {"without uri", "alice", "alice", "alice-pw",
       [](std::string a) { return std::regex_replace(a, std::regex(", uri=\"[^\"]*\""), ""); }, 400,
       "Missing parameter in Authorization header"},
      {"user name in other case", "alice", "ALICE", "alice-pw", nullptr, 200, ""},
      {"Tarvo name while Tarvo login is off", "alice", "alice.a", "alice-login", nullptr, 401, ""},
      {"Tarvo name and password, Tarvo login on", "bob", "bobby", "bob-login", nullptr, 200, ""},
      {"a user of nobody", "alice", "mallory", "x", nullptr, 401, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone;
    Register r;
    r.user = c.registerAs;
    r.callId = "auth-" + std::to_string(++n);
    phone.Send(port, r.Text(phone, port));
    const Sip challenge = phone.Final();
    ASSERT_EQ(challenge.Code(), 401);
    r.cseq = 2;
    r.authorization = Answer401(challenge, c.user, c.password, c.uri);
    if (c.edit) r.authorization = c.edit(r.authorization);
    phone.Send(port, r.Text(phone, port));
    const Sip answer = phone.Final();
    EXPECT_EQ(answer.Code(), c.code) << answer.text;
    if (!c.warning.empty()) {
      EXPECT_EQ(answer.Header("Warning"), "399 127.0.0.1 \"" + c.warning + "\"");
    }
    EXPECT_EQ(answer.Header("Warning").empty(), c.warning.empty());
  }
}

TEST_F(Registrar, RegistrarAnswersWithoutBinding) {
  struct Case {
    const char* what;
    std::function<void(Register&)> edit;
    std::function<void()> before;
    int code;
    std::string reason, retryAfter, contact;
  };
  const std::string own = "<sip:127.0.0.1:" + std::to_string(port) + ">";
  const Case cases[] = {
      {"keep-alive without binding", [](Register& r) { r.extra = "X-TARVOIsKeepAlive: 1\r\n"; }, nullptr, 404,
       "New full registration required", "", ""},
      {"query without Contact, without credentials", [](Register& r) { r.contact = "none"; }, nullptr, 401,
       "Unauthorized", "", ""},
      {"first REGISTER with Expires 0, without credentials", [](Register& r) { r.expires = "0"; }, nullptr, 401,
       "Unauthorized", "", ""},
      {"query for a user the gatekeeper lets in without password", [](Register& r) {
         r.user = "carol";
         r.contact = "none";
       },
       [this] {
         gk.users[L"carol"] = User{3, L"carol", L"", L"carol", L"", false, 0};
         gk.users[L"carol"].withoutPassword = true;
       },
       200, "OK", "", own},
      {"To without user", [](Register& r) { r.user = ""; }, nullptr, 404, "Not Found", "", ""},
      {"Expires -1, refused by the stack", [](Register& r) { r.expires = "-1"; }, nullptr, 400,
       "number missing or above 2^32-1: '-1'", "", ""},
      {"two '*' Contacts with Expires 0", [](Register& r) {
         r.contact = "*";
         r.expires = "0";
         r.extra = "Contact: *\r\n";
       },
       nullptr, 400, "Bad Request", "", ""},
      {"'*' without Expires 0", [](Register& r) { r.contact = "*"; }, nullptr, 400, "Bad Request", "", ""},
      {"passive standby", nullptr, [this] { endpoint.Disable(); }, 503, "Service Unavailable",
       "10 (Server in passive standby mode)", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    Phone phone;
    Register r;
    r.callId = "own-" + std::to_string(++n);
    if (c.edit) c.edit(r);
    phone.Send(port, r.Text(phone, port));
    const Sip answer = phone.Final();
    EXPECT_EQ(answer.Code(), c.code) << answer.text;
    EXPECT_EQ(answer.text.substr(0, answer.text.find("\r\n")), "SIP/2.0 " + std::to_string(c.code) + " " + c.reason);
    if (!c.retryAfter.empty()) {
      EXPECT_EQ(answer.Header("Retry-After"), c.retryAfter);
    }
    if (!c.contact.empty()) {
      EXPECT_EQ(answer.Header("Contact"), c.contact);
    }
  }
}

// A user the gatekeeper does not know is challenged as a known one is, and nothing is made for him,
// whatever the REGISTER asks: no binding, no device, and the refusal reaches the gatekeeper's event
// log once each time.
TEST_F(Registrar, AnUnknownUserIsChallengedWithoutABinding) {
  const std::function<void(Register&)> edits[] = {
      [](Register&) {},
      [](Register& r) { r.expires = "60"; },
      [](Register& r) { r.contact = "none"; },
      [](Register& r) {
        r.contact = "*";
        r.expires = "0";
      },
      [](Register& r) { r.expires = "0"; },
      [](Register& r) { r.authorization = "Digest username=\"mallory\", realm=\"tarvo.test\", nonce=\"n\", "
                                          "uri=\"sip:tarvo.test\", response=\"00\""; },
  };
  int n = 0;
  for (const auto& edit : edits) {
    SCOPED_TRACE("REGISTER " + std::to_string(++n));
    Phone phone;
    Register r;
    r.user = "mallory";
    r.callId = "unknown-" + std::to_string(n);
    edit(r);
    phone.Send(port, r.Text(phone, port));
    const Sip answer = phone.Final();
    EXPECT_EQ(answer.Code(), 401) << answer.text;
    EXPECT_FALSE(answer.Header("WWW-Authenticate").empty()) << answer.text;
    EXPECT_EQ(answer.Header("Warning"), "");
    EXPECT_EQ(Bindings(), 0u);
    EXPECT_EQ(gk.refusedLogins.size(), static_cast<size_t>(n));
  }
  EXPECT_EQ(gk.Last(), nullptr) << "no device was made";
  EXPECT_EQ(Trace().Count("() Added binding '"), 0u);
}

TEST_F(Registrar, OverloadRefusesNewBindingsAndAbortsOnlyForTheUsersHost) {
  Phone registered;
  ASSERT_EQ(RegisterPhone(registered, "alice", "alice-pw").Code(), 200);
  endpoint.SetUsageOverride(100);
  struct Case {
    const char* host;
    bool aborts;
  } const cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    gk.aborted.clear();
    Phone phone(c.host);
    Register r;
    r.callId = std::string("busy-") + c.host;
    phone.Send(port, r.Text(phone, port));
    const Sip answer = phone.Final();
    ASSERT_EQ(answer.Code(), 503) << answer.text;
    const std::string retry = answer.Header("Retry-After");
    const int seconds = std::atoi(retry.c_str());
    EXPECT_GE(seconds, 30);
    EXPECT_LT(seconds, 40);
    EXPECT_NE(retry.find("(Server busy)"), std::string::npos) << retry;
    EXPECT_EQ(gk.aborted.size(), c.aborts ? 1u : 0u);
  }
  // The registered phone's binding still takes its renewals.
  Register renewal;
  renewal.cseq = 5;
  renewal.authorization = Answer401(lastChallenge, "alice", "alice-pw", "sip:tarvo.test", 2);
  registered.Send(port, renewal.Text(registered, port));
  EXPECT_EQ(registered.Final().Code(), 200);
}

// While the pool is too busy for new bindings, an answer to a challenge is still checked: a wrong
// password is challenged again (not told to come back later), a right one is the one refused.
TEST_F(Registrar, UnderOverloadAWrongPasswordIsStillRefusedAndOnlyARightOneGets503) {
  Phone phone;
  Register r;
  r.callId = "busy-digest";
  phone.Send(port, r.Text(phone, port));
  const Sip challenge = phone.Final();
  ASSERT_EQ(challenge.Code(), 401) << challenge.text;
  endpoint.SetUsageOverride(100);
  r.cseq++;
  r.authorization = Answer401(challenge, "alice", "not-alices-pw");
  phone.Send(port, r.Text(phone, port));
  const Sip wrong = phone.Final();
  EXPECT_EQ(wrong.Code(), 401) << wrong.text;
  r.cseq++;
  r.authorization = Answer401(wrong, "alice", "alice-pw");
  phone.Send(port, r.Text(phone, port));
  const Sip right = phone.Final();
  EXPECT_EQ(right.Code(), 503) << right.text;
  EXPECT_EQ(Bindings(), 0u);
  endpoint.SetUsageOverride(-1);
}

TEST_F(Registrar, AnotherHostNeedsCredentialsToEndOrMoveARegistration) {
  Phone phone;
  ASSERT_EQ(RegisterPhone(phone, "alice", "alice-pw").Code(), 200);
  SipDevice* device = gk.Last();
  const std::string contact = "<sip:alice@127.0.0.1:" + std::to_string(phone.port) + ">";
  Phone other("127.0.0.2");
  struct Case {
    const char* what;
    std::string contact, expires, via;
  } const cases[] = {
      {"Expires 0 for the phone's Contact", contact, "0", ""},
      {"a renewal from another address", contact, "", ""},
      {"Contact: * with Expires 0, Via naming the phone's host", "*", "0", "127.0.0.1"},
  };
  int n = 0;
  Sip last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Register r;
    r.callId = "other-" + std::to_string(++n);
    r.contact = c.contact;
    r.expires = c.expires;
    r.viaHost = c.via;
    other.Send(port, r.Text(other, port));
    last = other.Final();
    EXPECT_EQ(last.Code(), 401) << last.text;
    EXPECT_EQ(Bindings(), 1u);
    EXPECT_FALSE(device->released);
  }
  // The registration ran on meanwhile: the challenges did not prolong it.
  Advance(100000);
  EXPECT_EQ(Bindings(), 1u);

  // With the user's credentials the move is answered as a moved phone.
  Register moved;
  moved.callId = "other-2";
  moved.cseq = 2;
  moved.contact = contact;
  other.Send(port, moved.Text(other, port));
  const Sip fresh = other.Final();
  ASSERT_EQ(fresh.Code(), 401);
  moved.cseq = 3;
  moved.authorization = Answer401(fresh, "alice", "alice-pw");
  other.Send(port, moved.Text(other, port));
  const Sip answer = other.Final();
  EXPECT_EQ(answer.text.substr(0, answer.text.find("\r\n")), "SIP/2.0 404 Not Found - source IP changed");
  EXPECT_EQ(Bindings(), 0u);
}

TEST_F(Registrar, ExpiryAndForcedLogoffEndTheRegistration) {
  for (const char* way : {"expiry", "forced logoff"}) {
    SCOPED_TRACE(way);
    gk.releasedDevices.clear();
    tcl.cancelled.clear();
    Phone phone;
    ASSERT_EQ(RegisterPhone(phone, "alice", "alice-pw").Code(), 200);
    SipDevice* device = gk.Last();
    if (std::string(way) == "expiry") {
      Advance(129000);
      EXPECT_EQ(Bindings(), 1u) << "E + 10 s have not passed";
      Advance(1500);
      EXPECT_EQ(tcl.cancelled, std::vector<VkTCL::SDevice*>{device});
    } else {
      EXPECT_EQ(endpoint.OnForcedUserLogoff(device, 0, 0, 0), 0);
      Tools::SThreadPool::RunQueuedItems();
    }
    EXPECT_EQ(Bindings(), 0u);
    EXPECT_EQ(endpoint.GetBindingByDevice(device), nullptr);
    EXPECT_TRUE(device->released);
    EXPECT_EQ(gk.releasedDevices, std::vector<VkTCL::SDevice*>{device});
  }
  // Without a binding the forced logoff reports failure.
  EXPECT_EQ(endpoint.OnForcedUserLogoff(gk.Last(), 0, 0, 0), 1);
}

}  // namespace

// The queue may announce a binding's next run before it reports the end of the last one; the binding
// still lets go of everything it took once both runs ended.
TEST_F(Registrar, OverlappingQueueRunsHoldTheRegistrarOnce) {
  Phone phone;
  ASSERT_EQ(RegisterPhone(phone, "alice", "alice-pw").Code(), 200);
  VkSIP::VkSIPBinding* binding = BindingOf(gk.Last());
  ASSERT_NE(binding, nullptr);
  VkSIP::VkSIPRegistrar* registrar = endpoint.GetRegistrar();
  const int registrarRefs = registrar->GetRefCount(), bindingRefs = binding->GetRefCount();
  binding->OnThreadStarted();
  binding->OnThreadStarted();
  binding->OnThreadStopped();
  EXPECT_GT(registrar->GetRefCount(), registrarRefs) << "the second run still holds it";
  binding->OnThreadStopped();
  EXPECT_EQ(registrar->GetRefCount(), registrarRefs);
  EXPECT_EQ(binding->GetRefCount(), bindingRefs);
  VK_DECREF(registrar);
  VK_DECREF(binding);
}

// Password guessing: five wrong answers from one address lock that address out for the user, with
// one event; while locked even the right password is refused from there but works from elsewhere.
// After the lock-out the address registers; the next lock-out of the pair lasts twice as long.
TEST_F(Registrar, WrongPasswordsLockOutTheUserAtThatAddressOnly) {
  std::vector<Tools::SEventLogRecord> events;
  Tools::SetEventLogSink([&](const Tools::SEventLogRecord& r) { events.push_back(r); });
  int n = 0;
  // One challenge and its answer from `phone`: the final code of the answer.
  auto attempt = [&](Phone& phone, const std::string& password) {
    Register r;
    r.callId = "guess-" + std::to_string(++n);
    return RegisterPhone(phone, "alice", password, r).Code();
  };
  auto lockouts = [&] {
    std::vector<std::vector<std::wstring>> found;
    for (const auto& e : events)
      if (e.eventId == VkSIP::kEventSipAuthLockout) found.push_back(e.strings);
    return found;
  };

  Phone attacker("127.0.0.2"), other("127.0.0.3");
  std::vector<int> codes;
  for (int i = 0; i < 50; ++i) codes.push_back(attempt(attacker, "guess" + std::to_string(i)));
  EXPECT_EQ(std::count(codes.begin(), codes.begin() + 4, 401), 4);
  EXPECT_EQ(std::count(codes.begin() + 4, codes.end(), 403), 46) << "locked from the fifth failure on";
  ASSERT_EQ(lockouts().size(), 1u) << "one event per lock-out, not per attempt";
  EXPECT_EQ(lockouts()[0], (std::vector<std::wstring>{L"alice", L"127.0.0.2", L"5", L"30"}));
  EXPECT_EQ(attempt(attacker, "alice-pw"), 403) << "the right password is not even checked from there";
  EXPECT_EQ(attempt(other, "alice-pw"), 200) << "another address is not locked out";

  Advance(31000);
  EXPECT_EQ(attempt(attacker, "alice-pw"), 200) << "the address registers after the lock-out";
  {
    // Logged off again, so that the next REGISTERs are challenged.
    Register off;
    off.callId = "off";
    off.expires = "0";
    attacker.Send(port, off.Text(attacker, port));
    const Sip challenge = attacker.Final();
    ASSERT_EQ(challenge.Code(), 401);
    off.cseq = 2;
    off.authorization = Answer401(challenge, "alice", "alice-pw");
    attacker.Send(port, off.Text(attacker, port));
    ASSERT_EQ(attacker.Final().Code(), 200);
  }
  for (int i = 0; i < 5; ++i) attempt(attacker, "again" + std::to_string(i));
  ASSERT_EQ(lockouts().size(), 2u);
  EXPECT_EQ(lockouts()[1][3], L"60") << "the second lock-out of the pair lasts longer";
  Advance(31000);
  EXPECT_EQ(attempt(attacker, "alice-pw"), 403);
  Advance(30000);
  EXPECT_EQ(attempt(attacker, "alice-pw"), 200);
  EXPECT_EQ(lockouts().size(), 2u);
  Tools::SetEventLogSink({});
}

// Guesses spread over many addresses, a few from each, count against the user: past the budget the
// user is locked out everywhere (one event), except at the address his own phone answered from.
TEST_F(Registrar, GuessesFromManyAddressesLockTheUserOutButNotAtHisOwnPhone) {
  std::vector<Tools::SEventLogRecord> events;
  Tools::SetEventLogSink([&](const Tools::SEventLogRecord& r) { events.push_back(r); });
  Phone own;
  ASSERT_EQ(RegisterPhone(own, "alice", "alice-pw").Code(), 200);
  int n = 0;
  auto attempt = [&](const std::string& ip, const std::string& password) {
    Phone phone(ip);
    Register r;
    r.callId = "spread-" + std::to_string(++n);
    return RegisterPhone(phone, "alice", password, r).Code();
  };
  std::vector<int> codes;
  for (int i = 1; i <= 20; ++i) codes.push_back(attempt("127.0.1." + std::to_string(i), "guess"));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 401), 19);
  EXPECT_EQ(codes.back(), 403) << "the twentieth wrong password locks the user out";
  std::vector<std::vector<std::wstring>> lockouts;
  for (const auto& e : events)
    if (e.eventId == VkSIP::kEventSipAuthLockout) lockouts.push_back(e.strings);
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(lockouts[0], (std::vector<std::wstring>{L"alice", L"any address but the user's own", L"20", L"30"}));
  EXPECT_EQ(attempt("127.0.2.1", "alice-pw"), 403) << "not even the right password from a new address";

  // The phone's own address still refreshes with the password.
  Register refresh;
  refresh.callId = "own-refresh";
  own.Send(port, refresh.Text(own, port));
  const Sip challenge = own.Final();
  ASSERT_EQ(challenge.Code(), 401);
  refresh.cseq = 2;
  refresh.authorization = Answer401(challenge, "alice", "alice-pw");
  own.Send(port, refresh.Text(own, port));
  EXPECT_EQ(own.Final().Code(), 200);

  Advance(31000);
  EXPECT_EQ(attempt("127.0.2.2", "alice-pw"), 200) << "the lock-out ends";
  Tools::SetEventLogSink({});
}

// Only a wrong answer to a challenge we sent to that very address counts towards a lock-out: a sender
// that forges a phone's address (with a made-up nonce or with one it was sent itself) cannot lock the
// phone out, and one nonce gives one guess.
TEST_F(Registrar, OnlyAnswersToOurChallengeOfThatAddressCountTowardsALockOut) {
  std::vector<Tools::SEventLogRecord> events;
  Tools::SetEventLogSink([&](const Tools::SEventLogRecord& r) { events.push_back(r); });
  Phone attacker("127.0.0.2");
  Register own;
  own.callId = "attacker-own";
  attacker.Send(port, own.Text(attacker, port));
  const Sip attackersChallenge = attacker.Final();
  ASSERT_EQ(attackersChallenge.Code(), 401);
  const struct {
    const char* what;
    const char* ip;
    std::function<Sip(const Sip& challenge)> answered;  // the challenge the wrong answer is made for
  } cases[] = {
      {"a made-up nonce from the phone's address", "127.0.0.3",
       [](const Sip& c) {
         Sip forged = c;
         const std::string nonce = Sip::Param(c.Header("WWW-Authenticate"), "nonce");
         forged.text.replace(forged.text.find(nonce), nonce.size(), "00000000000000aa.made-up");
         return forged;
       }},
      {"a nonce sent to another address", "127.0.0.4", [&](const Sip&) { return attackersChallenge; }},
      {"one nonce of its own answered again and again", "127.0.0.5", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone(c.ip);
    Sip first;
    std::vector<int> codes;
    for (int i = 0; i < 8; ++i) {
      Register r;
      r.callId = "count-" + std::to_string(++n);
      phone.Send(port, r.Text(phone, port));
      const Sip challenge = phone.Final();
      if (first.empty()) first = challenge;
      r.cseq = 2;
      r.authorization = Answer401(c.answered ? c.answered(challenge) : first, "alice", "guess");
      phone.Send(port, r.Text(phone, port));
      codes.push_back(phone.Final().Code());
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 401), 8) << "the phone's address was locked out";
    EXPECT_EQ(RegisterPhone(phone, "alice", "alice-pw").Code(), 200);
  }
  EXPECT_TRUE(events.empty());
  Tools::SetEventLogSink({});
}

// At "SIPMaxRegistrations" a new registration is refused with 503 and Retry-After and a trace line;
// the registrations there keep their renewals.
class RegistrarBounded : public RegistrarTest {
protected:
  RegistrarBounded() { options.emplace_back("SIPMaxRegistrations", 1); }
};

TEST_F(RegistrarBounded, ANewRegistrationPastTheBoundIsRefused) {
  Phone first, second("127.0.0.2");
  ASSERT_EQ(RegisterPhone(first, "alice", "alice-pw").Code(), 200);
  Register r;
  r.user = "bob";
  r.callId = "past-the-bound";
  second.Send(port, r.Text(second, port));
  const Sip refused = second.Final();
  EXPECT_EQ(refused.Code(), 503) << refused.text;
  EXPECT_NE(refused.Header("Retry-After").find("(Server busy)"), std::string::npos) << refused.text;
  EXPECT_EQ(Bindings(), 1u);
  EXPECT_EQ(Trace().Count("reached SIPMaxRegistrations=1"), 1u) << Trace().Text();
  Register renewal;
  renewal.cseq = 5;
  renewal.authorization = Answer401(lastChallenge, "alice", "alice-pw", "sip:tarvo.test", 2);
  first.Send(port, renewal.Text(first, port));
  EXPECT_EQ(first.Final().Code(), 200);
}

// An ended registration gives its place back: the count the bound is checked against follows removals.
TEST_F(RegistrarBounded, AnEndedRegistrationMakesRoomForTheNext) {
  Phone first, second("127.0.0.2");
  ASSERT_EQ(RegisterPhone(first, "alice", "alice-pw").Code(), 200);
  SipDevice* device = gk.Last();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(endpoint.OnForcedUserLogoff(device, 0, 0, 0), 0);
  Tools::SThreadPool::RunQueuedItems();
  ASSERT_EQ(Bindings(), 0u);
  EXPECT_EQ(RegisterPhone(second, "alice", "alice-pw").Code(), 200) << Trace().Text();
  EXPECT_EQ(Bindings(), 1u);
}

// The table of pairs keeps its bound: the pairs seen least recently make room, but never one whose
// lock-out runs (failures from many other addresses must not set a locked guesser free).
TEST(AuthGuard, KeepsItsBoundButNeverDropsALockedPair) {
  VkSIP::VkSIPAuthGuard guard;
  VkSIP::VkSIPAuthGuard::Settings s;
  s.limit = 2;
  s.maxPairs = 3;
  for (uint32_t address = 1; address <= 2; ++address) {
    guard.Failed("u", address, 100, s);
    EXPECT_TRUE(guard.Failed("u", address, 100, s).lockedNow);
  }
  for (uint32_t address = 3; address <= 8; ++address) EXPECT_FALSE(guard.Failed("u", address, 100, s).lockedNow);
  EXPECT_EQ(guard.TrackedPairs(), 3u);
  EXPECT_EQ(guard.LockedFor("u", 1, 100), 30u) << "the oldest pair was locked and must stay";
  EXPECT_EQ(guard.LockedFor("u", 2, 100), 30u);
  EXPECT_EQ(guard.Failed("u", 3, 100, s).failures, 1u) << "an unlocked old pair made room";
  EXPECT_EQ(guard.LockedFor("v", 1, 100), 0u) << "another user at the same address";
  // Pairs that have been quiet long after their lock-out are forgotten.
  guard.Failed("w", 9, 100 + 2 * s.maxLockSeconds + 1, s);
  EXPECT_EQ(guard.TrackedPairs(), 1u);
}

// The lock-out settings are kept between wrong passwords, yet a change is in force at the next one.
TEST(AuthGuard, SettingsChangedInTheStoreApplyToTheNextFailure) {
  siptest::SetNumber("SIPAuthFailureLimit", 3);
  siptest::SetNumber("SIPAuthLockoutTime", 40);
  VkSIP::VkSIPAuthGuard::Settings s = VkSIP::VkSIPAuthGuard::ReadSettings();
  EXPECT_EQ(s.limit, 3u);
  EXPECT_EQ(s.lockSeconds, 40u);
  EXPECT_EQ(VkSIP::VkSIPAuthGuard::ReadSettings().limit, 3u);
  siptest::SetNumber("SIPAuthFailureLimit", 7);
  s = VkSIP::VkSIPAuthGuard::ReadSettings();
  EXPECT_EQ(s.limit, 7u);
  EXPECT_EQ(s.lockSeconds, 40u);
  siptest::ClearOptions();
  EXPECT_EQ(VkSIP::VkSIPAuthGuard::ReadSettings().limit, 5u) << "a removed value falls back to its default";
}
