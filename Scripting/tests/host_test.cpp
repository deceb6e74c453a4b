// The script host running real scripts on their engine threads against a fake script server: the
// requests of PBXCall and PBXUser and their answers, the end of a script in every way it can end,
// the confirmations the host refuses, the activity check and object creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>

#include "ScriptingTestSupport.h"
#include "Scripting/Script.h"
#include "velklib/Admission.h"
#include "velklib/ThreadCreation.h"

namespace ScriptTest {
namespace {

// Runs during static initialisation, before main starts the tests. gtest takes ownership of the
// environment, so the new has no delete; the pointer only gives the call something to initialise.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment());

// Fixture for tests that need several scripts blocked at the same time. servers[i] belongs to
// blocked[i], and a start that was refused stays in both vectors as their last entry, which the
// tests rely on.
class HostTest : public ScriptHostTest {
protected:
  std::vector<std::string> RunMain(FakeScriptServer& server, const std::string& mainBody) {
    // The qualified name is needed: this member hides the namespace's function of the same name,
    // and an unqualified call would look only at the member.
    return ScriptTest::RunMain(world, server, mainBody);
  }
  // Starts scripts that wait for their call's end, one after the other, until a start is refused or
  // `most` have started; what the last start gave.
  PBXCtl::SScriptErr StartWaitingScripts(int most) {
    // Success at the start lets the loop be entered; with `most` at 0 nothing starts and Success
    // is returned.
    PBXCtl::SScriptErr result = PBXCtl::ScriptErr::Success;
    for (int i = 0; i < most && result == PBXCtl::ScriptErr::Success; ++i) {
      // Each server lives on the heap because its run is given a reference to it. When the vector
      // grows it moves only the pointers, so the servers stay where they are.
      servers.push_back(std::make_unique<FakeScriptServer>());
      // The answer is held back, so the script's engine thread stays blocked in WaitForDisconnect
      // until the test confirms. That is what uses the threads up.
      servers.back()->defer = {"CallWaitForDiscReq"};
      blocked.push_back(std::make_unique<ScriptRun>(world, *servers.back()));
      result = blocked.back()->Load(kReport + "Sub main\nPBXCall.WaitForDisconnect\nR 1\nEnd Sub\n");
      if (result == PBXCtl::ScriptErr::Success) {
        blocked.back()->host->StartScript();
        // The next start is tried only after this script is known to sit in its wait. Otherwise
        // the number of busy threads would depend on timing.
        EXPECT_TRUE(servers.back()->WaitFor("CallWaitForDiscReq"));
      }
    }
    return result;
  }
  // Lets every started script but the last (refused) one end.
  void EndWaitingScripts() {
    // The bound is written as i + 1 < size() because size() - 1 would wrap round on an empty
    // vector. With seven entries, indices 0 to 5 are ended. If the last start had succeeded, its
    // script would be left waiting.
    for (size_t i = 0; i + 1 < blocked.size(); ++i) {
      // Confirming releases the wait, and main goes on to R 1. The report checked below proves
      // that the script really resumed and was not merely stopped.
      EXPECT_TRUE(servers[i]->Confirm());
      EXPECT_TRUE(servers[i]->WaitFor("OnScriptFinished"));
      blocked[i]->End();
      EXPECT_EQ(Reports(*servers[i]), std::vector<std::string>{"1"});
    }
  }
  // Declared before the runs on purpose: members are destroyed in reverse order, so the runs go
  // first, while the servers they refer to still exist.
  std::vector<std::unique_ptr<FakeScriptServer>> servers;
  std::vector<std::unique_ptr<ScriptRun>> blocked;
};

// Each case runs as the body of main against a server of its own. It checks both directions: how
// the arguments arrive in the request, and what the script gets back from the server's number or
// text.
TEST_F(HostTest, CallMethodsPassTheirArgumentsAndCheckTheirResults) {
  struct Case {
    const char* script;
    // Keyed by request name. A number a method does not allow is replaced: ConnectTo is confirmed
    // with 23 and the script sees 1, while ConnectToEx hands the 23 through unchanged.
    std::map<std::string, int> results;
    // Recording times show the conversion from seconds to whole milliseconds: 1.03125 becomes
    // 1031, and 1.0625, which is exactly 1062.5, becomes 1063, so a half is rounded up.
    std::vector<std::string> calls;    // log entries that must be there
    std::vector<std::string> reports;  // what R reported
  } cases[] = {
      {"R PBXCall.Terminate", {}, {"CallTerminateReq(0)"}, {"0"}},
      {"R PBXCall.Terminate(PBXCallTermReject)", {}, {"CallTerminateReq(2)"}, {"0"}},
      {"R PBXCall.Disconnect(PBXCallTermNoChannelAvailable)", {}, {"CallDisconnectReq(14)"}, {"0"}},
      {"R PBXCall.Disconnect(PBXCallTermIncompatibleDestination)", {}, {"CallDisconnectReq(16)"}, {"0"}},
      {"R PBXCall.Disconnect(PBXCallTermNormalCallClearing)", {}, {"CallDisconnectReq(0)"}, {"0"}},
      {"R PBXCall.ConnectTo(\"203\", 30)", {{"CallConnectToReq", 23}}, {"CallConnectToReq(203, 30, 0, , , 4294967295)"}, {"1"}},
      {"Dim d\nR PBXCall.ConnectToEx(\"203\", 5, True, \"t\", \"#\", d)\nR d",
       {{"CallConnectToReq", 23}},
       {"CallConnectToReq(203, 5, 1, t, #, 4294967295)"},
       {"23", "5"}},
      {"R PBXCall.CallProceeding", {{"CCallProceedingReq", 2}}, {"CCallProceedingReq()"}, {"1"}},
      {"PBXCall.RecordMessage 1.03125\nPBXCall.RecordMessage 1.0625\nPBXCall.RecordMessage 0",
       {},
       {"CallRecMessageReq(1031, 0, )", "CallRecMessageReq(1063, 0, )", "CallRecMessageReq(0, 0, )"},
       {}},
      {"PBXCall.PlayMessage \"a.wav\", , , \"bob\"\nPBXCall.PlayMessage \"b.wav\", 2, 0, 42\n"
       "PBXCall.PlayMessage \"c.wav\", , , Now",
       {},
       {"CallPlayMessageReq(a.wav, 0, 1, 0, bob)", "CallPlayMessageReq(b.wav, 2, 0, 42, )",
        "CallPlayMessageReq(c.wav, 0, 1, 0, )"},
       {}},
      {"R PBXCall.Hold", {}, {"CallHoldReq()"}, {"0"}},
      {"R PBXCall.IsInternal & PBXCall.IsOnHold & PBXCall.CallId", {}, {"CallIsInternalReq()"}, {"-104711"}},
      {"R PBXCall.CalledPartyNumberCanonical\nR PBXCall.CalledPartyNumber",
       {},
       {"CallGetCalledNumReq(1)", "CallGetCalledNumReq(0)"},
       {"+4989123450202", "202"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeScriptServer server;
    server.results = c.results;
    // The text that comes back with the connect request. ConnectToEx stores it in its last
    // argument, which is why that case reports "5" after the 23.
    server.texts["CallConnectToReq"] = L"5";
    EXPECT_EQ(RunMain(server, c.script), c.reports);
    // Only the presence of each entry is checked. The log holds other requests as well, among them
    // the SetCallingNumReq that R uses for its reports.
    for (const std::string& call : c.calls) EXPECT_FALSE(server.Calls(call).empty()) << call;
  }
  // Checked after the loop because the capture gathers the traces of all cases.
  EXPECT_TRUE(capture.Contains("() retval 23 not allowed, returning PBXFailure"));
  // Variant type 7 is a date, from the case that passes Now as the last argument of PlayMessage.
  // It fits neither the number nor the text field, so the request goes out with 0 and an empty
  // text.
  EXPECT_TRUE(capture.Contains("SPBXScriptCall::GetSZIntVar") && capture.Contains("() cannot convert variant vt=7"));
}

// A request refused on the spot will get no confirmation, so a method that waited for one would
// block the script for good. The script has to run through to its last report here.
TEST_F(HostTest, RefusedRequestsGiveFailureValuesWithoutWaiting) {
  FakeScriptServer server;
  // The number is the error the server returns from the request call itself, and it appears again
  // in the trace as SScriptErr = 1.
  server.refuse = {{"GetDtmfInputReq", 1}, {"GetCallIdReq", 1}, {"CallIsOrigDiscRq", 1}, {"GetCallingNumReq", 1}};
  // The variable d starts as "keep" to show that a failed GetDtmfInput leaves its output argument
  // alone. The brackets make an empty calling number visible in the report.
  EXPECT_EQ(RunMain(server, "Dim d : d = \"keep\"\nR PBXCall.GetDtmfInput(\"p.wav\", 1, 2, \"#\", 5, d)\nR d\n"
                            "R PBXCall.CallId\nR PBXCall.IsOriginatorDisconnected\n"
                            "R \"[\" & PBXCall.CallingPartyNumber & \"]\""),
            (std::vector<std::string>{"1", "keep", "0", "1", "[]"}));
  EXPECT_TRUE(capture.Contains("() failed, SScriptErr = 1"));
}

TEST_F(HostTest, ANegativeRecordingTimeIsTheScriptsError) {
  FakeScriptServer server;
  RunMain(server, "PBXCall.RecordMessage -1");
  // The time is rejected before a request is made, so the server hears only of the script error.
  EXPECT_TRUE(server.Calls("CallRecMessageReq").empty());
  const std::vector<std::string> errors = server.Calls("SetScriptError(");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open. 800a0005
  // is VBScript's error 5, an invalid procedure call or argument.
  EXPECT_EQ(errors.front().rfind("SetScriptError(800a0005, 6, ", 0), 0u) << errors.front();
}

TEST_F(HostTest, UserMembersReadWriteAndRefuse) {
  FakeScriptServer server;
  server.texts["UserGetRIPasswordReq"] = L"secret";
  // Minutes that are added to UTC: 12:00 with 60 gives 13:00. The script reports it as 13:0, since
  // Minute returns a plain number without a leading zero.
  server.results["UserGetUTCBias"] = 60;
  server.results["UploadFileReq"] = 3;
  // 12:00:00 UTC on 1 July 2026.
  Tools::SetWallClockSource([] { return int64_t{1782907200000}; });
  const std::vector<std::string> reports = RunMain(
      server,
      "R PBXUser.IsWithinWorkingHours = True\n"
      "R PBXUser.RIPassword\nR PBXUser.RIPasswordDecrypted\n"
      "PBXUser.RIPassword = \"new\"\n"
      "R Hour(PBXUser.Now) & \":\" & Minute(PBXUser.Now)\n"
      "R PBXUser.UploadFile(\"/tmp/x.wav\", PBXFileFileCategorySkins, \"\", \"d\", True, 0)\n"
      "On Error Resume Next\nPBXUser.IsMatchingSituation 1\nR Err.Number");
  // Put back before the first ASSERT, which would leave the function at once and keep the fixed
  // time for the tests that follow.
  Tools::SetWallClockSource(nullptr);
  ASSERT_EQ(reports.size(), 6u);
  // VBScript's True is -1, so comparing the number 1 with it gives False. Scripts have to compare
  // this property with a number.
  EXPECT_EQ(reports[0], "False") << "1 is not True";
  // The comparison works because enciphering the same text twice gives the same result. The six
  // letters of the password become twelve characters.
  EXPECT_EQ(reports[1], Tools::WideToUtf8(Scripting::SPBXScript::EncipherPin(L"secret")));
  EXPECT_EQ(reports[1].size(), 12u);
  EXPECT_EQ(reports[2], "secret");
  EXPECT_EQ(reports[3], "13:0");
  EXPECT_EQ(reports[4], "1") << "an upload the server confirms with a code";
  // The cast gives the signed value that Err.Number shows, -2147467263; as an unsigned number the
  // same bits would print as 2147500033.
  EXPECT_EQ(reports[5], std::to_string(static_cast<int32_t>(E_NOTIMPL)));
  EXPECT_FALSE(server.Calls("UserSetRIPasswordReq").empty());
  // The category constant is logged as 8, and True reaches the server as 1, not as VBScript's -1.
  EXPECT_FALSE(server.Calls("UploadFileReq(/tmp/x.wav, 8, , 1, 0)").empty());
  EXPECT_TRUE(capture.Contains("SPBXScriptUser::put_RIPassword"));
}

// Whatever ends the script, the server must hear OnScriptFinished exactly once, and SetScriptError
// only when the script itself failed.
TEST_F(HostTest, ScriptEndsAreReportedInEveryWay) {
  struct Case {
    const char* script;
    bool start;         // StartScript (else Delete before the start)
    const char* error;  // the SetScriptError the server hears ("" none)
  } cases[] = {
      {"Sub main\nEnd Sub", true, ""},
      {"Sub main\n x = 1 / 0\nEnd Sub", true, "SetScriptError(800a000b, 3, "},
      {"Sub other\nEnd Sub", true, "SetScriptError(80020006"},
      {"x = 1", true, "SetScriptError(80020006"},
      {"Sub main\n PBXCall.Alerting\nEnd Sub", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeScriptServer server;
    ScriptRun run(world, server);
    ASSERT_EQ(run.Load(c.script), 0);
    if (c.start) {
      EXPECT_TRUE(run.StartAndWait());
    } else {
      // Deleting a loaded host that was not started must still report the end, or the server would
      // go on waiting for a script that will not run.
      run.host->Delete(false);
      EXPECT_TRUE(server.WaitFor("OnScriptFinished"));
    }
    run.End();
    EXPECT_TRUE(server.Calls("CallAlertingReq").empty()) << "main never ran after the delete";
    const std::vector<std::string> errors = server.Calls("SetScriptError(");
    // Looks at the first character only: an empty string means that no error is expected.
    if (*c.error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors.front().rfind(c.error, 0), 0u) << errors.front();
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // Counted after End(), so that a second report made while the run is being closed would be
    // noticed.
    EXPECT_EQ(server.Calls("OnScriptFinished").size(), 1u);
  }
}

TEST_F(HostTest, SyntaxErrorsStopTheStartWithTheirSourceLine) {
  FakeScriptServer server;
  ScriptRun run(world, server);
  // The parse takes place while loading, so the error is already the result of Load and
  // StartScript is not reached.
  EXPECT_EQ(run.Load("Sub main\n  x = (1 +\nEnd Sub\n"), 1);
  EXPECT_TRUE(capture.Contains("() script parsing failed:\nCode:   "));
  for (const char* part : {"\nSrc:    ", "\nDesc:   ", "\nRetVal: 0x800A", "Source code:\n  x = (1 +", "^ error position"})
    EXPECT_TRUE(capture.Contains(part)) << part;
  EXPECT_EQ(events.Of(Scripting::Event::ScriptError).size(), 1u);
  EXPECT_TRUE(server.Calls("SetScriptError").empty()) << "the parse's errors are not the call's";
  run.End();
  // Nothing was started, so no end may be reported either.
  EXPECT_TRUE(server.Calls("OnScriptFinished").empty());
}

TEST_F(HostTest, BadStartsAreRefusedWithoutAnEngineThread) {
  FakeScriptServer server;
  ScriptRun run(world, server);
  // User id 0 is turned down as an argument, whereas 999 is an acceptable id for which no user is
  // found; the two give different codes.
  EXPECT_EQ(run.host->Initialize(0, L""), PBXCtl::ScriptErr::InvalidArg);
  EXPECT_EQ(run.host->Initialize(999, L""), PBXCtl::ScriptErr::Failure) << "unknown user";
  // Without this the next Initialize could be served from the cache and miss the script stored
  // below.
  world.fileCache->Clear();
  // Stored directly because Load would add the version marker, and its absence is the point here.
  world.Put(L"callrouting.vbs", "Sub main\nEnd Sub\n");
  EXPECT_EQ(run.host->Initialize(1, L""), PBXCtl::ScriptErr::InvalidScript) << "no version marker";
  EXPECT_FALSE(run.Host().IsEngineRunning());
}

TEST_F(HostTest, EndScriptStopsALoopAndAWaitThatIsNeverAnswered) {
  // Two different ways of being stuck: the loop keeps the engine busy and has to be interrupted,
  // while the wait blocks inside a request and has to be released.
  for (const char* body : {"Do\nLoop", "PBXCall.WaitForDisconnect\nR \"after\""}) {
    SCOPED_TRACE(body);
    FakeScriptServer server;
    server.defer = {"CallWaitForDiscReq"};
    ScriptRun run(world, server);
    ASSERT_EQ(run.Load(kReport + "Sub main\n" + body + "\nEnd Sub\n"), 0);
    run.host->StartScript();
    // Only the waiting script sends a request the test can wait for. The loop gives no sign, so
    // EndScript may reach it at any point after the start.
    if (std::string(body).find("Wait") != std::string::npos) {
      ASSERT_TRUE(server.WaitFor("CallWaitForDiscReq"));
    }
    run.host->EndScript();
    EXPECT_TRUE(server.WaitFor("OnScriptFinished"));
    run.End();
    EXPECT_TRUE(server.Calls("SetScriptError").empty()) << "an ended script is no error";
    EXPECT_TRUE(server.Calls("SetCallingNumReq").empty()) << "the ended script goes no further";
  }
}

// Notes the thread that reports (the engine thread).
struct ThreadNotingServer : FakeScriptServer {
  int SetCallingNumReq(const std::wstring& n) override {
    tid = ::gettid();
    // The base must still be called: it records the report that the tests compare afterwards.
    return FakeScriptServer::SetCallingNumReq(n);
  }
  // Atomic because the engine thread writes it and the test thread reads it. 0 means that nothing
  // has been reported yet.
  std::atomic<pid_t> tid{0};
};

// Engine threads are kept for the next script: scripts one after another run on a few kept threads
// (a handful of spares is kept ready besides), and a script that waits never holds up the start of
// another one.
TEST_F(HostTest, EngineThreadsAreKeptAndAWaitingScriptHoldsUpNoOther) {
  using Server = ThreadNotingServer;
  // Distinct thread ids seen over thirty scripts. A thread made for each script would bring about
  // thirty of them; the limit of 12 leaves room for the kept spares.
  std::set<pid_t> engines;
  for (int i = 0; i < 30; ++i) {
    Server server;
    EXPECT_EQ(RunMain(server, "R " + std::to_string(i)), std::vector<std::string>{std::to_string(i)});
    engines.insert(server.tid.load());
  }
  EXPECT_LE(engines.size(), 12u) << "threads were made for the scripts, not kept";

  Server waiting;
  waiting.defer = {"CallWaitForDiscReq"};
  ScriptRun blocked(world, waiting);
  // R 0 stands before the wait so that the thread's id is already noted when it is compared below.
  ASSERT_EQ(blocked.Load(kReport + "Sub main\nR 0\nPBXCall.WaitForDisconnect\nEnd Sub\n"), 0);
  blocked.host->StartScript();
  ASSERT_TRUE(waiting.WaitFor("CallWaitForDiscReq"));
  Server other;
  // This run finishes while the other script still holds its thread, which a single shared thread
  // could not do.
  EXPECT_EQ(RunMain(other, "R \"beside\""), std::vector<std::string>{"beside"});
  EXPECT_NE(other.tid.load(), waiting.tid.load());
  // The wait was never confirmed; ending the script is what releases its thread.
  blocked.host->EndScript();
  EXPECT_TRUE(waiting.WaitFor("OnScriptFinished"));
}

// While no engine thread waits and none can be made, a start fails at once: the run is not left
// queued for a thread that may come later (that thread would find its host gone). Once threads can
// be made again, scripts start as before.
TEST_F(HostTest, AStartWithNoThreadToBeHadFailsAndLeavesNothingQueued) {
  // From here on every attempt to create a thread fails, so starts can use only the threads
  // already kept.
  Tools::FailThreadCreationsForTest(-1);
  // Each started script keeps a waiting thread busy, until none is left.
  const PBXCtl::SScriptErr refused = StartWaitingScripts(200);
  // Creation is allowed again before the ASSERT below, which could otherwise leave the function
  // with it still switched off for later tests.
  Tools::FailThreadCreationsForTest(0);
  ASSERT_EQ(refused, PBXCtl::ScriptErr::Failure);
  EXPECT_FALSE(blocked.back()->Host().IsEngineRunning());
  EXPECT_TRUE(capture.Contains("SScriptHost::Initialize") && capture.Contains(") failed, error "));
  // The refused run is closed on its own, as EndWaitingScripts leaves out the last entry. It never
  // started, so its server must not hear of an end.
  blocked.back()->End();
  EXPECT_TRUE(servers.back()->Calls("OnScriptFinished").empty());

  EndWaitingScripts();
  FakeScriptServer after;
  EXPECT_EQ(RunMain(after, "R \"again\""), std::vector<std::string>{"again"});
}

// The engine threads are bounded: scripts that wait take every thread up to the bound, the next start
// fails at once and the server's door refuses new calls meanwhile; once one ends, scripts start again.
TEST_F(HostTest, EngineThreadsStopAtTheirBoundAndTheDoorClosesForCallsMeanwhile) {
  constexpr int kBound = 6;
  // The bound belongs to the class and not to one host, so it stays in force after this test
  // unless it is set back.
  Scripting::SScriptHost::SetEngineThreadBound(kBound);
  // Seven starts are tried: six take a thread each and the seventh is refused.
  EXPECT_EQ(StartWaitingScripts(kBound + 1), PBXCtl::ScriptErr::Failure);
  // The size tells at which start the refusal came. Had the third been refused, there would be 3
  // entries, and the result code alone would look the same.
  EXPECT_EQ(blocked.size(), static_cast<size_t>(kBound + 1)) << "every thread up to the bound ran a script";
  EXPECT_TRUE(capture.Contains("script engine threads busy (MaxScriptEngineThreads)"));
  std::string why;
  EXPECT_FALSE(Tools::SAdmission::AdmitNewCall(why));
  EXPECT_NE(why.find("script engines busy"), std::string::npos) << why;
  blocked.back()->End();
  EndWaitingScripts();
  FakeScriptServer after;
  EXPECT_EQ(RunMain(after, "R \"again\""), std::vector<std::string>{"again"});
  EXPECT_TRUE(Tools::SAdmission::AdmitNewCall(why)) << why;
  // The test uses only EXPECT, which carries on after a failure, so this line is reached even when
  // a check fails.
  Scripting::SScriptHost::SetEngineThreadBound(0);
}

// The script has ended and its engine closes, but an object's Class_Terminate never ends: EndScript
// still reaches the engine and the thread ends (well before the close's own limit).
TEST_F(HostTest, EndScriptStopsATerminatorThatNeverEnds) {
  FakeScriptServer server;
  ScriptRun run(world, server);
  // The variable o is global, so the object outlives main and is released only when the engine
  // closes. Declared inside main, it would run its terminator while the script was still counted
  // as running.
  ASSERT_EQ(run.Load("Class C\n  Sub Class_Terminate\n    Do\n    Loop\n  End Sub\nEnd Class\n"
                     "Dim o\nSub main\n  Set o = New C\nEnd Sub\n"),
            0);
  EXPECT_TRUE(run.StartAndWait());
  // Gives the closing engine time to enter the terminator. The check that follows shows that the
  // thread is still held although the script's end has been reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(run.Host().IsEngineRunning()) << "the terminator runs";
  const auto ending = std::chrono::steady_clock::now();
  run.host->EndScript();
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return !run.Host().IsEngineRunning(); }));
  // Staying below half the limit shows that EndScript stopped the terminator, and not the limit
  // running out.
  EXPECT_LT(std::chrono::steady_clock::now() - ending, Scripting::SScriptHost::kTerminateLimit / 2);
  run.End();
  EXPECT_EQ(server.Calls("OnScriptFinished").size(), 1u);
}

// A confirmation is accepted only while a request is waiting: it is dropped before the first
// request, taken during the wait, and refused once the script's objects are gone.
TEST_F(HostTest, OnlyTheWaitingRequestTakesAConfirmation) {
  FakeScriptServer server;
  server.defer = {"CallWaitForDiscReq"};
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load(kReport + "Sub main\nR PBXCall.WaitForDisconnect\nEnd Sub\n"), 0);
  // The objects exist, but no request waits: a stray answer would release the next request early.
  EXPECT_EQ(run.host->CallTerminateConf(0), 1);
  EXPECT_TRUE(capture.Contains("() no request waits for this confirmation, dropped"));
  run.host->StartScript();
  ASSERT_TRUE(server.WaitFor("CallWaitForDiscReq"));
  EXPECT_TRUE(server.Confirm());
  EXPECT_TRUE(server.WaitFor("SetCallingNumReq(0)"));
  EXPECT_TRUE(server.WaitFor("OnScriptFinished"));
  // The end is reported before the engine thread is finished. Only when the thread has gone are
  // the objects certain to be gone too.
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return !run.Host().IsEngineRunning(); }));
  EXPECT_EQ(run.host->CallWaitForDiscConf(0), 1) << "the objects are gone with the script";
  EXPECT_EQ(run.host->Reserved(), PBXCtl::ScriptErr::NotImplemented);
  EXPECT_EQ(run.host->IsMatchingSitConf(1), PBXCtl::ScriptErr::NotImplemented);
  std::wstring number = L"123";
  // Converts the string in place, and still works after the script has ended; the folder query
  // below does so as well.
  EXPECT_EQ(run.host->ConvertToCanonical(number), 0);
  EXPECT_EQ(number, L"+4989123");
  std::wstring folder;
  EXPECT_EQ(run.host->DataFolder(folder), 0);
  EXPECT_EQ(folder, L"/data/alice/");
}

