// The registry store behind the local settings: one text file per hive in the ".reg" export syntax
// (machine.reg, user.reg, classes.reg) in the settings folder. Key and value names are compared
// without regard to case. A hive file is read again whenever it changed on disk. Lines that are not
// understood are skipped when reading and reported (GetHiveProblems). Every write is a read-modify-write
// of the whole file under an exclusive file lock, through a temporary file in the same folder that is
// synced and renamed into place, so a failed write leaves the previous file as it was. A write edits
// the file rather than regenerating it: every line it does not understand stays byte for byte where it
// was, and a write that could not keep them so is refused. A hive that is missing or cannot be read
// reads as empty. Change notifications are delivered through eventfd descriptors, armed per key, when
// the key (or its subtree) differs after the file changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velklib/Home.h"
#include "velklib/Utf8.h"

namespace Tools::Plat {

enum class Hive { Machine = 0, User = 1, Classes = 2 };

// Registry value types (the numbers of the ".reg" hex(N) form).
enum : uint32_t {
  RegNone = 0, RegSz = 1, RegExpandSz = 2, RegBinary = 3, RegDword = 4, RegDwordBigEndian = 5,
  RegLink = 6, RegMultiSz = 7, RegResourceList = 8, RegFullResourceDescriptor = 9,
  RegResourceRequirementsList = 10, RegQword = 11
};

// One value. `data` is in the registry's byte form: string types as UTF-16LE with their terminating
// zero, numbers little-endian.
struct RegValue {
  std::wstring name;  // empty: the key's default value ("@")
  uint32_t type = RegNone;
  std::vector<uint8_t> data;
};

// Builds values of the common types.
RegValue MakeStringValue(const std::wstring& name, const std::wstring& text, uint32_t type = RegSz);
RegValue MakeMultiStringValue(const std::wstring& name, const std::vector<std::wstring>& texts);
RegValue MakeDwordValue(const std::wstring& name, uint32_t number);
RegValue MakeQwordValue(const std::wstring& name, uint64_t number);
RegValue MakeBinaryValue(const std::wstring& name, const void* data, size_t length, uint32_t type = RegBinary);

// The text of a string-typed value (up to its first zero character); false for other types or data
// that is no UTF-16 text.
bool GetValueText(const RegValue& value, std::wstring& text);
// The entries of a multi-string value.
bool GetValueTexts(const RegValue& value, std::vector<std::wstring>& texts);

std::string HiveFileName(Hive hive);  // "machine.reg", "user.reg", "classes.reg"
std::string HiveFilePath(Hive hive);  // in the settings folder
const wchar_t* HiveRootName(Hive hive);  // L"HKEY_LOCAL_MACHINE", ...

// Splits a leading hive name ("HKEY_LOCAL_MACHINE", "HKLM", "HKEY_CURRENT_USER", "HKCU",
// "HKEY_CLASSES_ROOT", "HKCR"; any case) off `path`. False when the path names no hive; `rest` then
// holds the whole path.
bool SplitHiveRoot(const std::wstring& path, Hive& hive, std::wstring& rest);

// Key paths are backslash-separated names below the hive root. Leading and trailing backslashes are
// ignored; an empty name inside the path makes the path invalid.
bool KeyExists(Hive hive, const std::wstring& path);
bool GetValue(Hive hive, const std::wstring& path, const std::wstring& name, RegValue& value);
bool ListValues(Hive hive, const std::wstring& path, std::vector<RegValue>& values);  // file order
bool ListSubkeys(Hive hive, const std::wstring& path, std::vector<std::wstring>& names);  // sorted

// Writes. Each returns false with errno set when the hive cannot be written (the file exists but
// cannot be read, is no ".reg" file, or could not be changed without moving a line the writer does not
// understand: it is never replaced) or, for deletions, when nothing matched (ENOENT).
bool CreateKey(Hive hive, const std::wstring& path);
bool SetValue(Hive hive, const std::wstring& path, const RegValue& value);  // creates the key
bool DeleteValue(Hive hive, const std::wstring& path, const std::wstring& name);
bool DeleteKey(Hive hive, const std::wstring& path);  // with everything below it

// ".reg" text.
// Parses the data part of a value line ("text", dword:, hex:, hex(N):); false for anything else.
bool ParseRegData(const std::wstring& text, RegValue& value);
// The data part of a value line as an export writes it (without line continuations).
std::wstring FormatRegData(const RegValue& value);
// A key and everything below it in the export syntax, with the header line, as UTF-8.
std::string ExportKey(Hive hive, const std::wstring& path);
// Applies a ".reg" file (UTF-8 or UTF-16LE) to the hives its key lines name, including "[-key]" and
// "name"=- deletions. Malformed lines are skipped and described in `problems` ("line N: ...").
// False when the file cannot be read, has no header line, or a hive could not be written.
bool ImportRegFile(const std::string& file, std::vector<std::string>& problems);
// The problems found when the hive file was last read.
std::vector<std::string> GetHiveProblems(Hive hive);
// Why the last failed write of this thread failed, beginning with the file's path (and naming the
// line when the file's content was the cause); empty after a write that succeeded.
std::string LastHiveWriteError();

// Change notification. An event is an eventfd descriptor: readable once signalled; waiting resets it.
int CreateNotifyEvent();             // -1 on failure
void CloseNotifyEvent(int event);
bool WaitNotifyEvent(int event, int timeoutMs);  // true when signalled; timeoutMs < 0 waits forever
// Arms a one-shot notification for `owner`: `event` is signalled once the key's values or subkey
// names (with `subtree`, anything below the key) differ from now. Arming again replaces the owner's
// earlier registration.
bool ArmNotification(const void* owner, Hive hive, const std::wstring& path, bool subtree, int event);
void DisarmNotification(const void* owner);

// Names and texts of the hives convert with the codec of velklib/Utf8.h.
using Tools::Utf8ToWide;
using Tools::WideToUtf8;

}  // namespace Tools::Plat
