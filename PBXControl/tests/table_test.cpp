// The compiled transition table: equal to its data file, and the structural invariants the engine
// relies on (every next state valid, the default entries, the Disconnect entries, reachability).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PBXControl/Transition.h"

using namespace PBXCtl;

namespace {

const STransition& At(int s, int e) { return TransitionTable().rows[s][e]; }

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::string Join(const int32_t* v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s;
}

TEST(TransitionTable, CompiledTableEqualsTheDataFile) {
  std::ifstream in(PBXCTL_TABLE_CSV);
  ASSERT_TRUE(in) << PBXCTL_TABLE_CSV;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "state,state_name,event,event_name,action,next,timer");
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = Split(line, ',');
    ASSERT_EQ(f.size(), 7u) << line;
    const int s = std::stoi(f[0]), e = std::stoi(f[2]);
    ASSERT_EQ(s * kEventCount + e, count) << line;
    ++count;
    EXPECT_STREQ(StateName(s), f[1].c_str());
    EXPECT_STREQ(EventName(e), f[3].c_str());
    const STransition& t = At(s, e);
    if (f[4].empty()) {
      EXPECT_FALSE(t.HasAction()) << line;
      continue;
    }
    EXPECT_STREQ(ActionName(t.action), f[4].c_str()) << line;
    EXPECT_EQ(Join(t.next, t.n), f[5]) << line;
    EXPECT_EQ(Join(t.timer, t.n), f[6]) << line;
    for (int r = t.n; r <= kMaxResults; ++r) EXPECT_EQ(t.next[r], 0) << line;
  }
  EXPECT_EQ(count, kStateCount * kEventCount);
}

TEST(TransitionTable, CountsOfEntriesActionsAndResults) {
  int noAction = 0, fsmError = 0, fsmErrorStop = 0, fsmErrorLeave = 0, other = 0;
  std::set<int> otherActions;
  std::map<int, int> byN;
  std::vector<std::pair<int, int>> leaving;
  for (int s = 0; s < kStateCount; ++s)
    for (int e = 0; e < kEventCount; ++e) {
      const STransition& t = At(s, e);
      if (!t.HasAction()) {
        ++noAction;
        continue;
      }
      ++byN[t.n];
      if (t.action == ActionId::ActionOnFSMError) {
        ++fsmError;
        ASSERT_EQ(t.n, 2);
        if (t.timer[0] == -1 && t.timer[1] == -1) ++fsmErrorStop;
        if (t.timer[0] == 0 && t.timer[1] == 0) ++fsmErrorLeave;
        if (t.next[1] != s) leaving.emplace_back(s, e);
      } else {
        ++other;
        otherActions.insert(static_cast<int>(t.action));
      }
    }
  // Connected takes either leg's new media (ActionOnConnNewMedia) where the event was ignored.
  EXPECT_EQ(At(35, 6).action, ActionId::ActionOnConnNewMedia);
  EXPECT_EQ(At(35, 7).action, ActionId::ActionOnConnNewMedia);
  // The caller's late media completes a connection with the voice call as a voice call.
  EXPECT_EQ(At(34, 6).n, 3);
  EXPECT_EQ(At(34, 6).next[2], 36);
  EXPECT_EQ(noAction, 280);
  EXPECT_EQ(fsmError, 1520);
  EXPECT_EQ(fsmErrorStop, 1495);
  EXPECT_EQ(fsmErrorLeave, 25);
  EXPECT_EQ(other, 1224);
  EXPECT_EQ(otherActions.size(), 113u);
  EXPECT_EQ(kActionCount, 114);
  EXPECT_EQ(byN, (std::map<int, int>{{2, 2429}, {3, 220}, {4, 29}, {5, 6}, {10, 60}}));

  // The default entries that leave their state: MediaInfoB in IdleMediaA, a Connect while connected,
  // on hold or transferring on hold, and the unexpected group-call timeout or info message while waiting
  // for the charges.
  std::vector<std::pair<int, int>> expected{{1, 7}};
  for (int s : {34, 38, 39, 40, 45, 46, 47, 48, 49, 50, 54}) expected.emplace_back(s, 4);
  for (int s : {56, 57}) {
    expected.emplace_back(s, 18);
    expected.emplace_back(s, 19);
  }
  EXPECT_EQ(leaving, expected);
  EXPECT_EQ(At(1, 7).next[1], 0);
  EXPECT_EQ(At(34, 4).next[1], 62);
  // While a transfer waits for its media, a Connect is the answer of a destination that still rang.
  for (int s : {51, 52, 53}) EXPECT_EQ(At(s, 4).action, ActionId::ActOnConnWaitTransfer) << s;
  EXPECT_EQ(At(56, 18).next[1], 61);
  EXPECT_EQ(At(57, 19).next[1], 62);
}