TEST_F(HostTest, DetachedObjectsAnswerWithTheirFailureValues) {
  FakeScriptServer server;
  server.defer = {"CallWaitForDiscReq"};
  // The script's only output is a trace line, so the level must let it through to the capture.
  Tools::TraceSetModuleLevel(Tools::TraceInfo, Scripting::ScriptModule());
  ScriptRun run(world, server);
  // The three properties are read after the wait, and so after the host has been cut off from the
  // server. Each must return a value instead of blocking.
  ASSERT_EQ(run.Load("Sub main\nPBXCall.WaitForDisconnect\n"
                     "PBXScript.OutputTrace \"[\" & PBXCall.CallingPartyNumber & \"|\" & PBXCall.CallId & \"|\" & "
                     "PBXCall.IsOriginatorDisconnected & \"]\"\nEnd Sub\n"),
            0);
  run.host->StartScript();
  ASSERT_TRUE(server.WaitFor("CallWaitForDiscReq"));
  run.host->Delete(true);
  EXPECT_TRUE(server.Confirm()) << "the request sent before the link was cleared is still answered";
  EXPECT_TRUE(capture.WaitFor("SPBXScript::OutputTrace"));
  // An empty number, call id 0 and 1 for the disconnected originator: the same values as for
  // requests the server refuses. Only the traced error differs, 7 in place of 1.
  EXPECT_TRUE(capture.Contains("() [|0|1]")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() failed, SScriptErr = 7"));
  // The engine thread keeps its reference to the server until it ends, so the count can be checked
  // only after that.
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return !run.Host().IsEngineRunning(); }));
  EXPECT_EQ(server.refs.load(), 0) << "the engine thread gave the server up at its end";
}

