// Byte channels: a read/write object with error bookkeeping and time-outs that is at the same time a
// standard iostream through its own stream buffer. Files and sockets are channels; an indirect channel
// reads from one channel and writes to another. Failures are reported by boolean results and recorded
// error codes; nothing throws.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Time.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace Tools {

// The calling thread's last system error in Win32/Winsock numbering: the socket layer stores the
// Winsock code of every failing call here, and SChannel::CheckResult(-2, slot) converts it.
int GetLastSystemError();
void SetLastSystemError(int error);
inline int WSAGetLastError() { return GetLastSystemError(); }
inline void WSASetLastError(int error) { SetLastSystemError(error); }

// Channel error codes.
enum : int {
  ChannelNoError = 0,
  ChannelNotFound = 1,
  ChannelFileExists = 2,
  ChannelDiskFull = 3,
  ChannelAccessDenied = 4,
  ChannelDeviceInUse = 5,
  ChannelBadParameter = 6,
  ChannelNoMemory = 7,
  ChannelNotOpen = 8,
  ChannelTimeout = 9,
  ChannelInterrupted = 10,
  ChannelBufferTooSmall = 11,
  ChannelMiscellaneous = 12
};

// Error slots.
enum : int { ChannelSlotRead = 0, ChannelSlotWrite = 1, ChannelSlotGeneral = 2 };

// A read or write time-out of this many milliseconds waits without limit.
constexpr int ChannelInfiniteTimeout = 2147483647;
// Marks a system error as a Win32 or Winsock code (the other bits) rather than a C runtime errno.
constexpr int ChannelWin32ErrorBit = 0x40000000;

class SChannel;
class SSocket;
using SSocketList = std::vector<SSocket*>;

// The iostream face of a channel: one buffer of 1024 bytes, made on the first stream read or write (most
// channels never use the face: sockets and files read and write raw). While nothing was read the put
// area takes all of it; once both directions are used, the first 512 bytes are the put area and the last
// 512 the get area.
class SChannelStreamBuffer : public std::streambuf {
public:
  static constexpr int BufferSize = 1024;

  explicit SChannelStreamBuffer(SChannel& channel);
  SChannelStreamBuffer(const SChannelStreamBuffer&) = delete;
  SChannelStreamBuffer& operator=(const SChannelStreamBuffer&) = delete;

protected:
  int_type overflow(int_type c) override;
  int_type underflow() override;
  int sync() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
  bool FlushOutput();
  void DropInput();
  // Makes the buffer on the face's first use, all of it the put area.
  void MakeBuffer();

  SChannel& channel;
  bool split = false;
  std::unique_ptr<char[]> buffer;
};

class SChannel : public SObject, public std::iostream {
public:
  SChannel();
  SChannel(const SChannel&) = delete;
  SChannel& operator=(const SChannel&) = delete;
  ~SChannel() override;

  virtual bool IsOpen() const;
  virtual std::string GetName() const;
  virtual SChannel* GetReadBase();
  virtual SChannel* GetWriteBase();
  virtual bool Read(void* buffer, int length);
  // The byte read (0 to 255), or -1 when the read failed or moved no byte.
  virtual int ReadChar();
  virtual bool ReadData(void* buffer, int length);
  virtual void OnReadData(const void* buffer, int count);
  virtual bool Write(const void* data, int length);
  virtual bool WriteData(const void* data, int length);
  virtual void OnWriteData(const void* data, int count);
  virtual bool Close();
  virtual bool Shutdown(int how);
  // The text of a slot's error; slot -1 is the last error of any slot.
  virtual std::string GetErrorText(int slot = -1) const;
  // Converts the result of a system call (>= 0 success; -2 the thread's last system error; any
  // other negative value errno) into a code and a system error, records them, true on success.
  virtual bool CheckResult(int result, int slot);

  // Stores the code and the system error in the slot and as the last error; true when the code is 0.
  bool SetError(int code, int osError, int slot);
  // Reads until `length` bytes arrived or a read fails; the total becomes the last read count.
  bool ReadBlock(void* buffer, int length);
  std::string ReadString(int length);

