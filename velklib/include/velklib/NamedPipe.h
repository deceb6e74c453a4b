// The client end of one named pipe of the watchdog link, and the socket layer behind it.
//
// A pipe "\\.\pipe\<name>" is a Unix SOCK_SEQPACKET socket <state root>/run/<name>, so one write is
// one message and one read returns one message. A message is UTF-16LE text with a terminating NUL
// of at most 500 bytes. Connecting checks the peer with SO_PEERCRED: only the service's user or
// root is accepted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Tools {

class SNamedPipe {
public:
  enum { ReadWrite = 0, ReadOnly = 1, WriteOnly = 2 };
  // Largest message, terminator included.
  static constexpr int BufferSize = 500;

  // 0 connected (*out holds the open pipe), 1 the pipe could not be opened, 3 bad arguments.
  static int Connect(const std::wstring& name, SNamedPipe** out, int direction);

  // Adopts a connected SOCK_SEQPACKET socket (the service end and tests build pipes this way).
  SNamedPipe(int handle, int direction);
  SNamedPipe(const SNamedPipe&) = delete;
  SNamedPipe& operator=(const SNamedPipe&) = delete;
  ~SNamedPipe();

  // 0 read, 1 the pipe broke or delivered nothing, 2 not open, 4 not readable by direction. A
  // message that is truncated, has no terminator or is no UTF-16 text is traced and skipped.
  int ReadLine(std::wstring& text);
  // 0 written, 1 failed (also for a text that cannot be one message), 2 not open, 5 not writable by
  // direction.
  int WriteLine(const std::wstring& text);
  // 0 closed, 1 closing failed, 2 nothing to close.
  int Close();
  // Ends a read that blocks in another thread, and every later read and write, without giving up
  // the descriptor; Close releases it once no other thread uses the pipe.
  bool Shutdown();

  bool IsOpen() const { return open; }
  int GetDirection() const { return direction; }
  int GetHandle() const { return handle; }

private:
  explicit SNamedPipe(int direction) : direction(direction) {}

  bool open = false;
  int direction = ReadWrite;
  int handle = -1;
  unsigned char* buffer = nullptr;
};

namespace Plat {

// <state root>/run, the folder of the pipe sockets, and the socket of one pipe in it.
std::string PipeFolder();
std::string PipePath(const std::wstring& name);
// A pipe name is one path component: not empty, no '/', no NUL, not "." or "..".
bool IsValidPipeName(const std::wstring& name);

// The user a pipe server may run as besides root and this process's own user (-1: none).
void SetPipeServiceUser(uid_t uid);
uid_t GetPipeServiceUser();
// A user name or a decimal uid; false when it names no user.
bool LookUpUser(const std::string& text, uid_t& uid);

// One message as its wire bytes: UTF-16LE with a terminating NUL. False for a text that holds NUL
// or a character outside Unicode, or that would exceed the message limit.
bool EncodePipeMessage(const std::wstring& text, std::string& bytes);

enum class PipeMessageProblem { None, Truncated, NoTerminator, BadText };
// The text of one received message up to its first NUL.
PipeMessageProblem DecodePipeMessage(const unsigned char* data, size_t length, bool truncated,
                                     std::wstring& text);
const char* DescribePipeMessageProblem(PipeMessageProblem problem);

// Receives one message into `buffer` (EINTR is retried): the byte count, 0 when the peer closed, -1
// on failure (errno set). `truncated` tells whether the message was longer than `size`.
long ReceivePipeMessage(int fd, unsigned char* buffer, size_t size, bool& truncated, int flags = 0);
// Sends one message with MSG_NOSIGNAL; true when every byte went.
bool SendPipeMessage(int fd, const std::string& bytes, int flags = 0);

// Connects a SOCK_SEQPACKET socket to a socket path (paths longer than sun_path go through the
// folder's descriptor). The descriptor, or -1 with errno set.
int ConnectPipeSocket(const std::string& path);
// The server end: creates the pipe folder (0750) when missing, refuses a path where a live server
// listens (EADDRINUSE) or that is no socket (EEXIST), removes a stale socket, binds with mode 0660
// and listens. The descriptor (close-on-exec, non-blocking), or -1 with errno set.
int ListenPipe(const std::wstring& name);
// The credentials the kernel recorded for the peer of a connected socket.
bool PeerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid);

// The Win32 error that stands for an errno value in the pipe layer's trace lines, and that error in
// the HRESULT_FROM_WIN32 form as "0x8007xxxx".
unsigned PipeWin32Error(int error);
std::string PipeHResultText(int error);

}  // namespace Plat
}  // namespace Tools
