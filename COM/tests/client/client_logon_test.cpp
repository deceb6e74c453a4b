// The client endpoint's throttles and the phone's logons, log-offs, dead-client supervision, forced
// log-off and status watches, against a gatekeeper of the test.
#include "ClientTestSupport.h"

#include "ThreadTestSupport.h"
#include "VkTCL/InfoMessage.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace {

using namespace ClientTest;

// The process object runs the timers (the client-alive timer).
ThreadTest::TestProcess* g_process = nullptr;
// Google Test takes ownership of the environment, so nothing here deletes it. The registration
// runs while this file's statics are initialised, which is before the tests start; the variable
// exists only to give that call a place, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// These four are the refusals the tests tell apart. The literals have the top bit set and do not
// fit a signed 32-bit value, so they go through MakeHResult; as HRESULTs they are negative and
// count as failures.
constexpr HRESULT kBusy = MakeHResult(0x800700AAu);
constexpr HRESULT kSecondLogon = MakeHResult(0x800704D6u);
constexpr HRESULT kShutdown = MakeHResult(0x8007045Bu);
constexpr HRESULT kLoginsOff = MakeHResult(0x80070426u);
const uint8_t kMac[6] = {0x00, 0x0b, 0x82, 0x01, 0x02, 0x03};

// Writes to the user hive, so a value outlasts the endpoint and the test that set it until
// something writes it again. A failed ASSERT_TRUE leaves only this helper: the calling test is
// marked as failed but runs on.
void SetOption(const std::wstring& name, uint32_t value) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(), Tools::Plat::MakeDwordValue(name, value)));
}
void SetOptionText(const std::wstring& name, const std::wstring& value) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(), Tools::Plat::MakeStringValue(name, value)));
}

// The limits are checked through what the endpoint stores and through what it then refuses. A
// setting from 0 to 100 is stored as it is, one outside that range becomes -1, and both 0 and -1
// switch the throttle off.
TEST(ClientEndpointThrottles, LimitsFromTheSettingsAndTheRetryTime) {
  struct Case {
    int32_t setting;
    int stored;
    int usage;
    bool refused;
  };
  // The comparison is strict: with a limit of 50 a usage of 50 still passes and 51 is refused.
  // Likewise a limit of 100 lets a full pool through, and 101 is stored as -1, so it refuses
  // nothing at 100.
  const Case cases[] = {{0, 0, 100, false},  {101, -1, 100, false}, {-5, -1, 100, false},
                        {100, 100, 100, false}, {50, 50, 50, false}, {50, 50, 51, true}};
  for (const Case& c : cases) {
    SetOption(L"COMMaxPercentThreadPoolUsageCall", static_cast<uint32_t>(c.setting));
    SetOption(L"COMMaxPercentThreadPoolUsageRegister", static_cast<uint32_t>(c.setting));
    // With this limit at 0 the count of incomplete registrations plays no part, so ThrottleReg
    // answers from the pool usage alone and can share its expectation with ThrottleCall.
    SetOption(L"COMMaxIncompleteRegistrations", 0);
    // Built anew in each round and only after the options are written, so that it starts with this
    // case's settings and not with those of the case before.
    TestEndpoint endpoint;
    endpoint.usage = c.usage;
    EXPECT_EQ(endpoint.CallLimit(), c.stored) << c.setting;
    EXPECT_EQ(endpoint.ThrottleCall(), c.refused) << c.setting << " at " << c.usage;
    EXPECT_EQ(endpoint.ThrottleReg(), c.refused) << c.setting << " at " << c.usage;
  }
  // Incomplete registrations: 25 allowed, 26 refused even with an idle pool; off at 0 and below.
  SetOption(L"COMMaxPercentThreadPoolUsageRegister", 25);
  for (const auto& [limit, incomplete, refused] : {std::tuple{25, 25, false}, std::tuple{25, 26, true},
                                                   std::tuple{0, 1000, false}, std::tuple{-3, 1000, false}}) {
    SetOption(L"COMMaxIncompleteRegistrations", static_cast<uint32_t>(limit));
    TestEndpoint endpoint;
    endpoint.incomplete = incomplete;
    EXPECT_EQ(endpoint.ThrottleReg(), refused) << limit << " with " << incomplete;
  }
  // The upper bound is exclusive when there is a range: 5 and 15 give 5 to 14. Equal bounds give
  // that one value, and a minimum above the maximum yields the maximum, so 20 and 15 give 15. The
  // value varies within the range, so fifty draws are held against the bounds and not against
  // exact numbers.
  for (const auto& [minimum, maximum, low, high] : {std::tuple{10, 10, 10, 10}, std::tuple{20, 15, 15, 15},
                                                    std::tuple{5, 15, 5, 14}}) {
    SetOption(L"COMMinRetryTimeout", static_cast<uint32_t>(minimum));
    SetOption(L"COMMaxRetryTimout", static_cast<uint32_t>(maximum));
    TestEndpoint endpoint;
    for (int i = 0; i < 50; ++i) {
      const int t = endpoint.GetRetryTimeout();
      EXPECT_GE(t, low);
      EXPECT_LE(t, high);
    }
  }
}

