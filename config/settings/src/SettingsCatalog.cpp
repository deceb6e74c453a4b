#include "settings/SettingsCatalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace Settings {

namespace Plat = Tools::Plat;

namespace {

const SSettingInfo kTable[] = {
#include "SettingsTable.inc"
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key of a table row without its hive, as the tools' paths are.
std::string PathOf(const char* key) {
  const std::string k = key;
  const size_t slash = k.find('\\');
  return slash == std::string::npos ? std::string() : k.substr(slash + 1);
}

std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

bool SameKey(const char* key, const std::wstring& path) {
  return Lower(PathOf(key)) == Lower(Trimmed(Plat::WideToUtf8(path)));
}

// Whether a value name matches a table name: "<N>" takes one or more digits.
bool NameMatches(const std::string& pattern, const std::string& name) {
  const std::string p = Lower(pattern), n = Lower(name);
  const size_t at = p.find("<n>");
  if (at == std::string::npos) return p == n;
  if (n.size() <= at || n.compare(0, at, p, 0, at) != 0) return false;
  size_t i = at;
  while (i < n.size() && std::isdigit(static_cast<unsigned char>(n[i]))) ++i;
  return i > at && n.compare(i, std::string::npos, p, at + 3, std::string::npos) == 0;
}

size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate nearest to the text, if near enough to be a slip of the keyboard.
std::string Nearest(const std::string& text, const std::vector<std::string>& candidates) {
  const std::string lowered = Lower(text);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& c : candidates) {
    const size_t d = Distance(lowered, Lower(c));
    if (d < bestDistance) bestDistance = d, best = c;
  }
  const size_t allowed = std::max<size_t>(2, lowered.size() / 4);
  return bestDistance <= allowed ? best : std::string();
}

bool ParseInteger(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

std::string RangeText(const SSettingInfo& s) {
  const std::string range = s.range;
  if (range.find("..") != std::string::npos) return "from " + range.substr(0, range.find("..")) + " to " +
                                                      range.substr(range.find("..") + 2);
  std::string out;
  for (size_t start = 0; start <= range.size();) {
    size_t bar = range.find('|', start);
    if (bar == std::string::npos) bar = range.size();
    if (!out.empty()) out += bar == range.size() ? " or " : ", ";
    out += range.substr(start, bar - start);
    start = bar + 1;
  }
  return out;
}

std::string TypeText(const std::string& type) {
  if (type == "dword") return "a number (dword:XXXXXXXX or decimal digits)";
  if (type == "qword") return "a 64-bit number (hex(b):...)";
  if (type == "string") return "a text (\"...\")";
  if (type == "expand_string") return "a text (\"...\" or hex(2):...)";
  if (type == "multi_string") return "a list of texts (hex(7):...)";
  return "binary data (hex:...)";
}

}  // namespace

const std::vector<SSettingInfo>& SSettingsCatalog::All() {
  static const std::vector<SSettingInfo> all(std::begin(kTable), std::end(kTable));
  return all;
}

bool SSettingsCatalog::IsChecked(Plat::Hive hive, const std::wstring& path) {
  if (hive == Plat::Hive::Classes) return false;
  // Below a program's own folder every key is checked ("SOFTWARE\\Tarvo\\TarvoSrv\\"), elsewhere the
  // known keys and their slips; other programs' keys are theirs.
  const std::string lowered = Lower(Trimmed(Plat::WideToUtf8(path))) + "\\";
  for (const SSettingInfo& s : All()) {
    const std::string key = Lower(PathOf(s.key));
    size_t end = 0;
    for (int part = 0; part < 3 && end != std::string::npos; ++part) end = key.find('\\', end ? end + 1 : 0);
    const std::string root = key.find("\\tarvo\\") != std::string::npos && end != std::string::npos
                                 ? key.substr(0, end + 1)
                                 : key + "\\";
    if (lowered.rfind(root, 0) == 0) return true;
  }
  return !NearestKey(path).empty();
}

bool SSettingsCatalog::IsKnownKey(const std::wstring& path) {
  return std::any_of(All().begin(), All().end(), [&](const SSettingInfo& s) { return SameKey(s.key, path); });
}

const SSettingInfo* SSettingsCatalog::Find(const std::wstring& path, const std::wstring& name) {
  const std::string n = Plat::WideToUtf8(name);
  const SSettingInfo* module = nullptr;
  for (const SSettingInfo& s : All()) {
    if (!SameKey(s.key, path)) continue;
    if (std::string(s.name) == "<module>") module = &s;
    else if (NameMatches(s.name, n)) return &s;
  }
  // A trace module's level, unless the name is a slip of one of the key's own names.
  if (module && NearestName(path, name).empty() && !n.empty()) return module;
  return nullptr;
}

std::string SSettingsCatalog::NearestKey(const std::wstring& path) {
  std::vector<std::string> keys;
  for (const SSettingInfo& s : All())
    if (std::find(keys.begin(), keys.end(), PathOf(s.key)) == keys.end()) keys.push_back(PathOf(s.key));
  const std::string nearest = Nearest(Trimmed(Plat::WideToUtf8(path)), keys);
  if (nearest.empty()) return nearest;
  for (const SSettingInfo& s : All())
    if (PathOf(s.key) == nearest) return s.key;
  return nearest;
}

std::string SSettingsCatalog::NearestName(const std::wstring& path, const std::wstring& name) {
  std::vector<std::string> names;
  for (const SSettingInfo& s : All())
    if (SameKey(s.key, path) && std::string(s.name).find('<') == std::string::npos) names.push_back(s.name);
  return Nearest(Plat::WideToUtf8(name), names);
}

std::string SSettingsCatalog::CheckValue(const SSettingInfo& s, const Plat::RegValue& value) {
  const std::string type = s.type, range = s.range;
  const std::string wrongType = std::string(s.name) + " takes " + TypeText(type);
  if (type == "dword" || type == "qword") {
    int64_t number = 0;
    if (value.type == Plat::RegDword && type == "dword" && value.data.size() == 4) {
      uint32_t raw = 0;
      for (size_t i = 0; i < 4; ++i) raw |= uint32_t{value.data[i]} << (8 * i);
      number = static_cast<int32_t>(raw);
    } else if (value.type == Plat::RegQword && type == "qword" && value.data.size() == 8) {
      uint64_t raw = 0;
      for (size_t i = 0; i < 8; ++i) raw |= uint64_t{value.data[i]} << (8 * i);
      number = static_cast<int64_t>(raw);
    } else if (value.type == Plat::RegSz) {
      // The server reads a number written as decimal text as well, and a flag as one of its words.
      std::wstring wide;
      if (!Plat::GetValueText(value, wide)) return wrongType;
      const std::string text = Plat::WideToUtf8(wide);
      if (!ParseInteger(text, number)) {
        for (size_t start = 0; start <= range.size() && range.find("..") == std::string::npos;) {
          size_t bar = range.find('|', start);
          if (bar == std::string::npos) bar = range.size();
          int64_t ignored = 0;
          const std::string choice = range.substr(start, bar - start);
          if (!ParseInteger(choice, ignored) && Lower(choice) == Lower(text)) return std::string();
          start = bar + 1;
        }
        return wrongType;
      }
    } else {
      return wrongType;
    }
    if (range.empty()) return std::string();
    if (range.find("..") != std::string::npos) {
      int64_t low = 0, high = 0;
      ParseInteger(range.substr(0, range.find("..")), low);
      ParseInteger(range.substr(range.find("..") + 2), high);
      if (number >= low && number <= high) return std::string();
    } else {
      for (size_t start = 0; start <= range.size();) {
        size_t bar = range.find('|', start);
        if (bar == std::string::npos) bar = range.size();
        int64_t choice = 0;
        if (ParseInteger(range.substr(start, bar - start), choice) && choice == number) return std::string();
        start = bar + 1;
      }
    }
    return std::to_string(number) + " is outside what " + s.name + " takes: " + RangeText(s);
  }
  if (type == "string" || type == "expand_string") {
    if (value.type != Plat::RegSz && value.type != Plat::RegExpandSz) return wrongType;
    if (range.empty()) return std::string();
    std::wstring wide;
    if (!Plat::GetValueText(value, wide)) return wrongType;
    const std::string text = Lower(Plat::WideToUtf8(wide));
    if (text.empty()) return std::string();  // an empty text is the setting's default
    for (size_t start = 0; start <= range.size();) {
      size_t bar = range.find('|', start);
      if (bar == std::string::npos) bar = range.size();
      if (Lower(range.substr(start, bar - start)) == text) return std::string();
      start = bar + 1;
    }
    return "\"" + Plat::WideToUtf8(wide) + "\" is none of what " + s.name + " takes: " + RangeText(s);
  }
  if (type == "multi_string") return value.type == Plat::RegMultiSz ? std::string() : wrongType;
  return value.type == Plat::RegBinary ? std::string() : wrongType;
}

}  // namespace Settings
