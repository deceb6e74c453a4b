/*
 * Keeps folder paths in one absolute form, lists and deletes folders, splits path strings and
 * grants accounts access through POSIX access lists. An SDirectory is itself the path string,
 * built with a trailing '/' so that entry names can be appended directly. A listing starts with
 * First and goes on with Next; both use Accept, which stores the entry that the getters read.
 * Remove works apart from that state, on paths and folder descriptors. CreateUserFolder writes the
 * top folder's list before its contents, because items below take their entries from their
 * parent's default list.
 */
#include "velklib/Directory.h"

#include "ChannelPlat.h"
#include "velklib/Path.h"
#include "velklib/Trace.h"

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tools {

namespace {

// Absolute, lexically normalised, '/'-separated, with a trailing '/'.
std::wstring FullFolderPath(const std::wstring& given) {
  // An empty path means the current folder. A relative one is put behind the working directory, or
  // behind "/" when that can't be read.
  std::string path = Plat::NativePath(given.empty() ? std::wstring(L".") : given);
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    path = base + "/" + path;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  // With "/w" as working directory, "x/./../y" becomes "/w/x/./../y" and the parts shrink to w, y,
  // giving "/w/y/". A ".." at the root is dropped. Links are not looked up, so ".." removes the
  // part written before it, wherever that part may point.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string result = "/";
  for (const auto& part : parts) result += part + "/";
  return ToWideString(result);
}

// Whether a directory entry counts as a folder (what follows a link decides for links).
bool EntryIsFolder(const std::string& folder, const dirent* entry) {
  // The type in the entry spares a stat call for most entries. Links, and file systems that report
  // no type, need the stat; a link whose target is gone then counts as no folder. The folder
  // string must end in '/'.
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((folder + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything below the open folder `fd`, never following a link; the first error stays in
// `error`.
void RemoveContents(int fd, int& error) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and `fd` stays
  // open for the calls below. The caller still owns `fd`.
  int listFd = ::dup(fd);
  if (listFd < 0) {
    if (!error) error = errno;
    return;
  }
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    if (!error) error = errno;
    ::close(listFd);
    return;
  }
  // The names are collected before anything is removed, since deleting entries during a readdir
  // pass can disturb the listing.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what the caller wants, so ENOENT is
      // not an error here.
      if (!error && errno != ENOENT) error = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name has become a link since the check above, so the
      // recursion stays inside the tree.
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (!error) error = errno;
        continue;
      }
      RemoveContents(child, error);
      ::close(child);
      // If something below could not be removed, this fails too because the folder isn't empty,
      // but `error` keeps the earlier and more telling cause.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && !error) error = errno;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && !error) {
      error = errno;
    }
  }
}

// Removes one path whole: a link or a file is unlinked, a folder with everything below it.
void RemoveWhole(const std::string& path, int& error) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
  // stays. Unlike in RemoveContents, a missing path is reported as ENOENT.
  if (::lstat(path.c_str(), &st) != 0) {
    if (!error) error = errno;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && !error) error = errno;
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (!error) error = errno;
    return;
  }
  RemoveContents(fd, error);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && !error) error = errno;
}

// Removes the entry `name` of the open folder `fd` whole, never following a link.
void RemoveAt(int fd, const std::string& name, int& error) {
  // Same steps as RemoveWhole, but relative to the open folder, so the name is looked up in the
  // folder that was listed even if its path has been renamed meanwhile.
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!error) error = errno;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && !error) error = errno;
    return;
  }
  int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) {
    if (!error) error = errno;
    return;
  }
  RemoveContents(child, error);
  ::close(child);
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && !error) error = errno;
}

