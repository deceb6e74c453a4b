// The calendar questions of PBXUser: the component runs its program (here small shell scripts), the
// host asks it on the pool with a time-out and keeps the first answer; a slow, hanging or missing
// program never keeps the script waiting longer than the time-out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Scripting/CalendarAccess.h"
#include "ScriptingTestSupport.h"

namespace ScriptTest {
namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment());

class CalendarTest : public ::testing::Test {
protected:
  void SetUp() override {
    capture.Attach();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, Scripting::ScriptModule());
    log = world.folder + "/calendar.log";
    ThreadTest::SetMachineNumber("Options", "MaxCalendarAccessTimeout", 1);
  }
  void TearDown() override { capture.Detach(); }

  // A calendar program that logs its arguments and answers by `cases` (a shell case body).
  std::string Program(const std::string& name, const std::string& cases) {
    const std::string path = world.folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << log << "\ncase \"$1\" in\n" << cases << "\nesac\nexit 3\n";
    ::chmod(path.c_str(), 0700);
    ThreadTest::SetMachineString("Options", Scripting::Setting::CalendarAccessCommand, path);
    world.manager->OnExchangeInitTimeout();
    return path;
  }
  size_t Runs(const std::string& what) {
    std::ifstream in(log);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(what, 0) == 0;
    return n;
  }

  ThreadTest::TraceCapture capture;
  EventCapture events;
  ScriptWorld world{true, "UPDATE Users SET ExchangeMailbox = 'alice@tarvo.local' WHERE UserID = 1;"};
  std::string log;
};

TEST_F(CalendarTest, TheFirstAnswerIsKeptForTheScript) {
  Program("calendar.sh", "logon|logoff) exit 0 ;;\nbusy) exit 1 ;;\noof) exit 0 ;;\n"
                         "info) echo 'Alice Archer'; echo 'alice@tarvo.local'; exit 0 ;;");
  EXPECT_EQ(Runs("logon"), 1u);
  FakeScriptServer server;
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load("Sub main\nEnd Sub\n"), 0);
  EXPECT_TRUE(run.Host().IsOutlookBusy());
  EXPECT_TRUE(run.Host().IsOutlookBusy());
  EXPECT_FALSE(run.Host().IsOutOfOffice());
  EXPECT_EQ(Runs("busy alice@tarvo.local"), 1u) << "asked once for the script";
  EXPECT_EQ(Runs("oof alice@tarvo.local"), 1u);
  std::wstring name, address;
  EXPECT_EQ(world.manager->HasMailbox(L"alice@tarvo.local", name, address), 0);
  EXPECT_EQ(name, L"Alice Archer");
  EXPECT_EQ(address, L"alice@tarvo.local");
  EXPECT_EQ(world.manager->HasMailbox(L"-rf", name, address), 1) << "no option for the program";

  FakeScriptServer other;
  ScriptRun bob(world, other);
  ASSERT_EQ(bob.Load("Sub main\nEnd Sub\n", 2), 0);
  EXPECT_FALSE(bob.Host().IsOutlookBusy()) << "bob has no mailbox";
  EXPECT_TRUE(capture.Contains("() no mailbox set -> return 'false'!"));
  EXPECT_EQ(Runs("busy"), 1u);
}

TEST_F(CalendarTest, ALateAnswerIsKeptAHangingProgramEnds) {
  Program("slow.sh", "logon) exit 0 ;;\noof) sleep 1.5; exit 1 ;;\nbusy) sleep 30; exit 1 ;;");
  FakeScriptServer server;
  server.info.userName = L"alice";
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load("Sub main\nEnd Sub\n"), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run.Host().IsOutOfOffice()) << "the time-out answers no";
  // The slow answer comes while this question waits: it wakes it, and the busy state is not known yet.
  EXPECT_FALSE(run.Host().IsOutlookBusy());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const auto timeouts = events.Of(Scripting::Event::CalendarTimeout);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts.front().strings, std::vector<std::wstring>{L"alice"});
  EXPECT_TRUE(capture.Contains("(alice) timeout during 'IsOutOfOffice' query!"));
  // The slow answer stays; the hanging program is killed and counts as no.
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return capture.Count("() done, time") >= 2; }, 10));
  EXPECT_TRUE(run.Host().IsOutOfOffice());
  EXPECT_FALSE(run.Host().IsOutlookBusy());
  EXPECT_EQ(Runs("oof"), 1u);
  EXPECT_EQ(Runs("busy"), 1u);
}

TEST_F(CalendarTest, WithoutAProgramThereIsNoComponent) {
  ThreadTest::SetMachineString("Options", Scripting::Setting::CalendarAccessCommand, "");
  world.manager->OnExchangeInitTimeout();
  const auto missing = events.Of(Scripting::Event::CalendarComponent);
  ASSERT_EQ(missing.size(), 1u);
  // The event says what is missing and what that means for scripts.
  ASSERT_FALSE(missing.front().strings.empty());
  EXPECT_NE(missing.front().strings.front().find(L"routing scripts' IsOutOfOffice and IsOutlookBusy answer no"),
            std::wstring::npos);
  FakeScriptServer server;
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load("Sub main\nEnd Sub\n"), 0);
  EXPECT_FALSE(run.Host().IsOutlookBusy());
  EXPECT_TRUE(events.Of(Scripting::Event::CalendarTimeout).empty()) << "no component answers at once";
  std::vector<std::string> lines;
  EXPECT_EQ(Scripting::Calendar::RunProgram(world.folder + "/missing", {"busy"}, 1000, lines, 2), -1);
}

}  // namespace
}  // namespace ScriptTest
