#include "velklib/File.h"

#include "ChannelPlat.h"
#include "velklib/Home.h"
#include "velklib/String.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tools {

namespace {

int64_t FileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Renames without replacing an existing target unless `replace` is set.
bool RenamePath(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: check, then rename (the gap is accepted there).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string StripTrailing(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == ':' || p.back() == '\\')) p.pop_back();
  if (p.empty() && !path.empty() && (path[0] == '/' || path[0] == '\\')) p = '/';
  return Plat::NativePath(p);
}

std::string FolderOf(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SFile

SFile::SFile(int) {}

SFile::SFile(const std::wstring& name, int mode, int options, int) { Open(name, mode, options); }

SFile::SFile(const std::string& name, int mode, int options, int) { Open(name, mode, options); }

SFile::~SFile() {
  if (IsOpen()) SFile::Close();
}

std::string SFile::GetName() const { return ToNarrowString(fileName); }

int SFile::Compare(const SObject& other) const {
  auto* o = dynamic_cast<const SFile*>(&other);
  if (!o) return SObject::Compare(other);
  int c = fileName.compare(o->fileName);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void SFile::SetFileName(const std::wstring& name) {
  if (!IsOpen()) fileName = name;
}

void SFile::SetFileName(const std::string& name) { SetFileName(ToWideString(name)); }

bool SFile::Open(const std::wstring& name, int mode, int options) {
  if (IsOpen()) Close();
  SetFileName(name);
  return DoOpen(mode, options);
}

bool SFile::Open(const std::string& name, int mode, int options) {
  return Open(ToWideString(name), mode, options);
}

bool SFile::DoOpen(int mode, int options) {
  if (IsOpen()) Close();
  if (mode < FileModeRead || mode > FileModeReadWrite) {
    SetError(ChannelBadParameter, EINVAL, ChannelSlotGeneral);
    return false;
  }
  if (fileName.empty()) {
    fileName = MakeTempName(L"KRL");
    if (fileName.empty()) return CheckResult(-1, ChannelSlotGeneral);
  }
  if (options == -1) options = mode == FileModeRead ? 0 : mode == FileModeWrite ? 3 : 1;

  int flags = O_CLOEXEC | O_NOCTTY;
  flags |= mode == FileModeRead ? O_RDONLY : mode == FileModeWrite ? O_WRONLY : O_RDWR;
  if (options & FileCreate) flags |= O_CREAT;
  if ((options & FileExclusive) && (options & FileCreate)) flags |= O_EXCL;

  std::string path = Plat::NativePath(fileName);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return CheckResult(-1, ChannelSlotGeneral);

  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return CheckResult(-1, ChannelSlotGeneral);
  }
  // Readers share the file, a writer has it alone: the lock is taken before any truncation so a
  // refused open leaves the file untouched.
  if (::flock(fd, (mode == FileModeRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    int saved = errno;
    ::close(fd);
    errno = (saved == EWOULDBLOCK) ? EACCES : saved;
    return CheckResult(-1, ChannelSlotGeneral);
  }
  if ((options & FileTruncate) && mode != FileModeRead && ::ftruncate(fd, 0) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return CheckResult(-1, ChannelSlotGeneral);
  }
  handle = fd;
  deleteOnClose = (options & FileDeleteOnClose) != 0;
  clear();
  return CheckResult(0, ChannelSlotGeneral);
}

bool SFile::Read(void* buffer, int length) {
  lastReadCount = 0;
  if (!IsOpen()) {
    SetError(ChannelNotOpen, EBADF, ChannelSlotRead);
    return false;
  }
  FlushStream();
  ssize_t n;
  do {
    n = ::read(handle, buffer, length > 0 ? static_cast<size_t>(length) : 0);
  } while (n < 0 && errno == EINTR);
  CheckResult(n < 0 ? -1 : 0, ChannelSlotRead);
  lastReadCount = n > 0 ? static_cast<int>(n) : 0;
  return n > 0;
}

bool SFile::Write(const void* data, int length) {
  lastWriteCount = 0;
  if (!IsOpen()) {
    SetError(ChannelNotOpen, EBADF, ChannelSlotWrite);
    return false;
  }
  FlushStream();
  auto* bytes = static_cast<const char*>(data);
  int total = 0;
  int result = 0;
  while (total < length) {
    ssize_t n = ::write(handle, bytes + total, static_cast<size_t>(length - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      result = -1;
      break;
    }
    total += static_cast<int>(n);
  }
  lastWriteCount = total;
  CheckResult(result, ChannelSlotWrite);
  return total == length && length >= 0;
}

bool SFile::Close() {
  if (!IsOpen()) {
    SetError(ChannelNotOpen, EBADF, ChannelSlotGeneral);
    return false;
  }
  FlushStream();
  int fd = handle;
  handle = -1;
  int r = ::close(fd);
  bool ok = CheckResult(r, ChannelSlotGeneral);
  if (deleteOnClose) {
    deleteOnClose = false;
    ::unlink(Plat::NativePath(fileName).c_str());
  }
  return ok;
}

int SFile::GetSize() {
  if (!IsOpen()) return 0;
  off_t current = ::lseek(handle, 0, SEEK_CUR);
  off_t end = ::lseek(handle, 0, SEEK_END);
  if (current >= 0) ::lseek(handle, current, SEEK_SET);
  if (end < 0) return 0;
  return end > 0x7fffffff ? 0x7fffffff : static_cast<int>(end);
}

bool SFile::SetSize(int size) {
  if (!IsOpen()) return SetError(ChannelNotOpen, EBADF, ChannelSlotGeneral);
  return CheckResult(::ftruncate(handle, size), ChannelSlotGeneral);
}

bool SFile::RawSeek(int offset, int origin) {
  if (!IsOpen()) return SetError(ChannelNotOpen, EBADF, ChannelSlotGeneral);
  off_t r = ::lseek(handle, offset, origin);
  if (!CheckResult(r < 0 ? -1 : 0, ChannelSlotGeneral)) return false;
  return origin != SEEK_SET || r == offset;
}

bool SFile::Seek(int offset, int origin) { return RawSeek(offset, origin); }

int SFile::GetPosition() {
  if (!IsOpen()) return -1;
  off_t r = ::lseek(handle, 0, SEEK_CUR);
  if (r < 0) return -1;
  return r > 0x7fffffff ? 0x7fffffff : static_cast<int>(r);
}

bool SFile::IsEof() {
  if (!IsOpen()) return true;
  FlushStream();
  return GetPosition() >= GetSize();
}

bool SFile::IsTextMode() const { return false; }

bool SFile::CloseAndRemove(bool force) {
  if (IsOpen()) Close();
  bool removed = !fileName.empty() && Remove(fileName, force);
  if (!removed && fileName.empty()) errno = ENOENT;
  return CheckResult(removed ? 0 : -1, ChannelSlotGeneral);
}

bool SFile::GetFileInfo(SFileInfo& info) {
  bool ok = !fileName.empty() && GetFileVersionInfo(fileName, info);
  if (!ok && fileName.empty()) errno = ENOENT;
  return CheckResult(ok ? 0 : -1, ChannelSlotGeneral);
}

bool SFile::Move(const std::wstring& newName, bool force) {
  if (IsOpen()) FlushStream();
  if (!Move(fileName, newName, force)) return false;
  fileName = newName;
  return true;
}

bool SFile::Move(const std::string& newName, bool force) { return Move(ToWideString(newName), force); }

bool SFile::Remove(const std::wstring& path, bool force) { return Remove(ToNarrowString(path), force); }

bool SFile::Remove(const std::string& path, bool force) {
  std::string p = Plat::NativePath(path);
  if (::unlink(p.c_str()) == 0) return true;
  if (errno != EACCES || !force) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
  if (::unlink(p.c_str()) == 0) return true;
  errno = EACCES;
  return false;
}

bool SFile::Rename(const std::wstring& path, const std::wstring& newName, bool force) {
  return Rename(ToNarrowString(path), ToNarrowString(newName), force);
}

bool SFile::Rename(const std::string& path, const std::string& newName, bool force) {
  if (newName.empty() || newName.find_first_of(":\\/") != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::string from = Plat::NativePath(path);
  std::string to = Plat::NativePath(FolderOf(path) + newName);
  if (RenamePath(from, to, force)) return true;
  if (force && errno != ENOENT && PathExists(to)) {
    Remove(to, true);
    return RenamePath(from, to, force);
  }
  return false;
}

bool SFile::Copy(const std::wstring& source, const std::wstring& target, bool overwrite) {
  SFile in(source, FileModeRead, 0);
  if (!in.IsOpen()) {
    errno = in.GetLastOsError() & ChannelWin32ErrorBit ? EIO : in.GetLastOsError();
    return false;
  }
  SFile out(target, FileModeWrite, overwrite ? 3 : 7);
  if (!out.IsOpen()) {
    errno = out.GetLastOsError() & ChannelWin32ErrorBit ? EIO : out.GetLastOsError();
    return false;
  }
  int64_t remaining = FileSize(in.GetHandle());
  if (remaining < 0) return false;
  constexpr int blockSize = 10000;
  char block[blockSize];
  bool ok = true;
  while (ok && remaining > 0) {
    int n = remaining > blockSize ? blockSize : static_cast<int>(remaining);
    ok = in.ReadBlock(block, n) && out.Write(block, n);
    remaining -= n;
  }
  return out.Close() && ok;
}

bool SFile::Copy(const std::string& source, const std::string& target, bool overwrite) {
  return Copy(ToWideString(source), ToWideString(target), overwrite);
}

bool SFile::Move(const std::wstring& source, const std::wstring& target, bool force) {
  return Move(ToNarrowString(source), ToNarrowString(target), force);
}

bool SFile::Move(const std::string& source, const std::string& target, bool force) {
  std::string from = Plat::NativePath(source);
  std::string to = Plat::NativePath(target);
  if (RenamePath(from, to, false)) return true;
  if (errno == ENOENT) return false;
  if (force && PathExists(to)) {
    Remove(to, true);
    if (RenamePath(from, to, false)) return true;
  }
  // Another file system (or a target that stays): copy, then remove the source.
  return Copy(source, target, force) && Remove(source, force);
}

std::wstring SFile::MakeTempName(const std::wstring& prefix, const std::wstring& folder,
                                 const std::wstring& extension) {
  return ToWideString(MakeTempName(ToNarrowString(prefix), ToNarrowString(folder), ToNarrowString(extension)));
}

std::string SFile::MakeTempName(const std::string& prefix, const std::string& folder,
                                const std::string& extension) {
  std::string dir = folder.empty() ? GetTempDirNarrow() : Plat::NativePath(folder);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Up to three characters of the prefix (whole UTF-8 characters).
  std::string head;
  int characters = 0;
  for (size_t i = 0; i < prefix.size() && characters < 3;) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(prefix[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    head += prefix.substr(i, len);
    i += len;
    ++characters;
  }
  std::string tail = ".tmp";
  if (!extension.empty()) tail = extension[0] == '.' ? extension : "." + extension;
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      value = static_cast<uint32_t>(std::rand()) ^ (static_cast<uint32_t>(std::rand()) << 16);
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", value);
    std::string name = dir + head + digits + tail;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Free functions

std::wstring CreateTempFileName(const std::wstring& prefix, const std::wstring& folder) {
  return SFile::MakeTempName(prefix, folder, L"");
}

std::string CreateTempFileName(const std::string& prefix, const std::string& folder) {
  return SFile::MakeTempName(prefix, folder, std::string());
}

bool FileExists(const std::wstring& path) { return FileExists(ToNarrowString(path)); }

bool ReadRegularFile(const std::string& path, std::string& content, std::string& error) {
  content.clear();
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    error = path + (folder ? ": is a folder, not a file" : ": is no regular file (a FIFO, socket or device)");
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool FileExists(const std::string& path) {
  return !path.empty() && ::access(Plat::NativePath(path).c_str(), F_OK) == 0;
}

bool GetFileType(const std::wstring& path, int& type) { return GetFileType(ToNarrowString(path), type); }

bool GetFileType(const std::string& path, int& type) {
  std::string p = StripTrailing(path);
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  type = S_ISDIR(st.st_mode) ? FileTypeFolder : S_ISREG(st.st_mode) ? FileTypeRegular : FileTypeOther;
  return true;
}

bool GetFileVersionInfo(const std::wstring& path, SFileInfo& info) {
  return GetFileVersionInfo(ToNarrowString(path), info);
}

bool GetFileVersionInfo(const std::string& path, SFileInfo& info) {
  std::string p = StripTrailing(path);
  if (p.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  auto seconds = [](time_t t) { return STime::FromSeconds(t < 0 ? 0 : static_cast<int64_t>(t)); };
  // Linux keeps no creation time in stat; the status-change time is the nearest.
  info.created = seconds(st.st_ctime);
  info.modified = seconds(st.st_mtime);
  info.accessed = seconds(st.st_atime);
  info.size = st.st_size;
  info.permissions = ((st.st_mode & S_IRUSR) ? 0444 : 0) | ((st.st_mode & S_IWUSR) ? 0222 : 0) |
                     ((st.st_mode & S_IXUSR) ? 0111 : 0);
  size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  info.hidden = name.size() > 1 && name[0] == '.' && name != "..";
  info.type = S_ISDIR(st.st_mode) ? FileTypeFolder : S_ISREG(st.st_mode) ? FileTypeRegular : FileTypeOther;
  // Programs on this platform carry no version resource: the version fields stay empty.
  info.languageFound = false;
  info.fileVersion.clear();
  info.productVersion.clear();
  info.comments.clear();
  info.companyName.clear();
  info.internalName.clear();
  info.legalCopyright.clear();
  info.legalTrademarks.clear();
  info.originalFilename.clear();
  info.privateBuild.clear();
  info.productName.clear();
  info.fileDescription.clear();
  return true;
}

std::string GetTempDirNarrow() {
  std::string dir;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      dir = value;
      break;
    }
  }
  if (dir.empty()) {
    dir = Plat::TempFolder();
    Plat::MakePrivateFolders(dir);
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '/';
  return dir;
}

std::wstring GetTempDir() { return ToWideString(GetTempDirNarrow()); }

std::string GetSpecialFolder(int csidl) {
  switch (csidl) {
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
    case CSIDL_COMMON_APPDATA: {
      std::string folder = Plat::HomeFolder();
      return Plat::MakePrivateFolders(folder) ? folder : std::string();
    }
    default:
      return std::string();
  }
}

}  // namespace Tools