// One entry of the removal list: a path whose last part may hold '*' or '?'.
void RemoveEntry(const std::string& entry, int& error) {
  size_t slash = entry.find_last_of('/');
  std::string last = slash == std::string::npos ? entry : entry.substr(slash + 1);
  // Only the last part is tested for wildcards; a '*' in an earlier part is taken as an ordinary
  // character.
  if (last.find_first_of("*?") == std::string::npos) {
    RemoveWhole(entry, error);
    return;
  }
  std::string folder = slash == std::string::npos ? std::string(".") : entry.substr(0, slash);
  if (folder.empty()) folder = '/';
  // The folder itself is not followed when it is a link: a link has no entries of its own.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in place of the folder ends quietly with nothing removed. For "/tmp/x/" this lets
    // Remove go on to its second entry, "/tmp/x", which unlinks the link itself.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
    if (!error) error = errno;
    return;
  }
  int listFd = ::dup(fd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    if (!error) error = errno;
    if (listFd >= 0) ::close(listFd);
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Without flags, fnmatch lets '*' match a leading dot, so hidden entries are removed too. "."
    // and ".." must therefore be skipped by hand above.
    if (::fnmatch(last.c_str(), e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) RemoveAt(fd, name, error);
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SDirectory

struct SDirectory::Entry {
  // The current entry of a listing: its bare name, and whether it leads to a folder once links are
  // followed.
  std::string name;
  bool folder = false;
};

SDirectory::SDirectory() : SBasicString<wchar_t>(FullFolderPath(L".")) {}
SDirectory::SDirectory(const std::wstring& path) : SBasicString<wchar_t>(FullFolderPath(path)) {}
SDirectory::SDirectory(const std::string& path) : SBasicString<wchar_t>(FullFolderPath(ToWideString(path))) {}
// A null pointer is treated like an empty path and gives the current folder.
SDirectory::SDirectory(const wchar_t* path)
    : SBasicString<wchar_t>(FullFolderPath(path ? std::wstring(path) : std::wstring())) {}
SDirectory::SDirectory(const char* path)
    : SBasicString<wchar_t>(FullFolderPath(ToWideString(path ? std::string(path) : std::string()))) {}

// Only the path and the filter are taken over. The open listing stays with the source, since two
// objects holding one handle would both close it.
SDirectory::SDirectory(const SDirectory& other) : SBasicString<wchar_t>(other), filter(other.filter) {}

SDirectory& SDirectory::operator=(const SDirectory& other) {
  // Assigning an object to itself must leave its running listing alone, which Close would end.
  if (this != &other) {
    Close();
    SBasicString<wchar_t>::operator=(other);
    filter = other.filter;
  }
  return *this;
}

SDirectory::~SDirectory() { Close(); }

bool SDirectory::Exists() const {
  // The path ends in '/', so this tests "/tmp/x/.", which resolves only if x is a folder; a
  // regular file of that name gives false.
  return ::access((GetNarrowPath() + ".").c_str(), F_OK) == 0;
}

// Makes one level only: a missing parent gives false, and so does a folder that already exists.
// Access is for the owner alone; CreatePathFolder makes several levels.
bool SDirectory::Create() const { return ::mkdir(GetNarrowPath().c_str(), 0700) == 0; }

// Reads on from the current position to the next entry that passes the filter and stores it in
// findData. Both findHandle and findData must be set, which First sees to. False means the end of
// the listing, or a read error.
bool SDirectory::Accept() {
  auto* dir = static_cast<DIR*>(findHandle);
  std::string folder = GetNarrowPath();
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool isFolder = EntryIsFolder(folder, entry);
    int type;
    if (filter == FileTypeAll) {
      type = 0;
    } else if ((filter & ~(FileTypeRegular | FileTypeFolder)) == 0) {
      type = isFolder ? FileTypeFolder : FileTypeRegular;
    } else if (!GetFileType(folder + entry->d_name, type)) {
      continue;
    }
    if (filter != FileTypeAll && !(type & filter)) continue;
    findData->name = entry->d_name;
    findData->folder = isFolder;
    return true;
  }
  return false;
}

// Ends any earlier listing before starting anew. False can mean that the folder couldn't be opened
// or that no entry matched; in the second case the handle stays open until Close, the next First
// or the destructor.
bool SDirectory::First(int newFilter) {
  Close();
  filter = newFilter;
  DIR* dir = ::opendir(GetNarrowPath().c_str());
  if (!dir) return false;
  findHandle = dir;
  findData = new Entry;
  return Accept();
}

// When this returns false the stored entry is not cleared, so the getters still answer with the
// last match until Close.
bool SDirectory::Next() {
  if (!findHandle) return false;
  return Accept();
}

std::wstring SDirectory::GetEntryName() const {
  return findData && findHandle ? ToWideString(findData->name) : std::wstring();
}

bool SDirectory::IsEntryFolder() const { return findData && findHandle && findData->folder; }

// Gives the modification time of what a link points to, or of the link itself when its target
// can't be reached. Times before 1970 become 0. `time` is left unchanged on failure.
bool SDirectory::GetEntryTime(STime& time) const {
  if (!findHandle || !findData || findData->name.empty()) return false;
  std::string path = GetNarrowPath() + findData->name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) return false;
  time = STime::FromSeconds(st.st_mtime < 0 ? 0 : static_cast<int64_t>(st.st_mtime));
  return true;
}

