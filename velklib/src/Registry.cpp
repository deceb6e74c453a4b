#include "velklib/Registry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ConfigInternal.h"
#include "HiveInternal.h"
#include "velklib/Hive.h"
#include "velklib/Trace.h"

namespace Tools {

namespace Plat {
struct OpenKey {
  Hive hive = Hive::Machine;
  std::wstring path;
  bool writable = false;
};
}  // namespace Plat

namespace {

constexpr size_t kMaxEnumName = 259;

// The settings writes of every program pass here; one that was refused or failed leaves a line naming
// the file (and the line of it, when its content was the cause), since callers only see false.
bool Written(bool ok, const char* function) {
  const std::string why = ok ? std::string() : Plat::LastHiveWriteError();
  if (!why.empty())
    VK_TRACE(TraceError, TraceRegisterModule("VelkLib   ", TraceError), nullptr, 0, function, "() cannot write " << why);
  return ok;
}

// strtol on the text: leading blanks, a sign, digits up to the first other character; 0 without
// digits. Clamped to the int range.
int ParseDecimal(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The narrow bytes of a value, as a reader of the narrow registry interface sees them: string types
// as UTF-8 including their zero characters, other types unchanged.
std::string NarrowBytes(const Plat::RegValue& value) {
  using namespace Plat;
  if (value.type == RegSz || value.type == RegExpandSz || value.type == RegMultiSz) {
    std::vector<uint8_t> data = value.data;
    if (data.size() % 2) data.push_back(0);
    std::wstring all;
    if (Plat::Detail::DecodeUtf16(data.data(), data.size(), all)) return WideToUtf8(all);
  }
  return std::string(value.data.begin(), value.data.end());
}

std::wstring ReplaceVersion(const std::wstring& path) {
  const std::string version = Tools::Detail::GetSettingsIdentity().version;
  if (version.empty()) return std::wstring();
  size_t at = path.find(L"CurrentVersion");
  if (at == std::wstring::npos) return std::wstring();
  std::wstring replaced = path;
  replaced.replace(at, 14, Plat::Utf8ToWide(version));
  return replaced;
}

}  // namespace

SRegistryKey::SRegistryKey(const std::string& path, int access) { Open(SelectByPath, Plat::Utf8ToWide(path), access); }

SRegistryKey::SRegistryKey(int selector, const std::wstring& path, int access) { Open(selector, path, access); }

SRegistryKey::~SRegistryKey() { Close(); }

void SRegistryKey::Open(int sel, const std::wstring& fullPath, int access) {
  selector = sel;
  Plat::Hive fromPath = Plat::Hive::Machine;
  std::wstring path;
  bool havePrefix = Plat::SplitHiveRoot(fullPath, fromPath, path);

  std::vector<Plat::Hive> hives;
  switch (sel) {
    case SelectMachine: hives = {Plat::Hive::Machine}; break;
    case SelectUser: hives = {Plat::Hive::User}; break;
    case SelectClasses: hives = {Plat::Hive::Classes}; break;
    default:
      if (havePrefix)
        hives = {fromPath};
      else
        hives = {Plat::Hive::User, Plat::Hive::Machine};
      break;
  }

  // A key of the running version ("CurrentVersion" replaced by "major.minor") goes first.
  std::vector<std::wstring> candidates;
  std::wstring versioned = ReplaceVersion(path);
  if (!versioned.empty()) candidates.push_back(versioned);
  candidates.push_back(path);

  Plat::Hive hive = Plat::Hive::Machine;
  std::wstring found;
  if (Plat::Detail::FindFirstKey(hives, candidates, hive, found)) {
    key = new Plat::OpenKey{hive, found, access != AccessRead};
    return;
  }
  if (access != AccessCreate) return;

  Plat::Hive target = hives.front();
  if (hives.size() > 1) target = Tools::Detail::GetSettingsIdentity().machineSettings ? Plat::Hive::Machine : Plat::Hive::User;
  if (Written(Plat::CreateKey(target, path), "SRegistryKey::Open")) key = new Plat::OpenKey{target, path, true};
}

std::wstring SRegistryKey::GetOpenedPath() const {
  if (!key) return std::wstring();
  std::wstring name = Plat::HiveRootName(key->hive);
  if (!key->path.empty()) name += L"\\" + key->path;
  return name;
}

bool SRegistryKey::ReadString(const std::string& name, std::string& out) const {
  if (!key) return false;
  Plat::RegValue value;
  if (!Plat::GetValue(key->hive, key->path, Plat::Utf8ToWide(name), value)) return false;
  switch (value.type) {
    case Plat::RegSz:
    case Plat::RegExpandSz: {
      std::string bytes = NarrowBytes(value);
      size_t zero = bytes.find('\0');
      out = zero == std::string::npos ? bytes : bytes.substr(0, zero);
      return true;
    }
    case Plat::RegMultiSz: {
      std::string bytes = NarrowBytes(value);
      if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
      out = bytes;
      return true;
    }
    case Plat::RegBinary:
      out.assign(value.data.begin(), value.data.end());
      return true;
    case Plat::RegDword:
      if (value.data.size() != 4) return false;
      out = std::to_string(value.data[0] | (uint32_t{value.data[1]} << 8) | (uint32_t{value.data[2]} << 16) |
                           (uint32_t{value.data[3]} << 24));
      return true;
    default:
      return false;
  }
}

bool SRegistryKey::ReadNumber(const std::string& name, int& out, bool asYesNo) const {
  if (!key) return false;
  Plat::RegValue value;
  if (!Plat::GetValue(key->hive, key->path, Plat::Utf8ToWide(name), value)) return false;
  int number = 0;
  switch (value.type) {
    case Plat::RegSz:
    case Plat::RegExpandSz: {
      std::string text;
      if (!ReadString(name, text)) return false;
      number = ParseDecimal(text);
      if (asYesNo && number == 0 && !text.empty()) {
        char first = text[0];
        if (first == 'T' || first == 't' || first == 'Y' || first == 'y') number = 1;
      }
      break;
    }
    case Plat::RegBinary: {
      if (value.data.size() > 4) return false;
      uint32_t raw = 0;
      for (size_t i = 0; i < value.data.size(); ++i) raw |= uint32_t{value.data[i]} << (8 * i);
      number = static_cast<int>(raw);
      break;
    }
    case Plat::RegDword: {
      if (value.data.size() != 4) return false;
      uint32_t raw = value.data[0] | (uint32_t{value.data[1]} << 8) | (uint32_t{value.data[2]} << 16) |
                     (uint32_t{value.data[3]} << 24);
      number = static_cast<int>(raw);
      break;
    }
    default:
      return false;
  }
  out = asYesNo ? (number != 0 ? 1 : 0) : number;
  return true;
}

bool SRegistryKey::ReadBinary(const std::string& name, void* data, unsigned* length) const {
  if (!key || !length) return false;
  Plat::RegValue value;
  if (!Plat::GetValue(key->hive, key->path, Plat::Utf8ToWide(name), value)) return false;
  std::string bytes = NarrowBytes(value);
  if (bytes.size() > UINT_MAX) return false;
  const auto needed = static_cast<unsigned>(bytes.size());
  if (needed > *length || (needed > 0 && data == nullptr)) {
    *length = needed;
    return false;
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *length = needed;
  return true;
}

bool SRegistryKey::WriteBinary(const std::string& name, const void* data, unsigned length) {
  if (!key || !key->writable || (data == nullptr && length > 0)) return false;
  return Written(Plat::SetValue(key->hive, key->path, Plat::MakeBinaryValue(Plat::Utf8ToWide(name), data, length)),
                 "SRegistryKey::WriteBinary");
}

bool SRegistryKey::EnumSubkey(int index, std::string& name) const {
  if (!key || index < 0) return false;
  std::vector<std::wstring> names;
  if (!Plat::ListSubkeys(key->hive, key->path, names) || static_cast<size_t>(index) >= names.size()) return false;
  if (names[index].size() > kMaxEnumName) return false;
  name = Plat::WideToUtf8(names[index]);
  return true;
}

bool SRegistryKey::EnumValue(int index, std::wstring& name) const {
  if (!key || index < 0) return false;
  std::vector<Plat::RegValue> values;
  if (!Plat::ListValues(key->hive, key->path, values) || static_cast<size_t>(index) >= values.size()) return false;
  if (values[index].name.size() > kMaxEnumName) return false;
  name = values[index].name;
  return true;
}

bool SRegistryKey::EnumValue(int index, std::string& name) const {
  std::wstring wide;
  if (!EnumValue(index, wide)) return false;
  name = Plat::WideToUtf8(wide);
  return true;
}

bool SRegistryKey::Notify(bool subtree, int event) {
  if (!key) return false;
  return Plat::ArmNotification(this, key->hive, key->path, subtree, event);
}

void SRegistryKey::Close() {
  if (!key) return;
  Plat::DisarmNotification(this);
  delete key;
  key = nullptr;
}

}  // namespace Tools