using ClientLogon = ClientFixture;

// The account is mapped to user 7, and that id is what IsLoggedIn and LogOff expect afterwards.
// IsLoggedIn answers through its state: 0 while logged on, 2 once logged off, and 1 after a mere
// authentication, as a later test shows.
TEST_F(ClientLogon, ByAccountLogOffAndSecondLogon) {
  gk.accounts[ProcessAccount()] = 7;
  auto phone = NewPhone();
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  EXPECT_NE(phone->GetDevice(), nullptr);
  EXPECT_EQ(endpoint->PhoneCount(), 1u);
  // The codec mask becomes the device's media list.
  EXPECT_EQ(phone->GetDevice()->GetSupportedMIList().Size(), 2u);
  // Starts at -1, which is none of the expected states, so a call that returns S_OK without
  // writing the state cannot pass for "logged on".
  int32_t state = -1;
  ASSERT_EQ(phone->IsLoggedIn(7, 10, &state), S_OK);
  EXPECT_EQ(state, 0);
  // A second logon on the same phone is refused and must leave the first one untouched, which the
  // state of 0 right after it confirms.
  EXPECT_EQ(Logon(phone.Get()), kSecondLogon);
  ASSERT_EQ(phone->IsLoggedIn(7, 0, &state), S_OK);
  EXPECT_EQ(state, 0);
  // The id must be that of the user logged on. Both wrong ids are turned down without side
  // effects, since LogOff(7) still succeeds afterwards. Once nobody is logged on, even the right
  // id gets E_FAIL instead.
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(0), E_INVALIDARG);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(8), E_INVALIDARG);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(7), S_OK);
  EXPECT_EQ(phone->GetDevice(), nullptr);
  EXPECT_EQ(gk.released, 1);
  EXPECT_EQ(endpoint->PhoneCount(), 0u);
  ASSERT_EQ(phone->IsLoggedIn(7, 10, &state), S_OK);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(7), E_FAIL);
}

