#include "velklib/Hive.h"

#include "velklib/File.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "HiveInternal.h"

namespace Tools::Plat {

// ---- text encodings --------------------------------------------------------------------------------

namespace Detail {

std::vector<uint8_t> EncodeUtf16(const std::wstring& text, bool terminate) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2 + 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  if (terminate) unit(0);
  return out;
}

// False when the bytes are no well-formed UTF-16LE (odd length, unpaired surrogate).
bool DecodeUtf16(const uint8_t* data, size_t length, std::wstring& text) {
  text.clear();
  if (length % 2) return false;
  for (size_t i = 0; i < length; i += 2) {
    uint32_t u = data[i] | (uint32_t{data[i + 1]} << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= length) return false;
      uint32_t low = data[i + 2] | (uint32_t{data[i + 3]} << 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      text += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      text += static_cast<wchar_t>(u);
    }
  }
  return true;
}

// Lenient form for whole files: unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::wstring DecodeUtf16Lenient(const uint8_t* data, size_t length) {
  std::wstring text;
  length -= length % 2;
  for (size_t i = 0; i < length; i += 2) {
    uint32_t u = data[i] | (uint32_t{data[i + 1]} << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < length) {
      uint32_t low = data[i + 2] | (uint32_t{data[i + 3]} << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    text += (u >= 0xD800 && u <= 0xDFFF) ? L'\xFFFD' : static_cast<wchar_t>(u);
  }
  return text;
}

wchar_t Fold(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

std::wstring FoldName(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = Fold(c);
  return folded;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool SplitPath(const std::wstring& path, std::vector<std::wstring>& parts) {
  parts.clear();
  size_t begin = 0, end = path.size();
  while (begin < end && path[begin] == L'\\') ++begin;
  while (end > begin && path[end - 1] == L'\\') --end;
  if (begin == end) return true;
  size_t start = begin;
  for (size_t i = begin; i <= end; ++i) {
    if (i == end || path[i] == L'\\') {
      if (i == start) return false;
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return true;
}

// ---- the key tree ----------------------------------------------------------------------------------

RegValue* Key::FindValue(const std::wstring& valueName) {
  for (RegValue& v : values)
    if (SameName(v.name, valueName)) return &v;
  return nullptr;
}

Key* Key::FindSubkey(const std::wstring& keyName) {
  auto it = subkeys.find(FoldName(keyName));
  return it == subkeys.end() ? nullptr : it->second.get();
}

Key& Key::Subkey(const std::wstring& keyName) {
  std::unique_ptr<Key>& slot = subkeys[FoldName(keyName)];
  if (!slot) {
    slot = std::make_unique<Key>();
    slot->name = keyName;
  }
  return *slot;
}

void Key::SetValue(const RegValue& value) {
  if (RegValue* existing = FindValue(value.name)) {
    existing->type = value.type;
    existing->data = value.data;
  } else {
    values.push_back(value);
  }
}

bool Key::DeleteValue(const std::wstring& valueName) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (SameName(it->name, valueName)) {
      values.erase(it);
      return true;
    }
  return false;
}

std::unique_ptr<Key> Key::Copy() const {
  auto copy = std::make_unique<Key>();
  copy->name = name;
  copy->values = values;
  for (const auto& [folded, sub] : subkeys) copy->subkeys.emplace(folded, sub->Copy());
  return copy;
}

Key* FindKey(Key& root, const std::vector<std::wstring>& parts) {
  Key* key = &root;
  for (const std::wstring& part : parts) {
    key = key->FindSubkey(part);
    if (!key) return nullptr;
  }
  return key;
}

Key& MakeKey(Key& root, const std::vector<std::wstring>& parts) {
  Key* key = &root;
  for (const std::wstring& part : parts) key = &key->Subkey(part);
  return *key;
}

bool RemoveKey(Key& root, const std::vector<std::wstring>& parts) {
  if (parts.empty()) {
    bool had = !root.values.empty() || !root.subkeys.empty();
    root.values.clear();
    root.subkeys.clear();
    return had;
  }
  std::vector<std::wstring> parentParts(parts.begin(), parts.end() - 1);
  Key* parent = FindKey(root, parentParts);
  if (!parent) return false;
  return parent->subkeys.erase(FoldName(parts.back())) != 0;
}

// ---- ".reg" syntax ---------------------------------------------------------------------------------

namespace {

const wchar_t* const kHeader5 = L"Windows Registry Editor Version 5.00";
const wchar_t* const kHeader4 = L"REGEDIT4";

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsSpace(s[b]) || s[b] == L'\r')) ++b;
  while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == L'\r')) --e;
  return s.substr(b, e - b);
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix, size_t& after) {
  size_t n = std::wcslen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Fold(s[i]) != Fold(prefix[i])) return false;
  after = n;
  return true;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A quoted text starting at s[pos] == '"'; "\\" and "\"" escape. `pos` ends after the closing quote.
bool ParseQuoted(const std::wstring& s, size_t& pos, std::wstring& out) {
  out.clear();
  if (pos >= s.size() || s[pos] != L'"') return false;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == L'\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == L'"') {
      pos = i + 1;
      return true;
    } else {
      out += s[i];
    }
  }
  return false;
}

