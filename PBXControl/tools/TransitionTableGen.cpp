// Build step: turns the call-control transition table (a CSV file kept as reviewable data) into the
// constant C++ table. Nothing reads the CSV at run time. Any malformed line stops the build with
// "<file>:<line>: error: ..." so the reviewer sees exactly which entry is wrong.
//
//   pbxctl-tablegen <transitions.csv> <output folder>
//
// Writes <output folder>/PBXControl/TransitionActions.inc (one X(name) per distinct action, the
// default action first) and TransitionRows.inc (the state names, the event names and the 3,024
// entries in state-then-event order).
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kStates = 63;
constexpr int kEvents = 48;
constexpr int kMaxResults = 10;
const char* const kHeader = "state,state_name,event,event_name,action,next,timer";
const char* const kDefaultAction = "ActionOnFSMError";

struct Entry {
  std::string action;
  std::vector<int> next;
  std::vector<int> timer;
};

class Failure {
public:
  Failure(std::string file, int line, std::string text) : file(std::move(file)), line(line), text(std::move(text)) {}
  std::string file;
  int line;
  std::string text;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

bool ParseInt(const std::string& s, int& value) {
  if (s.empty() || s.size() > 6) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  value = std::atoi(s.c_str());
  return true;
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

class Reader {
public:
  explicit Reader(std::string path) : path(std::move(path)) {}

  void Read() {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path, 0, "cannot open the file");
    std::string text;
    bool first = true;
    int expected = 0;  // state * kEvents + event of the next entry
    while (std::getline(in, text)) {
      ++line;
      if (!text.empty() && text.back() == '\r') Fail("carriage return in line (the file uses LF line ends)");
      if (first) {
        if (text != kHeader) Fail(std::string("first line must be exactly \"") + kHeader + "\"");
        first = false;
        continue;
      }
      if (text.empty()) Fail("empty line");
      if (text[0] == '#') continue;
      ParseEntry(text, expected);
      ++expected;
    }
    if (first) throw Failure(path, 0, "the file is empty");
    if (expected != kStates * kEvents)
      throw Failure(path, line, "the table ends after " + std::to_string(expected) + " entries, expected " +
                                    std::to_string(kStates * kEvents));
  }

  std::vector<std::string> stateNames = std::vector<std::string>(kStates);
  std::vector<std::string> eventNames = std::vector<std::string>(kEvents);
  std::vector<Entry> entries;
  std::vector<std::string> actions{kDefaultAction};

private:
  [[noreturn]] void Fail(const std::string& text) const { throw Failure(path, line, text); }

  std::vector<int> Numbers(const std::string& field, const char* what) const {
    std::vector<int> values;
    for (const std::string& item : Split(field, ' ')) {
      int v = 0;
      if (!ParseInt(item, v)) Fail(std::string("bad number \"") + item + "\" in " + what + " (values are separated by one blank)");
      values.push_back(v);
    }
    return values;
  }

  void ParseEntry(const std::string& text, int expected) {
    const std::vector<std::string> f = Split(text, ',');
    if (f.size() != 7) Fail("expected 7 comma-separated fields, found " + std::to_string(f.size()));
    int state = 0, event = 0;
    if (!ParseInt(f[0], state) || state < 0 || state >= kStates) Fail("state \"" + f[0] + "\" is not 0-62");
    if (!ParseInt(f[2], event) || event < 0 || event >= kEvents) Fail("event \"" + f[2] + "\" is not 0-47");
    if (state * kEvents + event != expected)
      Fail("entry (" + f[0] + "," + f[2] + ") out of order: expected state " + std::to_string(expected / kEvents) +
           ", event " + std::to_string(expected % kEvents));
    if (!IsIdentifier(f[1])) Fail("bad state name \"" + f[1] + "\"");
    if (!IsIdentifier(f[3])) Fail("bad event name \"" + f[3] + "\"");
    Name(stateNames[static_cast<size_t>(state)], f[1], "state " + f[0]);
    Name(eventNames[static_cast<size_t>(event)], f[3], "event " + f[2]);

    Entry e;
    if (f[4].empty()) {
      if (!f[5].empty() || !f[6].empty()) Fail("an entry without action has empty next and timer fields");
      entries.push_back(e);
      return;
    }
    if (!IsIdentifier(f[4])) Fail("bad action name \"" + f[4] + "\"");
    e.action = f[4];
    e.next = Numbers(f[5], "next");
    e.timer = Numbers(f[6], "timer");
    if (e.next.size() < 2 || e.next.size() > kMaxResults)
      Fail("an action has 2 to 10 results, next lists " + std::to_string(e.next.size()));
    if (e.timer.size() != e.next.size())
      Fail("next lists " + std::to_string(e.next.size()) + " results but timer " + std::to_string(e.timer.size()));
    for (int n : e.next)
      if (n < 0 || n >= kStates) Fail("next state " + std::to_string(n) + " is not 0-62");
    for (int t : e.timer)
      if (t < -2 || t > 3600) Fail("timer value " + std::to_string(t) + " is outside -2..3600 seconds");
    bool known = false;
    for (const std::string& a : actions) known = known || a == e.action;
    if (!known) actions.push_back(e.action);
    entries.push_back(std::move(e));
  }

  void Name(std::string& slot, const std::string& name, const std::string& what) const {
    if (slot.empty()) slot = name;
    else if (slot != name) Fail(what + " was named \"" + slot + "\" before, here \"" + name + "\"");
  }

  std::string path;
  int line = 0;
};

void WriteIfChanged(const std::filesystem::path& file, const std::string& text) {
  std::ifstream old(file, std::ios::binary);
  if (old) {
    std::stringstream s;
    s << old.rdbuf();
    if (s.str() == text) return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << file.string() << ": error: cannot write\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pbxctl-tablegen <transitions.csv> <output folder>\n";
    return 2;
  }
  Reader reader(argv[1]);
  try {
    reader.Read();
  } catch (const Failure& f) {
    std::cerr << f.file << ":" << f.line << ": error: " << f.text << "\n";
    return 1;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[2]) / "PBXControl";
  std::filesystem::create_directories(dir);

  std::ostringstream actions;
  actions << "// Generated from transitions.csv by pbxctl-tablegen; do not edit.\n";
  for (const std::string& a : reader.actions) actions << "X(" << a << ")\n";
  WriteIfChanged(dir / "TransitionActions.inc", actions.str());

  std::ostringstream rows;
  rows << "// Generated from transitions.csv by pbxctl-tablegen; do not edit.\n";
  rows << "#ifdef PBXCTL_STATE_NAMES\n";
  for (const std::string& n : reader.stateNames) rows << "\"" << n << "\",\n";
  rows << "#endif\n#ifdef PBXCTL_EVENT_NAMES\n";
  for (const std::string& n : reader.eventNames) rows << "\"" << n << "\",\n";
  rows << "#endif\n#ifdef PBXCTL_ENTRIES\n";
  size_t i = 0;
  for (const Entry& e : reader.entries) {
    if (i % kEvents == 0) rows << "{  // " << reader.stateNames[i / kEvents] << "\n";
    ++i;
    const char* const rowEnd = i % kEvents == 0 ? "},\n" : "";
    if (e.action.empty()) {
      rows << "{0, {}, ActionId::None, {}},\n" << rowEnd;
      continue;
    }
    rows << "{" << e.next.size() << ", {";
    for (size_t k = 0; k < e.next.size(); ++k) rows << (k ? "," : "") << e.next[k];
    rows << "}, ActionId::" << e.action << ", {";
    for (size_t k = 0; k < e.timer.size(); ++k) rows << (k ? "," : "") << e.timer[k];
    rows << "}},\n" << rowEnd;
  }
  rows << "#endif\n";
  WriteIfChanged(dir / "TransitionRows.inc", rows.str());
  return 0;
}
