/*
 * Gives channels a common base with stream access, error bookkeeping and block reads, and adds a
 * channel that forwards to others. Stream operations run through SChannelStreamBuffer, which
 * collects output and reads ahead by way of the channel's own Read and Write. Results of system
 * calls pass through CheckResult into SetError, which keeps an error per slot and the last one,
 * from which ErrorText makes a message. SIndirectChannel passes calls to a read and a write
 * channel under a lock, whose writer side is needed to exchange or delete them.
 */
#include "velklib/Channel.h"

#include "ChannelPlat.h"
#include "velklib/File.h"
#include "velklib/LockGuard.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Tools {

namespace {
// Kept per thread, like errno, so one thread's failure can't overwrite another's.
thread_local int lastSystemError = 0;
}

int GetLastSystemError() { return lastSystemError; }
void SetLastSystemError(int error) { lastSystemError = error; }

namespace Plat {

unsigned IoTraceModule() {
  // Registration before the trace is on yields 0, so try again until it gives an index.
  static std::atomic<unsigned> module{0};
  unsigned m = module.load(std::memory_order_relaxed);
  if (m == 0 && TraceIsOn()) {
    m = TraceRegisterModule("VelkLib   ", TraceError);
    module.store(m, std::memory_order_relaxed);
  }
  return m;
}

std::string NativePath(const std::string& path) {
  std::string result = path;
  for (char& c : result)
    if (c == '\\') c = '/';
  return result;
}

std::string NativePath(const std::wstring& path) { return NativePath(ToNarrowString(path)); }

int64_t Milliseconds(const STimeInterval& interval) { return interval.GetMilliseconds(); }

bool IsInfinite(const STimeInterval& timeout) {
  return timeout.GetMilliseconds() >= ChannelInfiniteTimeout;
}

// poll waits without end on a negative timeout, so -1 is kept for infinite and a negative interval
// becomes 0, which returns at once.
int PollTimeout(const STimeInterval& timeout) {
  int64_t ms = timeout.GetMilliseconds();
  if (ms >= ChannelInfiniteTimeout) return -1;
  if (ms < 0) return 0;
  return static_cast<int>(ms);
}

}  // namespace Plat

// ---------------------------------------------------------------------------------------------
// Stream buffer

SChannelStreamBuffer::SChannelStreamBuffer(SChannel& channel) : channel(channel) {
  // Empty areas send the first put to overflow and the first get to underflow, so a channel never
  // used as a stream allocates no buffer.
  setp(nullptr, nullptr);
  setg(nullptr, nullptr, nullptr);
}

// At first the whole buffer serves output; underflow later cuts it in half. The early return keeps
// that division and any pending bytes.
void SChannelStreamBuffer::MakeBuffer() {
  if (buffer) return;
  buffer = std::make_unique_for_overwrite<char[]>(BufferSize);
  setp(buffer.get(), buffer.get() + BufferSize);
}

bool SChannelStreamBuffer::FlushOutput() {
  int pending = static_cast<int>(pptr() - pbase());
  if (pending <= 0) return true;
  // The area is emptied before the write: the channel's Write flushes the stream itself and must
  // find nothing pending then.
  char* start = pbase();
  // The bytes are gone from the area even if the write fails, so a later flush doesn't send them
  // again.
  setp(pbase(), epptr());
  return channel.Write(start, pending);
}

void SChannelStreamBuffer::DropInput() {
  // Nothing buffered: leave the pointers untouched. A datagram socket flushes its (unused) stream on
  // every send and receive, from its reading and its writing thread; only reads keep that race-free.
  if (gptr() == nullptr) return;
  int unread = static_cast<int>(egptr() - gptr());
  setg(nullptr, nullptr, nullptr);
  // Bytes read ahead but not consumed are handed back to a file by moving its position: after 100
  // read and 30 used it goes back by 70. On other channels they are lost.
  if (unread > 0) {
    if (auto* file = dynamic_cast<SFile*>(&channel)) file->Seek(-unread, SEEK_CUR);
  }
}

