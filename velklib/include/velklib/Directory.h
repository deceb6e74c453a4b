// Folders: a folder path that lists its entries with a type filter and removes folders, and the
// creation of a user's data folder with an access list that grants full access to a list of accounts
// (POSIX access lists: an access list on the folder and a default list that its contents inherit).
#pragma once

#include "velklib/File.h"
#include "velklib/String.h"
#include "velklib/Time.h"

#include <string>
#include <vector>

namespace Tools {

// The path is kept in full form: absolute, "." and ".." resolved, '/' as separator, ending with '/'.
class SDirectory : public SBasicString<wchar_t> {
public:
  SDirectory();  // the current folder
  SDirectory(const std::wstring& path);  // NOLINT: paths convert
  SDirectory(const std::string& path);   // NOLINT
  SDirectory(const wchar_t* path);       // NOLINT
  SDirectory(const char* path);          // NOLINT
  // Takes the path and the filter, not a running listing.
  SDirectory(const SDirectory& other);
  SDirectory& operator=(const SDirectory& other);
  virtual ~SDirectory();

  bool Exists() const;
  bool Create() const;
  // Starts a listing of the entries whose type bit is in `filter` (FileTypeRegular, FileTypeFolder,
  // FileTypeOther; FileTypeAll takes every entry); "." and ".." never come. False when the folder
  // cannot be listed or holds no accepted entry.
  bool First(int filter = FileTypeAll);
  bool Next();
  std::wstring GetEntryName() const;
  bool IsEntryFolder() const;
  bool GetEntryTime(STime& time) const;  // last modification
  void Close();
  bool SupportsAcls() const;

  int GetFilter() const { return filter; }
  std::string GetNarrowPath() const { return ToNarrowString(*this); }

  // Not recursive: removes an empty folder. Recursive: a path that ends with a separator loses its
  // contents and then itself; any other path is removed whole (a '*' or '?' in its last part selects
  // the matching entries). A symbolic link is removed itself and never followed.
  static bool Remove(const std::wstring& path, bool recursive);
  static bool Remove(const std::string& path, bool recursive);

private:
  struct Entry;
  bool Accept();

  int filter = FileTypeAll;
  void* findHandle = nullptr;  // the running listing, null when none
  Entry* findData = nullptr;   // the current entry while a listing runs
};

// Creates users' data folders with their access lists.
class CCreateUserFolder {
public:
  // One entry of an access list: full access for a user or a group.
  struct AclEntry {
    bool group = false;
    unsigned id = 0;
  };
  using Acl = std::vector<AclEntry>;

  virtual ~CCreateUserFolder();

  // Creates the folder when missing (one level) and, where the file system keeps access lists, gives
  // it one entry per account (inherited by everything below) and lets its contents keep only what they
  // inherit. Accounts: "S-1-22-1-<uid>", "S-1-22-2-<gid>", "S-1-5-18" and "S-1-5-32-544" (root), or a
  // user or group name. False when any step failed.
  bool CreateUserFolder(const std::wstring& path, const std::vector<std::wstring>& accounts);
  bool CreateAndCheck(const std::wstring& path, const std::vector<std::wstring>& accounts) {
    return CreateUserFolder(path, accounts);
  }
  // Sets `acl` plus the inheritable entries of the parent folder on `path`.
  bool SetFolderAcl(const std::wstring& path, const Acl& acl);
  // SetFolderAcl on the folder and every entry below it (folders recursively); symbolic links are
  // left alone. False when any step failed; the walk goes on.
  bool SetTreeAcl(const std::wstring& folder, const Acl& acl);

  static bool AccountToEntry(const std::wstring& account, AclEntry& entry);
};

}  // namespace Tools