// May be called repeatedly: both pointers are reset, so a second call finds nothing to release.
void SDirectory::Close() {
  if (findHandle) ::closedir(static_cast<DIR*>(findHandle));
  findHandle = nullptr;
  delete findData;
  findData = nullptr;
}

bool SDirectory::SupportsAcls() const {
  acl_t acl = ::acl_get_file(GetNarrowPath().c_str(), ACL_TYPE_ACCESS);
  // Only a file system without access lists or a missing path counts as no. Other errors, such as
  // a denied lookup, answer true, so the caller goes on and meets the error when it sets a list.
  if (!acl) return errno != ENOTSUP && errno != ENOSYS && errno != ENOENT;
  ::acl_free(acl);
  return true;
}

bool SDirectory::Remove(const std::string& path, bool recursive) {
  return Remove(ToWideString(path), recursive);
}

// Without `recursive` only an empty folder goes. With it, files, links and whole trees are
// removed, and a path without trailing '/' may hold wildcards in its last part: "/tmp/a*" removes
// all matches. On failure errno holds the first error, though removal went on past it.
bool SDirectory::Remove(const std::wstring& path, bool recursive) {
  VK_TRACE(TraceInfo3, Plat::IoTraceModule(), nullptr, 0, "SDirectory::Remove",
           "(" << path << ", " << (recursive ? "recursive" : "") << ")");
  std::string native = Plat::NativePath(path);
  int error = 0;
  if (!recursive) {
    if (::rmdir(native.c_str()) != 0) error = errno;
  } else {
    // The list of paths to remove, each ending with NUL and the whole with a second NUL.
    std::vector<std::string> entries;
    if (!native.empty() && native.back() == '/') {
      entries.push_back(native + "*");
      std::string folder = native;
      folder.pop_back();
      entries.push_back(folder.empty() ? std::string("/") : folder);
    } else {
      entries.push_back(native);
    }
    // This joined form serves only the trace dump; the removal below walks `entries`.
    std::string list;
    for (const auto& e : entries) list += e + '\0';
    list += '\0';
    if (TraceTest(TraceInfo3, Plat::IoTraceModule())) {
      TraceHexDump(TraceInfo3, Plat::IoTraceModule(), nullptr, 0,
                   reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()),
                   "Search mask", nullptr, 0, "SDirectory::Remove");
    }
    for (const auto& e : entries) RemoveEntry(e, error);
  }
  if (error != 0) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), nullptr, 0, "SDirectory::Remove",
             "(" << path << ") failed, error= 0x" << std::hex << error << std::dec);
    // Set last, because the tracing above may itself change errno.
    errno = error;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Path functions

namespace {
bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

size_t LastSep(const std::wstring& path) { return path.find_last_of(L"\\/"); }
}  // namespace

// Length of the drive or share prefix: 2 for "C:\a", and 11 for "\\srv\share\x", where the root is
// "\\srv\share". A share prefix needs two equal separators in front. With no second part, as in
// "\\srv", the whole path is root; "/usr" has none and gives 0.
size_t GetRootLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return 2;
  if (path.size() >= 2 && IsSep(path[0]) && path[0] == path[1]) {
    size_t server = path.find_first_of(L"\\/", 2);
    if (server == std::wstring::npos) return path.size();
    size_t share = path.find_first_of(L"\\/", server + 1);
    return share == std::wstring::npos ? path.size() : share;
  }
  return 0;
}

std::wstring GetRoot(const std::wstring& path) { return path.substr(0, GetRootLength(path)); }

std::wstring GetFolderWithoutRoot(const std::wstring& path) {
  size_t root = GetRootLength(path);
  size_t last = LastSep(path);
  // "C:\a\b.txt" has root length 2 and its last separator at 4, so "\a\" is returned. With no
  // separator after the root, the whole rest is returned: "C:foo" gives "foo".
  if (last == std::wstring::npos || last < root) return path.substr(root);
  return path.substr(root, last + 1 - root);
}

// The file name is cut off before the SDirectory is built, so the result is absolute even for a
// relative path. A bare file name belongs to the current folder.
SDirectory GetDirectoryPart(const std::wstring& path) {
  size_t last = LastSep(path);
  if (last == std::wstring::npos) return SDirectory();
  return SDirectory(path.substr(0, last + 1));
}