// Empties the full area before storing c. Called with eof it only flushes.
SChannelStreamBuffer::int_type SChannelStreamBuffer::overflow(int_type c) {
  if (!FlushOutput()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  MakeBuffer();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

SChannelStreamBuffer::int_type SChannelStreamBuffer::underflow() {
  if (gptr() && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  MakeBuffer();
  // On the first read the pending output is written before the put area shrinks to the first half,
  // because it may reach into the half that input will use from now on.
  if (!split) {
    if (!FlushOutput()) return traits_type::eof();
    split = true;
    setp(buffer.get(), buffer.get() + BufferSize / 2);
  }
  char* start = buffer.get() + BufferSize / 2;
  char* end = buffer.get() + BufferSize;
  // Emptied before the read, so that a channel whose Read flushes the stream finds no input to
  // drop, and a failed read leaves none behind.
  setg(nullptr, nullptr, nullptr);
  bool ok = channel.Read(start, static_cast<int>(end - start));
  int count = channel.GetLastReadCount();
  if (!ok || channel.GetLastErrorCode() != 0 || count <= 0) return traits_type::eof();
  if (count > end - start) count = static_cast<int>(end - start);
  // The bytes go to the end of the area, which leaves room in front for put-back.
  std::memmove(end - count, start, static_cast<size_t>(count));
  setg(end - count, end - count, end);
  return traits_type::to_int_type(*gptr());
}

int SChannelStreamBuffer::sync() {
  DropInput();
  return FlushOutput() ? 0 : -1;
}

SChannelStreamBuffer::pos_type SChannelStreamBuffer::seekoff(off_type offset,
                                                             std::ios_base::seekdir dir,
                                                             std::ios_base::openmode) {
  // Output must be written and read-ahead returned before the move, or an offset from the current
  // position would start from where the buffer stopped reading instead of where the reader is.
  // Even asking for the position therefore flushes. Channels other than files can't seek.
  if (sync() != 0) return pos_type(off_type(-1));
  auto* file = dynamic_cast<SFile*>(&channel);
  if (!file) return pos_type(off_type(-1));
  int origin = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  file->Seek(static_cast<int>(offset), origin);
  int position = file->GetPosition();
  return pos_type(off_type(position));
}

SChannelStreamBuffer::pos_type SChannelStreamBuffer::seekpos(pos_type position,
                                                             std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

// ---------------------------------------------------------------------------------------------
// Channel

SChannel::SChannel()
    : std::iostream(nullptr),
      readTimeout(ChannelInfiniteTimeout),
      writeTimeout(ChannelInfiniteTimeout),
      streamBuffer(*this) {
  // The stream base is built before the member buffer exists, so it starts with null, which sets
  // badbit. Setting the buffer here also clears that state.
  rdbuf(&streamBuffer);
}

SChannel::~SChannel() = default;

bool SChannel::IsOpen() const { return handle >= 0; }
std::string SChannel::GetName() const { return std::string(); }
SChannel* SChannel::GetReadBase() { return this; }
SChannel* SChannel::GetWriteBase() { return this; }
bool SChannel::Read(void*, int) { return false; }

// Reading into an unsigned char keeps the byte 0xFF as 255, apart from the -1 for failure.
int SChannel::ReadChar() {
  unsigned char c = 0;
  if (!Read(&c, 1) || lastReadCount < 1) return -1;
  return c;
}

// The hook runs after a failed read too, with whatever count Read left, so an override must cope
// with zero.
bool SChannel::ReadData(void* buffer, int length) {
  bool result = Read(buffer, length);
  OnReadData(buffer, lastReadCount);
  return result;
}

void SChannel::OnReadData(const void*, int) {}
bool SChannel::Write(const void*, int) { return false; }

bool SChannel::WriteData(const void* data, int length) {
  bool result = Write(data, length);
  OnWriteData(data, lastWriteCount);
  return result;
}

void SChannel::OnWriteData(const void*, int) {}
bool SChannel::Close() { return false; }
bool SChannel::Shutdown(int) { return false; }

std::string SChannel::GetErrorText(int slot) const {
  if (ValidSlot(slot)) return ErrorText(errorCode[slot], osError[slot]);
  return ErrorText(lastErrorCode, lastOsError);
}

// badbit makes later stream operations fail until the caller clears it.
bool SChannel::FlushStream() {
  if (streamBuffer.pubsync() == 0) return true;
  setstate(std::ios_base::badbit);
  return false;
}

// True only for ChannelNoError, so callers can record an outcome and return it in one statement.
// An invalid slot still updates the last error.
bool SChannel::SetError(int code, int os, int slot) {
  if (ValidSlot(slot)) {
    errorCode[slot] = code;
    osError[slot] = os;
  }
  lastErrorCode = code;
  lastOsError = os;
  return code == ChannelNoError;
}

namespace {

int CodeFromErrno(int e) {
  switch (e) {
    case 0: return ChannelNoError;
    case ENOENT: return ChannelNotFound;
    case EEXIST: return ChannelFileExists;
    case ENOSPC: return ChannelDiskFull;
    case EACCES: return ChannelAccessDenied;
    case EINVAL: return ChannelBadParameter;
    case ENOMEM: return ChannelNoMemory;
    case EBADF: return ChannelNotOpen;
    case EAGAIN: return ChannelTimeout;
    case EINTR: return ChannelInterrupted;
    default: return ChannelMiscellaneous;
  }
}

struct Win32Text {
  int error;
  const char* text;
};

// Listed without ChannelWin32ErrorBit, which ErrorText takes off before the search.
const Win32Text win32Texts[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {5, "Access denied"},
    {8, "Not enough memory"},
    {1, "Invalid function"},
    {10048, "Address in use"},
    {10050, "Network subsystem failed"},
    {10056, "Socket is already connected"},
    {10051, "Network unreachable"},
    {10065, "Host unreachable"},
    {10061, "Connection refused"},
    {10022, "Invalid operation"},
    {10057, "Socket not connected"},
    {10053, "Connection aborted"},
    {10054, "Connection reset"},
    {10058, "Connection shutdown"},
    {10038, "Socket closed or invalid"},
    {10060, "Timed out"},
    {10040, "Message larger than buffer"},
    {10035, "Would block"},
    {0x1000000, "Unexpected error in protocol"},
};

}  // namespace

// Zero or more is success, -2 means that the error lies in GetLastSystemError, and any other
// negative value points to errno. Windows numbers with a close errno are translated, so 5 ends as
// ChannelAccessDenied with EACCES. The others keep their number plus the flag bit: 10054 becomes
// ChannelMiscellaneous, and ErrorText still finds "Connection reset".
bool SChannel::CheckResult(int result, int slot) {
  if (result >= 0) return SetError(ChannelNoError, 0, slot);
  int err;
  if (result == -2) {
    int e = GetLastSystemError();
    switch (e) {
      case 5:       // ERROR_ACCESS_DENIED
      case 10013:   // WSAEACCES
        err = EACCES;
        break;
      case 6:       // ERROR_INVALID_HANDLE
      case 10009:   // WSAEBADF
        err = EBADF;
        break;
      case 8:       // ERROR_NOT_ENOUGH_MEMORY
        err = ENOMEM;
        break;
      case 87:      // ERROR_INVALID_PARAMETER
      case 10022:   // WSAEINVAL
        err = EINVAL;
        break;
      case 10004:   // WSAEINTR
        err = EINTR;
        break;
      case 10035:   // WSAEWOULDBLOCK
      case 10060:   // WSAETIMEDOUT
        // Both count as a timeout, but the kept number lets the text tell "Would block" from
        // "Timed out".
        return SetError(ChannelTimeout, e | ChannelWin32ErrorBit, slot);
      case 10040:   // WSAEMSGSIZE
        return SetError(ChannelBufferTooSmall, e | ChannelWin32ErrorBit, slot);
      default:
        return SetError(ChannelMiscellaneous, e | ChannelWin32ErrorBit, slot);
    }
  } else {
    err = errno;
  }
  return SetError(CodeFromErrno(err), err, slot);
}

std::string SChannel::ErrorText(int code, int os) {
  if (os == 0) {
    if (code == ChannelNoError) return std::string();
    switch (code) {
      case ChannelNotFound: os = ENOENT; break;
      case ChannelFileExists: os = EEXIST; break;
      case ChannelDiskFull: os = ENOSPC; break;
      case ChannelAccessDenied: os = EACCES; break;
      case ChannelDeviceInUse: os = 1000; break;
      case ChannelBadParameter: os = EINVAL; break;
      case ChannelNoMemory: os = ENOMEM; break;
      case ChannelNotOpen: os = EBADF; break;
      case ChannelTimeout: os = EAGAIN; break;
      case ChannelInterrupted: os = EINTR; break;
      case ChannelBufferTooSmall: os = 1001; break;
      default: break;
    }
  }
  if (os > 0 && !(os & ChannelWin32ErrorBit)) {
    if (const char* text = strerrordesc_np(os); text && *text) return text;
  }
  char buffer[64];
  if (os & ChannelWin32ErrorBit) {
    int e = os & ~ChannelWin32ErrorBit;
    for (const auto& entry : win32Texts)
      if (entry.error == e) return entry.text;
    std::snprintf(buffer, sizeof buffer, "WIN32 error %u", static_cast<unsigned>(e));
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "C runtime error %u", static_cast<unsigned>(os));
  return buffer;
}

// Repeats Read because one call may deliver less than asked for. A failing Read ends the loop, and
// lastReadCount then tells how much of the block arrived: 60 and 40 bytes satisfy a length of 100.
bool SChannel::ReadBlock(void* buffer, int length) {
  auto* bytes = static_cast<char*>(buffer);
  int total = 0;
  while (total < length) {
    if (!Read(bytes + total, length - total)) break;
    total += lastReadCount;
  }
  lastReadCount = total;
  return total == length;
}

std::string SChannel::ReadString(int length) {
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  ReadBlock(text.data(), length);
  // After a short read the text is cut to the bytes that came.
  text.resize(static_cast<size_t>(std::max(lastReadCount.load(), 0)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Indirect channel

SIndirectChannel::SIndirectChannel() = default;

// In a destructor this runs the Close of this class, never an override in a derived one.
SIndirectChannel::~SIndirectChannel() { Close(); }

// Equal means the same pair of channels; otherwise the address gives a fixed order.
int SIndirectChannel::Compare(const SObject& other) const {
  auto* o = dynamic_cast<const SIndirectChannel*>(&other);
  if (o && o->readChannel == readChannel && o->writeChannel == writeChannel) return 0;
  return this < &other ? -1 : 1;
}

bool SIndirectChannel::IsOpen() const {
  // The reader side keeps the channels from being deleted during the call, and several threads may
  // hold it together, so reading and writing don't block each other here.
  SReadLock reading(channelLock);
  return (readChannel && readChannel->IsOpen()) || (writeChannel && writeChannel->IsOpen());
}

std::string SIndirectChannel::GetName() const {
  SReadLock reading(channelLock);
  std::string name;
  if (readChannel == writeChannel) {
    if (readChannel) name = readChannel->GetName();
  } else {
    name = "R<" + (readChannel ? readChannel->GetName() : std::string()) + "> T<" +
           (writeChannel ? writeChannel->GetName() : std::string()) + ">";
  }
  return name;
}

SChannel* SIndirectChannel::GetReadBase() {
  SReadLock reading(channelLock);
  return readChannel ? readChannel->GetReadBase() : this;
}

SChannel* SIndirectChannel::GetWriteBase() {
  SReadLock reading(channelLock);
  return writeChannel ? writeChannel->GetWriteBase() : this;
}

bool SIndirectChannel::Read(void* buffer, int length) {
  SReadLock reading(channelLock);
  bool result = false;
  if (!readChannel) {
    lastReadCount = 0;
    SetError(ChannelNotOpen, EBADF, ChannelSlotRead);
  } else {
    // The timeout goes down and the count and error come back up, so callers can treat this object
    // like the channel behind it.
    readChannel->SetReadTimeout(readTimeout);
    result = readChannel->Read(buffer, length);
    lastReadCount = readChannel->GetLastReadCount();
    SetError(readChannel->GetErrorCode(ChannelSlotRead), readChannel->GetOsError(ChannelSlotRead),
             ChannelSlotRead);
  }
  return result;
}

bool SIndirectChannel::Write(const void* data, int length) {
  SReadLock reading(channelLock);
  bool result = false;
  if (!writeChannel) {
    lastWriteCount = 0;
    SetError(ChannelNotOpen, EBADF, ChannelSlotWrite);
  } else {
    writeChannel->SetWriteTimeout(writeTimeout);
    result = writeChannel->Write(data, length);
    lastWriteCount = writeChannel->GetLastWriteCount();
    SetError(writeChannel->GetErrorCode(ChannelSlotWrite), writeChannel->GetOsError(ChannelSlotWrite),
             ChannelSlotWrite);
  }
  return result;
}

bool SIndirectChannel::Shutdown(int how) {
  SReadLock reading(channelLock);
  bool result = true;
  // The call stands before result in the condition, so an earlier failure doesn't skip it. A
  // channel serving both directions is shut down once.
  if (readChannel) result = readChannel->Shutdown(how) && result;
  if (writeChannel && writeChannel != readChannel) result = writeChannel->Shutdown(how) && result;
  return result;
}

std::string SIndirectChannel::GetErrorText(int slot) const {
  std::string text;
  bool none = false;
  {
    SReadLock reading(channelLock);
    if (readChannel)
      text = readChannel->GetErrorText(slot);
    else if (writeChannel)
      text = writeChannel->GetErrorText(slot);
    else
      none = true;
  }
  // Uses the own stored error when there is no channel to ask.
  if (none) text = SChannel::GetErrorText(slot);
  return text;
}

bool SIndirectChannel::OnOpen() { return true; }

void SIndirectChannel::DeleteChannels() {
  // Caller holds the writer side.
  SChannel* r = readChannel;
  SChannel* w = writeChannel;
  bool delR = autoDeleteRead;
  bool delW = autoDeleteWrite;
  // Cleared before deleting, so a second call finds nothing to do.
  readChannel = writeChannel = nullptr;
  autoDeleteRead = autoDeleteWrite = false;
  if (r && delR) delete r;
  // One object may serve both directions and must be deleted once: the read flag covers it above,
  // and the last line handles the case where only the write flag is set.
  if (w && delW && w != r) delete w;
  if (w && w == r && delW && !delR) delete w;
}

bool SIndirectChannel::Close() {
  bool result = true;
  {
    // Closing needs just the reader side, since a Read waiting in another thread holds that side
    // too. Asking for the writer side first would wait for that Read before anything had closed
    // its channel. The writer side comes afterwards, once the calls under way have left.
    SReadLock reading(channelLock);
    if (readChannel) result = readChannel->Close() && result;
    if (writeChannel && writeChannel != readChannel) result = writeChannel->Close() && result;
  }
  SWriteLock writing(channelLock);
  DeleteChannels();
  return result;
}

bool SIndirectChannel::Open(SChannel* channel, bool autoDelete) {
  return Open(channel, channel, autoDelete, autoDelete);
}

// A delete flag hands the channel over to this object, which deletes it on Close or on the next
// Open. A channel that isn't open is still attached, though the result is false.
bool SIndirectChannel::Open(SChannel* newRead, SChannel* newWrite, bool deleteRead, bool deleteWrite) {
  Close();
  {
    SWriteLock writing(channelLock);
    // Another thread may have attached channels since Close let go of the lock.
    DeleteChannels();
    readChannel = newRead;
    writeChannel = newWrite;
    autoDeleteRead = deleteRead;
    autoDeleteWrite = deleteWrite;
  }
  // Runs after the lock is released, since IsOpen takes it again; OnOpen is reached only with an
  // open channel.
  return IsOpen() && OnOpen();
}

}  // namespace Tools