bool ParseHexBytes(const std::wstring& s, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::wstring list = Trim(s);
  if (list.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(L',', start);
    std::wstring token = Trim(list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
    if (token.empty() || token.size() > 2) return false;
    int value = 0;
    for (wchar_t c : token) {
      int d = HexDigit(c);
      if (d < 0) return false;
      value = value * 16 + d;
    }
    bytes.push_back(static_cast<uint8_t>(value));
    if (comma == std::wstring::npos) return true;
    start = comma + 1;
  }
}

bool ParseData(const std::wstring& text, RegValue& value, bool version4) {
  std::wstring data = Trim(text);
  size_t after = 0;
  if (!data.empty() && data[0] == L'"') {
    size_t pos = 0;
    std::wstring str;
    if (!ParseQuoted(data, pos, str) || !Trim(data.substr(pos)).empty()) return false;
    value.type = RegSz;
    value.data = EncodeUtf16(str, true);
    return true;
  }
  if (StartsWithNoCase(data, L"dword:", after)) {
    std::wstring digits = Trim(data.substr(after));
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t number = 0;
    for (wchar_t c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      number = number * 16 + static_cast<uint32_t>(d);
    }
    value.type = RegDword;
    value.data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    return true;
  }
  if (!StartsWithNoCase(data, L"hex", after)) return false;
  uint32_t type = RegBinary;
  if (after < data.size() && data[after] == L'(') {
    size_t close = data.find(L')', after);
    if (close == std::wstring::npos || close == after + 1 || close - after - 1 > 8) return false;
    type = 0;
    for (size_t i = after + 1; i < close; ++i) {
      int d = HexDigit(data[i]);
      if (d < 0) return false;
      type = type * 16 + static_cast<uint32_t>(d);
    }
    after = close + 1;
  }
  if (after >= data.size() || data[after] != L':') return false;
  std::vector<uint8_t> bytes;
  if (!ParseHexBytes(data.substr(after + 1), bytes)) return false;
  if (version4 && (type == RegSz || type == RegExpandSz || type == RegMultiSz)) {
    // Older exports store string types as narrow bytes; keep them as UTF-16 like every other value.
    std::string narrow(bytes.begin(), bytes.end());
    bytes = EncodeUtf16(Utf8ToWide(narrow), false);
  }
  value.type = type;
  value.data = std::move(bytes);
  return true;
}

}  // namespace

namespace {

// Physical lines as byte ranges, each with its line end; a last line without one runs to the end.
std::vector<std::pair<size_t, size_t>> PhysicalLines(const std::string& bytes, size_t from, bool utf16) {
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t begin = 0;
  if (utf16) {
    for (size_t i = from; i + 1 < bytes.size(); i += 2)
      if (bytes[i] == '\n' && bytes[i + 1] == 0) {
        ranges.emplace_back(begin, i + 2);
        begin = i + 2;
      }
  } else {
    for (size_t i = from; i < bytes.size(); ++i)
      if (bytes[i] == '\n') {
        ranges.emplace_back(begin, i + 1);
        begin = i + 1;
      }
  }
  if (begin < bytes.size()) ranges.emplace_back(begin, bytes.size());
  return ranges;
}

}  // namespace

