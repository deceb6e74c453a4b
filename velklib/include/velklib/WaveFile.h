// RIFF/WAVE files and wave format records. SWaveFile reads and writes the files through buffered
// chunk navigation (descend into a chunk, ascend out of it fixing its size); SWaveFormat holds one
// little-endian format record with the extra bytes that GSM 06.10 and G.723 need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tools {

#pragma pack(push, 1)
// The format record as it stands in the "fmt " chunk (little-endian, as the host).
struct SWaveFormatEx {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(SWaveFormatEx) == 18, "format record layout");

class SWaveFormat {
public:
  enum : unsigned { TagPcm = 1, TagALaw = 6, TagMuLaw = 7, TagGsm610 = 0x31, TagG723 = 0x42 };
  enum : unsigned { MinRecordSize = 18, MaxRecordSize = 18 + 0xFFFF };

  SWaveFormat() = default;
  SWaveFormat(const SWaveFormat& other);
  SWaveFormat& operator=(const SWaveFormat& other);
  ~SWaveFormat();

  void SetPcm(unsigned channels, unsigned rate, unsigned bits);
  // PCM, GSM 06.10 (0x31) and G.723 (0x42) records as the table of record sizes and block arithmetic
  // says; any other tag gets an 18-byte record with the PCM arithmetic.
  void Set(unsigned tag, unsigned channels, unsigned rate, unsigned bits);
  // Replaces the record by a zeroed block of `size` bytes (at least 18 allocated); 0 leaves no record.
  // False for a size beyond MaxRecordSize.
  bool Allocate(unsigned size);

  unsigned GetSize() const { return size; }
  bool IsEmpty() const { return format == nullptr; }
  const unsigned char* GetData() const { return format; }
  unsigned char* GetData() { return format; }
  // The record's fixed fields; null when there is no record.
  const SWaveFormatEx* operator->() const { return reinterpret_cast<const SWaveFormatEx*>(format); }
  SWaveFormatEx* operator->() { return reinterpret_cast<SWaveFormatEx*>(format); }

  // Field reads that give 0 without a record.
  unsigned GetFormatTag() const { return format ? (*this)->wFormatTag : 0; }
  unsigned GetChannels() const { return format ? (*this)->nChannels : 0; }
  unsigned GetSamplesPerSec() const { return format ? (*this)->nSamplesPerSec : 0; }
  unsigned GetAvgBytesPerSec() const { return format ? (*this)->nAvgBytesPerSec : 0; }
  unsigned GetBlockAlign() const { return format ? (*this)->nBlockAlign : 0; }
  unsigned GetBitsPerSample() const { return format ? (*this)->wBitsPerSample : 0; }
  // The extra bytes behind the fixed fields, cut to what the record really holds.
  unsigned GetExtraSize() const;
  const unsigned char* GetExtraBytes() const { return format ? format + MinRecordSize : nullptr; }
  // Samples per block from the extra bytes of GSM 06.10 and G.723 records; 0 when absent.
  unsigned GetSamplesPerBlock() const;

private:
  void Release();
  unsigned size = 0;
  unsigned char* format = nullptr;
};

// Position of a chunk in a RIFF file.
struct SWaveChunk {
  uint32_t id = 0;          // four characters, first character in the lowest byte
  uint32_t size = 0;        // bytes of the chunk's data (for RIFF and LIST including the form type)
  uint32_t formType = 0;    // RIFF and LIST only
  uint32_t dataOffset = 0;  // file offset of the data (of the form type for RIFF and LIST)
  uint32_t flags = 0;       // Dirty: the size is written when ascending
};

// The I/O information record of an open file.
struct SWaveIoInfo {
  unsigned flags = 0;
  unsigned bufferSize = 0;  // 0: the default of 8 KiB
};