  static std::string ErrorText(int code, int osError);

  // Waits until one of two channels is readable: -1 only `a`, -2 only `b`, -3 both, 0 time-out,
  // 8 when one is not open, else the channel error code of the failed wait.
  static int Select(SChannel& a, SChannel& b, const STimeInterval& timeout);
  static int Select(SChannel& a, SChannel& b);
  static int WaitReadable(SChannel& a, SChannel& b) { return Select(a, b); }
  // Waits on lists of sockets; afterwards each list holds only its ready sockets. 0 on readiness and
  // after a time-out (all lists then empty), 8 when a socket is not open before the wait, 10 when a
  // socket was closed during the wait, else the channel error code of the failed wait.
  static int Select(SSocketList& readList, SSocketList& writeList, SSocketList& exceptList,
                    const STimeInterval& timeout);
  static int Select(SSocketList& readList, const STimeInterval& timeout);

  int GetHandle() const { return handle; }
  int GetErrorCode(int slot) const { return ValidSlot(slot) ? errorCode[slot].load() : lastErrorCode.load(); }
  int GetOsError(int slot) const { return ValidSlot(slot) ? osError[slot].load() : lastOsError.load(); }
  int GetLastErrorCode() const { return lastErrorCode; }
  int GetLastOsError() const { return lastOsError; }
  int GetLastReadCount() const { return lastReadCount; }
  int GetLastWriteCount() const { return lastWriteCount; }
  const STimeInterval& GetReadTimeout() const { return readTimeout; }
  const STimeInterval& GetWriteTimeout() const { return writeTimeout; }
  void SetReadTimeout(const STimeInterval& timeout) { readTimeout = timeout; }
  void SetWriteTimeout(const STimeInterval& timeout) { writeTimeout = timeout; }
  void SetReadTimeout(int milliseconds) { readTimeout = STimeInterval(milliseconds); }
  void SetWriteTimeout(int milliseconds) { writeTimeout = STimeInterval(milliseconds); }

protected:
  static bool ValidSlot(int slot) { return slot >= 0 && slot < 3; }
  // Writes pending stream output and drops unread stream input (see the stream buffer).
  bool FlushStream();

  // Atomic: one thread closes a socket that another is reading or writing.
  std::atomic<int> handle{-1};
  // A datagram socket is read by one thread and written by another, and both record their results
  // in the general slot and the last error.
  std::atomic<int> errorCode[3] = {0, 0, 0};
  std::atomic<int> lastErrorCode{0};
  std::atomic<int> osError[3] = {0, 0, 0};
  std::atomic<int> lastOsError{0};
  std::atomic<int> lastReadCount{0};
  std::atomic<int> lastWriteCount{0};
  STimeInterval readTimeout;
  STimeInterval writeTimeout;

private:
  friend class SChannelStreamBuffer;
  SChannelStreamBuffer streamBuffer;
};

// Reads from one channel and writes to another (or one channel for both). The two pointers may be
// replaced by one thread while others read and write.
class SIndirectChannel : public SChannel {
public:
  SIndirectChannel();
  ~SIndirectChannel() override;

  int Compare(const SObject& other) const override;
  bool IsOpen() const override;
  std::string GetName() const override;
  SChannel* GetReadBase() override;
  SChannel* GetWriteBase() override;
  bool Read(void* buffer, int length) override;
  bool Write(const void* data, int length) override;
  bool Close() override;
  bool Shutdown(int how) override;
  std::string GetErrorText(int slot = -1) const override;
  virtual bool OnOpen();

  bool Open(SChannel* channel, bool autoDelete = true);
  bool Open(SChannel* readChannel, SChannel* writeChannel, bool autoDeleteRead = true,
            bool autoDeleteWrite = true);

  SChannel* GetReadChannel() const { return readChannel; }
  SChannel* GetWriteChannel() const { return writeChannel; }

private:
  void DeleteChannels();

  SChannel* readChannel = nullptr;
  bool autoDeleteRead = false;
  SChannel* writeChannel = nullptr;
  bool autoDeleteWrite = false;
  mutable SReadWriteMutex channelLock;
};

}  // namespace Tools