ParsedReg ParseRegText(const std::string& bytes) {
  ParsedReg parsed;
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t mark = 0;  // byte-order mark, kept in the first line's bytes
  if (bytes.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
    parsed.utf16 = true;
    mark = 2;
  } else if (bytes.size() >= 2 && raw[0] != 0 && raw[1] == 0) {
    parsed.utf16 = true;  // UTF-16LE without byte-order mark
  } else if (bytes.size() >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF) {
    mark = 3;
  }

  const std::vector<std::pair<size_t, size_t>> ranges = PhysicalLines(bytes, mark, parsed.utf16);
  std::vector<std::wstring> texts;
  texts.reserve(ranges.size());
  for (const auto& [begin, end] : ranges) {
    const size_t from = std::max(begin, mark);
    std::wstring text = parsed.utf16 ? DecodeUtf16Lenient(raw + from, end - from)
                                     : Utf8ToWide(std::string_view(bytes).substr(from, end - from));
    if (!text.empty() && text.back() == L'\n') text.pop_back();
    texts.push_back(std::move(text));
  }

  bool headerSeen = false;
  bool version4 = false;
  bool haveKey = false;
  Hive keyHive = Hive::Machine;
  std::vector<std::wstring> keyParts;

  for (size_t i = 0; i < texts.size(); ++i) {
    RegLine record;
    record.number = i + 1;
    const size_t first = i;
    std::wstring line = Trim(texts[i]);
    // Hex data may go on over several lines, each but the last ending in a backslash.
    while (line.size() >= 2 && line.back() == L'\\' && (line[line.size() - 2] == L',' || line[line.size() - 2] == L':') &&
           i + 1 < texts.size()) {
      line.pop_back();
      line += Trim(texts[++i]);
    }
    record.raw = bytes.substr(ranges[first].first, ranges[i].second - ranges[first].first);
    record.text = line;
    auto problem = [&parsed, &record](const std::string& what) {
      parsed.problems.push_back("line " + std::to_string(record.number) + ": " + what);
      record.understood = false;
    };
    auto keep = [&parsed, &record] { parsed.lines.push_back(std::move(record)); };

    if (parsed.utf16 && record.raw.size() % 2) {
      problem("ends inside a UTF-16 character");
      record.section = !line.empty() && line[0] == L'[';
      if (record.section) haveKey = false;
      keep();
      continue;
    }
    if (line.empty() || line[0] == L';') {
      keep();
      continue;
    }

    if (!headerSeen) {
      headerSeen = true;
      if (line == kHeader5 || line == kHeader4) {
        parsed.recognised = true;
        version4 = line == kHeader4;
        record.header = true;
        keep();
        continue;
      }
      parsed.missingHeaderLine = record.number;
      problem("no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header");
      record.understood = true;  // the line itself may still be a key or value line
    }

    if (line[0] == L'[') {
      record.section = true;
      haveKey = false;
      if (line.back() != L']') {
        problem("key line without closing bracket");
        keep();
        continue;
      }
      std::wstring name = line.substr(1, line.size() - 2);
      bool remove = !name.empty() && name[0] == L'-';
      if (remove) name.erase(0, 1);
      Hive hive;
      std::wstring rest;
      std::vector<std::wstring> parts;
      if (!SplitHiveRoot(name, hive, rest)) {
        problem("key does not begin with a hive name");
      } else if (!SplitPath(rest, parts)) {
        problem("key path with an empty name");
      } else {
        record.hasOp = true;
        record.op.line = record.number;
        record.op.kind = remove ? RegOp::DeleteKey : RegOp::CreateKey;
        record.op.hive = hive;
        record.op.path = parts;
        if (!remove) {
          haveKey = true;
          keyHive = hive;
          keyParts = std::move(parts);
        }
      }
      keep();
      continue;
    }

    RegValue value;
    size_t pos = 0;
    if (line[0] == L'@') {
      pos = 1;
    } else if (line[0] == L'"') {
      if (!ParseQuoted(line, pos, value.name)) {
        problem("value name without closing quote");
        keep();
        continue;
      }
    } else {
      problem("neither a key nor a value line");
      keep();
      continue;
    }
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != L'=') {
      problem("value without '='");
      keep();
      continue;
    }
    std::wstring data = Trim(line.substr(pos + 1));
    if (!haveKey) {
      problem("value outside a key");
      keep();
      continue;
    }
    RegOp& op = record.op;
    op.line = record.number;
    op.hive = keyHive;
    op.path = keyParts;
    if (data == L"-") {
      op.kind = RegOp::DeleteValue;
      op.value.name = value.name;
    } else {
      if (!ParseData(data, value, version4)) {
        problem("value data not understood");
        keep();
        continue;
      }
      op.kind = RegOp::SetValue;
      op.value = std::move(value);
    }
    record.hasOp = true;
    keep();
  }
  if (!headerSeen) parsed.recognised = true;  // an empty file is an empty hive
  return parsed;
}

bool ApplyOp(Key& root, const RegOp& op) {
  switch (op.kind) {
    case RegOp::CreateKey:
      MakeKey(root, op.path);
      return true;
    case RegOp::DeleteKey:
      return RemoveKey(root, op.path);
    case RegOp::SetValue:
      MakeKey(root, op.path).SetValue(op.value);
      return true;
    case RegOp::DeleteValue: {
      Key* key = FindKey(root, op.path);
      return key && key->DeleteValue(op.value.name);
    }
  }
  return false;
}

namespace {

std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out;
}

