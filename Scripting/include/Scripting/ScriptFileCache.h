// The process's cache of verified script texts, keyed by the store's file id. A file is fetched from
// the store only when it is not cached or its modification time in the store differs; a fetched
// file is decoded from its bytes and its signature verified through the script manager's signing
// component. Least recently used texts go first when the size limit is reached.
//
// The cache is itself the named mutex "TarvoSrvScriptfileCache", which the watchdog observes; it is
// held only for the look-up and the insertion, never while a file is fetched or verified.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "Scripting/ScriptManager.h"
#include "cds/ConfigStore.h"
#include "velklib/Lock.h"
#include "velklib/Time.h"

namespace Scripting {

inline constexpr char kScriptCacheMutexName[] = "TarvoSrvScriptfileCache";

struct SScriptFCacheItem {
  std::wstring fileId;
  Tools::STime modificationTime;   // whole seconds, for the traces
  int64_t modificationFileTime = 0;  // what decides whether the store's file changed
  std::wstring text;
  std::list<SScriptFCacheItem*>::iterator position;
  std::wstring description;
  int result = 0;  // Success, or NoSignatureFound for a text without a signature
  size_t Size() const { return text.size() * 2; }
};

class SScriptFCache : public Tools::SMutex, public SScriptSignResultConv {
public:
  explicit SScriptFCache(SScriptManager* manager);
  ~SScriptFCache() override;

  // Reads the size limit once; 0.
  int Initialize();
  // The verified text of one store entry (SScriptLoaderItf::Err); the text is unchanged unless the
  // result is Success.
  int LoadFile(const SConfigStore::SFiles::CMFileListEntry& entry, std::wstring& text, unsigned long traceId,
               int level);
  void Clear();

  // For the statistics of tests and traces.
  struct SStatistics {
    int requests = 0, hits = 0, misses = 0;
    size_t size = 0, items = 0, limit = 0;
  };
  SStatistics Statistics();

  // The process's cache; null until the start-up (or the first loader) made it.
  static SScriptFCache* Instance();
  static void SetInstance(SScriptFCache* cache);

private:
  // Fetches, decodes and verifies one file into `item`.
  int LdDiskVerify(const SConfigStore::SFiles::CMFileListEntry& entry, SScriptFCacheItem& item, unsigned long traceId,
                   int level, ITarvoScriptSign& sign, int32_t dvnId, int32_t pwtId);
  void PublishCounters();

  SScriptManager* manager;
  size_t sizeLimit = 0;
  std::list<SScriptFCacheItem*> lru;
  std::unordered_map<std::wstring, std::unique_ptr<SScriptFCacheItem>> items;
  int requests = 0;
  int misses = 0;
  int hits = 0;
  size_t size = 0;
};

}  // namespace Scripting
