// The end of a call-flow test: whatever a test's calls took must be given back. Each part of the
// harness adds a probe that answers one line per thing still held (nothing when clean); the report
// names every leftover under its probe. The hub list plugs in the same way: its probe describes every
// hub still listed, with its machine's running timers.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PBXControl/CtlFsm.h"

namespace PbxTest {

// The machine's running timers, one line each, after `owner` ("machine of hub 1234").
inline std::vector<std::string> RunningTimerLines(const PBXCtl::SPBXCtlFSM& fsm, const std::string& owner) {
  static const char* const names[] = {"charging", "AOC-E",      "ConnectTo",   "BusyInfo", "TwoStageDialingPause",
                                      "Dial",     "group call", "same-device", "state"};
  std::vector<std::string> out;
  const int running = fsm.RunningTimers();
  for (int i = 0; i < 9; ++i)
    if (running & (1 << i)) out.push_back(owner + ": " + names[i] + " timer running");
  return out;
}

class EndChecks {
public:
  using Probe = std::function<std::vector<std::string>()>;

  void Add(std::string what, Probe probe) { probes.emplace_back(std::move(what), std::move(probe)); }
  // The hubs still listed (the PBX endpoint's list, or a test's own).
  void HubList(Probe probe) { Add("hub list", std::move(probe)); }

  // Empty when every probe is clean; else "<probe>: <leftover>" per line.
  std::string Report() const {
    std::ostringstream out;
    for (const auto& [what, probe] : probes)
      for (const std::string& line : probe()) out << what << ": " << line << "\n";
    return out.str();
  }

private:
  std::vector<std::pair<std::string, Probe>> probes;
};

// A probe from a text of lines (as the fake gatekeeper's books give it).
inline EndChecks::Probe LinesOf(std::function<std::string()> text) {
  return [text = std::move(text)] {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  };
}

}  // namespace PbxTest