TEST_F(HostTest, SourceLinesOfTheScript) {
  FakeScriptServer server;
  ScriptRun run(world, server);
  ASSERT_EQ(run.Load("Sub main\r\nEnd Sub"), 0);
  struct Case {
    uint32_t line;
    std::wstring expected;
  } cases[] = {{0, L"unchanged"}, {1, L"' ScriptVersion: 1"}, {2, L"Sub main\r"}, {3, L"End Sub"}, {4, L"unchanged"}};
  for (const Case& c : cases) {
    // A starting value that no line holds, to tell an untouched string from one that was set to
    // empty.
    std::wstring text = L"unchanged";
    run.Host().GetSourceLine(text, c.line);
    EXPECT_EQ(text, c.expected) << c.line;
  }
}

// Hosts of the same script keep one copy of its text between them (a host lives as long as its
// call); another script has its own, and the text outlives the host that loaded it first.
TEST_F(HostTest, HostsOfOneScriptShareItsText) {
  FakeScriptServer first, second, third;
  // On the heap so that the first host can be destroyed halfway through the test while the other
  // two live on.
  auto a = std::make_unique<ScriptRun>(world, first);
  ScriptRun b(world, second), c(world, third);
  ASSERT_EQ(a->Load("Sub main\r\nEnd Sub"), 0);
  ASSERT_EQ(b.Load("Sub main\r\nEnd Sub"), 0);
  ASSERT_EQ(c.Load("Sub main\r\n' another\r\nEnd Sub"), 0);
  // Addresses are compared, not contents: equal copies would pass a content check but would not be
  // shared.
  EXPECT_EQ(&a->Host().ScriptText(), &b.Host().ScriptText());
  EXPECT_NE(&c.Host().ScriptText(), &b.Host().ScriptText());
  EXPECT_NE(c.Host().ScriptText(), b.Host().ScriptText());
  a.reset();
  std::wstring line;
  b.Host().GetSourceLine(line, 2);
  EXPECT_EQ(line, L"Sub main\r");
}

