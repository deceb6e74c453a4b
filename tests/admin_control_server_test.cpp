// The running server controlled over its COM listener by the Python client: three calls of SIPp
// phones listed with their parties and states, the status record equal to the performance counters,
// a registered phone's user and a trunk's link registered at a provider forced off, link addresses
// checked, and what an ordinary account is refused.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using servertest::RunningServer;

const std::string kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\General\\CurrentVersion\\Options";

class AdminControlServer : public RunningServer {
protected:
  SRun Tool(const std::vector<std::string>& argv) {
    fs::create_directories(home / "client");
    return e2e::Run(argv, home / "client");
  }
  // control_wire.py in `mode`, through `prefix` (empty: as root, an administrator).
  SRun Wire(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {std::string(TARVO_PYTHON), std::string(TARVO_CONTROL_WIRE),
                                     std::string(TARVO_CLIENT_DIR), (home / "run" / "com.sock").string()})
      argv.push_back(word);
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv);
  }
  static nlohmann::json LastLine(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  }
  // The global instance's counters as tarvo-perf prints them: position -> value.
  static std::map<int, long> GlobalCounters() {
    std::istringstream in(CommandOutput(kBin + "/tarvo-perf"));
    std::map<int, long> counters;
    std::string line;
    bool global = false;
    while (std::getline(in, line)) {
      if (line.rfind("instance ", 0) == 0) global = line.find("(category 1, id 0)") != std::string::npos;
      else if (global && line.size() > 2 && line[0] == ' ')
        counters[std::stoi(line)] = std::stol(line.substr(line.find_last_of(' ') + 1));
    }
    return counters;
  }
  std::unique_ptr<SippPhone> Registered(const SUser& user, SippPhone::SOptions& options) {
    options.sipPort = FreePort();
    EXPECT_EQ(RegisterPhone(home / "phones", port, user.name, user.password, options.sipPort), 0) << user.name << Trace();
    options.user = user.name;
    options.password = user.password;
    return std::make_unique<SippPhone>(home / "phones", port);
  }
};