std::wstring HexList(const std::vector<uint8_t>& bytes, size_t column, bool wrap) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
    column += 2;
    if (i + 1 < bytes.size()) {
      out += L',';
      ++column;
      if (wrap && column > 76) {
        out += L"\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// A REG_SZ written as a quoted text must read back the same: one terminating zero, no other zero and
// no line-break characters.
bool PlainText(const RegValue& value, std::wstring& text) {
  if (value.data.size() < 2 || value.data.size() % 2) return false;
  if (!DecodeUtf16(value.data.data(), value.data.size(), text)) return false;
  if (text.empty() || text.back() != L'\0') return false;
  text.pop_back();
  for (wchar_t c : text)
    if (c < 0x20) return false;
  return true;
}

std::wstring FormatData(const RegValue& value, size_t column, bool wrap) {
  std::wstring text;
  if (value.type == RegSz && PlainText(value, text)) return L"\"" + Escape(text) + L"\"";
  if (value.type == RegDword && value.data.size() == 4) {
    uint32_t n = value.data[0] | (uint32_t{value.data[1]} << 8) | (uint32_t{value.data[2]} << 16) |
                 (uint32_t{value.data[3]} << 24);
    wchar_t buf[20];
    std::swprintf(buf, 20, L"dword:%08x", n);
    return buf;
  }
  std::wstring prefix;
  if (value.type == RegBinary) {
    prefix = L"hex:";
  } else {
    wchar_t buf[24];
    std::swprintf(buf, 24, L"hex(%x):", value.type);
    prefix = buf;
  }
  return prefix + HexList(value.data, column + prefix.size(), wrap);
}

void WriteKey(const Key& key, const std::wstring& fullName, bool isRoot, std::wstring& out) {
  if (!isRoot || !key.values.empty()) {
    out += L"[" + fullName + L"]\n";
    for (const RegValue& v : key.values) out += FormatValueLine(v) + L"\n";
    out += L"\n";
  }
  for (const auto& [folded, sub] : key.subkeys) WriteKey(*sub, fullName + L"\\" + sub->name, false, out);
}

bool SameValues(const Key& a, const Key& b) {
  if (a.values.size() != b.values.size()) return false;
  for (const RegValue& v : a.values) {
    const RegValue* w = const_cast<Key&>(b).FindValue(v.name);
    if (!w || w->type != v.type || w->data != v.data) return false;
  }
  return true;
}

}  // namespace

std::wstring FormatValueLine(const RegValue& value) {
  std::wstring line = value.name.empty() ? L"@=" : L"\"" + Escape(value.name) + L"\"=";
  return line + FormatData(value, line.size(), true);
}

const wchar_t* RegHeader() { return kHeader5; }

bool SameTree(const Key& a, const Key& b) {
  if (!SameValues(a, b) || a.subkeys.size() != b.subkeys.size()) return false;
  for (const auto& [folded, sub] : a.subkeys) {
    auto other = b.subkeys.find(folded);
    if (other == b.subkeys.end() || !SameTree(*sub, *other->second)) return false;
  }
  return true;
}

// ---- hive files ------------------------------------------------------------------------------------

namespace {

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct HiveState {
  std::unique_ptr<HiveDocument> document;
  bool haveStamp = false;
  FileStamp stamp;
  // The document matches the file and the file's folder is watched, so any change since would have
  // left an event: a read needs no look at the file.
  bool fresh = false;
  int readError = 0;  // the file exists but could not be read
  std::vector<std::string> problems;
};

thread_local std::string lastWriteError;

// Sets errno too, so callers that only look at errno still learn the kind of failure.
bool WriteFailed(int error, const std::string& why) {
  lastWriteError = why;
  errno = error;
  return false;
}

// A watched folder. Every write of our own writer (this library: the server, tarvo-settings) counts
// up the 8-byte number in the folder's file ".writes", which each process that reads the folder
// maps: a read of a kept number learns from it, without a system call, whether another process
// wrote since its last look at the events.
struct FolderWatch {
  int wd = -1;
  uint64_t* writes = nullptr;  // null: not to be had (every such read then takes the events)
  uint64_t writesSeen = 0;
};

struct Store {
  std::mutex lock;
  std::map<std::string, HiveState> hives;  // by file path
  // One inotify descriptor follows the folders of the hive files read; the notification thread
  // waits on it and takes the events as they come, and reads take what is queued without waiting
  // (a read of a kept number only when the folder's write count moved). -1: not made yet; -2: none
  // to be had (every read then looks at the file).
  int inotifyFd = -1;
  int wakeFd = -1;  // signalled when a read took changes the notification thread has not seen
  bool listening = false;  // the notification thread runs
  bool forked = false;     // a child made by fork, which starts no thread of its own
  std::map<std::string, FolderWatch> watchOfFolder;
  std::map<int, std::string> folderOfWatch;
  std::set<std::string> unchecked;  // changed hive files, for the notification thread
  // Counts every change of a hive's content as this store knows it (a file's event, a load, a write of
  // this process): readers that keep values they read tell by it whether those may be stale.
  uint64_t generation = 1;
};

// Never destroyed: the notification thread may still use it while the process exits.
Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

FileStamp StampOf(const std::string& path, int& error) {
  FileStamp stamp;
  struct stat st {};
  error = 0;
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return stamp;
  }
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  return stamp;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void LoadHive(HiveState& state, Hive hive, const std::string& path, const FileStamp& stamp, int statError) {
  state.document = std::make_unique<HiveDocument>(hive, ParseRegText(std::string()));
  state.problems.clear();
  state.readError = 0;
  state.stamp = stamp;
  state.haveStamp = true;
  if (!stamp.exists) {
    if (statError != ENOENT && statError != ENOTDIR) state.readError = statError;
    return;
  }
  std::string content;
  if (!ReadWholeFile(path, content)) {
    state.readError = errno;
    state.problems.push_back("cannot read " + path + ": " + std::strerror(errno));
    return;
  }
  state.document = std::make_unique<HiveDocument>(hive, ParseRegText(content));
  state.problems = state.document->Problems();
}

bool IsHiveFileName(const char* name) {
  return std::strcmp(name, "machine.reg") == 0 || std::strcmp(name, "user.reg") == 0 ||
         std::strcmp(name, "classes.reg") == 0;
}

// A file of the folder changed (or may have): its next read looks at it again.
void MarkChanged(Store& store, const std::string& file) {
  ++store.generation;
  auto known = store.hives.find(file);
  if (known != store.hives.end()) known->second.fresh = false;
  store.unchecked.insert(file);
}

void MarkFolderChanged(Store& store, const std::string& folder) {
  for (auto& [file, state] : store.hives)
    if (file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/')
      MarkChanged(store, file);
}

// The folder's count of our writers' writes, mapped; null when it cannot be had.
uint64_t* MapWrites(const std::string& folder) {
  const std::string path = folder + "/.writes";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void* map = MAP_FAILED;
  struct stat st {};
  // Made by root in a folder of the service's account: the account must still be able to map it.
  struct stat dir {};
  if (::fstat(fd, &st) == 0 && ::geteuid() == 0 && st.st_uid == 0 && ::stat(folder.c_str(), &dir) == 0 &&
      dir.st_uid != 0)
    (void)!::fchown(fd, dir.st_uid, dir.st_gid);
  // Lengthened only when shorter: a count already in the file stays.
  if (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0)
    map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<uint64_t*>(map);
}

void UnmapWrites(uint64_t*& writes) {
  if (writes) ::munmap(writes, sizeof(uint64_t));
  writes = nullptr;
}

uint64_t LoadWrites(uint64_t* writes) { return std::atomic_ref<uint64_t>(*writes).load(std::memory_order_acquire); }

// Takes the events queued so far, without waiting. Caller holds the store lock.
void DrainEvents(Store& store) {
  if (store.inotifyFd < 0) return;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(store.inotifyFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      any = true;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [file, state] : store.hives) MarkChanged(store, file);
        continue;
      }
      auto folder = store.folderOfWatch.find(ev->wd);
      if (folder == store.folderOfWatch.end()) continue;
      // The folder went away or moved: the watch no longer follows the path. A folder being removed
      // tells so only once nothing holds it, and the mapped write count does: the count's file going
      // away is taken for the folder's.
      const bool countGone = ev->len != 0 && (ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) &&
                             std::strcmp(ev->name, ".writes") == 0;
      if (countGone || (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        const std::string path = folder->second;
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(store.inotifyFd, ev->wd);
        UnmapWrites(store.watchOfFolder[path].writes);
        store.watchOfFolder.erase(path);
        store.folderOfWatch.erase(folder);
        MarkFolderChanged(store, path);
        continue;
      }
      if (ev->len != 0 && IsHiveFileName(ev->name)) MarkChanged(store, folder->second + "/" + ev->name);
    }
  }
  if (any && !store.unchecked.empty() && store.wakeFd >= 0) {
    uint64_t one = 1;
    while (::write(store.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// A child process made by fork shares the parent's inotify descriptor: the two would take each
// other's events. The child starts over with descriptors of its own at its next read (the forking
// thread is the child's only one, so the store's lock is not taken here).
// The notification thread is not the child's: the child takes the events at every read, as it has
// no thread of its own to take them (a thread started in a child of a process with threads is more
// than some tools and libraries allow).
void ForgetWatchesInChild() {
  Store& store = TheStore();
  if (store.inotifyFd >= 0) ::close(store.inotifyFd);
  if (store.wakeFd >= 0) ::close(store.wakeFd);
  store.inotifyFd = -1;
  store.wakeFd = -1;
  store.listening = false;
  store.forked = true;
  for (auto& [folder, watch] : store.watchOfFolder) UnmapWrites(watch.writes);
  store.watchOfFolder.clear();
  store.folderOfWatch.clear();
  for (auto& [file, state] : store.hives) state.fresh = false;
  ++store.generation;
}

std::vector<std::string> TakeChangedHiveFiles();

struct ListenArgs {
  int inotifyFd;
  int wakeFd;
};

// The notification thread: takes the folders' events as they come, so that reads of kept numbers
// need not look, and checks the notifications armed on the hive files that changed.
void* Listen(void* raw) {
  const ListenArgs args = *static_cast<ListenArgs*>(raw);
  delete static_cast<ListenArgs*>(raw);
  ::pthread_setname_np(::pthread_self(), "hive-watch");
  for (;;) {
    pollfd p[2] = {{args.inotifyFd, POLLIN, 0}, {args.wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return nullptr;
    for (const std::string& file : TakeChangedHiveFiles()) HiveFileChanged(file);
  }
}

// Made with every signal blocked: a signal the process waits for elsewhere (a stop request) must
// never be delivered to this thread, which would end the process without its clean stop. Caller
// holds the store lock.
void StartListening(Store& store) {
  if (store.listening || store.forked) return;
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* args = new ListenArgs{store.inotifyFd, store.wakeFd};
    pthread_t thread;
    started = ::pthread_create(&thread, &attr, Listen, args) == 0;
    if (!started) delete args;
    ::pthread_attr_destroy(&attr);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  store.listening = started;
}

// Watches the folder (it must exist); false when it cannot be. The first watch starts the
// notification thread. Caller holds the store lock.
bool WatchFolderLocked(Store& store, const std::string& folder) {
  if (store.watchOfFolder.count(folder)) return true;
  if (store.inotifyFd == -2) return false;
  if (store.inotifyFd == -1) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetWatchesInChild);
    (void)registered;
    store.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    store.wakeFd = store.inotifyFd >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    if (store.inotifyFd < 0 || store.wakeFd < 0) {
      if (store.inotifyFd >= 0) ::close(store.inotifyFd);
      store.inotifyFd = -2;
      return false;
    }
    StartListening(store);
  }
  int wd = ::inotify_add_watch(store.inotifyFd, folder.c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB |
                                   IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return false;
  // Mapped after the watch is in place: a write counted before the look is one whose event is
  // queued already or whose file the caller's look finds.
  FolderWatch& watch = store.watchOfFolder[folder];
  UnmapWrites(watch.writes);
  watch.wd = wd;
  watch.writes = MapWrites(folder);
  watch.writesSeen = watch.writes ? LoadWrites(watch.writes) : 0;
  store.folderOfWatch[wd] = folder;
  return true;
}

// Takes the queued events when another process may have written a hive of the folder since the last
// look (its write count moved), and always when no thread takes them as they come. A file changed
// by other means (an editor) is seen once the notification thread took its event. Caller holds the
// store lock.
void LookForWrites(Store& store, const std::string& folder) {
  if (store.listening) {
    auto watched = store.watchOfFolder.find(folder);
    if (watched != store.watchOfFolder.end() && watched->second.writes) {
      const uint64_t writes = LoadWrites(watched->second.writes);
      if (writes == watched->second.writesSeen) return;
      watched->second.writesSeen = writes;
    }
  }
  DrainEvents(store);
}

// Counts a write of this process into the folder's write count (after the file is in place, so a
// reader that sees the count move finds the write's event queued). Caller holds the store lock.
void CountWrite(Store& store, const std::string& folder) {
  auto watched = store.watchOfFolder.find(folder);
  if (watched != store.watchOfFolder.end() && watched->second.writes) {
    FolderWatch& watch = watched->second;
    const uint64_t before = std::atomic_ref<uint64_t>(*watch.writes).fetch_add(1, std::memory_order_acq_rel);
    // This process knows its own write; another's since the last look still has to be taken.
    if (before == watch.writesSeen) watch.writesSeen = before + 1;
    return;
  }
  if (uint64_t* writes = MapWrites(folder)) {
    std::atomic_ref<uint64_t>(*writes).fetch_add(1, std::memory_order_acq_rel);
    UnmapWrites(writes);
  }
}

// The hive as its file is now; read again only when the file changed. Between changes a read costs
// no look at the file: the folder's events say when to look again. Caller holds the store lock (and
// may have drained the events under it already).
HiveState& Current(Hive hive, const std::string& path, bool drain = true) {
  Store& store = TheStore();
  HiveState& state = store.hives[path];
  if (drain) DrainEvents(store);
  if (state.fresh) return state;
  // Watched before the look, so no change after the look goes unseen.
  const bool watched = WatchFolderLocked(store, path.substr(0, path.rfind('/')));
  int error = 0;
  FileStamp stamp = StampOf(path, error);
  if (!state.haveStamp || !(stamp == state.stamp)) {
    LoadHive(state, hive, path, stamp, error);
    ++store.generation;
  }
  // A link's target may change where no event of this folder tells.
  struct stat link {};
  state.fresh = watched && state.haveStamp && !(::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
  return state;
}

bool WriteAtomically(const std::string& folder, const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::string temp = folder + "/." + path.substr(path.rfind('/') + 1) + ".tmp-" + std::to_string(::getpid()) +
                     "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  // An operator editing as root must not take the file away from the account the service runs as.
  struct stat old {};
  if (ok && ::geteuid() == 0 && ::stat(path.c_str(), &old) == 0 && old.st_uid != 0)
    ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

class FileLock {
public:
  explicit FileLock(const std::string& file) {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        fd = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  }
  bool Held() const { return fd >= 0; }

private:
  int fd = -1;
};

}  // namespace

bool ReadHive(Hive hive, const std::function<void(const Key&)>& reader) {
  const std::string path = HiveFilePath(hive);
  std::lock_guard<std::mutex> guard(TheStore().lock);
  HiveState& state = Current(hive, path);
  reader(state.document->Root());
  return true;
}

bool FindFirstKey(const std::vector<Hive>& hives, const std::vector<std::wstring>& paths, Hive& hive,
                  std::wstring& found) {
  std::vector<std::vector<std::wstring>> split(paths.size());
  std::vector<bool> valid(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) valid[i] = SplitPath(paths[i], split[i]);
  const std::string folder = SettingsFolder();
  std::lock_guard<std::mutex> guard(TheStore().lock);
  DrainEvents(TheStore());
  for (Hive each : hives) {
    HiveState& state = Current(each, folder + "/" + HiveFileName(each), false);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (valid[i] && FindKey(const_cast<Key&>(state.document->Root()), split[i])) {
        hive = each;
        found = paths[i];
        return true;
      }
    }
  }
  return false;
}

bool ModifyHive(Hive hive, const std::function<bool(HiveDocument&)>& change) {
  lastWriteError.clear();
  const std::string folder = SettingsFolder();
  const std::string path = folder + "/" + HiveFileName(hive);
  {
    std::lock_guard<std::mutex> guard(TheStore().lock);
    if (!MakePrivateFolders(folder)) return WriteFailed(errno, folder + ": cannot create the settings folder: " + std::strerror(errno));
    const std::string lockFile = folder + "/." + HiveFileName(hive) + ".lock";
    FileLock lock(lockFile);
    if (!lock.Held()) return WriteFailed(errno, lockFile + ": cannot lock: " + std::strerror(errno));
    HiveState& state = Current(hive, path);
    if (state.readError) return WriteFailed(state.readError, path + ": cannot read: " + std::strerror(state.readError));
    if (!state.document->Recognised()) {
      // Never replace a file this code cannot read back completely.
      return WriteFailed(EINVAL, path + " line " + std::to_string(state.document->MissingHeaderLine()) +
                                     ": no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header, so this is "
                                     "no settings file; left unchanged");
    }
    HiveDocument changed(*state.document);
    errno = 0;
    if (!change(changed)) {
      if (errno == 0) errno = ENOENT;
      return false;
    }
    std::string bytes, why;
    std::unique_ptr<HiveDocument> written;
    if (!changed.Render(bytes, written, why))
      return WriteFailed(EIO, path + " " + why + "; left unchanged");
    if (!WriteAtomically(folder, path, bytes)) {
      state.haveStamp = false;
      state.fresh = false;
      return WriteFailed(errno, path + ": cannot write: " + std::strerror(errno));
    }
    CountWrite(TheStore(), folder);
    int error = 0;
    state.document = std::move(written);
    ++TheStore().generation;
    state.stamp = StampOf(path, error);
    state.haveStamp = state.stamp.exists;
    state.problems = state.document->Problems();
  }
  HiveFileChanged(path);
  return true;
}

std::string SnapshotKey(Hive hive, const std::string& file, const std::vector<std::wstring>& parts, bool subtree) {
  std::lock_guard<std::mutex> guard(TheStore().lock);
  HiveState& state = Current(hive, file);
  Key* key = FindKey(const_cast<Key&>(state.document->Root()), parts);
  if (!key) return std::string(1, '\0');
  std::wstring text;
  if (subtree) {
    WriteKey(*key, L"", false, text);
  } else {
    for (const RegValue& v : key->values) text += L"\"" + Escape(v.name) + L"\"=" + FormatData(v, 0, false) + L"\n";
    for (const auto& [folded, sub] : key->subkeys) text += L"[" + sub->name + L"]\n";
  }
  return WideToUtf8(text);
}

uint64_t SettingsGeneration(const std::string& folder, std::initializer_list<Hive> hives) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  LookForWrites(store, folder);
  // Only a hive whose folder is watched tells every change by an event.
  thread_local std::string path;
  for (Hive hive : hives) {
    path.assign(folder).append("/").append(HiveFileName(hive));
    auto known = store.hives.find(path);
    if (known == store.hives.end() || !known->second.fresh) return 0;
  }
  return store.generation;
}

bool WatchSettingsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(TheStore().lock);
  return WatchFolderLocked(TheStore(), folder) && TheStore().listening;
}

namespace {

std::vector<std::string> TakeChangedHiveFiles() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  DrainEvents(store);
  uint64_t count = 0;
  if (store.wakeFd >= 0) (void)!::read(store.wakeFd, &count, sizeof count);
  std::vector<std::string> files(store.unchecked.begin(), store.unchecked.end());
  store.unchecked.clear();
  return files;
}

}  // namespace

std::vector<std::string> HiveProblems(Hive hive) {
  const std::string path = HiveFilePath(hive);
  std::lock_guard<std::mutex> guard(TheStore().lock);
  return Current(hive, path).problems;
}

}  // namespace Detail

using namespace Detail;

// ---- public operations -----------------------------------------------------------------------------

RegValue MakeStringValue(const std::wstring& name, const std::wstring& text, uint32_t type) {
  RegValue v;
  v.name = name;
  v.type = type;
  v.data = EncodeUtf16(text, true);
  return v;
}

RegValue MakeMultiStringValue(const std::wstring& name, const std::vector<std::wstring>& texts) {
  RegValue v;
  v.name = name;
  v.type = RegMultiSz;
  for (const std::wstring& t : texts) {
    std::vector<uint8_t> part = EncodeUtf16(t, true);
    v.data.insert(v.data.end(), part.begin(), part.end());
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegValue MakeDwordValue(const std::wstring& name, uint32_t number) {
  RegValue v;
  v.name = name;
  v.type = RegDword;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

RegValue MakeQwordValue(const std::wstring& name, uint64_t number) {
  RegValue v;
  v.name = name;
  v.type = RegQword;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

RegValue MakeBinaryValue(const std::wstring& name, const void* data, size_t length, uint32_t type) {
  RegValue v;
  v.name = name;
  v.type = type;
  const auto* p = static_cast<const uint8_t*>(data);
  if (p && length) v.data.assign(p, p + length);
  return v;
}

bool GetValueText(const RegValue& value, std::wstring& text) {
  if (value.type != RegSz && value.type != RegExpandSz && value.type != RegMultiSz && value.type != RegLink)
    return false;
  std::vector<uint8_t> data = value.data;
  if (data.size() % 2) data.push_back(0);
  if (!DecodeUtf16(data.data(), data.size(), text)) return false;
  size_t zero = text.find(L'\0');
  if (zero != std::wstring::npos) text.resize(zero);
  return true;
}

bool GetValueTexts(const RegValue& value, std::vector<std::wstring>& texts) {
  texts.clear();
  std::wstring all;
  std::vector<uint8_t> data = value.data;
  if (data.size() % 2) data.push_back(0);
  if (!DecodeUtf16(data.data(), data.size(), all)) return false;
  size_t start = 0;
  while (start < all.size()) {
    size_t zero = all.find(L'\0', start);
    if (zero == std::wstring::npos) zero = all.size();
    if (zero == start) break;  // the empty entry ends the list
    texts.push_back(all.substr(start, zero - start));
    start = zero + 1;
  }
  return true;
}

std::vector<std::string> GetHiveProblems(Hive hive) { return HiveProblems(hive); }

std::string LastHiveWriteError() { return lastWriteError; }

std::string HiveFileName(Hive hive) {
  switch (hive) {
    case Hive::Machine: return "machine.reg";
    case Hive::User: return "user.reg";
    case Hive::Classes: return "classes.reg";
  }
  return "machine.reg";
}

std::string HiveFilePath(Hive hive) { return SettingsFolder() + "/" + HiveFileName(hive); }

const wchar_t* HiveRootName(Hive hive) {
  switch (hive) {
    case Hive::Machine: return L"HKEY_LOCAL_MACHINE";
    case Hive::User: return L"HKEY_CURRENT_USER";
    case Hive::Classes: return L"HKEY_CLASSES_ROOT";
  }
  return L"HKEY_LOCAL_MACHINE";
}

bool SplitHiveRoot(const std::wstring& path, Hive& hive, std::wstring& rest) {
  static const struct {
    const wchar_t* name;
    Hive hive;
  } roots[] = {{L"HKEY_LOCAL_MACHINE", Hive::Machine}, {L"HKLM", Hive::Machine},
               {L"HKEY_CURRENT_USER", Hive::User},     {L"HKCU", Hive::User},
               {L"HKEY_CLASSES_ROOT", Hive::Classes},  {L"HKCR", Hive::Classes}};
  size_t first = path.find(L'\\');
  std::wstring head = path.substr(0, first);
  for (const auto& root : roots) {
    if (SameName(head, root.name)) {
      hive = root.hive;
      rest = first == std::wstring::npos ? std::wstring() : path.substr(first + 1);
      return true;
    }
  }
  rest = path;
  return false;
}

bool KeyExists(Hive hive, const std::wstring& path) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) return false;
  bool found = false;
  ReadHive(hive, [&](const Key& root) { found = FindKey(const_cast<Key&>(root), parts) != nullptr; });
  return found;
}

bool GetValue(Hive hive, const std::wstring& path, const std::wstring& name, RegValue& value) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) return false;
  bool found = false;
  ReadHive(hive, [&](const Key& root) {
    Key* key = FindKey(const_cast<Key&>(root), parts);
    if (!key) return;
    if (RegValue* v = key->FindValue(name)) {
      value = *v;
      found = true;
    }
  });
  return found;
}

bool ListValues(Hive hive, const std::wstring& path, std::vector<RegValue>& values) {
  values.clear();
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) return false;
  bool found = false;
  ReadHive(hive, [&](const Key& root) {
    if (Key* key = FindKey(const_cast<Key&>(root), parts)) {
      values = key->values;
      found = true;
    }
  });
  return found;
}

bool ListSubkeys(Hive hive, const std::wstring& path, std::vector<std::wstring>& names) {
  names.clear();
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) return false;
  bool found = false;
  ReadHive(hive, [&](const Key& root) {
    if (Key* key = FindKey(const_cast<Key&>(root), parts)) {
      for (const auto& [folded, sub] : key->subkeys) names.push_back(sub->name);
      found = true;
    }
  });
  return found;
}

