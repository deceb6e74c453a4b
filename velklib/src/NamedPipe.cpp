#include "velklib/NamedPipe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ChannelPlat.h"
#include "velklib/Home.h"
#include "velklib/SocketPath.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

// A write to a service that stopped reading must not hold the writer for good.
constexpr int kWriteTimeoutMs = 5000;

std::atomic<long long> g_serviceUser{-1};

std::string Narrow(const std::wstring& text) { return ToNarrowString(text); }

// Fills `address` for `path` (a long one through `SSocketPath`, which must outlive the call that
// uses the address).
bool MakeAddress(const SSocketPath& path, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (!path.Valid()) return false;
  const std::string& target = path.Get();
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return true;
}

bool PeerAllowed(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  long long service = g_serviceUser.load();
  return service >= 0 && static_cast<uid_t>(service) == uid;
}

}  // namespace

// --- SNamedPipe -------------------------------------------------------------------------------------

SNamedPipe::SNamedPipe(int handle, int direction) : open(handle >= 0), direction(direction), handle(handle) {}

SNamedPipe::~SNamedPipe() {
  if (handle >= 0) Close();
  delete[] buffer;
  buffer = nullptr;
}

int SNamedPipe::Connect(const std::wstring& name, SNamedPipe** out, int direction) {
  static const char* const kName = "SNamedPipe::Connect";
  if (!out || name.empty()) return 3;
  auto* pipe = new SNamedPipe(direction);
  int error = 0;
  int fd = -1;
  if (!Plat::IsValidPipeName(name)) {
    error = EINVAL;
  } else {
    fd = Plat::ConnectPipeSocket(Plat::PipePath(name));
    if (fd < 0) {
      error = errno;
    } else {
      pid_t pid = 0;
      uid_t uid = 0;
      gid_t gid = 0;
      if (!Plat::PeerCredentials(fd, pid, uid, gid)) {
        error = errno;
      } else if (!PeerAllowed(uid)) {
        VK_TRACE(TraceError, Plat::IoTraceModule(), pipe, 0, kName,
                 "() pipe server runs as uid " << uid << " (pid " << pid
                                               << "), not as root, this user or the service's user");
        error = EACCES;
      }
    }
  }
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    *out = nullptr;
    VK_TRACE(TraceError, Plat::IoTraceModule(), pipe, 0, kName,
             "() connecting to pipe failed " << Plat::PipeHResultText(error));
    delete pipe;
    return 1;
  }
  timeval limit{kWriteTimeoutMs / 1000, (kWriteTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  pipe->handle = fd;
  pipe->open = true;
  *out = pipe;
  return 0;
}

int SNamedPipe::ReadLine(std::wstring& text) {
  static const char* const kName = "SNamedPipe::ReadLine";
  if (!open) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, kName, "() could not read from disconnected pipe");
    return 2;
  }
  if (direction != ReadWrite && direction != ReadOnly) return 4;
  if (!buffer) buffer = new unsigned char[BufferSize];
  for (;;) {
    bool truncated = false;
    long length = Plat::ReceivePipeMessage(handle, buffer, BufferSize, truncated);
    if (length <= 0) {
      delete[] buffer;
      buffer = nullptr;
      text.clear();
      return 1;
    }
    Plat::PipeMessageProblem problem =
        Plat::DecodePipeMessage(buffer, static_cast<size_t>(length), truncated, text);
    if (problem == Plat::PipeMessageProblem::None) break;
    VK_TRACE(TraceError, Plat::IoTraceModule(), this, 0, kName,
             "() message refused: " << Plat::DescribePipeMessageProblem(problem) << ", " << length
                                    << (truncated ? "+" : "") << " bytes");
  }
  VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, kName, "() data [" << Narrow(text) << "]");
  return 0;
}

int SNamedPipe::WriteLine(const std::wstring& text) {
  static const char* const kName = "SNamedPipe::WriteLine";
  if (!open) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, kName, "() could not write to disconnected pipe");
    return 2;
  }
  if (direction != ReadWrite && direction != WriteOnly) return 5;
  VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, kName, "() data [" << Narrow(text) << "]");
  std::string bytes;
  if (!Plat::EncodePipeMessage(text, bytes)) {
    VK_TRACE(TraceError, Plat::IoTraceModule(), this, 0, kName,
             "() text is no message of at most " << BufferSize << " bytes, not sent");
    return 1;
  }
  if (!Plat::SendPipeMessage(handle, bytes)) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, kName,
             "() writing to pipe failed " << Plat::PipeHResultText(errno));
    return 1;
  }
  return 0;
}

int SNamedPipe::Close() {
  if (handle < 0 || !open) return 2;
  // The descriptor is released even when close reports an error, so it is never closed twice.
  int result = ::close(handle);
  handle = -1;
  if (result != 0) {
    VK_TRACE(TraceError, Plat::IoTraceModule(), this, 0, "SNamedPipe::Close", "() error closing pipe handle");
    return 1;
  }
  open = false;
  return 0;
}

bool SNamedPipe::Shutdown() {
  if (handle < 0) return false;
  return ::shutdown(handle, SHUT_RDWR) == 0;
}

// --- platform layer ---------------------------------------------------------------------------------

