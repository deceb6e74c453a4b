// Inner parts of the hive store shared by its source files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "velklib/Hive.h"

namespace Tools::Plat::Detail {

std::vector<uint8_t> EncodeUtf16(const std::wstring& text, bool terminate);
bool DecodeUtf16(const uint8_t* data, size_t length, std::wstring& text);
std::wstring DecodeUtf16Lenient(const uint8_t* data, size_t length);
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

// One logical line of a ".reg" text: a physical line with the continuation lines of its hex data.
struct RegLine {
  std::string raw;          // the bytes as in the file, line ends (and a leading byte-order mark) included
  size_t number = 0;        // of its first physical line
  std::wstring text;        // decoded, trimmed, continuations joined
  bool understood = true;   // false: kept as it is and never rewritten
  bool section = false;     // begins with '[': ends the section of the key line before it
  bool header = false;
  bool hasOp = false;
  RegOp op;
};

struct ParsedReg {
  bool recognised = false;  // header line present (or the text is empty)
  size_t missingHeaderLine = 0;  // the line that stands where the header should be
  bool utf16 = false;
  std::vector<RegLine> lines;
  std::vector<std::string> problems;
};

ParsedReg ParseRegText(const std::string& bytes);
bool ApplyOp(Key& root, const RegOp& op);
const wchar_t* RegHeader();
// A value line as an export writes it ('\n' between continuation lines, no line end).
std::wstring FormatValueLine(const RegValue& value);
// Whether two trees hold the same keys and values (names compared without regard to case).
bool SameTree(const Key& a, const Key& b);

// A hive file as lines: writes edit the lines that carry what changed and leave every other line as
// it is, so nothing this code does not understand is lost or moved.
class HiveDocument {
public:
  HiveDocument(Hive hive, ParsedReg parsed);
  HiveDocument(const HiveDocument& other);
  HiveDocument& operator=(const HiveDocument& other);

  const Key& Root() const { return *root; }
  bool Recognised() const { return recognised; }
  size_t MissingHeaderLine() const { return missingHeaderLine; }
  const std::vector<std::string>& Problems() const { return problems; }

  // Applies one change to the lines and to the tree; false when a deletion matched nothing.
  bool Apply(const RegOp& op);
  // The file's new content, checked by reading it back: false with `why` ("line N: ...") when it would
  // not read back as this tree with every line not understood kept in place.
  bool Render(std::string& bytes, std::unique_ptr<HiveDocument>& reread, std::string& why) const;

private:
  std::string Encode(const std::wstring& text) const;
  bool EndsLine(const std::string& raw) const;
  size_t LastLiveKeyLine(const std::vector<std::wstring>& parts) const;
  size_t AppendPoint();
  void Insert(size_t at, const std::wstring& text, const RegOp* op, bool section);
  void SetValueLine(const std::vector<std::wstring>& parts, const RegValue& value);
  void AddKeySection(const std::vector<std::wstring>& parts, const RegValue* value);
  void RemoveLines(const std::vector<std::wstring>& parts, const std::wstring* valueName);

  Hive hive;
  bool recognised = true;
  size_t missingHeaderLine = 0;
  bool utf16 = false;
  bool crlf = false;
  std::vector<RegLine> lines;
  std::unique_ptr<Key> root;
  std::vector<std::string> problems;
};

// The hive of the current settings folder, read again when its file changed.
bool ReadHive(Hive hive, const std::function<void(const Key&)>& reader);
// The first key of `paths` that exists, trying every path in one hive before the next hive, all under
// one hold of the store: false when none does.
bool FindFirstKey(const std::vector<Hive>& hives, const std::vector<std::wstring>& paths, Hive& hive,
                  std::wstring& found);
// One locked read-modify-write of the hive file; `change` returns false (errno set) to write nothing.
bool ModifyHive(Hive hive, const std::function<bool(HiveDocument&)>& change);
// A text that differs whenever the key's values or subkey names (with `subtree`: anything below it)
// differ; `file` is the hive file the key was opened in.
std::string SnapshotKey(Hive hive, const std::string& file, const std::vector<std::wstring>& parts, bool subtree);

// A number that stays the same while none of `hives` of the settings folder `folder` (the current
// one, SettingsFolder) changed as far as this process knows: a write of our own writer in any process
// moves it at once, a change by other means once the notification thread took its event; 0 when that cannot be told
// (a hive not read yet, a folder not watched, a hive file that is a link): a value read then must be
// read again.
uint64_t SettingsGeneration(const std::string& folder, std::initializer_list<Hive> hives);

// Called after this process wrote `file`, and by the notification thread for a file whose change it
// took; checks the notifications armed on it.
void HiveFileChanged(const std::string& file);

// Follows a folder (it must exist) with the process's notification thread, which calls
// HiveFileChanged for each hive file of it that changed; false when it cannot.
bool WatchSettingsFolder(const std::string& folder);

}  // namespace Tools::Plat::Detail
