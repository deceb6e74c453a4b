// An open key of the local registry (the hive files of velklib/Hive.h): typed reads, the binary
// write of the local settings, enumeration and change notification.
#pragma once

#include <string>

namespace Tools {

namespace Plat {
struct OpenKey;
}

class SRegistryKey {
public:
  enum : int { SelectByPath = 0, SelectMachine = 1, SelectUser = 2, SelectClasses = 3 };
  enum : int { AccessRead = 0, AccessFull = 1, AccessCreate = 2 };

  // The hive comes from a leading "HKEY_LOCAL_MACHINE\", "HKEY_CURRENT_USER\" or
  // "HKEY_CLASSES_ROOT\"; a path with none tries the user hive, then the machine hive.
  SRegistryKey(const std::string& path, int access);
  // The path in the selected hive (a leading hive name is removed); selector 0 decides by the path.
  SRegistryKey(int selector, const std::wstring& path, int access);
  ~SRegistryKey();
  SRegistryKey(const SRegistryKey&) = delete;
  SRegistryKey& operator=(const SRegistryKey&) = delete;

  bool IsOpen() const { return key != nullptr; }
  int GetSelector() const { return selector; }
  // The hive name and path of the key that was opened (empty when closed).
  std::wstring GetOpenedPath() const;

  // Each returns false when the key is not open or the value is missing or unsuitable.
  // Strings, expandable strings, multi-strings and binary values read as their bytes (the terminating
  // zero dropped); a 32-bit number reads as decimal text.
  bool ReadString(const std::string& name, std::string& out) const;
  // A decimal text (leading blanks and sign allowed), a binary value of up to 4 bytes taken
  // little-endian, or a 32-bit number. With asYesNo, a text whose number is 0 counts as 1 when it
  // begins with 'T' or 'Y' (either case), and any other number as 1 when it is not 0.
  bool ReadNumber(const std::string& name, int& out, bool asYesNo) const;
  // The raw bytes; a buffer smaller than the value gives false and sets *length to the size needed.
  bool ReadBinary(const std::string& name, void* data, unsigned* length) const;
  bool WriteBinary(const std::string& name, const void* data, unsigned length);

  // The name at `index` (names of up to 259 characters); false past the last one.
  bool EnumSubkey(int index, std::string& name) const;
  bool EnumValue(int index, std::wstring& name) const;
  bool EnumValue(int index, std::string& name) const;

  // Arms a one-shot notification: `event` (a descriptor of Plat::CreateNotifyEvent) is signalled when
  // the key's values or subkeys (with `subtree`, anything below it) change.
  bool Notify(bool subtree, int event);
  void Close();

private:
  void Open(int selector, const std::wstring& path, int access);

  Plat::OpenKey* key = nullptr;
  int selector = SelectByPath;
};

}  // namespace Tools