namespace Plat {

std::string PipeFolder() { return RunFolder(); }

std::string PipePath(const std::wstring& name) { return PipeFolder() + "/" + ToNarrowString(name); }

bool IsValidPipeName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\0') return false;
  return !ToNarrowString(name).empty();
}

void SetPipeServiceUser(uid_t uid) {
  g_serviceUser.store(uid == static_cast<uid_t>(-1) ? -1 : static_cast<long long>(uid));
}

uid_t GetPipeServiceUser() {
  long long value = g_serviceUser.load();
  return value < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(value);
}

bool LookUpUser(const std::string& text, uid_t& uid) {
  if (text.empty()) return false;
  bool digits = true;
  for (char c : text)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end || value >= 0xFFFFFFFFul) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

bool EncodePipeMessage(const std::wstring& text, std::string& bytes) {
  bytes.clear();
  auto put = [&bytes](uint32_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    uint32_t code = static_cast<uint32_t>(c);
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  put(0);
  return bytes.size() <= static_cast<size_t>(SNamedPipe::BufferSize);
}

PipeMessageProblem DecodePipeMessage(const unsigned char* data, size_t length, bool truncated,
                                     std::wstring& text) {
  text.clear();
  if (truncated) return PipeMessageProblem::Truncated;
  std::wstring decoded;
  bool terminated = false;
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint32_t unit = data[i] | (static_cast<uint32_t>(data[i + 1]) << 8);
    if (unit == 0) {
      terminated = true;
      break;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= length) return PipeMessageProblem::BadText;
      uint32_t low = data[i + 2] | (static_cast<uint32_t>(data[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return PipeMessageProblem::BadText;
      decoded.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return PipeMessageProblem::BadText;
    } else {
      decoded.push_back(static_cast<wchar_t>(unit));
    }
  }
  if (!terminated) return PipeMessageProblem::NoTerminator;
  text = std::move(decoded);
  return PipeMessageProblem::None;
}

const char* DescribePipeMessageProblem(PipeMessageProblem problem) {
  switch (problem) {
    case PipeMessageProblem::None: return "none";
    case PipeMessageProblem::Truncated: return "longer than 500 bytes";
    case PipeMessageProblem::NoTerminator: return "no terminating NUL";
    case PipeMessageProblem::BadText: return "no UTF-16 text";
  }
  return "unknown";
}

long ReceivePipeMessage(int fd, unsigned char* buffer, size_t size, bool& truncated, int flags) {
  truncated = false;
  for (;;) {
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return -1;
    truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return static_cast<long>(received);
  }
}

bool SendPipeMessage(int fd, const std::string& bytes, int flags) {
  for (;;) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(bytes.size());
  }
}

int ConnectPipeSocket(const std::string& path) {
  sockaddr_un address{};
  socklen_t length = 0;
  const SSocketPath reachable(path);
  if (!MakeAddress(reachable, address, length)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ListenPipe(const std::wstring& name) {
  if (!IsValidPipeName(name)) {
    errno = EINVAL;
    return -1;
  }
  if (!MakePrivateFolders(HomeFolder()) || !MakePrivateFolders(PipeFolder(), 0750)) return -1;
  const std::string path = PipePath(name);
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    int probe = ConnectPipeSocket(path);
    if (probe >= 0) {
      ::close(probe);
      errno = EADDRINUSE;
      return -1;
    }
    if (errno != ECONNREFUSED) return -1;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }

  sockaddr_un address{};
  socklen_t length = 0;
  const SSocketPath reachable(path);
  if (!MakeAddress(reachable, address, length)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int error = errno;
  if (fd >= 0) {
    // The folder admits no others meanwhile, so the mode can be set after the bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::chmod(address.sun_path, 0660) != 0 || ::listen(fd, 16) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  errno = error;
  return fd;
}

bool PeerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  pid = credentials.pid;
  uid = credentials.uid;
  gid = credentials.gid;
  return true;
}

unsigned PipeWin32Error(int error) {
  switch (error) {
    case 0: return 0;
    case ENOENT:
    case ECONNREFUSED: return 2;     // ERROR_FILE_NOT_FOUND: no server behind the name
    case ENOTDIR: return 3;          // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE: return 4;           // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM: return 5;            // ERROR_ACCESS_DENIED
    case ENOMEM:
    case ENOBUFS: return 8;          // ERROR_NOT_ENOUGH_MEMORY
    case EINVAL: return 87;          // ERROR_INVALID_PARAMETER
    case ECONNRESET: return 109;     // ERROR_BROKEN_PIPE
    case ENAMETOOLONG: return 206;   // ERROR_FILENAME_EXCED_RANGE
    case EAGAIN: return 231;         // ERROR_PIPE_BUSY
    case EPIPE: return 232;          // ERROR_NO_DATA: the pipe is being closed
    default: return 31;              // ERROR_GEN_FAILURE
  }
}

std::string PipeHResultText(int error) {
  unsigned code = PipeWin32Error(error);
  unsigned hresult = code == 0 ? 0u : (0x80070000u | (code & 0xFFFFu));
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", hresult);
  return text;
}

}  // namespace Plat
}  // namespace Tools
