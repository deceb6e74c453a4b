// tarvo-settings: reads and writes the local settings hives (machine.reg, user.reg, classes.reg).

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "settings/SettingsCatalog.h"
#include "velklib/Hive.h"
#include "velklib/String.h"

namespace {

using namespace Tools::Plat;

bool g_force = false;  // --force: store names and values the server does not know

const char* const kUsage =
    "Usage: tarvo-settings [--dir FOLDER] [--force] COMMAND ARGUMENTS\n"
    "\n"
    "Reads and writes the local settings: the hive files machine.reg (HKEY_LOCAL_MACHINE), user.reg\n"
    "(HKEY_CURRENT_USER) and classes.reg (HKEY_CLASSES_ROOT), kept in the \".reg\" export syntax.\n"
    "\n"
    "Commands:\n"
    "  get KEY NAME         Print one value: texts as they are, numbers in decimal, multi-strings\n"
    "                       one entry per line, other data as hexadecimal bytes.\n"
    "  set KEY NAME DATA    Store a value; the key is created when missing. DATA in the \".reg\" data\n"
    "                       syntax: \"text\", dword:0000001e, hex:01,02,..., hex(2):... (expandable\n"
    "                       string), hex(7):... (multi-string), hex(b):... (64-bit number), hex(N):...\n"
    "                       Any other DATA is stored as a plain text.\n"
    "                       Below HKLM and HKCU the key, NAME and DATA must be a setting the server\n"
    "                       reads, of its type and within its range; a misspelt name is refused with\n"
    "                       the nearest known one (\"did you mean LocalIpAddress?\"). --force stores\n"
    "                       it anyway.\n"
    "  delete KEY [NAME]    Delete the value NAME, or without NAME the key with everything below it.\n"
    "  list [KEY]           Print the key and everything below it in the \".reg\" syntax (without KEY:\n"
    "                       all three hives).\n"
    "  import FILE          Apply a \".reg\" file (UTF-8 or UTF-16LE, with the header line \"Windows\n"
    "                       Registry Editor Version 5.00\" or \"REGEDIT4\"); \"[-KEY]\" deletes a key and\n"
    "                       \"NAME\"=- a value. Lines that are not understood are reported and skipped.\n"
    "\n"
    "Lines of a hive file that are not understood are reported and kept as they are: a write changes\n"
    "only the lines of what it changes. A file without the header line is never written.\n"
    "  --help               Show this text.\n"
    "\n"
    "KEY begins with its hive: HKEY_LOCAL_MACHINE (or HKLM), HKEY_CURRENT_USER (HKCU) or\n"
    "HKEY_CLASSES_ROOT (HKCR), followed by key names joined by backslashes; quote it in the shell.\n"
    "Key and value names are compared without regard to case. NAME \"@\" is the key's default value.\n"
    "\n"
    "Settings folder: FOLDER of --dir, else $TARVO_SETTINGS_DIR, else $TARVO_HOME/settings, else\n"
    "/var/lib/tarvo/settings. Files are written 0600 (folder 0700) through a temporary file and a\n"
    "rename under a file lock, so running programs see either the old or the new content.\n"
    "\n"
    "Examples:\n"
    "  tarvo-settings set 'HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Tracing' SrvService dword:00000005\n"
    "  tarvo-settings get 'HKLM\\SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Tracing' SrvService\n"
    "  tarvo-settings import exported.reg\n"
    "\n"
    "Exit status: 0 done, 1 not found or failed, 2 wrong usage.\n";

int Usage(const char* problem) {
  std::cerr << "tarvo-settings: " << problem << "\n" << "Try 'tarvo-settings --help'.\n";
  return 2;
}

void ReportProblems(const char* note = "") {
  for (Hive hive : {Hive::Machine, Hive::User, Hive::Classes})
    for (const std::string& p : GetHiveProblems(hive))
      std::cerr << "tarvo-settings: " << HiveFilePath(hive) << " " << p << note << "\n";
}

bool ParseKey(const std::string& text, Hive& hive, std::wstring& path) {
  if (!SplitHiveRoot(Utf8ToWide(text), hive, path)) {
    std::cerr << "tarvo-settings: key \"" << text
              << "\" does not begin with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER or HKEY_CLASSES_ROOT\n";
    return false;
  }
  return true;
}

// The library names the file and, when the content was the cause, the line.
int WriteFailure(Hive hive) {
  const std::string why = LastHiveWriteError();
  std::cerr << "tarvo-settings: cannot write "
            << (why.empty() ? HiveFilePath(hive) + ": " + std::strerror(errno) : why) << "\n";
  return 1;
}

std::wstring ValueName(const std::string& text) { return text == "@" ? std::wstring() : Utf8ToWide(text); }

std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

void PrintValue(const RegValue& value) {
  std::wstring text;
  std::vector<std::wstring> texts;
  uint64_t number = 0;
  switch (value.type) {
    case RegSz:
    case RegExpandSz:
      if (GetValueText(value, text)) {
        std::cout << WideToUtf8(text) << "\n";
        return;
      }
      break;
    case RegMultiSz:
      if (GetValueTexts(value, texts)) {
        for (const std::wstring& t : texts) std::cout << WideToUtf8(t) << "\n";
        return;
      }
      break;
    case RegDword:
    case RegQword:
      if (value.data.size() == (value.type == RegDword ? 4u : 8u)) {
        for (size_t i = 0; i < value.data.size(); ++i) number |= uint64_t{value.data[i]} << (8 * i);
        std::cout << number << "\n";
        return;
      }
      break;
    default:
      break;
  }
  std::cout << Hex(value.data) << "\n";
}

int Get(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("get takes KEY and NAME");
  Hive hive;
  std::wstring path;
  if (!ParseKey(args[0], hive, path)) return 2;
  RegValue value;
  bool found = GetValue(hive, path, ValueName(args[1]), value);
  ReportProblems();
  if (!found) {
    std::cerr << "tarvo-settings: no value \"" << args[1] << "\" in " << args[0] << "\n";
    return 1;
  }
  PrintValue(value);
  return 0;
}

// DATA written in one of the typed forms: a typo there must not turn a number into a text.
bool LooksTyped(const std::string& data) {
  std::string text;
  for (char c : data)
    if (!std::isspace(static_cast<unsigned char>(c)) || !text.empty()) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.rfind('"', 0) == 0 || text.rfind("dword", 0) == 0 || text.rfind("hex:", 0) == 0 || text.rfind("hex(", 0) == 0;
}

// The numbers' own types hold exactly their size.
bool SizeFits(const RegValue& value) {
  if (value.type == RegDword) return value.data.size() == 4;
  if (value.type == RegQword) return value.data.size() == 8;
  return true;
}

// A key, name or value the server would not use: refused with what it does use, unless --force.
bool Refused(Hive hive, const std::wstring& path, const std::string& keyText, const std::string& name,
             const RegValue& value) {
  using Settings::SSettingsCatalog;
  if (g_force || !SSettingsCatalog::IsChecked(hive, path)) return false;
  const char* const forceHint = " Nothing stored (--force stores it anyway).";
  if (!SSettingsCatalog::IsKnownKey(path)) {
    const std::string nearest = SSettingsCatalog::NearestKey(path);
    std::cerr << "tarvo-settings: the server reads no settings from " << keyText
              << (nearest.empty() ? std::string(".") : "; did you mean " + nearest + "?") << forceHint << "\n";
    return true;
  }
  const Settings::SSettingInfo* setting = SSettingsCatalog::Find(path, Utf8ToWide(name));
  if (!setting) {
    const std::string nearest = SSettingsCatalog::NearestName(path, Utf8ToWide(name));
    std::string elsewhere;
    for (const Settings::SSettingInfo& s : SSettingsCatalog::All())
      if (Tools::ToUpper(s.name) == Tools::ToUpper(name)) elsewhere = s.key;
    std::cerr << "tarvo-settings: the server reads no setting \"" << name << "\" from " << keyText
              << (!elsewhere.empty() ? "; it reads " + name + " from " + elsewhere + "."
                  : nearest.empty() ? std::string(".") : "; did you mean " + nearest + "?")
              << forceHint << "\n";
    return true;
  }
  const std::string problem = SSettingsCatalog::CheckValue(*setting, value);
  if (problem.empty()) return false;
  std::cerr << "tarvo-settings: " << problem << "." << forceHint << "\n";
  return true;
}

int Set(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("set takes KEY, NAME and DATA");
  Hive hive;
  std::wstring path;
  if (!ParseKey(args[0], hive, path)) return 2;
  RegValue value;
  const bool parsed = ParseRegData(Utf8ToWide(args[2]), value);
  if (LooksTyped(args[2]) && (!parsed || !SizeFits(value))) {
    std::cerr << "tarvo-settings: malformed DATA \"" << args[2]
              << "\": nothing stored (numbers are dword: and 1 to 8 hexadecimal digits, e.g. dword:000013c4 for "
                 "5060; texts are quoted, e.g. '\"127.0.0.1\"')\n";
    return 2;
  }
  if (!parsed) value = MakeStringValue(std::wstring(), Utf8ToWide(args[2]));
  if (Refused(hive, path, args[0], args[1], value)) return 2;
  value.name = ValueName(args[1]);
  const bool written = SetValue(hive, path, value);
  ReportProblems(written ? " (kept as it is)" : "");
  return written ? 0 : WriteFailure(hive);
}

int Delete(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage("delete takes KEY and an optional NAME");
  Hive hive;
  std::wstring path;
  if (!ParseKey(args[0], hive, path)) return 2;
  bool ok = args.size() == 2 ? DeleteValue(hive, path, ValueName(args[1])) : DeleteKey(hive, path);
  ReportProblems(ok ? " (kept as it is)" : "");
  if (ok) return 0;
  if (errno != ENOENT) return WriteFailure(hive);
  std::cerr << "tarvo-settings: nothing to delete\n";
  return 1;
}

int List(const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage("list takes an optional KEY");
  if (args.size() == 1) {
    Hive hive;
    std::wstring path;
    if (!ParseKey(args[0], hive, path)) return 2;
    if (!KeyExists(hive, path)) {
      ReportProblems();
      std::cerr << "tarvo-settings: no key " << args[0] << "\n";
      return 1;
    }
    std::cout << ExportKey(hive, path);
    ReportProblems();
    return 0;
  }
  bool first = true;
  for (Hive hive : {Hive::Machine, Hive::User, Hive::Classes}) {
    std::string text = ExportKey(hive, std::wstring());
    if (!first) text.erase(0, text.find("\n\n") + 2);  // one header line for all hives
    std::cout << text;
    first = false;
  }
  ReportProblems();
  return 0;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("import takes FILE");
  std::vector<std::string> problems;
  bool ok = ImportRegFile(args[0], problems);
  for (const std::string& p : problems) std::cerr << "tarvo-settings: " << args[0] << " " << p << "\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  for (size_t i = 0; i < args.size();) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      ::setenv("TARVO_SETTINGS_DIR", args[i + 1].c_str(), 1);
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else if (args[i] == "--force") {
      g_force = true;
      args.erase(args.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  if (args.empty()) return Usage("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "get") return Get(args);
  if (command == "set") return Set(args);
  if (command == "delete") return Delete(args);
  if (command == "list") return List(args);
  if (command == "import") return Import(args);
  if (command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  return Usage(("unknown command \"" + command + "\"").c_str());
}