TEST_F(ClientLogon, RefusalsLeaveNoDevice) {
  auto phone = NewPhone();
  // An unknown account: refused, the device registered for it released again.
  EXPECT_EQ(Logon(phone.Get()), E_ACCESSDENIED);
  EXPECT_EQ(phone->GetDevice(), nullptr);
  // Compared with each other and not with a fixed number: what matters is that each registration
  // made during a refused logon was given back.
  EXPECT_EQ(gk.registered, gk.released);
  // An ambiguous account: the number of names first, then the names.
  gk.ambiguous[ProcessAccount()] = {L"anna", L"anne", L"annika"};
  // In and out: on entry the room for names, on return how many there are. With 0 the caller
  // learns that there are 3 and gets no names; with 3 it gets them all. S_FALSE passes SUCCEEDED,
  // so a caller must compare with S_OK to know that it is logged on.
  uint32_t max = 0;
  std::vector<std::wstring> names;
  EXPECT_EQ(Logon(phone.Get(), L"", nullptr, &max, &names), S_FALSE);
  EXPECT_EQ(max, 3u);
  EXPECT_TRUE(names.empty());
  max = 3;
  EXPECT_EQ(Logon(phone.Get(), L"", nullptr, &max, &names), S_FALSE);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"anna", L"anne", L"annika"}));
  EXPECT_EQ(phone->GetDevice(), nullptr);
  // A user name of 64 KiB is only a name that matches nobody.
  gk.ambiguous.clear();
  EXPECT_EQ(Logon(phone.Get(), std::wstring(65536, L'x')), E_ACCESSDENIED);
  EXPECT_EQ(gk.registered, gk.released);
  EXPECT_EQ(TclTest::FakeDevice::live, 0);

  // The gates before any gatekeeper work.
  gk.accounts[ProcessAccount()] = 7;
  // Taken after the account has become valid, so the refusals that follow can come only from the
  // gates. The count must be the same at the end, which shows that they answer before a device is
  // registered.
  const int before = gk.registered;
  gk.logins = false;
  EXPECT_EQ(Logon(phone.Get()), kLoginsOff);
  gk.logins = true;
  stopping = true;
  EXPECT_EQ(Logon(phone.Get()), kShutdown);
  stopping = false;
  SetOption(L"COMMaxIncompleteRegistrations", 0);
  endpoint->usage = 100;
  // A limit of 0 or -1 means that the throttle is off, and then a usage of 100 refuses nothing;
  // the refusal is expected only where a limit is in force.
  if (endpoint->RegLimit() > 0) {
    EXPECT_EQ(Logon(phone.Get()), kBusy);
  }
  endpoint->usage = 0;
  EXPECT_EQ(gk.registered, before);
  Com::SComPtr<IUnknown> user;
  EXPECT_EQ(phone->LogonUserFull(1, nullptr, 0, nullptr, 1, 0, IID_IClUser, user.Put(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            E_POINTER);
}

// Ten threads make 50 logons each while they all change the one usage value of the shared
// endpoint. A thread may therefore be judged by a load another one has just set, so the split
// between served and busy cannot be foretold; only the sum, 500, can.
TEST_F(ClientLogon, ManyLogonsAtOnceAreServedOrRefusedNoneLost) {
  gk.accounts[ProcessAccount()] = 7;
  std::atomic<int> served{0}, busy{0}, other{0};
  std::atomic<int> turn{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 10; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The pool's load swings while the logons come in.
        endpoint->usage = (turn++ % 3 == 0) ? 100 : 0;
        auto phone = NewPhone();
        const HRESULT hr = Logon(phone.Get());
        if (hr == S_OK) {
          ++served;
          // Each served logon is undone within its own turn. That is why the phone count must be 0
          // and registrations must equal releases once all threads have been joined.
          EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(7), S_OK);
        } else if (hr == kBusy) {
          ++busy;
        } else {
          ++other;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(served + busy, 500);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(endpoint->PhoneCount(), 0u);
  EXPECT_EQ(gk.registered, gk.released);
}

// Passing a place for the login id turns the logon into an authentication: the id comes back, no
// device stays with the phone, and the state is 1. LogOff is still needed to end it, with the same
// user id.
TEST_F(ClientLogon, AuthenticationOnlyKeepsNoLogin) {
  gk.accounts[ProcessAccount()] = 9;
  auto phone = NewPhone();
  std::wstring loginId;
  ASSERT_EQ(Logon(phone.Get(), L"", &loginId), S_OK);
  EXPECT_EQ(loginId, L"login-9");
  EXPECT_EQ(phone->GetDevice(), nullptr);
  int32_t state = -1;
  ASSERT_EQ(phone->IsLoggedIn(9, 10, &state), S_OK);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(9), S_OK);
  // The flag is gone: a logon on the same phone goes on.
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(9), S_OK);
}