TEST_F(AdminControlServer, CallsStatusAndControlOverTheWire) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct group* nogroup = getgrgid(nobody->pw_gid);
  ASSERT_NE(nogroup, nullptr);
  ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", kAdminKey, "AdminGroupSID", "\"S-1-22-2-4242\""}).exitCode, 0);
  ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", servertest::kKey + "Options", "ComSocketGroup",
                  "\"" + std::string(nogroup->gr_name) + "\""}).exitCode, 0);
  // The demo trunk "provider" (trunk 1) as a link registered at a provider that SIPp plays: one
  // round registers it, the next one withdraws it.
  const int providerPort = FreePort();
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "set-trunk", "provider", "SIPRealm", "127.0.0.1:" + std::to_string(providerPort)})
                .exitCode, 0);
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "set-trunk", "provider", "LinkType", "11"}).exitCode, 0);
  SippPhone provider(home / "provider", port);
  StartProvider(provider, providerPort, "provider.xml", 2);
  StartServer();
  const fs::path socket = home / "run" / "com.sock";
  for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(socket)) << Trace();
  for (fs::path p = socket.parent_path(); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);

  // Logged-on PC clients, conferences, phones, H.323 and SIP clients; calls connected with a trunk
  // and internal ones.
  const std::pair<const char*, int> same[] = {{"LoggedInDevicesCOM", 6},   {"LoggedInDevicesConferenceMgr", 7},
                                              {"LoggedInDevicesPhone", 8}, {"LoggedInDevicesH323", 9},
                                              {"LoggedInDevicesSIP", 10},  {"ActiveExternalCalls", 2},
                                              {"ActiveInternalCalls", 3}};
  auto agree = [&](const nlohmann::json& record, const std::map<int, long>& perf) {
    for (const auto& [field, counter] : same)
      if (!perf.count(counter) || record[field].get<long>() != perf.at(counter)) return false;
    return true;
  };
  ASSERT_TRUE(WaitForTrunkRegistered("provider", "1")) << provider.Report() << Trace();
  SippPhone::SOptions aliceOptions, bobOptions;
  auto bob = Registered(kBob, bobOptions);
  auto alice = Registered(kAlice, aliceOptions);
  // The gatekeeper counts devices a moment after they come: the two phones are counted first.
  nlohmann::json record;
  for (int i = 0; i < 40; ++i) {
    const SRun status = Wire({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
    record = LastLine(status.out);
    if (record["LoggedInDevicesSIP"].get<long>() >= 2 && agree(record, GlobalCounters())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_GE(record["LoggedInDevicesSIP"].get<long>(), 2) << record.dump();

  // Three calls of alice to bob, talking long enough to be listed and counted.
  RtpListener atAlice, atBob;
  bobOptions.scenario = "uas_answer.xml";
  bobOptions.calls = 3;
  bobOptions.keys = {{"rtpport", std::to_string(atBob.Port())}};
  bob->Start(bobOptions);
  aliceOptions.scenario = "uac_talk.xml";
  aliceOptions.calls = 3;
  aliceOptions.keys = {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}};
  aliceOptions.fill = {{"TALK_MS", "8000"}};
  alice->Start(aliceOptions);

  const SRun calls = Wire({"calls", "3"});
  const std::map<int, long> perf = GlobalCounters();
  ASSERT_EQ(calls.exitCode, 0) << calls.out << calls.err << alice->Report();
  record = LastLine(calls.out)["status"];
  for (const auto& [field, counter] : same) EXPECT_EQ(record[field].get<long>(), perf.at(counter)) << field << " " << record.dump();
  EXPECT_EQ(record["ActiveInternalCalls"].get<long>(), 3) << record.dump();
  EXPECT_GE(record["MaxLoggedInUsers"].get<long>(), record["LoggedInUsers"].get<long>()) << record.dump();
  EXPECT_EQ(alice->Wait(), 0) << alice->Report();
  EXPECT_EQ(bob->Wait(), 0) << bob->Report();

  // Her binding standing does not spare her phone the challenge: its next REGISTER is challenged and
  // answered with her credentials, as every REGISTER of a user with a password is.
  EXPECT_EQ(RegisterPhone(home / "phones", port, kAlice.name, kAlice.password, aliceOptions.sipPort), 0) << Trace();

  // alice's phone and the trunk's link forced off; gateways, routing and addresses.
  const SRun control = Wire({"control", "1"});
  EXPECT_EQ(control.exitCode, 0) << control.out << control.err << Trace();
  // Her binding is gone: her phone's next REGISTER is challenged before she is registered again.
  EXPECT_EQ(RegisterPhone(home / "phones", port, kAlice.name, kAlice.password, aliceOptions.sipPort), 0) << Trace();
  // The link withdrew its registration at the provider, and the trunk is no longer logged on.
  EXPECT_EQ(provider.Wait(20), 0) << provider.Report() << Trace();
  const std::vector<std::string> registers = Messages(provider.Messages(), "REGISTER ");
  ASSERT_EQ(registers.size(), 4u) << provider.Report();
  EXPECT_NE(registers[3].find("\nExpires: 0"), std::string::npos) << registers[3];
  EXPECT_TRUE(WaitForTrunkRegistered("provider", "0")) << Trace();
  // An ordinary account is refused what is for administrators.
  const SRun user = Wire({"user"}, {"/usr/bin/setpriv", "--reuid", std::to_string(nobody->pw_uid), "--regid",
                                    std::to_string(nobody->pw_gid), "--clear-groups"});
  EXPECT_EQ(user.exitCode, 0) << user.out << user.err;
  EXPECT_EQ(Trace().find("Service is stopping"), std::string::npos);
}

// bob's routing script, signed and stored with tarvo-cds, makes the configuration object when alice
// calls him: bound to bob, it finds alice by her number, adds two to her new voicemails and reads the
// server's counters; inside the server a routing script is never an administrator.
TEST_F(AdminControlServer, RoutingScriptUsesTheConfigurationObjects) {
  const fs::path keys = home / "keys";
  fs::create_directories(keys);
  ASSERT_EQ(Tool({kBin + "/tarvo-scriptsign", "keygen", (keys / "private.pem").string(), (keys / "public.pem").string()})
                .exitCode, 0);
  ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", servertest::kKey + "Options", "ScriptSignCertDVN",
                  "\"" + (keys / "public.pem").string() + "\""}).exitCode, 0);
  for (const char* module : {"SrvCOMApi", "SrvScript"})
    ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", servertest::kKey + "Tracing", module, "dword:00000006"}).exitCode, 0);
  const fs::path script = home / "bob.vbs", signedScript = home / "bob-signed.vbs";
  std::ofstream(script) << "' ScriptVersion: 1.0\n"
                           "Sub main\n"
                           "  Set cfg = CreateObject(\"TarvoSrv.PBXConfig\")\n"
                           "  cfg.Initialize PBXUser\n"
                           "  Set users = cfg.GetUserByAddress(PBXCall.CallingPartyNumber)\n"
                           "  Set caller = users.Item(0)\n"
                           "  before = caller.NumberOfNewVoicemails\n"
                           "  caller.NumberOfNewVoicemails = before + 2\n"
                           "  Set st = cfg.Status\n"
                           "  PBXScript.OutputTrace \"pbxconfig: \" & users.Count & \" \" & caller.Name & \" had \" & before & "
                           "\" sip \" & st.LoggedInDevicesSIP & \" users \" & st.LoggedInUsers & \" country \" & cfg.CountryCode\n"
                           "  PBXCall.ConnectTo PBXCall.CalledPartyNumber, 20\n"
                           "End Sub\n";
  ASSERT_EQ(Tool({kBin + "/tarvo-scriptsign", "sign", "--key", (keys / "private.pem").string(), script.string(),
                  signedScript.string()}).exitCode, 0);
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "put-file", "callrouting.vbs", signedScript.string(), "--scope", "User", "--user",
                  "bob"}).exitCode, 0);
  StartServer();

  SippPhone::SOptions aliceOptions, bobOptions;
  auto bob = Registered(kBob, bobOptions);
  auto alice = Registered(kAlice, aliceOptions);
  // A second phone of alice's watches her message-waiting state.
  const fs::path ready = home / "mwi.ready";
  const pid_t watcher = Spawn({TARVO_PYTHON, TARVO_MWI_WATCH, std::to_string(port), kAlice.name, kAlice.password,
                               ready.string(), "2", "20"},
                              (home / "mwi.err").string(), (home / "mwi.out").string());
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(ready)) << ReadFile(home / "mwi.out") << ReadFile(home / "mwi.err") << Trace();
  RtpListener atAlice, atBob;
  bobOptions.scenario = "uas_answer.xml";
  bobOptions.keys = {{"rtpport", std::to_string(atBob.Port())}};
  bob->Start(bobOptions);
  aliceOptions.scenario = "uac_call.xml";
  aliceOptions.keys = {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}};
  EXPECT_EQ(alice->Run(aliceOptions), 0) << alice->Report() << Trace();
  EXPECT_EQ(bob->Wait(), 0) << bob->Report();

  // The counters are read (the gatekeeper counts the phones a moment after they registered).
  ASSERT_TRUE(WaitForTrace("pbxconfig: 1 alice had 0 sip ", 20)) << Trace();
  const std::string trace = Trace();
  const size_t line = trace.find("pbxconfig: 1 alice had 0 sip ");
  EXPECT_NE(trace.find(" country 49", line), std::string::npos) << trace.substr(line, 80);
  EXPECT_NE(Trace().find("() returning: tarvo admin=0"), std::string::npos) << Trace();
  EXPECT_EQ(Trace().find("() returning: tarvo admin=1"), std::string::npos);
  EXPECT_EQ(CommandOutput("sqlite3 " + (home / "cds" / "store.db").string() +
                          " 'SELECT NewVoicemail FROM Users WHERE UserID = 1'"),
            "2\n");
  // Her phone is told of the two new voicemails.
  EXPECT_EQ(WaitExit(watcher, std::chrono::seconds(25)), 0) << ReadFile(home / "mwi.out") << ReadFile(home / "mwi.err");
}

}  // namespace
