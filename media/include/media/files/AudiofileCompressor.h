// The audio-file compressor: turns recordings (WAV) into the recording codec of a user or of the
// server before they leave the server, and compressed files back into WAV files for playing. Codecs
// 1 to 3 are built in (1: the WAV file itself, 2: GSM 06.10, 3: G.711 mu-law); codecs above 127 come
// from the codec list file and run external encoder and decoder programs.
#pragma once

#include "velklib/Object.h"

#include <string>
#include <unordered_map>

namespace Media {

struct SRecordingCodecListItem {
  int id = 0;
  std::wstring name;
  std::wstring extension;    // without a dot
  std::wstring encoderCommandLine;  // program and argument template; empty for built-in codecs
  std::wstring decoderCommandLine;
  std::wstring mimeType;
};

class SAudiofileCompressor : public Tools::SRefCnt {
public:
  enum Err : int {
    Done = 0,
    NothingToDo = 1,  // the caller uses the file it passed
    Failed = 2,       // also: no such codec
    NoSingleList = 3,  // the codec list file has no single list element
    NoMemory = 4
  };
  using CodecMap = std::unordered_map<unsigned long, SRecordingCodecListItem>;

  virtual int Init() = 0;
  virtual void Shutdown() = 0;
  virtual int GetCodecList(CodecMap& codecs) = 0;
  // Without regard to case; one leading dot of `extension` is ignored.
  virtual int FindCodecByExtension(const std::wstring& extension, SRecordingCodecListItem& codec) = 0;
  // Id 0: the default recording codec.
  virtual int FindRecordingCodec(int id, SRecordingCodecListItem& codec) = 0;
  virtual int CompressFile(const std::wstring& wavFile, const std::wstring& title, const std::wstring& artist,
                           const std::wstring& date, const std::wstring& comment, int codecId,
                           std::wstring& compressedFile, std::string& mimeType, const std::string& traceId) = 0;
  virtual int DecompressFile(const std::wstring& compressedFile, std::wstring& wavFile, const std::string& traceId) = 0;
};

}  // namespace Media
