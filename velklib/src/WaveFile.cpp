/*
 * Reads and writes RIFF/WAVE files through one descriptor, with a growable format record that
 * travels alongside. Opening walks the chunk tree to the audio data, and creating writes
 * provisional headers that are corrected once the real sizes are known. All access goes through a
 * logical 64-bit position and two memory buffers, flushed or dropped so that reads and writes see
 * the same bytes. A written or appended file needs FinishWrite as its last step, with the position
 * at the end of the audio, because the chunk sizes are taken from there.
 */
#include "velklib/WaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "velklib/String.h"

namespace Tools {

// ---------------------------------------------------------------------------------------------------
// SWaveFormat

SWaveFormat::SWaveFormat(const SWaveFormat& other) { *this = other; }

SWaveFormat& SWaveFormat::operator=(const SWaveFormat& other) {
  if (this == &other) return *this;
  Release();
  // The buffer is never shorter than MinRecordSize, even when size is smaller, so copying that
  // minimum stays in bounds. If the allocation fails, this object is left empty.
  if (other.format != nullptr && Allocate(other.size))
    memcpy(format, other.format, std::max<unsigned>(other.size, MinRecordSize));
  return *this;
}

SWaveFormat::~SWaveFormat() { Release(); }

void SWaveFormat::Release() {
  delete[] format;
  format = nullptr;
  size = 0;
}

// The old record goes first, so every failure leaves an empty object. Zero succeeds without a
// buffer. The trailing () clears the bytes, so fields beyond a short record read as zero.
bool SWaveFormat::Allocate(unsigned newSize) {
  Release();
  if (newSize == 0) return true;
  if (newSize > MaxRecordSize) return false;
  format = new (std::nothrow) unsigned char[std::max<unsigned>(newSize, MinRecordSize)]();
  if (format == nullptr) return false;
  size = newSize;
  return true;
}

void SWaveFormat::SetPcm(unsigned channels, unsigned rate, unsigned bits) { Set(TagPcm, channels, rate, bits); }

void SWaveFormat::Set(unsigned tag, unsigned channels, unsigned rate, unsigned bits) {
  // The two block codecs carry two extra bytes, the samples per block, after the 18-byte header.
  unsigned recordSize = (tag == TagGsm610 || tag == TagG723) ? 20 : 18;
  if (!Allocate(recordSize)) return;
  SWaveFormatEx* f = (*this).operator->();
  f->wFormatTag = static_cast<uint16_t>(tag);
  f->nChannels = static_cast<uint16_t>(channels);
  f->nSamplesPerSec = rate;
  if (tag == TagGsm610) {
    f->wBitsPerSample = 0;
    f->nBlockAlign = 65;
    // The division comes first and counts whole blocks per second: at 8000 Hz, 8000 / 320 = 25
    // blocks of 65 bytes, or 1625 bytes.
    f->nAvgBytesPerSec = rate / 320 * 65;
    f->cbSize = 2;
    format[18] = 0x40;  // 320 samples per block
    format[19] = 0x01;
  } else if (tag == TagG723) {
    f->wBitsPerSample = 0;
    f->nBlockAlign = 24;
    // Fixed whatever the rate argument is; it matches 8000 Hz, where 240 samples take 24 bytes.
    f->nAvgBytesPerSec = 800;
    f->cbSize = 2;
    format[18] = 0xF0;  // 240 samples per block
    format[19] = 0x00;
  } else {
    f->wBitsPerSample = static_cast<uint16_t>(bits);
    // Bits are rounded up to whole bytes per sample: two channels of 12 bits give 2 * ((12 + 7) /
    // 8) = 4 bytes.
    f->nBlockAlign = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    f->nAvgBytesPerSec = f->nBlockAlign * rate;
    f->cbSize = 0;
  }
}

unsigned SWaveFormat::GetExtraSize() const {
  if (format == nullptr || size <= MinRecordSize) return 0;
  // cbSize may have been read from a file, so it is capped by the bytes the record really holds
  // past the minimum.
  return std::min<unsigned>((*this)->cbSize, size - MinRecordSize);
}

unsigned SWaveFormat::GetSamplesPerBlock() const {
  if (GetExtraSize() < 2) return 0;
  // Little-endian pair: 0x40, 0x01 gives 64 + 256 = 320. The size check above keeps both indexes
  // inside the record.
  return format[18] | format[19] << 8;
}

// ---------------------------------------------------------------------------------------------------
// SWaveFile: buffered chunk I/O over a file descriptor

namespace {

constexpr unsigned defaultBufferSize = 8192;
const uint32_t fccRiff = SWaveFile::FourCC("RIFF");
const uint32_t fccList = SWaveFile::FourCC("LIST");

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. Widening
// before the shift keeps the top byte out of the sign bit of an int.
uint32_t LE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// Text shorter than four characters is padded with spaces, so "fmt" and "fmt " give the same id.
uint32_t SWaveFile::FourCC(const char* text) {
  unsigned char c[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && text[i]; ++i) c[i] = static_cast<unsigned char>(text[i]);
  return LE32(c);
}

// Buffered bytes are still written here, but chunk sizes are not corrected; that takes
// FinishWrite.
SWaveFile::~SWaveFile() { Close(); }

bool SWaveFile::Fail(int code) {
  error = code;
  return false;
}

// Any file already open is closed first, even if the new open then fails. The flags argument
// replaces the one in ioInfo, and a buffer size of zero selects the default.
bool SWaveFile::Open(const std::wstring& name, unsigned flags, const SWaveIoInfo* ioInfo) {
  Close();
  info = ioInfo ? *ioInfo : SWaveIoInfo();
  info.flags = flags;
  if (info.bufferSize == 0) info.bufferSize = defaultBufferSize;
  int mode = (flags & ModeReadWrite) ? O_RDWR : (flags & ModeWrite) ? O_WRONLY : O_RDONLY;
  if (flags & FlagCreate) mode |= O_CREAT | O_TRUNC;
  std::string path = ToNarrowString(name);
  if (path.empty()) return Fail(ErrFileNotFound);
  // Non-blocking until it is known to be a file: the open of a FIFO would wait for its other side.
  int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(e == ENOENT || e == ENOTDIR ? ErrFileNotFound : e == EACCES || e == EPERM ? ErrAccessDenied : ErrCannotOpen);
  }
  struct stat st;
  // A directory can be opened for reading, so a successful open alone does not prove this is a
  // regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrCannotOpen);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  handle = fd;
  error = 0;
  position = 0;
  // -1 means Read has no end limit; OpenRead sets one after the headers are parsed.
  readLimit = -1;
  lastReadCount = 0;
  writeBuffer.clear();
  readBuffer.clear();
  dataChunk = SWaveChunk();
  riffChunk = SWaveChunk();
  return true;
}

// Writes the pending bytes at writeStart with pwrite, leaving position alone. On failure the bytes
// are dropped, so a later Flush finds nothing pending and returns true: the failure is reported
// once and must be heeded.
bool SWaveFile::Flush() {
  if (writeBuffer.empty()) return true;
  size_t done = 0;
  while (done < writeBuffer.size()) {
    ssize_t n = pwrite(handle, writeBuffer.data() + done, writeBuffer.size() - done,
                       static_cast<off_t>(writeStart + static_cast<long long>(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      writeBuffer.clear();
      return Fail(ErrCannotWrite);
    }
    done += static_cast<size_t>(n);
  }
  writeBuffer.clear();
  return true;
}

long long SWaveFile::FileSize() {
  // Pending bytes may extend the file, so they must reach it before its size is asked.
  if (!Flush()) return -1;
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return st.st_size;
}

// Moves only the logical position, with no system call. The bound is the largest offset a 32-bit
// chunk field can hold; a position past the end of the file is accepted.
bool SWaveFile::SeekTo(long long where) {
  if (where < 0 || where > 0xFFFFFFFFLL) return Fail(ErrCannotSeek);
  position = where;
  return true;
}

// Reads at the current position through the read buffer; the count read, or -1 on an error.
long long SWaveFile::ReadAt(unsigned char* buffer, long long count) {
  // The data wanted may still sit in the write buffer, where pread would not see it.
  if (!Flush()) return -1;
  long long done = 0;
  while (done < count) {
    // Bytes buffered from position onward: with readStart 1000, 8192 bytes held and position 1100,
    // 8092 remain. Zero or less, or a position before readStart, forces a refill.
    long long have = readStart + static_cast<long long>(readBuffer.size()) - position;
    if (position >= readStart && have > 0) {
      long long n = std::min(have, count - done);
      memcpy(buffer + done, readBuffer.data() + (position - readStart), static_cast<size_t>(n));
      done += n;
      position += n;
      continue;
    }
    // A request larger than the buffer size enlarges the buffer, so it can be met with one pread.
    readBuffer.resize(std::max<long long>(info.bufferSize, count - done));
    ssize_t n;
    do {
      n = pread(handle, readBuffer.data(), readBuffer.size(), static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      readBuffer.clear();
      return -1;
    }
    readBuffer.resize(static_cast<size_t>(n));
    readStart = position;
    // End of file: the caller gets a short count, not an error.
    if (n == 0) break;
  }
  return done;
}

bool SWaveFile::WriteAt(const unsigned char* data, long long count) {
  if (count <= 0) return true;
  if (position + count > 0xFFFFFFFFLL) return Fail(ErrCannotWrite);
  // The buffered copy could overlap the bytes being written and would then be stale.
  readBuffer.clear();
  // The write buffer holds one contiguous run. A write elsewhere, such as a size field patched
  // after the audio, sends the pending run out first.
  if (!writeBuffer.empty() && writeStart + static_cast<long long>(writeBuffer.size()) != position &&
      !Flush())
    return false;
  if (writeBuffer.empty()) writeStart = position;
  writeBuffer.insert(writeBuffer.end(), data, data + count);
  position += count;
  if (writeBuffer.size() >= info.bufferSize) return Flush();
  return true;
}

// True only when the full count arrives. A short read returns false with the bytes delivered in
// lastReadCount, so callers must look at that count before discarding the buffer.
bool SWaveFile::Read(unsigned char* buffer, int count) {
  lastReadCount = 0;
  if (handle < 0) return Fail(ErrRead);
  if (count <= 0 || buffer == nullptr) return count == 0;
  long long want = count;
  // With the limit at 1000 and position 990, a request for 40 becomes 10, which keeps chunks after
  // the audio from being read as samples.
  if (readLimit >= 0) want = std::min(want, std::max(0LL, readLimit - position));
  long long n = want > 0 ? ReadAt(buffer, want) : 0;
  if (n < 0) return Fail(ErrRead);
  lastReadCount = static_cast<int>(n);
  if (n == 0) return Fail(ErrEndOfData);
  return n == count;
}

bool SWaveFile::Write(const unsigned char* data, int count) {
  if (handle < 0 || (count > 0 && data == nullptr)) return Fail(ErrCannotWrite);
  return WriteAt(data, count);
}

bool SWaveFile::Seek(int offset, int origin) {
  if (handle < 0) return Fail(ErrCannotSeek);
  long long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? position : origin == SEEK_END ? FileSize() : -1;
  // Also catches an unknown origin and a failed FileSize, both of which yield -1.
  if (base < 0) return Fail(ErrCannotSeek);
  return SeekTo(base + offset);
}

// Searches forward from the current position, over siblings only, and returns the error code, 0 on
// success. With no find flag the next chunk is taken whatever its id. A failed search does not
// restore the position.
int SWaveFile::Descend(SWaveChunk* chunk, const SWaveChunk* parent, unsigned flags) {
  if (handle < 0 || chunk == nullptr) return error = ErrChunkNotFound;
  long long fileSize = FileSize();
  if (fileSize < 0) return error = ErrCannotRead;
  // Chunks must end inside their parent and inside the file, so that no size read from the file is
  // believed beyond the bytes that are really there.
  long long limit = fileSize;
  // A container's dataOffset points at its form type, which its size includes, so the sum is the
  // container's end.
  if (parent != nullptr) limit = std::min(limit, static_cast<long long>(parent->dataOffset) + parent->size);
  uint32_t wantId = (flags & FindRiff) ? fccRiff : (flags & FindList) ? fccList : chunk->id;
  bool find = (flags & (FindChunk | FindRiff | FindList)) != 0;
  for (;;) {
    long long start = position;
    unsigned char header[12];
    if (start + 8 > limit) return error = ErrChunkNotFound;
    if (ReadAt(header, 8) != 8) return error = ErrChunkNotFound;
    uint32_t id = LE32(header);
    uint32_t chunkSize = LE32(header + 4);
    long long dataStart = start + 8;
    bool container = id == fccRiff || id == fccList;
    long long end = dataStart + chunkSize;
    if (container && parent == nullptr && end > limit) {
      // A top-level RIFF chunk that claims more than the file: its children are held to the file.
      chunkSize = static_cast<uint32_t>(limit - dataStart);
      end = limit;
    }
    if (end > limit) return error = ErrInvalidFile;
    uint32_t formType = 0;
    if (container) {
      if (chunkSize < 4 || ReadAt(header + 8, 4) != 4) return error = ErrInvalidFile;
      formType = LE32(header + 8);
    }
    bool match = !find || (id == wantId && (!(flags & (FindRiff | FindList)) || formType == chunk->formType));
    if (match) {
      chunk->id = id;
      chunk->size = chunkSize;
      chunk->formType = formType;
      chunk->dataOffset = static_cast<uint32_t>(dataStart);
      chunk->flags = 0;
      // A container is entered past its form type, ready for the first child, while dataOffset
      // still points at the form type.
      position = dataStart + (container ? 4 : 0);
      return error = 0;
    }
    // Chunks start on even offsets: data at 20 with size 5 ends at 25, and the next header is at
    // 26.
    position = end + (chunkSize & 1);
  }
}

// Leaves a chunk by moving to the byte after it and its padding. For a dirty chunk, the current
// position is taken as the end of its data, and the size field is rewritten if it differs.
int SWaveFile::Ascend(SWaveChunk* chunk) {
  if (handle < 0 || chunk == nullptr) return error = ErrCannotSeek;
  if (chunk->flags & ChunkDirty) {
    long long actual = position - chunk->dataOffset;
    if (actual < 0 || actual > 0xFFFFFFFFLL) return error = ErrCannotWrite;
    // The pad byte is written but not counted: 1001 data bytes store size 1001 and occupy 1002.
    if (actual & 1) {
      const unsigned char pad = 0;
      if (!WriteAt(&pad, 1)) return error = ErrCannotWrite;
    }
    if (static_cast<uint32_t>(actual) != chunk->size) {
      unsigned char sizeBytes[4];
      PutLE32(sizeBytes, static_cast<uint32_t>(actual));
      long long back = position;
      // The size field is the four bytes just before the data.
      position = chunk->dataOffset - 4;
      bool ok = WriteAt(sizeBytes, 4) && Flush();
      position = back;
      if (!ok) return error = ErrCannotWrite;
      chunk->size = static_cast<uint32_t>(actual);
    }
    chunk->flags &= ~static_cast<uint32_t>(ChunkDirty);
  }
  if (!SeekTo(static_cast<long long>(chunk->dataOffset) + chunk->size + (chunk->size & 1))) return error;
  return error = 0;
}

// Writes the header at the current position and leaves the position behind it, ready for data or
// child chunks. The size given is provisional: the dirty mark makes Ascend replace it with the
// real one.
int SWaveFile::CreateChunk(SWaveChunk* chunk, unsigned flags) {
  if (handle < 0 || chunk == nullptr) return error = ErrCannotWrite;
  if (flags & CreateRiff) chunk->id = fccRiff;
  if (flags & CreateList) chunk->id = fccList;
  unsigned char header[12];
  PutLE32(header, chunk->id);
  PutLE32(header + 4, chunk->size);
  int headerSize = 8;
  if (flags & (CreateRiff | CreateList)) {
    PutLE32(header + 8, chunk->formType);
    headerSize = 12;
  }
  long long start = position;
  if (!WriteAt(header, headerSize)) return error = ErrCannotWrite;
  chunk->dataOffset = static_cast<uint32_t>(start + 8);
  chunk->flags = ChunkDirty;
  return error = 0;
}

bool SWaveFile::OpenForChunks(const std::wstring& name, unsigned flags, SWaveFormat& format,
                              unsigned* dataSize, unsigned* dataOffset) {
  if (!Open(name, flags)) return false;
  // Close may itself set error while flushing, so the code is put back afterwards.
  auto failClose = [this](int code) {
    int keep = code;
    Close();
    error = keep;
    return false;
  };
  riffChunk = SWaveChunk();
  riffChunk.formType = FourCC("WAVE");
  if (Descend(&riffChunk, nullptr, FindRiff) != 0) return failClose(error);
  dataChunk = SWaveChunk();
  dataChunk.id = FourCC("fmt ");
  if (Descend(&dataChunk, &riffChunk, FindChunk) != 0) return failClose(error);
  // 16 bytes is the shortest record that carries the fields every reader uses.
  if (dataChunk.size < 16 || dataChunk.size > SWaveFormat::MaxRecordSize) return failClose(ErrInvalidFile);
  if (!format.Allocate(dataChunk.size)) return failClose(ErrOutOfMemory);
  if (ReadAt(format.GetData(), dataChunk.size) != dataChunk.size) return failClose(ErrCannotRead);
  if (format.GetChannels() == 0 || format.GetBlockAlign() == 0 || format.GetSamplesPerSec() == 0)
    return failClose(ErrInvalidFile);
  // The format chunk is not dirty, so this only skips to its end, past any extra bytes and
  // padding. The data search starts from there and therefore finds only a data chunk that follows
  // the format.
  if (Ascend(&dataChunk) != 0) return failClose(error);
  dataChunk = SWaveChunk();
  dataChunk.id = FourCC("data");
  if (Descend(&dataChunk, &riffChunk, FindChunk) != 0) return failClose(error);
  if (dataChunk.size == 0) {
    // Unlike the failures above, this one leaves the file open, with dataChunk describing the
    // empty chunk.
    error = ErrDataEmpty;
    return false;
  }
  if (dataOffset) *dataOffset = dataChunk.dataOffset;
  if (dataSize) *dataSize = dataChunk.size;
  return true;
}

bool SWaveFile::OpenRead(const std::wstring& name, SWaveFormat& format, unsigned* dataSize,
                         unsigned* dataOffset) {
  if (!OpenForChunks(name, ModeRead | FlagAllocBuf, format, dataSize, dataOffset)) return false;
  readLimit = static_cast<long long>(dataChunk.dataOffset) + dataChunk.size;
  return true;
}

bool SWaveFile::OpenAppend(const std::wstring& name, SWaveFormat& format, unsigned* dataSize,
                           unsigned* dataOffset) {
  if (!OpenForChunks(name, ModeReadWrite | FlagAllocBuf, format, dataSize, dataOffset)) return false;
  long long dataEnd = static_cast<long long>(dataChunk.dataOffset) + dataChunk.size;
  long long fileSize = FileSize();
  // Appending in place would overwrite whatever chunk follows the audio data.
  if (fileSize < 0 || dataEnd + (dataChunk.size & 1) < fileSize) {
    Close();
    error = ErrInvalidFile;
    return false;
  }
  // New audio overwrites the old pad byte, which would otherwise end up between old and new
  // samples; Ascend adds another if the total is odd.
  position = dataEnd;  // before the pad byte of odd-sized data
  // Both sizes are rewritten by FinishWrite, else the appended audio would lie outside its chunk.
  dataChunk.flags |= ChunkDirty;
  riffChunk.flags |= ChunkDirty;
  return true;
}

bool SWaveFile::Create(const std::wstring& name, const SWaveFormat& format, unsigned expectedDataSize) {
  if (format.IsEmpty()) {
    Close();
    return Fail(ErrInvalidFile);
  }
  if (!Open(name, FlagCreate | ModeReadWrite | FlagAllocBuf)) return false;
  auto failClose = [this]() {
    int keep = error;
    Close();
    error = keep;
    return false;
  };
  riffChunk = SWaveChunk();
  riffChunk.formType = FourCC("WAVE");
  // The 20 bytes are the form type (4) and the headers of the format and data chunks (8 each): an
  // 18-byte record with 1000 bytes of audio gives 1038.
  riffChunk.size = format.GetSize() + expectedDataSize + 20;
  if (CreateChunk(&riffChunk, CreateRiff) != 0) return failClose();
  dataChunk = SWaveChunk();
  dataChunk.id = FourCC("fmt ");
  dataChunk.size = format.GetSize();
  if (CreateChunk(&dataChunk, 0) != 0) return failClose();
  if (!WriteAt(format.GetData(), format.GetSize())) return failClose();
  if (Ascend(&dataChunk) != 0) return failClose();
  dataChunk = SWaveChunk();
  dataChunk.id = FourCC("data");
  dataChunk.size = expectedDataSize;
  // Left open on purpose: the position now stands at the first audio byte, and FinishWrite closes
  // the chunk.
  if (CreateChunk(&dataChunk, 0) != 0) return failClose();
  return true;
}

bool SWaveFile::FinishWrite(unsigned sampleCount) {
  if (handle < 0) return false;
  // Inner chunk first: leaving the data chunk may add a pad byte and moves the position past it,
  // and the RIFF size measured next must include that byte.
  bool ok = Flush() && Ascend(&dataChunk) == 0 && Ascend(&riffChunk) == 0;
  if (ok) {
    position = 0;
    readLimit = -1;
    SWaveChunk riff;
    riff.formType = FourCC("WAVE");
    // Walks the file again from the start to store the sample count. A file without a fact chunk,
    // such as one made by Create, is no failure: ok stays true and the search's error code is
    // cleared below.
    if (Descend(&riff, nullptr, FindRiff) == 0) {
      SWaveChunk fact;
      fact.id = FourCC("fact");
      if (Descend(&fact, &riff, FindChunk) == 0 && fact.size >= 4) {
        unsigned char count[4];
        PutLE32(count, sampleCount);
        ok = WriteAt(count, 4) && Ascend(&fact) == 0;
      }
      if (ok) Ascend(&riff);
    }
  }
  int keep = error;
  // Close stands on the left so that it runs even when an earlier step failed.
  ok = Close() && ok;
  error = ok ? 0 : (keep != 0 ? keep : ErrCannotWrite);
  return ok;
}

// Returns false when nothing is open, and also when the last flush or the close fails. The handle
// is given up in either case, so a second call does not touch the descriptor again.
bool SWaveFile::Close(unsigned flags) {
  if (handle < 0) return false;
  bool ok = Flush();
  if (::close(handle) != 0) ok = false;
  handle = -1;
  writeBuffer.clear();
  readBuffer.clear();
  readLimit = -1;
  return ok;
}

}  // namespace Tools
