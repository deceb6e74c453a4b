#include "media/files/AudiofileCompressorImpl.h"

#include "AudiofileCompressorTrace.h"

#include "media/AudioDataFormat.h"
#include "media/engine/MediaControl.h"

#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/File.h"
#include "velklib/Home.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <ostream>
#include <sstream>

namespace Media {

namespace {

std::atomic<unsigned> g_module{0};

std::mutex& AccessLock() {
  static std::mutex m;
  return m;
}
SAudiofileCompressorImpl::SStoreAccess& Access() {
  static SAudiofileCompressorImpl::SStoreAccess access;
  return access;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring ProgramFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return L".";
  std::string path(buffer, size_t(n));
  const size_t slash = path.rfind('/');
  return Tools::ToWideString(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

bool ModificationTime(const std::wstring& path, timespec* time) {
  struct stat info {};
  if (::stat(Narrow(path).c_str(), &info) != 0) return false;
  *time = info.st_mtim;
  return true;
}

bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::wstring JoinCommand(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring line = program;
  for (const auto& a : arguments) line += L" " + a;
  return line;
}

// The built-in codecs.
const SRecordingCodecListItem kBuiltIn[] = {
    {1, L"WAV (PCM)", L"wav", L"", L"", L"audio/wav"},
    {2, L"WAV (GSM 6.10)", L"wav", L"", L"", L"audio/wav"},
    {3, L"WAV (G.711 mu-law)", L"wav", L"", L"", L"audio/wav"},
};

// A settings number: a missing value or -1 gives the default.
int Setting(Tools::SConfig& options, const char* name, int def) {
  const int v = options.GetNumValue(name, -1);
  return v == -1 ? def : v;
}

}  // namespace

void WriteCompressorEvent(unsigned id, unsigned short type, unsigned short category,
                          const std::vector<std::wstring>& strings) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, category);
    for (const auto& s : strings) log.AddString(s);
    log.Report();
  } catch (...) {
    // The event log is a report channel; a failing one must not fail the compression.
  }
}

unsigned CompressorTraceModule() { return Tools::TraceModuleOnce(g_module, "SrvWavCmpr", Tools::TraceError); }

void SAudiofileCompressorImpl::SetStoreAccess(const SStoreAccess& access) {
  std::lock_guard<std::mutex> guard(AccessLock());
  Access() = access;
}

SAudiofileCompressorImpl::SStoreAccess SAudiofileCompressorImpl::StoreAccess() {
  std::lock_guard<std::mutex> guard(AccessLock());
  return Access();
}

bool SAudiofileCompressorImpl::ProgramExists(const std::wstring& path, const std::wstring& line, bool encoder,
                                             const std::string& traceId) {
  if (Tools::FileExists(path)) return true;
  const std::string error = "0x" + [] {
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(errno));
    return std::string(text);
  }();
  if (encoder) {
    CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() encoder executable not found:" << Narrow(path));
    WriteCompressorEvent(0xC102020F, Tools::EventLogErrorType, 3, {path, line, Tools::ToWideString(error)});
  } else {
    CMP_TRACE(Tools::TraceError, "DecompressFile", traceId << "() decoder executable not found:" << Narrow(path));
    WriteCompressorEvent(0xC1020210, Tools::EventLogErrorType, 1, {path, line, Tools::ToWideString(error)});
  }
  return false;
}

void SAudiofileCompressorImpl::SDecompressedFileCacheItem::PrintOn(std::ostream& out) const {
  out << "\nCompr:   " << Narrow(compressed) << "\nUncompr: " << Narrow(decompressed)
      << "\nCreated: " << created;
}