TEST(TransitionTable, NextStatesTimerValuesAndDisconnectEntries) {
  std::set<int> timerValues;
  for (int s = 0; s < kStateCount; ++s)
    for (int e = 0; e < kEventCount; ++e) {
      const STransition& t = At(s, e);
      if (!t.HasAction()) continue;
      for (int r = 0; r < t.n; ++r) {
        EXPECT_GE(t.next[r], 0);
        EXPECT_LT(t.next[r], kStateCount);
        timerValues.insert(t.timer[r]);
      }
    }
  EXPECT_EQ(timerValues, (std::set<int>{-2, -1, 0, 5, 30, 60}));
  for (int s = 0; s < kStateCount; ++s) {
    const STransition& d = At(s, 5);
    if (s == 57 || s == 61 || s == 62) {
      EXPECT_FALSE(d.HasAction()) << s;
    } else {
      EXPECT_EQ(d.n, 10) << s;
      EXPECT_EQ(std::string(ActionName(d.action)).rfind("ActOnDisc", 0), 0u) << s;
    }
  }
  EXPECT_EQ(At(13, 5).timer[7], -2);
}

TEST(TransitionTable, ReachabilityAndTheFinalState) {
  std::set<int> seen{0};
  std::queue<int> todo;
  todo.push(0);
  while (!todo.empty()) {
    const int s = todo.front();
    todo.pop();
    for (int e = 0; e < kEventCount; ++e) {
      const STransition& t = At(s, e);
      for (int r = 0; r < t.n; ++r)
        if (seen.insert(t.next[r]).second) todo.push(t.next[r]);
    }
  }
  for (int s = 0; s < kStateCount; ++s) EXPECT_EQ(seen.count(s), s == 39 ? 0u : 1u) << s;
  for (int e = 0; e < kEventCount; ++e)
    for (int r = 0; r < At(62, e).n; ++r) EXPECT_EQ(At(62, e).next[r], 62) << e;
}

TEST(TransitionTable, EntriesKeptForTheScriptAndTheDisconnectBound) {
  // A refused record request leaves the script's call in Resolved, as play and digits do.
  const STransition& rec = At(4, 33);
  EXPECT_EQ(Join(rec.next, rec.n), "36 10 4");
  EXPECT_EQ(Join(rec.timer, rec.n), "-1 -1 -1");
  // DisconnectPending keeps its 60 s bound while it still waits for a leg.
  const STransition& disc = At(59, 5);
  for (int r : {1, 8, 9}) EXPECT_EQ(disc.timer[r], 0) << r;
  EXPECT_EQ(At(59, 21).timer[1], 0);
}

TEST(TransitionTable, NamePrinters) {
  const auto state = [](int s) {
    std::ostringstream o;
    PrintStateName(o, s);
    return o.str();
  };
  const auto event = [](int e) {
    std::ostringstream o;
    PrintEvtName(o, e);
    return o.str();
  };
  EXPECT_EQ(state(0), "Idle");
  EXPECT_EQ(state(60), "DiscScrRunnningDPending");
  EXPECT_EQ(state(62), "Disconnected");
  EXPECT_EQ(state(63), "Undefined");
  EXPECT_EQ(state(64), "<unknown state>");
  EXPECT_EQ(state(-1), "<unknown state>");
  EXPECT_EQ(event(0), "Dial");
  EXPECT_EQ(event(47), "ScrFinish");
  EXPECT_EQ(event(48), "<unknown evt>  ");
  EXPECT_EQ(event(-1), "<unknown evt>  ");
}

}  // namespace

namespace {

// The build step refuses a malformed data file and names the file and line.
TEST(TransitionTableBuildStep, MalformedLinesFailWithFileAndLine) {
  const std::string header = "state,state_name,event,event_name,action,next,timer\n";
  const std::string good = "0,Idle,0,Dial,ActionOnDial,2 4,30 -1\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* message;
  } cases[] = {
      {"header", "state,name\n" + good, 1, "first line must be exactly"},
      {"field count", header + "0,Idle,0,Dial,ActionOnDial,2 4\n", 2, "expected 7 comma-separated fields"},
      {"bad number", header + "# note\n0,Idle,0,Dial,ActionOnDial,2  4,30 -1\n", 3, "bad number"},
      {"count mismatch", header + "0,Idle,0,Dial,ActionOnDial,2 4,30\n", 2, "but timer 1"},
      {"next state", header + "0,Idle,0,Dial,ActionOnDial,2 63,30 -1\n", 2, "next state 63"},
      {"order", header + good + "0,Idle,2,CallProceeding,,,\n", 3, "out of order"},
      {"no action with results", header + "0,Idle,0,Dial,,2 4,30 -1\n", 2, "without action"},
      {"short table", header + good, 2, "ends after 1 entries"},
  };
  const std::string dir = ::testing::TempDir() + "pbxctl_tablegen";
  for (const Case& c : cases) {
    const std::string csv = dir + ".csv", out = dir + ".out";
    std::ofstream(csv, std::ios::binary | std::ios::trunc) << c.text;
    const std::string cmd = std::string(PBXCTL_TABLEGEN) + " " + csv + " " + dir + " 2>" + out;
    EXPECT_NE(std::system(cmd.c_str()), 0) << c.what;
    std::ifstream in(out);
    std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find(csv + ":" + std::to_string(c.line) + ": error: "), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }
}

}  // namespace