class SWaveFile {
public:
  // Open flags.
  enum : unsigned {
    ModeRead = 0x0, ModeWrite = 0x1, ModeReadWrite = 0x2, FlagCreate = 0x1000, FlagAllocBuf = 0x10000
  };
  // Descend and create flags.
  enum : unsigned { FindChunk = 0x10, FindRiff = 0x20, FindList = 0x40, CreateRiff = 0x20, CreateList = 0x40 };
  enum : uint32_t { ChunkDirty = 0x10000 };
  // Errors: the multimedia file codes, and the library's own.
  enum : int {
    ErrNone = 0,
    ErrDataEmpty = 11,
    ErrEndOfData = 22,
    ErrRead = 23,
    ErrFileNotFound = 257,
    ErrOutOfMemory = 258,
    ErrCannotOpen = 259,
    ErrCannotRead = 261,
    ErrCannotWrite = 262,
    ErrCannotSeek = 263,
    ErrChunkNotFound = 265,
    ErrAccessDenied = 268,
    ErrInvalidFile = 272
  };

  SWaveFile() = default;
  SWaveFile(const SWaveFile&) = delete;
  SWaveFile& operator=(const SWaveFile&) = delete;
  virtual ~SWaveFile();

  bool Open(const std::wstring& name, unsigned flags, const SWaveIoInfo* info = nullptr);
  // Opens for reading and leaves the file at the first audio byte. A missing or malformed "fmt "
  // chunk, a missing "data" chunk, a chunk that claims more bytes than the file holds: false, the file
  // closed, the reason in GetError(). An empty data chunk: false with error 11, the file stays open.
  bool OpenRead(const std::wstring& name, SWaveFormat& format, unsigned* dataSize, unsigned* dataOffset);
  // Opens an existing file for reading and writing, positioned behind its audio data; FinishWrite
  // then writes the grown sizes. Refused when a chunk follows the data chunk.
  bool OpenAppend(const std::wstring& name, SWaveFormat& format, unsigned* dataSize, unsigned* dataOffset);
  bool Create(const std::wstring& name, const SWaveFormat& format, unsigned expectedDataSize);

  // True when exactly `count` bytes were read. Reads of a file opened with OpenRead end with the audio
  // data: reading nothing sets error 22, a failed read error 23. GetLastReadCount tells how many came.
  bool Read(unsigned char* buffer, int count);
  bool Write(const unsigned char* data, int count);
  bool Seek(int offset, int origin);
  long long GetPosition() const { return position; }

  int Descend(SWaveChunk* chunk, const SWaveChunk* parent, unsigned flags);
  int Ascend(SWaveChunk* chunk);
  int CreateChunk(SWaveChunk* chunk, unsigned flags);

  // Writes the true chunk sizes (with a pad byte after odd-sized data) and a "fact" value when the
  // file has that chunk, then closes. False when no file was open or the sizes could not be written.
  bool FinishWrite(unsigned sampleCount);
  bool Close(unsigned flags = 0);

  bool IsOpen() const { return handle >= 0; }
  int GetError() const { return error; }
  int GetLastReadCount() const { return lastReadCount; }

  static uint32_t FourCC(const char* text);

private:
  bool Fail(int code);
  bool Flush();
  long long ReadAt(unsigned char* buffer, long long count);
  bool WriteAt(const unsigned char* data, long long count);
  bool SeekTo(long long where);
  long long FileSize();
  bool OpenForChunks(const std::wstring& name, unsigned flags, SWaveFormat& format, unsigned* dataSize,
                     unsigned* dataOffset);

  int handle = -1;
  SWaveIoInfo info;
  SWaveChunk dataChunk;
  SWaveChunk riffChunk;
  int error = 0;

  long long position = 0;
  long long readLimit = -1;  // end of the audio data of a file opened for reading; -1: none
  int lastReadCount = 0;
  std::vector<unsigned char> writeBuffer;
  long long writeStart = 0;
  std::vector<unsigned char> readBuffer;
  long long readStart = 0;
};

}  // namespace Tools