SAudiofileCompressorImpl* SAudiofileCompressorImpl::Create(const std::wstring& folder) {
  try {
    auto* made = new SAudiofileCompressorImpl(folder.empty() ? ProgramFolder() : folder);
    // The caller's reference: it gives it back after Shutdown().
    made->IncRef(__FILE__, __LINE__);
    return made;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

SAudiofileCompressorImpl::SAudiofileCompressorImpl(const std::wstring& codecFolder)
    : folder(codecFolder), mediaControl(std::make_unique<SMediaControl>()), lock("TarvoSrvSAFCCache") {
  CompressorTraceModule();
  Tools::SConfig options("Options", Tools::SConfig::SourceMachine);
  maxItems = Setting(options, CompressorSettings::AudioFileComprMaxCacheItems, 42);
  cleanupMinutes = std::max(1, Setting(options, CompressorSettings::AudioFileComprCleanupInterval, 10));
  maxAgeMinutes = Setting(options, CompressorSettings::AudioFileComprMaxAge, 480);
  cleanupTimer.SetNotifier(Tools::SNotifier(new OnBackgroundCleanup_SNotifier(this)));
  cleanupTimer = Tools::STimeInterval(int64_t(cleanupMinutes) * 60000);
  // The timer keeps the compressor alive until it has run for the last time; a process without a
  // timer list (a command-line tool) has no cleanup and no such reference.
  if (cleanupTimer.IsRunning()) {
    IncRef(__FILE__, __LINE__);
    timerHoldsReference = true;
  }
}

SAudiofileCompressorImpl::~SAudiofileCompressorImpl() {
  cleanupTimer.Stop(true);
  for (auto& [key, item] : cache) {
    Tools::SFile::Remove(item->decompressed, true);
    delete item;
  }
  cache.clear();
  lru.clear();
}

void SAudiofileCompressorImpl::PrintOn(std::ostream& out) const { out << "SAudiofileCompressorImpl"; }

int SAudiofileCompressorImpl::Init() {
  DeleteTempFiles();
  {
    Tools::SWaitAndSignal guard(lock);
    for (const auto& c : kBuiltIn) codecs[static_cast<unsigned long>(c.id)] = c;
  }
  ReadParseUsrCodec();
  return Done;
}

void SAudiofileCompressorImpl::Shutdown() {
  bool release = false;
  {
    Tools::SWaitAndSignal guard(lock);
    stopping = true;
  }
  // A running cleanup ends first; it releases the timer's reference itself when it sees stopping.
  const bool wasPending = cleanupTimer.Stop(true);
  {
    Tools::SWaitAndSignal guard(lock);
    if (wasPending && timerHoldsReference) {
      timerHoldsReference = false;
      release = true;
    }
  }
  if (release) DecRef(__FILE__, __LINE__);
}

int SAudiofileCompressorImpl::GetCodecList(CodecMap& out) {
  Tools::SWaitAndSignal guard(lock);
  out = codecs;
  return Done;
}

int SAudiofileCompressorImpl::FindCodecByExtension(const std::wstring& extension, SRecordingCodecListItem& codec) {
  std::wstring wanted = Lower(!extension.empty() && extension[0] == L'.' ? extension.substr(1) : extension);
  Tools::SWaitAndSignal guard(lock);
  // Built-in codecs first: a ".wav" file is always one of theirs.
  for (unsigned long id : {1ul, 2ul, 3ul}) {
    auto it = codecs.find(id);
    if (it != codecs.end() && Lower(it->second.extension) == wanted) {
      codec = it->second;
      return Done;
    }
  }
  for (const auto& [id, item] : codecs) {
    if (Lower(item.extension) == wanted) {
      codec = item;
      return Done;
    }
  }
  return Failed;
}

int SAudiofileCompressorImpl::FindRecordingCodec(int id, SRecordingCodecListItem& codec) {
  if (id == 0) {
    id = 3;
    std::function<int()> source;
    {
      std::lock_guard<std::mutex> guard(AccessLock());
      source = Access().defaultCodec;
    }
    if (source) {
      try {
        const int configured = source();
        if (configured > 0) id = configured;
      } catch (const std::exception& e) {
        CMP_TRACE(Tools::TraceError, "FindRecordingCodec", "() " << e.what());
      } catch (...) {
        CMP_TRACE(Tools::TraceError, "FindRecordingCodec", "() unknown exception reading the recording codec");
      }
    }
  }
  Tools::SWaitAndSignal guard(lock);
  auto it = codecs.find(static_cast<unsigned long>(id));
  if (it == codecs.end()) return Failed;
  codec = it->second;
  return Done;
}

int SAudiofileCompressorImpl::CachedItems() {
  Tools::SWaitAndSignal guard(lock);
  return items;
}

std::string SAudiofileCompressorImpl::Statistics() const {
  std::ostringstream s;
  s << " [t: " << requests << " h: " << hits << " m: " << misses << " s: " << items << "]";
  return s.str();
}

// ---- compression ----------------------------------------------------------------------------------

int SAudiofileCompressorImpl::CompressFile(const std::wstring& wavFile, const std::wstring& title,
                                           const std::wstring& artist, const std::wstring& date,
                                           const std::wstring& comment, int codecId, std::wstring& compressedFile,
                                           std::string& mimeType, const std::string& traceId) {
  CMP_TRACE(Tools::TraceInfo, "CompressFile",
            traceId << "() \nFile:     " << Narrow(wavFile) << "\nTitle:    " << Narrow(title) << "\nArtist:   "
                    << Narrow(artist) << "\nDate:     " << Narrow(date) << "\nComment:  " << Narrow(comment)
                    << "\nCodecId:  " << codecId);
  SRecordingCodecListItem codec;
  if (FindRecordingCodec(codecId, codec) != Done) return Failed;
  CMP_TRACE(Tools::TraceInfo, "CompressFile",
            traceId << "() Compression:\nCodecID:  " << codec.id << "\nName:     " << Narrow(codec.name)
                    << "\nExt:      " << Narrow(codec.extension) << "\nEncoder:  " << Narrow(codec.encoderCommandLine)
                    << "\nmimetype: " << Narrow(codec.mimeType));
  if (codec.id == 1) return NothingToDo;
  if (codec.id == 2 || codec.id == 3) {
    const SAudioDataFormat format(160, codec.id == 2 ? SAudioDataFormat::Gsm610 : SAudioDataFormat::ULaw, 8000,
                                  codec.id == 2 ? 0 : 8);
    std::string output;
    const int result = mediaControl->TranscodeFile(Narrow(wavFile), output, format);
    if (result != 0) {
      CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() SMediaControl::TranscodeFile result: " << result);
      return Failed;
    }
    compressedFile = Tools::ToWideString(output);
    mimeType = Narrow(codec.mimeType);
    return Done;
  }

  std::vector<std::wstring> parts = SplitCommandLine(codec.encoderCommandLine);
  const std::wstring program = parts.empty() ? std::wstring() : parts.front();
  if (!parts.empty()) parts.erase(parts.begin());
  std::wstring programPath;
  if (!ResolveProgram(program, "encoder", programPath)) return Failed;
  if (!Tools::FileExists(wavFile)) {
    CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() wav file not found:" << Narrow(wavFile));
    return Failed;
  }
  const std::string temp = Tools::Plat::TempFolder();
  Tools::Plat::MakePrivateFolders(temp);
  const std::wstring output = Tools::ToWideString(Tools::SFile::MakeTempName("cmp", temp));
  if (output.empty()) {
    CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() no temporary file in " << temp);
    return Failed;
  }
  const auto arguments = FillPlaceholders(
      parts, {{L"%s", wavFile}, {L"%d", output}, {L"%t", title}, {L"%a", artist}, {L"%c", comment}, {L"%w", date}});
  const std::wstring line = JoinCommand(programPath, arguments);
  if (!ProgramExists(programPath, line, true, traceId)) {
    Tools::SFile::Remove(output, true);
    return Failed;
  }
  CMP_TRACE(Tools::TraceInfo, "CompressFile", traceId << "() executing: " << Narrow(line));
  std::wstring failure;
  const int code = Run(programPath, arguments, failure);
  if (code != 0) {
    if (code > 0)
      CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() compression process returned: " << code);
    else
      CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() CreateProcess failed, error : " << Narrow(failure));
    WriteCompressorEvent(0xC102020F, Tools::EventLogErrorType, 3,
               {programPath, line, code > 0 ? std::to_wstring(code) : failure});
    Tools::SFile::Remove(output, true);
    return Failed;
  }
  // The output under the codec's extension in place of its own.
  const size_t dot = output.rfind(L'.');
  const std::wstring named = (dot == std::wstring::npos ? output : output.substr(0, dot)) + L"." + codec.extension;
  if (!Tools::SFile::Move(output, named, true)) {
    CMP_TRACE(Tools::TraceError, "CompressFile", traceId << "() cannot rename " << Narrow(output) << " to " << Narrow(named));
    Tools::SFile::Remove(output, true);
    return Failed;
  }
  compressedFile = named;
  mimeType = Narrow(codec.mimeType);
  return Done;
}

int SAudiofileCompressorImpl::DecompressFile(const std::wstring& compressedFile, std::wstring& wavFile,
                                             const std::string& traceId) {
  const size_t dot = compressedFile.rfind(L'.');
  const size_t slash = compressedFile.rfind(L'/');
  const std::wstring extension =
      dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash) ? std::wstring()
                                                                                : compressedFile.substr(dot + 1);
  SRecordingCodecListItem codec;
  if (FindCodecByExtension(extension, codec) != Done) return Failed;
  if (codec.id <= 127) {
    CMP_TRACE(Tools::TraceInfo, "DecompressFile", traceId << "(" << Narrow(compressedFile) << ") no decompression necessary");
    return NothingToDo;
  }
  CMP_TRACE(Tools::TraceInfo, "DecompressFile",
            traceId << "() Decompression:\nFile:     " << Narrow(compressedFile) << "\nCodecID:  " << codec.id
                    << "\nName:     " << Narrow(codec.name) << "\nDeccoder: " << Narrow(codec.decoderCommandLine));
  if (GetCacheElement(compressedFile, wavFile) == Done) {
    CMP_TRACE(Tools::TraceInfo, "DecompressFile", traceId << "() file decompressed already, return:" << Narrow(wavFile));
    return Done;
  }
  std::vector<std::wstring> parts = SplitCommandLine(codec.decoderCommandLine);
  const std::wstring program = parts.empty() ? std::wstring() : parts.front();
  if (!parts.empty()) parts.erase(parts.begin());
  std::wstring programPath;
  if (!ResolveProgram(program, "decoder", programPath)) return Failed;
  if (!Tools::FileExists(compressedFile)) {
    CMP_TRACE(Tools::TraceError, "DecompressFile", traceId << "() compressed file not found:" << Narrow(compressedFile));
    return Failed;
  }
  const std::string temp = Tools::Plat::TempFolder();
  Tools::Plat::MakePrivateFolders(temp);
  const std::wstring output = Tools::ToWideString(Tools::SFile::MakeTempName("unc", temp, ".wav"));
  if (output.empty()) {
    CMP_TRACE(Tools::TraceError, "DecompressFile", traceId << "() no temporary file in " << temp);
    return Failed;
  }
  const auto arguments = FillPlaceholders(parts, {{L"%s", compressedFile}, {L"%d", output}});
  const std::wstring line = JoinCommand(programPath, arguments);
  if (!ProgramExists(programPath, line, false, traceId)) {
    Tools::SFile::Remove(output, true);
    return Failed;
  }
  CMP_TRACE(Tools::TraceInfo, "DecompressFile", traceId << "() executing: " << Narrow(line));
  std::wstring failure;
  const int code = Run(programPath, arguments, failure);
  if (code != 0) {
    if (code > 0) {
      CMP_TRACE(Tools::TraceError, "DecompressFile", traceId << "() decompression process returned: " << code);
      WriteCompressorEvent(0xC102020F, Tools::EventLogErrorType, 3, {programPath, line, std::to_wstring(code)});
    } else {
      CMP_TRACE(Tools::TraceError, "DecompressFile", traceId << "() CreateProcess failed, error : " << Narrow(failure));
      WriteCompressorEvent(0xC1020210, Tools::EventLogErrorType, 3, {programPath, line, failure});
    }
    Tools::SFile::Remove(output, true);
    return Failed;
  }
  wavFile = output;
  AddCacheElement(compressedFile, output);
  return Done;
}

// ---- the cache ------------------------------------------------------------------------------------

int SAudiofileCompressorImpl::GetCacheElement(const std::wstring& compressed, std::wstring& decompressed) {
  Tools::SWaitAndSignal guard(lock);
  auto it = cache.find(Lower(compressed));
  if (it == cache.end()) {
    ++requests;
    ++misses;
    CMP_TRACE(Tools::TraceInfo, "GetCacheElement", "() cache miss " << Statistics());
    return Failed;
  }
  SDecompressedFileCacheItem* item = it->second;
  timespec compressedTime{}, decompressedTime{};
  if (!ModificationTime(item->compressed, &compressedTime)) {
    CMP_TRACE(Tools::TraceError, "GetCacheElement", "() could not open: " << Narrow(item->compressed));
    return Failed;
  }
  if (!ModificationTime(item->decompressed, &decompressedTime)) {
    CMP_TRACE(Tools::TraceError, "GetCacheElement", "() could not open: " << Narrow(item->decompressed));
    // The decompressed file is gone: the item points at nothing any more.
    lru.erase(item->position);
    cache.erase(it);
    --items;
    delete item;
    return Failed;
  }
  if (!Newer(compressedTime, decompressedTime)) {
    lru.splice(lru.end(), lru, item->position);
    ++requests;
    ++hits;
    CMP_TRACE(Tools::TraceInfo, "GetCacheElement", "() cache hit " << Statistics() << *item);
    decompressed = item->decompressed;
    return Done;
  }
  Tools::SFile::Remove(item->decompressed, true);
  lru.erase(item->position);
  cache.erase(it);
  --items;
  delete item;
  ++requests;
  ++misses;
  CMP_TRACE(Tools::TraceInfo, "GetCacheElement", "() cache miss (newer on disk) " << Statistics());
  return Failed;
}

int SAudiofileCompressorImpl::AddCacheElement(const std::wstring& compressed, const std::wstring& decompressed) {
  if (!Tools::FileExists(decompressed)) return Failed;
  Tools::SWaitAndSignal guard(lock);
  const std::wstring key = Lower(compressed);
  auto found = cache.find(key);
  if (found != cache.end()) {
    lru.splice(lru.end(), lru, found->second->position);
    return Done;
  }
  if (items >= maxItems && !lru.empty()) {
    SDecompressedFileCacheItem* oldest = lru.front();
    lru.pop_front();
    cache.erase(Lower(oldest->compressed));
    --items;
    CMP_TRACE(Tools::TraceInfo, "AddCacheElement", "() removed oldest" << *oldest);
    Tools::SFile::Remove(oldest->decompressed, true);
    delete oldest;
  }
  auto* item = new (std::nothrow) SDecompressedFileCacheItem;
  if (!item) return NoMemory;
  item->compressed = compressed;
  item->decompressed = decompressed;
  item->created = Tools::STime();
  cache[key] = item;
  item->position = lru.insert(lru.end(), item);
  ++items;
  CMP_TRACE(Tools::TraceInfo, "AddCacheElement", "() add item" << *item);
  return Done;
}

void SAudiofileCompressorImpl::OnBackgroundCleanup() {
  std::vector<std::wstring> noted;
  {
    Tools::SWaitAndSignal guard(lock);
    CMP_TRACE(Tools::TraceInfo, "OnBackgroundCleanup", "()");
    try {
      const Tools::STime limit = Tools::STime() - Tools::STimeInterval(int64_t(maxAgeMinutes) * 60000);
      for (auto it = lru.begin(); it != lru.end();) {
        SDecompressedFileCacheItem* item = *it;
        if (item->created < limit) {
          noted.push_back(item->decompressed);
          cache.erase(Lower(item->compressed));
          it = lru.erase(it);
          --items;
          delete item;
        } else {
          ++it;
        }
      }
    } catch (const std::exception& e) {
      CMP_TRACE(Tools::TraceFatal, "OnBackgroundCleanup", "() ###### " << e.what());
    } catch (...) {
      CMP_TRACE(Tools::TraceFatal, "OnBackgroundCleanup", "() ##### Unknown exception thrown #####");
    }
  }
  for (const auto& file : noted) {
    CMP_TRACE(Tools::TraceInfo, "OnBackgroundCleanup", "() remove: " << Narrow(file));
    Tools::SFile::Remove(file, true);
  }
  bool release = false;
  {
    Tools::SWaitAndSignal guard(lock);
    if (stopping) {
      release = timerHoldsReference;
      timerHoldsReference = false;
    } else {
      cleanupTimer = Tools::STimeInterval(int64_t(cleanupMinutes) * 60000);
    }
  }
  if (release) DecRef(__FILE__, __LINE__);
}

int SAudiofileCompressorImpl::DeleteTempFiles() {
  const std::string folder = Tools::Plat::TempFolder();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Failed;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.size() >= 7 && lower.compare(0, 3, "unc") == 0 && lower.compare(lower.size() - 4, 4, ".wav") == 0)
      Tools::SFile::Remove(folder + "/" + name, true);
  }
  ::closedir(dir);
  return Done;
}

}  // namespace Media
