// The one compressor of the process. It keeps the codec list (built-in codecs and the validated
// codec list file) and a cache of decompressed files, reused while their compressed file is
// unchanged, at most `AudioFileComprMaxCacheItems` of them (least recently used first out) and for
// at most `AudioFileComprMaxAge` minutes, which a timer checks every `AudioFileComprCleanupInterval`
// minutes. Temporary files ("cmp" compressed output, "unc*.wav" decompressed files) lie in the
// server's private temporary folder.
//
// External programs: a command line is the program and its argument template, split into
// arguments before the placeholders ("%s" source, "%d" output, and for encoders "%t" title, "%a"
// artist, "%c" comment, "%w" date; each replaced at its first occurrence) are filled in, so a value
// always reaches the program as one argument and no shell reads it. A program named without a
// folder is looked up through the store (when the server installed a lookup) and then in the
// system's program folders; a program found through the store runs only when it belongs to root or
// to the service's own user and no group or other user may write it. Programs run at idle
// scheduling priority; one that cannot start or ends with another code than 0 fails the job
// (result 2), and its partial output is removed.
//
// The lock guards the codec list, the cache, its counters and the stopping flag; programs and
// transcoding run without it.
#pragma once

#include "media/files/AudiofileCompressor.h"

#include "velklib/Lock.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Media {

class SMediaControl;

// The compressor's settings (section "Options"; a missing value or -1 gives the default).
namespace CompressorSettings {
inline constexpr char AudioFileComprMaxCacheItems[] = "AudioFileComprMaxCacheItems";      // 42 files
inline constexpr char AudioFileComprCleanupInterval[] = "AudioFileComprCleanupInterval";  // 10 minutes
inline constexpr char AudioFileComprMaxAge[] = "AudioFileComprMaxAge";                    // 480 minutes
}  // namespace CompressorSettings

// The compressor's trace module "SrvWavCmpr" (default level 2).
unsigned CompressorTraceModule();

class SAudiofileCompressorImpl : public SAudiofileCompressor, public Tools::SObject {
public:
  // What the compressor asks of the configuration store; set by the server before Init.
  struct SStoreAccess {
    // The global recording codec ("VoiceMailRecCodec"); -1 when not set. May throw: codec 3 then.
    std::function<int()> defaultCodec;
    // Finds a program's file through the store's file list; true with its local path.
    std::function<bool(const std::wstring& program, std::wstring& path)> findProgram;
  };

  class SDecompressedFileCacheItem : public Tools::SObject {
  public:
    std::wstring compressed;  // as passed
    std::wstring decompressed;
    std::list<SDecompressedFileCacheItem*>::iterator position;
    Tools::STime created;
    void PrintOn(std::ostream& out) const override;
  };

  // The codec list file and its schema lie in `folder` (empty: the program's folder).
  static SAudiofileCompressorImpl* Create(const std::wstring& folder = std::wstring());
  static void SetStoreAccess(const SStoreAccess& access);

  static constexpr const wchar_t* kCodecListFile = L"RecordingCodecs.xml";
  static constexpr const wchar_t* kSchemaFile = L"RecordingCodecs.xsd";
  static constexpr const char* kSchemaNamespace = "urn:tarvo:recordingcodecs";

  int Init() override;
  void Shutdown() override;
  int GetCodecList(CodecMap& codecs) override;
  int FindCodecByExtension(const std::wstring& extension, SRecordingCodecListItem& codec) override;
  int FindRecordingCodec(int id, SRecordingCodecListItem& codec) override;
  int CompressFile(const std::wstring& wavFile, const std::wstring& title, const std::wstring& artist,
                   const std::wstring& date, const std::wstring& comment, int codecId, std::wstring& compressedFile,
                   std::string& mimeType, const std::string& traceId) override;
  int DecompressFile(const std::wstring& compressedFile, std::wstring& wavFile, const std::string& traceId) override;
  virtual void OnBackgroundCleanup();

  // The cache as the tests see it.
  int CachedItems();
  void PrintOn(std::ostream& out) const override;

  // Splits a command line into the program and its argument template (quotes group blanks).
  static std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
  // Fills in the placeholders: each at its first occurrence, in values never read again.
  static std::vector<std::wstring> FillPlaceholders(const std::vector<std::wstring>& arguments,
                                                    const std::vector<std::pair<std::wstring, std::wstring>>& values);

  VK_NOTIFIER(SAudiofileCompressorImpl, OnBackgroundCleanup);

private:
  explicit SAudiofileCompressorImpl(const std::wstring& folder);
  ~SAudiofileCompressorImpl() override;

  static SStoreAccess StoreAccess();
  void ReadParseUsrCodec();
  int DeleteTempFiles();
  int GetCacheElement(const std::wstring& compressed, std::wstring& decompressed);
  int AddCacheElement(const std::wstring& compressed, const std::wstring& decompressed);
  std::string Statistics() const;
  // The program's file: false (traced) when it is not found or may not run.
  bool ResolveProgram(const std::wstring& program, const char* role, std::wstring& path);
  // False (traced, with the event of a missing program) when the program's file is not there.
  bool ProgramExists(const std::wstring& path, const std::wstring& line, bool encoder, const std::string& traceId);
  // Runs the program: its exit code (128 + signal when a signal ended it), or -1 when it could not
  // start, with the reason in `failure`.
  int Run(const std::wstring& program, const std::vector<std::wstring>& arguments, std::wstring& failure);

  std::wstring folder;
  CodecMap codecs;
  std::unique_ptr<SMediaControl> mediaControl;
  Tools::SMutex lock;
  int maxItems = 42;
  int cleanupMinutes = 10;
  int maxAgeMinutes = 480;
  bool stopping = false;
  bool timerHoldsReference = false;
  std::unordered_map<std::wstring, SDecompressedFileCacheItem*> cache;
  std::list<SDecompressedFileCacheItem*> lru;
  int requests = 0, misses = 0, hits = 0, items = 0;
  Tools::STimer cleanupTimer;
};

}  // namespace Media