bool CreateKey(Hive hive, const std::wstring& path) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) {
    errno = EINVAL;
    return false;
  }
  if (KeyExists(hive, path)) return true;
  RegOp op;
  op.kind = RegOp::CreateKey;
  op.hive = hive;
  op.path = parts;
  return ModifyHive(hive, [&](HiveDocument& document) { return document.Apply(op); });
}

bool SetValue(Hive hive, const std::wstring& path, const RegValue& value) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) {
    errno = EINVAL;
    return false;
  }
  RegOp op;
  op.kind = RegOp::SetValue;
  op.hive = hive;
  op.path = parts;
  op.value = value;
  return ModifyHive(hive, [&](HiveDocument& document) { return document.Apply(op); });
}

bool DeleteValue(Hive hive, const std::wstring& path, const std::wstring& name) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts)) {
    errno = EINVAL;
    return false;
  }
  RegOp op;
  op.kind = RegOp::DeleteValue;
  op.hive = hive;
  op.path = parts;
  op.value.name = name;
  return ModifyHive(hive, [&](HiveDocument& document) { return document.Apply(op); });
}

bool DeleteKey(Hive hive, const std::wstring& path) {
  std::vector<std::wstring> parts;
  if (!SplitPath(path, parts) || parts.empty()) {
    errno = EINVAL;  // the hive root itself is not removed
    return false;
  }
  RegOp op;
  op.kind = RegOp::DeleteKey;
  op.hive = hive;
  op.path = parts;
  return ModifyHive(hive, [&](HiveDocument& document) { return document.Apply(op); });
}