// At most 200 confirmed requests and 1000 trace outputs in one time frame; the check after a frame
// with more ends the script. The request the script then waits in counts as one.
TEST_F(HostTest, TooMuchActivityInATimeFrameEndsTheScript) {
  // Only errors are traced in this test, and the limit on trace outputs is still expected to
  // apply.
  Tools::TraceSetModuleLevel(Tools::TraceError, Scripting::ScriptModule());
  // The cases sit on both sides of each limit. 199 requests and the final wait make 200, which is
  // allowed; 200 and the wait make 201, which ends the script. For traces, 1000 pass and 1001 do
  // not.
  struct Case {
    const char* loop;
    int count;
    unsigned waits;  // answers waited for, WaitForDisconnect's included
    bool ended;
  } cases[] = {
      {"x = PBXCall.CalledPartyNumber", 199, 200, false},
      {"x = PBXCall.CalledPartyNumber", 200, 201, true},
      {"PBXScript.OutputTrace \"x\"", 1000, 1, false},
      {"PBXScript.OutputTrace \"x\"", 1001, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loop) + " x" + std::to_string(c.count));
    FakeScriptServer server;
    server.defer = {"CallWaitForDiscReq"};
    // The name that the activity event must carry, checked below.
    server.info.userName = L"alice";
    EventCapture frameEvents;
    ScriptRun run(world, server);
    ASSERT_EQ(run.Load(kReport + "Sub main\nFor i = 1 To " + std::to_string(c.count) + "\n" + c.loop +
                       "\nNext\nPBXCall.WaitForDisconnect\nR \"woke\"\nEnd Sub\n"),
              0);
    run.host->StartScript();
    ASSERT_TRUE(server.WaitFor("CallWaitForDiscReq"));
    // The server sees the request before the engine thread counts its wait; a frame ending in
    // between would miss the last one.
    ASSERT_TRUE(ThreadTest::WaitUntil([&] { return run.Host().ConfirmationPoint().Confirmations() == c.waits; }))
        << run.Host().ConfirmationPoint().Confirmations();
    // Moves the time on so that the frame ends and its counts are checked. The script is still
    // blocked in its wait at that moment, so a running request is no protection from being ended.
    Advance(10000);
    if (c.ended) {
      EXPECT_TRUE(server.WaitFor("OnScriptFinished"));
      ASSERT_EQ(frameEvents.Of(Scripting::Event::ScriptActivity).size(), 1u);
      EXPECT_EQ(frameEvents.Of(Scripting::Event::ScriptActivity).front().strings, std::vector<std::wstring>{L"alice"});
      EXPECT_TRUE(server.Calls("SetCallingNumReq").empty());
    } else {
      EXPECT_FALSE(server.WaitFor("OnScriptFinished", 1, 1));
      EXPECT_TRUE(frameEvents.Of(Scripting::Event::ScriptActivity).empty());
      // A script within the limits is still alive: once confirmed, it leaves the wait and makes
      // its report.
      EXPECT_TRUE(server.Confirm());
      EXPECT_TRUE(server.WaitFor("SetCallingNumReq(woke)"));
    }
    run.End();
  }
}