// A path that ends in a separator has no file name and gives an empty string, unlike GetBaseName.
std::wstring GetFileNameW(const std::wstring& path) {
  size_t last = LastSep(path);
  return last == std::wstring::npos ? path : path.substr(last + 1);
}

std::wstring GetBaseName(const std::wstring& path) {
  std::wstring p = path;
  // One trailing separator is ignored, so "/a/b.c/" gives "b". Only the last dot counts:
  // "x.tar.gz" gives "x.tar", and ".profile" gives an empty name.
  if (!p.empty() && IsSep(p.back())) p.pop_back();
  size_t last = LastSep(p);
  std::wstring name = last == std::wstring::npos ? p : p.substr(last + 1);
  size_t dot = name.find_last_of(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring GetExtension(const std::wstring& path) {
  size_t dot = path.find_last_of(L'.');
  return dot == std::wstring::npos ? std::wstring() : path.substr(dot);
}

std::wstring SetExtension(const std::wstring& path, const std::wstring& extension) {
  size_t dot = path.find_last_of(L'.');
  return (dot == std::wstring::npos ? path : path.substr(0, dot)) + extension;
}

bool CreatePathFolder(const std::wstring& path) { return CreatePathFolder(ToNarrowString(path)); }

// Makes the folders leading to the path but not its last part: "/a/b/c.txt" creates "/a" and
// "/a/b", while "/a/b/" creates the same two. A path without '/' needs none and gives true.
bool CreatePathFolder(const std::string& path) {
  std::string native = Plat::NativePath(path);
  size_t last = native.find_last_of('/');
  if (last == std::string::npos) return true;
  std::string folder = native.substr(0, last);
  if (folder.empty()) return true;  // the root
  std::string partial;
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    partial = folder.substr(0, next);
    // For an absolute path the first round yields an empty string, which is skipped. EEXIST is the
    // usual answer for the upper levels and lets the loop go on to the next one.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  // mkdir also answers EEXIST for a link whose target is missing; stat follows the link and turns
  // that case into false.
  struct stat st {};
  // An existing file of that name counts as done, as the folder maker has always answered.
  return ::stat(folder.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// User folders

namespace {

// Frees the list on each way out of a function. AddEntry gets the address of `acl`, because
// acl_create_entry may move the list, and the guard must free the moved one.
struct AclGuard {
  acl_t acl = nullptr;
  ~AclGuard() {
    if (acl) ::acl_free(acl);
  }
};

bool AddEntry(acl_t* acl, acl_tag_t tag, const unsigned* id, bool read, bool write, bool execute) {
  acl_entry_t entry;
  if (::acl_create_entry(acl, &entry) != 0) return false;
  if (::acl_set_tag_type(entry, tag) != 0) return false;
  // Only named users and groups carry an id; the owner, owning group, others and mask entries pass
  // null. The qualifier must have the type that fits the tag, hence the two branches.
  if (id) {
    if (tag == ACL_USER) {
      uid_t uid = *id;
      if (::acl_set_qualifier(entry, &uid) != 0) return false;
    } else {
      gid_t gid = *id;
      if (::acl_set_qualifier(entry, &gid) != 0) return false;
    }
  }
  acl_permset_t perms;
  if (::acl_get_permset(entry, &perms) != 0) return false;
  ::acl_clear_perms(perms);
  if (read) ::acl_add_perm(perms, ACL_READ);
  if (write) ::acl_add_perm(perms, ACL_WRITE);
  if (execute) ::acl_add_perm(perms, ACL_EXECUTE);
  return ::acl_set_permset(entry, perms) == 0;
}

// The named (user and group) entries of the parent's default list: what the path inherits.
CCreateUserFolder::Acl InheritableEntries(const std::string& path) {
  CCreateUserFolder::Acl inherited;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return inherited;
  // The parent of "/x" is "/", where the cut would leave an empty string.
  std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  AclGuard def;
  def.acl = ::acl_get_file(parent.c_str(), ACL_TYPE_DEFAULT);
  if (!def.acl) return inherited;
  acl_entry_t entry;
  // acl_get_entry answers 1 for as long as it delivers an entry; both 0 at the end and -1 on error
  // stop the loop.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(def.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_USER && tag != ACL_GROUP)) continue;
    void* q = ::acl_get_qualifier(entry);
    if (!q) continue;
    // Only who is named is kept, not the permissions, because SetFolderAcl grants full access to
    // whoever is in the list.
    CCreateUserFolder::AclEntry e;
    e.group = tag == ACL_GROUP;
    e.id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
    ::acl_free(q);
    inherited.push_back(e);
  }
  return inherited;
}

bool ParseUnsigned(const std::string& text, unsigned& value) {
  // Ten digits reach at most 9999999999, which a 64-bit unsigned long holds, so the sum can't
  // overflow before the range check.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  // The highest id accepted is 4294967294. The next value is (uid_t)-1, which system calls use for
  // "no id". `value` is set only on success.
  if (v > 0xFFFFFFFEul) return false;
  value = static_cast<unsigned>(v);
  return true;
}

}  // namespace

CCreateUserFolder::~CCreateUserFolder() = default;

// Turns an account, given as a SID or a name, into a user or group id. False means unknown, and
// `entry` is then unchanged.
bool CCreateUserFolder::AccountToEntry(const std::wstring& account, AclEntry& entry) {
  std::string text = ToNarrowString(account);
  if (text.empty()) return false;
  // The well-known SIDs of the local system and of the administrators group both become user 0.
  if (text == "S-1-5-18" || text == "S-1-5-32-544") {
    entry = AclEntry{false, 0};
    return true;
  }
  unsigned id;
  // The prefix is 9 characters long and the rest is the number: "S-1-22-1-1000" is user 1000, and
  // "S-1-22-2-100" below is group 100.
  if (text.rfind("S-1-22-1-", 0) == 0 && ParseUnsigned(text.substr(9), id)) {
    entry = AclEntry{false, id};
    return true;
  }
  if (text.rfind("S-1-22-2-", 0) == 0 && ParseUnsigned(text.substr(9), id)) {
    entry = AclEntry{true, id};
    return true;
  }
  // Other SIDs have no counterpart here and must not reach the name lookup.
  if (text.rfind("S-", 0) == 0) return false;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* pwResult = nullptr;
  // Users are tried before groups, so a name that exists as both means the user. A lookup that
  // finds nothing also returns 0, so the result pointer has to be tested too.
  if (::getpwnam_r(text.c_str(), &pw, buffer.data(), buffer.size(), &pwResult) == 0 && pwResult) {
    entry = AclEntry{false, static_cast<unsigned>(pw.pw_uid)};
    return true;
  }
  struct group gr {};
  struct group* grResult = nullptr;
  if (::getgrnam_r(text.c_str(), &gr, buffer.data(), buffer.size(), &grResult) == 0 && grResult) {
    entry = AclEntry{true, static_cast<unsigned>(gr.gr_gid)};
    return true;
  }
  return false;
}

// Gives the listed accounts, plus those inherited from the parent, full access to one path. For a
// folder it also writes the default list, which InheritableEntries reads when the items inside are
// handled.
bool CCreateUserFolder::SetFolderAcl(const std::wstring& path, const Acl& acl) {
  std::string native = Plat::NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;  // a link keeps the list of what it points to
  bool folder = S_ISDIR(st.st_mode);

  // Inherited entries first, then the given ones; a user or group named twice keeps one entry.
  Acl entries = InheritableEntries(native);
  for (const auto& e : acl) entries.push_back(e);
  Acl unique;
  for (const auto& e : entries) {
    bool seen = false;
    for (const auto& u : unique) seen = seen || (u.group == e.group && u.id == e.id);
    if (!seen) unique.push_back(e);
  }

  // Full access; on a file, execute only where the owner may execute it.
  bool exec = folder || (st.st_mode & S_IXUSR);
  mode_t m = st.st_mode;
  AclGuard access;
  // The 4 stands for owner, owning group, others and mask: two named accounts make room for 6
  // entries.
  access.acl = ::acl_init(static_cast<int>(unique.size()) + 4);
  if (!access.acl) return false;
  bool ok = AddEntry(&access.acl, ACL_USER_OBJ, nullptr, m & S_IRUSR, m & S_IWUSR, m & S_IXUSR) &&
            AddEntry(&access.acl, ACL_GROUP_OBJ, nullptr, m & S_IRGRP, m & S_IWGRP, m & S_IXGRP) &&
            AddEntry(&access.acl, ACL_OTHER, nullptr, m & S_IROTH, m & S_IWOTH, m & S_IXOTH);
  for (const auto& e : unique)
    ok = ok && AddEntry(&access.acl, e.group ? ACL_GROUP : ACL_USER, &e.id, true, true, exec);
  if (!unique.empty()) ok = ok && AddEntry(&access.acl, ACL_MASK, nullptr, true, true, true);
  // A list with named entries is valid only with a mask. acl_calc_mask then replaces the mask's
  // permissions with the union of what the group and named entries need.
  if (!ok || ::acl_calc_mask(&access.acl) != 0 || ::acl_valid(access.acl) != 0) return false;
  if (::acl_set_file(native.c_str(), ACL_TYPE_ACCESS, access.acl) != 0) return false;
  if (!folder) return true;

  // What the folder's contents inherit.
  if (unique.empty()) return ::acl_delete_def_file(native.c_str()) == 0;
  // The default list is a second, separate list: it grants nothing on the folder itself and only
  // shapes what is created inside later.
  AclGuard def;
  def.acl = ::acl_init(static_cast<int>(unique.size()) + 4);
  if (!def.acl) return false;
  ok = AddEntry(&def.acl, ACL_USER_OBJ, nullptr, true, true, true) &&
       AddEntry(&def.acl, ACL_GROUP_OBJ, nullptr, m & S_IRGRP, m & S_IWGRP, m & S_IXGRP) &&
       AddEntry(&def.acl, ACL_OTHER, nullptr, m & S_IROTH, m & S_IWOTH, m & S_IXOTH);
  // Execute is granted here regardless of type; the mode a program passes when it creates a file
  // still limits what the new file gets.
  for (const auto& e : unique) ok = ok && AddEntry(&def.acl, e.group ? ACL_GROUP : ACL_USER, &e.id, true, true, true);
  ok = ok && AddEntry(&def.acl, ACL_MASK, nullptr, true, true, true);
  if (!ok || ::acl_calc_mask(&def.acl) != 0 || ::acl_valid(def.acl) != 0) return false;
  return ::acl_set_file(native.c_str(), ACL_TYPE_DEFAULT, def.acl) == 0;
}

bool CCreateUserFolder::SetTreeAcl(const std::wstring& folder, const Acl& acl) {
  // The folder comes first because the items below are handled with an empty list and find their
  // accounts in this folder's new default list. With user 1000 in `acl`, "/d" gets 1000 as a
  // default entry, and "/d/f" then reads it from there.
  bool ok = SetFolderAcl(folder, acl);
  std::string native = Plat::NativePath(folder);
  if (native.empty() || native.back() != '/') native += '/';
  DIR* dir = ::opendir(native.c_str());
  if (!dir) return false;
  // Reading all names and closing the folder before the recursion keeps deep trees from holding
  // one open descriptor per level.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name, e->d_type);
  }
  ::closedir(dir);
  for (const auto& [name, type] : names) {
    std::string child = native + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      ok = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    // The call stands before "&& ok" so that it runs even after an earlier failure; one bad item
    // doesn't stop the others from getting their lists.
    if (S_ISDIR(st.st_mode))
      ok = SetTreeAcl(ToWideString(child), Acl()) && ok;
    else
      ok = SetFolderAcl(ToWideString(child), Acl()) && ok;
  }
  return ok;
}

// Creates the folder if needed, though not its parents, and gives the accounts access to it and
// its contents. On a file system without access lists it succeeds without looking at the accounts.
bool CCreateUserFolder::CreateUserFolder(const std::wstring& path, const std::vector<std::wstring>& accounts) {
  SDirectory dir(path);
  if (!dir.Exists() && !dir.Create()) return false;
  if (!dir.SupportsAcls()) return true;
  Acl acl;
  for (const auto& account : accounts) {
    AclEntry entry;
    // One unknown account ends the call before any list is changed, though the folder may already
    // have been created.
    if (!AccountToEntry(account, entry)) return false;
    acl.push_back(entry);
  }
  if (!SetFolderAcl(dir, acl)) return false;
  bool ok = true;
  std::string native = dir.GetNarrowPath();
  if (dir.First(FileTypeAll)) {
    do {
      std::string child = native + ToNarrowString(dir.GetEntryName());
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        ok = false;
        // In a do-while loop, continue jumps to the condition, so Next still moves on to the
        // following entry.
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode))
        ok = SetTreeAcl(ToWideString(child), Acl()) && ok;
      else
        ok = SetFolderAcl(ToWideString(child), Acl()) && ok;
    } while (dir.Next());
  }
  dir.Close();
  return ok;
}

}  // namespace Tools
