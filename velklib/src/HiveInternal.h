// Inner parts of the hive store shared by its source files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velklib/Hive.h"

namespace Tools::Plat::Detail {

std::vector<uint8_t> EncodeUtf16(const std::wstring& text, bool terminate);
bool DecodeUtf16(const uint8_t* data, size_t length, std::wstring& text);
wchar_t Fold(wchar_t c);
std::wstring FoldName(const std::wstring& name);
bool SameName(const std::wstring& a, const std::wstring& b);
bool SplitPath(const std::wstring& path, std::vector<std::wstring>& parts);

struct Key {
  std::wstring name;
  std::vector<RegValue> values;                         // in file order
  std::map<std::wstring, std::unique_ptr<Key>> subkeys;  // by folded name

  RegValue* FindValue(const std::wstring& valueName);
  Key* FindSubkey(const std::wstring& keyName);
  Key& Subkey(const std::wstring& keyName);  // created when missing
  void SetValue(const RegValue& value);
  bool DeleteValue(const std::wstring& valueName);
  std::unique_ptr<Key> Copy() const;
};

Key* FindKey(Key& root, const std::vector<std::wstring>& parts);
Key& MakeKey(Key& root, const std::vector<std::wstring>& parts);
bool RemoveKey(Key& root, const std::vector<std::wstring>& parts);

struct RegOp {
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind = CreateKey;
  size_t line = 0;
  Hive hive = Hive::Machine;
  std::vector<std::wstring> path;
  RegValue value;  // SetValue; DeleteValue uses the name only
};

struct ParsedReg {
  bool recognised = false;  // header line present (or the text is empty)
  bool utf16 = false;
  std::vector<RegOp> ops;
  std::vector<std::string> problems;
};

ParsedReg ParseRegText(const std::string& bytes);
bool ApplyOp(Key& root, const RegOp& op);
std::string SerializeHive(const Key& root, const std::wstring& rootName, bool utf16);

// The hive of the current settings folder, read again when its file changed.
bool ReadHive(Hive hive, const std::function<void(const Key&)>& reader);
// One locked read-modify-write of the hive file; `change` returns false (errno set) to write nothing.
bool ModifyHive(Hive hive, const std::function<bool(Key&)>& change);
// A text that differs whenever the key's values or subkey names (with `subtree`: anything below it)
// differ; `file` is the hive file the key was opened in.
std::string SnapshotKey(Hive hive, const std::string& file, const std::vector<std::wstring>& parts, bool subtree);

// Called after this process wrote `file`; checks the notifications armed on it.
void HiveFileChanged(const std::string& file);

}  // namespace Tools::Plat::Detail
