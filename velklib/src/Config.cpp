#include "velklib/Config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ConfigInternal.h"
#include "HiveInternal.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/Registry.h"
#include "velklib/Trace.h"

extern char** environ;

namespace Tools {

namespace Detail {

SettingsIdentity GetSettingsIdentity() {
  SettingsIdentity identity;
  if (SProcess* process = SProcess::Instance()) {
    identity.company = process->GetCompanyName();
    identity.program = process->GetName();
    identity.version = process->GetVersionString(false);
    // Not through the virtual call: the housekeeping thread asks while a derived process object may
    // still be under construction, when its virtual table is being replaced.
    identity.machineSettings = process->SProcess::UsesMachineSettings();
  } else {
    identity.program = program_invocation_short_name ? program_invocation_short_name : "";
  }
  return identity;
}

}  // namespace Detail

namespace {

constexpr size_t kProfileValueMax = 998;  // a 999-character buffer with its terminating zero
constexpr size_t kProfileNamesBuffer = 10000;

const char* const kUserPrefix = "HKEY_CURRENT_USER\\";
const char* const kMachinePrefix = "HKEY_LOCAL_MACHINE\\";

unsigned VelkLibModule() { return TraceRegisterModule("VelkLib   ", TraceError); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int ParseDecimal(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The selector of SRegistryKey for a registry source; kind 2 tries both in turn.
int SelectorOf(int source) { return source == SConfig::SourceUser ? SRegistryKey::SelectUser : SRegistryKey::SelectMachine; }

bool IsRegistrySource(int source) {
  return source == SConfig::SourceRegistry || source == SConfig::SourceUser || source == SConfig::SourceMachine;
}

// The hives a read tries, in order.
std::vector<int> ReadSelectors(int source) {
  if (source == SConfig::SourceRegistry) return {SRegistryKey::SelectUser, SRegistryKey::SelectMachine};
  return {SelectorOf(source)};
}

// The lines of one section of a profile file: pairs of name and value, in file order.
std::vector<std::pair<std::string, std::string>> ReadProfileSection(const std::string& file,
                                                                    const std::string& section) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(file);
  if (!in) return entries;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string text = TrimBlanks(line);
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      size_t close = text.find(']');
      inSection = close != std::string::npos && SameNoCase(TrimBlanks(text.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string name = TrimBlanks(text.substr(0, eq));
    std::string value = TrimBlanks(text.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    entries.emplace_back(std::move(name), std::move(value));
  }
  return entries;
}

// Numbers and flags of the registry as last read, kept while the hives they came from do not change:
// a call's objects read a dozen of them as they are made, and a read then costs one look at the
// change queue and a lookup instead of opening the key in each hive. An absent value is kept too.
class SValueCache {
public:
  // The hives' generation for a read from `source` now; 0 when the value cannot be kept.
  static uint64_t Generation(int source, const std::string& folder) {
    if (source == SConfig::SourceUser) return Plat::Detail::SettingsGeneration(folder, {Plat::Hive::User});
    if (source == SConfig::SourceMachine) return Plat::Detail::SettingsGeneration(folder, {Plat::Hive::Machine});
    return Plat::Detail::SettingsGeneration(folder, {Plat::Hive::User, Plat::Hive::Machine});
  }

  bool Find(uint64_t generation, const std::string& key, std::optional<int>& value) {
    std::lock_guard<std::mutex> guard(lock);
    if (generation != kept) return false;
    auto found = values.find(key);
    if (found == values.end()) return false;
    value = found->second;
    return true;
  }

  // `generation` is the one taken before the value was read: a change since has moved the cache on,
  // and the value then belongs to no generation it could be taken for.
  void Keep(uint64_t generation, const std::string& key, std::optional<int> value) {
    std::lock_guard<std::mutex> guard(lock);
    if (generation < kept) return;
    if (generation > kept || values.size() >= kMaxValues) {
      values.clear();
      kept = generation;
    }
    values[key] = value;
  }

private:
  static constexpr size_t kMaxValues = 4096;
  std::mutex lock;
  uint64_t kept = 0;
  std::unordered_map<std::string, std::optional<int>> values;
};

SValueCache& ValueCache() {
  static SValueCache* cache = new SValueCache;  // read by threads still running at exit
  return *cache;
}

// The version whose key goes first, as the settings identity gives it (a short text: no allocation).
std::string SettingsVersion() {
  if (SProcess* process = SProcess::Instance()) return process->GetVersionString(false);
  return std::string();
}

// What names one value read, made in `key`: the kind of read, the source, the settings folder, the
// version whose key goes first, the section's key and the value's name.
void MakeValueCacheKey(std::string& key, char kind, int source, const std::string& folder,
                       const std::wstring& sectionKey, const std::string& name) {
  key.assign(1, kind);
  key += static_cast<char>('0' + source);
  key += folder;
  key += '\x1f';
  key += SettingsVersion();
  key += '\x1f';
  for (wchar_t c : sectionKey) {
    if (static_cast<uint32_t>(c) < 0x80) {
      key += static_cast<char>(c);
    } else {
      key += Plat::WideToUtf8(std::wstring_view(&c, 1));
    }
  }
  key += '\x1f';
  key += name;
}

// A number (`flag`: read as a flag) of a registry source; none when no hive has it.
std::optional<int> ReadRegistryNumber(int source, const std::wstring& sectionKey, const std::string& name, bool flag) {
  // The folder is taken once a read and the key made in this thread's buffer: a kept value then
  // costs no allocation but the folder's text.
  const std::string folder = Plat::SettingsFolder();
  const uint64_t generation = SValueCache::Generation(source, folder);
  thread_local std::string cacheKey;
  std::optional<int> value;
  if (generation != 0) {
    MakeValueCacheKey(cacheKey, flag ? 'b' : 'n', source, folder, sectionKey, name);
    if (ValueCache().Find(generation, cacheKey, value)) return value;
  }
  // Reading the hives may read settings itself (a trace level), and with them the buffer.
  const std::string missedKey = generation != 0 ? cacheKey : std::string();
  for (int selector : ReadSelectors(source)) {
    SRegistryKey key(selector, sectionKey, SRegistryKey::AccessRead);
    int number = 0;
    if (key.ReadNumber(name, number, flag)) {
      value = number;
      break;
    }
  }
  if (generation != 0) ValueCache().Keep(generation, missedKey, value);
  return value;
}

}  // namespace

SConfig::SConfig(int source) { Init("Options", source, std::string()); }

SConfig::SConfig(const std::string& sectionName, int source) { Init(sectionName, source, std::string()); }

SConfig::SConfig(int source, const std::string& application) { Init("Options", source, application); }

void SConfig::Init(const std::string& sectionName, int kind, const std::string& application) {
  section = Plat::Utf8ToWide(sectionName);
  std::string app = application;
  if (kind == SourceRegistry && StartsWith(app, kUserPrefix)) kind = SourceUser;
  if (kind == SourceRegistry && StartsWith(app, kMachinePrefix)) kind = SourceMachine;
  if (StartsWith(app, kUserPrefix)) app.erase(0, std::strlen(kUserPrefix));
  if (StartsWith(app, kMachinePrefix)) app.erase(0, std::strlen(kMachinePrefix));

  if (kind == SourceWinIni) {
    source = SourceProfile;
    keyPath = L"WIN.INI";
    return;
  }
  source = kind;
  if (kind == SourceProfile) {
    keyPath = Plat::Utf8ToWide(app.empty() ? std::string("WIN.INI") : app);
    return;
  }
  const Detail::SettingsIdentity identity = Detail::GetSettingsIdentity();
  const std::string company = identity.company.empty() ? std::string("VelkLib") : identity.company;
  if (app.empty()) app = identity.program;
  keyPath = Plat::Utf8ToWide("SOFTWARE\\" + company + "\\" + app + "\\CurrentVersion\\");
}

SConfig::~SConfig() {
  notifyKey.reset();
  Plat::CloseNotifyEvent(notifyEvent);
}

std::wstring SConfig::GetSectionKey() const {
  std::wstring key = keyPath + section;
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

bool SConfig::ReadProfile(const std::string& name, std::string& value) {
  std::string file = Plat::WideToUtf8(keyPath);
  if (file.empty()) return false;
  if (file[0] != '/') file = Plat::SettingsFolder() + "/" + file;
  for (const auto& [key, text] : ReadProfileSection(file, Plat::WideToUtf8(section))) {
    if (SameNoCase(key, name)) {
      value = text.substr(0, kProfileValueMax);
      return true;
    }
  }
  return false;
}

std::string SConfig::GetString(const std::string& name) { return GetStringWithDefault(name, std::string()); }

std::string SConfig::GetStringWithDefault(const std::string& name, const std::string& def) {
  if (source == SourceEnvironment) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : def;
  }
  if (source == SourceProfile) {
    std::string value;
    return ReadProfile(name, value) ? value : def.substr(0, kProfileValueMax);
  }
  if (!IsRegistrySource(source)) return def;
  for (int selector : ReadSelectors(source)) {
    SRegistryKey key(selector, GetSectionKey(), SRegistryKey::AccessRead);
    std::string value;
    if (key.ReadString(name, value)) return value;
  }
  return def;
}

int SConfig::GetNumValue(const std::string& name, int def) {
  if (source == SourceEnvironment || source == SourceProfile)
    return ParseDecimal(GetStringWithDefault(name, std::to_string(def)));
  if (!IsRegistrySource(source)) return def;
  return ReadRegistryNumber(source, GetSectionKey(), name, false).value_or(def);
}

bool SConfig::GetBool(const std::string& name, bool def) {
  if (source == SourceEnvironment || source == SourceProfile) {
    std::string text = GetStringWithDefault(name, def ? "T" : "F");
    if (!text.empty() && (text[0] == 'T' || text[0] == 'Y')) return true;
    return ParseDecimal(text) != 0;
  }
  if (!IsRegistrySource(source)) return def;
  const std::optional<int> value = ReadRegistryNumber(source, GetSectionKey(), name, true);
  return value ? *value != 0 : def;
}

bool SConfig::GetBinary(const std::string& name, void* data, unsigned* length) {
  if (!length || !IsRegistrySource(source)) return false;
  const unsigned given = *length;
  for (int selector : ReadSelectors(source)) {
    SRegistryKey key(selector, GetSectionKey(), SRegistryKey::AccessRead);
    // Each attempt compares with the caller's size, never with one an earlier attempt reported.
    unsigned size = given;
    if (key.ReadBinary(name, data, &size)) {
      *length = size;
      return true;
    }
    unsigned needed = 0;
    if (key.ReadBinary(name, nullptr, &needed) || needed != 0) *length = needed;  // found, too large
  }
  return false;
}

bool SConfig::SetBinary(const std::string& name, const void* data, int length) {
  if (source != SourceUser && source != SourceMachine) return false;
  if (length < 0 || (data == nullptr && length > 0)) return false;
  SRegistryKey key(SelectorOf(source), GetSectionKey(), SRegistryKey::AccessCreate);
  return key.WriteBinary(name, data, static_cast<unsigned>(length));
}

std::list<std::string> SConfig::GetValueNames() {
  std::list<std::string> names;
  if (source == SourceEnvironment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      names.push_back(text.substr(0, text.find('=')));
    }
    return names;
  }
  if (source == SourceProfile) {
    std::string file = Plat::WideToUtf8(keyPath);
    if (!file.empty() && file[0] != '/') file = Plat::SettingsFolder() + "/" + file;
    size_t used = 0;
    for (const auto& [key, text] : ReadProfileSection(file, Plat::WideToUtf8(section))) {
      // The names, each with its terminating zero, must fit the buffer with the list's final zero.
      if (used + key.size() + 1 + 1 > kProfileNamesBuffer) break;
      used += key.size() + 1;
      names.push_back(key);
    }
    return names;
  }
  if (!IsRegistrySource(source)) return names;
  for (int selector : ReadSelectors(source)) {
    SRegistryKey key(selector, GetSectionKey(), SRegistryKey::AccessRead);
    if (!key.IsOpen()) continue;
    std::string name;
    for (int index = 0; key.EnumValue(index, name); ++index) names.push_back(name);
    break;
  }
  return names;
}

bool SConfig::EnableNotification(const std::string& subkey) {
  if (!notifyKey || !notifyKey->IsOpen()) {
    int selector = SRegistryKey::SelectMachine;
    if (source == SourceUser) {
      selector = SRegistryKey::SelectUser;
    } else if (source != SourceMachine) {
      VK_TRACE(TraceWarning, VelkLibModule(), this, 0, "SConfig::EnableNotification",
               "Invalid config source for EnableNotification(). Using 'LocalMachine'.");
    }
    std::wstring path = keyPath + (subkey.empty() ? section : Plat::Utf8ToWide(subkey));
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    // A key that is missing now is looked for again on the next call.
    notifyKey = std::make_unique<SRegistryKey>(selector, path, SRegistryKey::AccessRead);
  }
  if (notifyEvent == -1) notifyEvent = Plat::CreateNotifyEvent();
  if (notifyEvent == -1) return false;
  return notifyKey->Notify(true, notifyEvent);
}

bool SConfig::WaitNotification(int timeoutMs) { return Plat::WaitNotifyEvent(notifyEvent, timeoutMs); }

}  // namespace Tools