TEST_F(ClientLogon, WrongPinsLockTheMacAndTheCallerOut) {
  gk.pins[L"4711"] = 3;
  // Short enough for the test to sit the lockout out: the 400 ms sleep further down must stay
  // longer than this delay. Both have to be changed together.
  ClientCom::PinGuard().SetBaseDelay(std::chrono::milliseconds(300));
  // Only the address counts: it stands for the client's connection, and the value is not used. A
  // second variable is therefore a second connection, even though both hold 0.
  const int connection = 0;
  Com::SCallerIdentity guesser = Com::ProcessIdentity();
  guesser.principal = "unix:uid=4242";
  Com::SCallContext call(guesser, &connection);
  auto phone = NewPhone();
  for (int i = 0; i < ClientCom::SClPinGuard::FreeFailures; ++i) EXPECT_EQ(Pin(phone.Get(), L"0000", kMac), E_ACCESSDENIED);
  // Locked out now: even the right PIN is refused without asking the gatekeeper, with the wait.
  const int asked = gk.registered;
  // A locked-out caller gets the same E_ACCESSDENIED as one with a wrong PIN, so only the
  // unchanged registration count shows that the gatekeeper was not asked. The wait is reported as
  // at least 1 although the base delay is under a second.
  uint32_t retry = 0;
  EXPECT_EQ(Pin(phone.Get(), L"4711", kMac, &retry), E_ACCESSDENIED);
  EXPECT_EQ(gk.registered, asked);
  EXPECT_GE(retry, 1u);
  // Another MAC from the same caller waits as well, and so does a new connection of that caller.
  const uint8_t other[6] = {0, 0x0b, 0x82, 9, 9, 9};
  EXPECT_EQ(Pin(phone.Get(), L"4711", other), E_ACCESSDENIED);
  {
    const int another = 0;
    Com::SCallContext again(guesser, &another);
    EXPECT_EQ(Pin(NewPhone().Get(), L"4711", other), E_ACCESSDENIED);
  }
  // The guesses count against the guesser alone: another caller logs on with the right PIN, on the
  // MAC the guesser used as well.
  {
    Com::SCallerIdentity owner = Com::ProcessIdentity();
    owner.principal = "unix:uid=4343";
    const int theirs = 0;
    Com::SCallContext own(owner, &theirs);
    auto desk = NewPhone();
    EXPECT_EQ(Pin(desk.Get(), L"4711", kMac), S_OK);
    EXPECT_EQ(static_cast<IClPhone*>(desk.Get())->LogOff(3), S_OK);
  }
  // After the wait the right PIN logs on; the counts are cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The right PINs refused during the lockout must not have counted as failures. Had they counted,
  // the wait would have doubled to at least 600 ms and this logon, after 400 ms, would still be
  // refused.
  ASSERT_EQ(Pin(phone.Get(), L"4711", kMac), S_OK);
  EXPECT_EQ(phone->GetDevice()->GetDeviceType(), 6);
  EXPECT_EQ(Pin(phone.Get(), L"4711", kMac), kSecondLogon);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(3), S_OK);
  EXPECT_EQ(Pin(phone.Get(), L"", kMac), E_INVALIDARG);
  // The wait doubles from the sixth failure on.
  for (int i = 0; i < ClientCom::SClPinGuard::FreeFailures + 1; ++i) Pin(phone.Get(), L"1", kMac);
  int wait = 0;
  // Six failures in all for a pair of MAC and caller not used above. The sixth doubles the base of
  // 30 s to 60 s, so the wait must lie above 30, which rules out an undoubled one, and at most at
  // 61, which leaves room for rounding up.
  ClientCom::PinGuard().SetBaseDelay(std::chrono::seconds(30));
  for (int i = 0; i < 2; ++i) ClientCom::PinGuard().Failed(L"aa", "x");
  for (int i = 0; i < 4; ++i) ClientCom::PinGuard().Failed(L"aa", "x");
  EXPECT_TRUE(ClientCom::PinGuard().IsLockedOut(L"aa", "x", wait));
  EXPECT_GT(wait, 30);
  EXPECT_LE(wait, 61);
}