// Creating objects needs the script's signature; the setting can forbid it for every script.
TEST_F(HostTest, CreateObjectNeedsTheSignature) {
  // Holds the marker itself because it is stored as it stands, and the signature has to cover the
  // complete text.
  const std::string body =
      "' ScriptVersion: 1\n" + kReport +
      "Sub main\nOn Error Resume Next\n"
      "Set d = PBXScript.CreateObject(\"Scripting.Dictionary\")\nR Err.Number\nErr.Clear\n"
      "Set e = CreateObject(\"Scripting.Dictionary\")\nR Err.Number\nErr.Clear\n"
      "R TypeName(e)\nEnd Sub\n";
  struct Case {
    bool sign;
    bool enabled;
    std::vector<std::string> reports;
    // The unsigned script is refused twice, once through PBXScript.CreateObject and once through
    // the language's own CreateObject, and each refusal is an event. When the setting forbids
    // creation, the script sees the same errors, 438 and 429, but no event is written.
    size_t events;
  } cases[] = {
      {true, true, {"0", "0", "Dictionary"}, 0},
      {false, true, {"438", "429", "Empty"}, 2},
      {true, false, {"438", "429", "Empty"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign ? (c.enabled ? "signed" : "signed, not enabled") : "unsigned");
    FakeScriptServer server;
    EventCapture objectEvents;
    if (!c.enabled) ThreadTest::SetMachineNumber("Options", "EnableCreateObject", 0);
    // The script is stored under the same name in every case, so the copy cached by the previous
    // case has to go.
    world.fileCache->Clear();
    world.Put(L"callrouting.vbs", c.sign ? world.Signed(Tools::Utf8ToWide(body)) : body);
    ScriptRun run(world, server);
    ASSERT_EQ(run.host->Initialize(1, L""), 0);
    EXPECT_TRUE(run.StartAndWait());
    run.End();
    EXPECT_EQ(Reports(server), c.reports);
    EXPECT_EQ(objectEvents.Of(Scripting::Event::CreateObjectRefused).size(), c.events);
    if (c.events) {
      const auto record = objectEvents.Of(Scripting::Event::CreateObjectRefused).front();
      EXPECT_EQ(record.strings, (std::vector<std::wstring>{L"callrouting.vbs (User, alice)", L"Scripting.Dictionary"}));
    }
    // The setting is kept outside the fixture's objects, so it is put back for the next case and
    // the tests after it.
    ThreadTest::SetMachineNumber("Options", "EnableCreateObject", 1);
  }
}

// The demo installation's routing script, which every user without a script of his own runs: it
// rings the called user, then takes a voicemail or disconnects with the reason.
TEST_F(HostTest, TheDemoRoutingScriptRingsThenTakesAVoicemailOrDisconnects) {
  const std::string connect = "CallConnectToReq(202, 20, 0, , , 4294967295)";
  struct Case {
    const char* name;
    // Decides the path: 0 and 22 end the script without another request, while 4, 9 and 14 go on
    // to the voicemail if there is one, and otherwise to a disconnect.
    int connectResult;
    bool voicemail;
    std::wstring welcome, address, recording;
    // A recording time of 0 stands for the script's own 60 seconds, sent as 60000; 30 is sent as
    // 30000. A welcome that returns 22 ends the script before anything is recorded.
    int welcomeResult, recordSeconds;
    std::vector<std::string> after;  // the call's requests after the ring
  } cases[] = {
      {"answered", 0, true, L"w.wav", L"a@x", L"r.wav", 0, 0, {}},
      {"caller hung up while it rang", 22, true, L"w.wav", L"a@x", L"r.wav", 0, 0, {}},
      {"busy without voicemail", 4, false, L"", L"", L"", 0, 0, {"CallDisconnectReq(1)"}},
      {"no answer, full voicemail", 9, true, L"w.wav", L"a@x", L"r.wav", 0, 0,
       {"CallPlayMessageReq(w.wav, 0, 1, 0, )", "CallRecMessageReq(60000, 0, )",
        "CallSendEMailReq(a@x, Voicemail from Alice, You have a new voicemail from Alice (201)., 1)",
        "CallDisconnectReq(0)"}},
      {"unreachable, no welcome, no address", 14, true, L"", L"", L"r.wav", 0, 30,
       {"CallRecMessageReq(30000, 0, )", "CallDisconnectReq(0)"}},
      {"nothing recorded", 9, true, L"", L"a@x", L"", 0, 5, {"CallRecMessageReq(5000, 0, )", "CallDisconnectReq(0)"}},
      {"caller hung up during the welcome", 9, true, L"w.wav", L"a@x", L"r.wav", 22, 0,
       {"CallPlayMessageReq(w.wav, 0, 1, 0, )"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScriptServer server;
    server.results = {{"CallConnectToReq", c.connectResult}, {"VMailRecordingReq", c.voicemail},
                      {"CallPlayMessageReq", c.welcomeResult}, {"VoicemailRecTOReq", c.recordSeconds}};
    // An e-mail is sent only when there is both an address and a recording; the cases leave out
    // one or the other.
    server.texts = {{"VMailWelcomeMsgReq", c.welcome}, {"VMailEMailAddrReq", c.address}, {"CallGLastRecMsg", c.recording}};
    ScriptRun run(world, server);
    ASSERT_EQ(run.host->Initialize(1, L""), 0) << "alice has no script of her own: the system default runs";
    EXPECT_TRUE(run.StartAndWait());
    run.End();
    std::vector<std::string> requests;
    // Keeps just the five requests that act on the call, in the order they were made. The
    // comparison below then catches an extra or misplaced request as well as a missing one.
    for (const std::string& e : server.Log())
      for (const char* name : {"CallConnectToReq", "CallDisconnectReq", "CallPlayMessageReq", "CallRecMessageReq", "CallSendEMailReq"})
        if (e.rfind(name, 0) == 0) requests.push_back(e);
    std::vector<std::string> expected{connect};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(requests, expected);
    EXPECT_TRUE(server.Calls("SetScriptError").empty());
  }
}

}  // namespace
}  // namespace ScriptTest