bool ParseRegData(const std::wstring& text, RegValue& value) { return ParseData(text, value, false); }

std::wstring FormatRegData(const RegValue& value) { return FormatData(value, 0, false); }

std::string ExportKey(Hive hive, const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring text = std::wstring(kHeader5) + L"\n\n";
  if (SplitPath(path, parts)) {
    ReadHive(hive, [&](const Key& root) {
      Key* key = FindKey(const_cast<Key&>(root), parts);
      if (!key) return;
      std::wstring name = HiveRootName(hive);
      for (const std::wstring& part : parts) name += L"\\" + part;
      WriteKey(*key, name, parts.empty(), text);
    });
  }
  return WideToUtf8(text);
}

bool ImportRegFile(const std::string& file, std::vector<std::string>& problems) {
  std::string content, error;
  if (!Tools::ReadRegularFile(file, content, error)) {
    problems.push_back("cannot read " + error);
    return false;
  }
  if (content.empty()) {
    problems.push_back("is empty: nothing imported");
    return false;
  }
  ParsedReg parsed = ParseRegText(content);
  problems.insert(problems.end(), parsed.problems.begin(), parsed.problems.end());
  if (!parsed.recognised) return false;
  bool ok = true;
  for (Hive hive : {Hive::Machine, Hive::User, Hive::Classes}) {
    bool touched = false;
    for (const RegLine& line : parsed.lines) touched = touched || (line.hasOp && line.op.hive == hive);
    if (!touched) continue;
    bool written = ModifyHive(hive, [&](HiveDocument& document) {
      for (const RegLine& line : parsed.lines)
        if (line.hasOp && line.op.hive == hive) document.Apply(line.op);  // deleting what is not there is no error in an import
      return true;
    });
    if (!written) {
      problems.push_back("cannot write " + LastHiveWriteError());
      ok = false;
    }
  }
  return ok;
}

}  // namespace Tools::Plat