// A logon by MAC carries no PIN, so the caller's group decides. The stranger is refused before the
// gatekeeper registers anything, and is let in as soon as the option names its group.
TEST_F(ClientLogon, MacLogonOnlyForThePhoneControllers) {
  gk.macs[ClientCom::MacText(kMac)] = 4;
  EXPECT_EQ(ClientCom::MacText(kMac), L"00-0b-82-01-02-03");
  Com::SCallerIdentity stranger = Com::ProcessIdentity();
  stranger.uid = 4321;
  stranger.gid = 4321;
  // Leaves the primary gid 4321 as the only group of the caller, so neither the refusal nor the
  // later success can stem from a group of the account that runs the tests.
  stranger.groups.clear();
  Com::SComPtr<IUnknown> user;
  {
    Com::SCallContext call(stranger, &stranger);
    auto phone = NewPhone();
    EXPECT_EQ(phone->AutoLogonPhoneFull(kMac, 0, 0, nullptr, 1, IID_IClUser, user.Put(), nullptr, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(gk.registered, 0);
    // S-1-22-2-n is the SID form for the Unix group n, so this names the caller's gid 4321. The
    // phone already exists at this point: the option takes effect on its next call.
    SetOptionText(L"PhoneControllerGroupSID", L"S-1-22-2-4321");
    EXPECT_EQ(phone->AutoLogonPhoneFull(kMac, 0, 0, nullptr, 1, IID_IClUser, user.Put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(4), S_OK);
    EXPECT_EQ(phone->AutoLogonPhoneFull(kMac, 0, 0, nullptr, 1, IClPhone::Iid, user.Put(), nullptr, nullptr), E_INVALIDARG);
    const uint8_t zero[6] = {};
    EXPECT_EQ(phone->AutoLogonPhoneFull(zero, 0, 0, nullptr, 1, IID_ICl2User, user.Put(), nullptr, nullptr), E_ACCESSDENIED);
    SetOptionText(L"PhoneControllerGroupSID", L"");
  }
}

TEST_F(ClientLogon, ClientAliveTimerAndForcedLogoff) {
  // Announced seconds against the timer in ms: three intervals, but not less than 90 s. So 10
  // gives 90000 instead of 30000, 31 gives 93000 and 3600 gives 10800000. An interval of 0 or
  // above 3600 leaves the timer at 0.
  const std::pair<uint32_t, int64_t> periods[] = {{10, 90000}, {30, 90000}, {31, 93000}, {3600, 10800000}, {0, 0}, {3601, 0}};
  gk.accounts[ProcessAccount()] = 7;
  auto phone = NewPhone();
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  int32_t state = 0;
  for (const auto& [interval, ms] : periods) {
    ASSERT_EQ(phone->IsLoggedIn(7, interval, &state), S_OK);
    EXPECT_EQ(phone->ClientAliveMs(), ms) << interval;
  }
  // A silent client: three announced intervals (here 30 x 5 ms) later it is logged off.
  SClPhone::SetClientAliveScale(5);
  // The scale is the ms per announced second, normally 3000 for three intervals. The interval of 1
  // is raised to the minimum of 30, so at a scale of 5 the phone is logged off after 150 ms.
  ASSERT_EQ(phone->IsLoggedIn(7, 1, &state), S_OK);
  EXPECT_TRUE(Eventually([&] { return phone->GetDevice() == nullptr; }));
  EXPECT_EQ(endpoint->PhoneCount(), 0u);
  // The scale is static and so shared by all phones. Left at 5, the phones logged on from here on
  // would have timers 600 times too short.
  SClPhone::SetClientAliveScale(3000);

  // Forced log-off of a user with two phones: both get ForcedLogOff and are logged off.
  SinkLog& log = LastingSinkLog();
  auto second = NewPhone();
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  ASSERT_EQ(Logon(second.Get()), S_OK);
  auto sink = Com::MakeObject<Sink7>(log);
  uint32_t cookie = 0;
  ASSERT_EQ(phone->SetEventInterface(ICl7Event::Iid, sink.Get(), &cookie), S_OK);
  ASSERT_EQ(second->SetEventInterface(ICl7Event::Iid, sink.Get(), &cookie), S_OK);
  // Entity type and id must both fit: a trunk numbered 7 is answered with 1 and leaves both phones
  // logged on, although their user has the same number.
  EXPECT_EQ(endpoint->OnForcedUserLogoff(nullptr, VkTCL::EntityType::Trunk, 7, 0), 1);
  EXPECT_EQ(endpoint->PhoneCount(), 2u);
  EXPECT_EQ(endpoint->OnForcedUserLogoff(nullptr, VkTCL::EntityType::Client, 7, 0), 0);
  EXPECT_EQ(endpoint->PhoneCount(), 0u);
  EXPECT_EQ(phone->GetDevice(), nullptr);
  EXPECT_EQ(second->GetDevice(), nullptr);
  // The devices are gone when the call returns, but the events arrive through the queue and must
  // be waited for. Both phones share one sink, so two events mean one for each phone.
  ASSERT_TRUE(log.WaitFor(2));
  for (const SSeen& seen : log.Events()) EXPECT_EQ(seen.type, SClETForcedLogOff);
  // The connection of a client closed: its phones are logged off as dead ones.
  const int connection = 0;
  {
    Com::SCallContext call(Com::ProcessIdentity(), &connection);
    auto third = NewPhone();
    ASSERT_EQ(Logon(third.Get()), S_OK);
    // The phone is found by the address that the call context carried when it logged on. The
    // log-off may finish after this call returns, hence the wait.
    endpoint->CleanupConnection(&connection);
    EXPECT_TRUE(Eventually([&] { return third->GetDevice() == nullptr; }));
  }
}

TEST_F(ClientLogon, StatusWatchesAndTheirIndications) {
  gk.accounts[ProcessAccount()] = 7;
  // Each number maps to a user id and a device state. The state is translated for the client: 2
  // stays 2, 4 is shown as 0 and 5 as 3.
  gk.numbers[L"201"] = {2, 2};
  gk.numbers[L"202"] = {3, 4};  // alerting shows as unavailable
  gk.numbers[L"203"] = {4, 5};  // active with an internal call
  auto phone = NewPhone();
  std::vector<SClStatusResult> results(3);
  EXPECT_EQ(static_cast<ICl2Phone*>(phone.Get())->RegStatusIndications(3, {L"201", L"202", L"203"}, &results), E_FAIL);
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  ASSERT_EQ(static_cast<ICl2Phone*>(phone.Get())->RegStatusIndications(3, {L"201", L"202", L"203"}, &results), S_OK);
  EXPECT_EQ(results[0].userId, 2u);
  EXPECT_EQ(results[0].status, 2);
  EXPECT_EQ(results[1].status, 0);
  EXPECT_EQ(results[2].status, 3);
  // Each record carries an id chosen by the client, here 11 and 12, by which it matches the
  // answers. If the gatekeeper returns the ids swapped, the whole call fails with
  // RPC_E_SERVERFAULT instead of giving a status to the wrong number.
  std::vector<SClStatusRecord> records{{11, L"201", 0, 0}, {12, L"203", 0, 0}};
  ASSERT_EQ(static_cast<ICl11Phone*>(phone.Get())->RegStatusIndications(2, &records), S_OK);
  EXPECT_EQ(records[1].userId, 4u);
  EXPECT_EQ(records[1].status, 3);
  gk.swapClientIds = true;
  EXPECT_EQ(static_cast<ICl11Phone*>(phone.Get())->RegStatusIndications(2, &records), RPC_E_SERVERFAULT);
  gk.swapClientIds = false;
  std::vector<SClStatusRecord> none;
  EXPECT_EQ(static_cast<ICl11Phone*>(phone.Get())->RegStatusIndications(0, &none), S_OK);
  endpoint->usage = 100;
  if (endpoint->SubscrLimit() > 0) {
    EXPECT_EQ(static_cast<ICl2Phone*>(phone.Get())->RegStatusIndications(1, {L"201"}, &results), kBusy);
  }
  endpoint->usage = 0;
  // Watches are registered by number but released by user id: 2 is the id returned for number 201.
  EXPECT_EQ(phone->RelStatusIndications(1, {2}), S_OK);
  const std::wstring empty;
  EXPECT_EQ(phone->RegOneTimeStatFreeInd(&empty, 0, 0), E_INVALIDARG);

  // A change reaches the watching phone as StatusIndication; another device's change does not.
  SinkLog& log = LastingSinkLog();
  auto sink = Com::MakeObject<Sink2>(log);
  uint32_t cookie = 0;
  ASSERT_EQ(phone->SetEventInterface(ICl2Event::Iid, sink.Get(), &cookie), S_OK);
  // The user id and its new status; they arrive in the sink as the first two words of the event.
  int change[2] = {2, 3};
  EXPECT_EQ(endpoint->OnUserStatusChange(phone->GetDevice(), change), 0);
  // Has the same entity type and id as the phone's own device but is another object. The change is
  // answered with 0 all the same, so only the absence of a second event shows that devices are
  // matched by object and not by user.
  ClientDevice stray(1, Tools::SIpAddress(0u), &gk);
  stray.entityType_ = VkTCL::EntityType::Client;
  stray.entityId_ = 7;
  EXPECT_EQ(endpoint->OnUserStatusChange(&stray, change), 0);
  EXPECT_EQ(endpoint->OnUserStatusChange(nullptr, change), 3);
  ASSERT_TRUE(log.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // WaitFor returns with the first event. The pause before this line gives a wrongly sent second
  // one time to arrive, without which the size check could pass too early.
  const std::vector<SSeen> seen = log.Events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, SClETStatusIndication);
  EXPECT_EQ(seen[0].words[0], 2u);
  EXPECT_EQ(seen[0].words[1], 3u);
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(7), S_OK);
  EXPECT_EQ(phone->RelStatusIndications(1, {2}), E_FAIL);
}

TEST_F(ClientLogon, InfoMessagesOfTheDeviceAndMessagesOfTheClient) {
  gk.accounts[ProcessAccount()] = 7;
  auto phone = NewPhone();
  const std::wstring from = L"201", to = L"202", text = L"hello";
  // Sending needs a logon. After it, even a message with neither sender, receiver nor text is
  // answered S_OK.
  EXPECT_EQ(phone->SendMessage(&from, 0, &to, 0, &text), E_FAIL);
  ASSERT_EQ(Logon(phone.Get()), S_OK);
  EXPECT_EQ(phone->SendMessage(&from, 0x0100007F, &to, 0, &text), S_OK);
  EXPECT_EQ(phone->SendMessage(nullptr, 0, nullptr, 0, nullptr), S_OK);

  SinkLog& log = LastingSinkLog();
  auto sink = Com::MakeObject<Sink7>(log);
  uint32_t cookie = 0;
  ASSERT_EQ(phone->SetEventInterface(ICl7Event::Iid, sink.Get(), &cookie), S_OK);
  VkTCL::SDevice* device = phone->GetDevice();
  auto* cti = new VkTCL::SCTIInfoMessage(device, L"301", Tools::SIpAddress(0x0A000001u), L"201", Tools::SIpAddress(0u), L"call me");
  auto* changed = new VkTCL::SDataChangedInfoMessage(device);
  changed->SetChangeId(5);
  auto* other = new VkTCL::SVoicemailInfoMessage(device);
  // The messages are reference counted. The test takes a reference of its own before signalling
  // them, so they stay valid whatever the receivers release, and gives it up at the end.
  for (VkTCL::SBaseInfoMessage* m : {static_cast<VkTCL::SBaseInfoMessage*>(cti), static_cast<VkTCL::SBaseInfoMessage*>(changed),
                                     static_cast<VkTCL::SBaseInfoMessage*>(other)})
    VK_INCREF(m);
  EXPECT_EQ(endpoint->SignalInfoMessage(device, cti), 0);
  EXPECT_EQ(endpoint->SignalInfoMessage(device, changed), 0);
  // This kind is accepted with true but has no event for the client, so the log is expected to
  // hold just the two messages signalled before it.
  EXPECT_TRUE(phone->SignalInfoMessage(other));
  ASSERT_TRUE(log.WaitFor(2));
  const std::vector<SSeen> seen = log.Events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, SClETInfoMsg);
  // SClWord turns a byte offset in the event into an index. The sender's number is at offset 4,
  // its address at 8 and the text at 20, each as given to the constructor.
  EXPECT_EQ(seen[0].texts[SClWord(4)], L"301");
  EXPECT_EQ(seen[0].words[SClWord(8)], 0x0A000001u);
  EXPECT_EQ(seen[0].texts[SClWord(20)], L"call me");
  EXPECT_EQ(seen[1].type, SClETUserDataChanged);
  EXPECT_EQ(seen[1].words[0], 5u);
  for (VkTCL::SBaseInfoMessage* m : {static_cast<VkTCL::SBaseInfoMessage*>(cti), static_cast<VkTCL::SBaseInfoMessage*>(changed),
                                     static_cast<VkTCL::SBaseInfoMessage*>(other)})
    VK_DECREF(m);

  // The firing object's side: only a lost incoming call concerns the phone; a lowered blanket is kept.
  SClEventRecord down;
  down.type = SClETServerDown;
  EXPECT_EQ(phone->EventFailed(&down, MakeHResult(0x80010108u)), E_FAIL);
  // Checked before the notification as well, so that the true afterwards can only stem from it.
  EXPECT_FALSE(phone->AlwaysLowersProxySecurity());
  EXPECT_EQ(phone->ProxySecurityLowered(&down, S_OK), S_OK);
  EXPECT_TRUE(phone->AlwaysLowersProxySecurity());
  EXPECT_EQ(static_cast<IClPhone*>(phone.Get())->LogOff(7), S_OK);
}

}  // namespace
