/*
 * Keeps the decoded and signature-checked text of script files in memory, so that a file is
 * fetched from the configuration store only when it is not held or its modification time differs.
 * LoadFile answers hits under the cache's own mutex; for a miss it releases the mutex, lets
 * LdDiskVerify download, decode and verify, then locks again to insert the result. The map items
 * owns the entries, while lru holds plain pointers to them, least recently used first, and size is
 * the sum of their Size() values. These three must change together under the mutex. Initialize
 * sets the size limit that drives eviction.
 */
#include "Scripting/ScriptFileCache.h"

#include <atomic>
#include <string>

#include "Scripting/Common.h"
#include "Scripting/ScriptLoader.h"
#include "VkTCL/PerfObjects.h"
#include "VkTCL/SettingNames.h"
#include "com/ComError.h"
#include "config/CDSManager.h"
#include "vbscript/ScriptText.h"
#include "velklib/Config.h"
#include "velklib/LockGuard.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace {

// Takes this and traceId from the place of use, so it works only in member functions with a
// traceId in scope. Initialize has none and calls VK_TRACE directly.
#define CACHE_TRACE(level, name, message) VK_TRACE(level, ScriptCacheModule(), this, traceId, name, message)

// 10 * 1024 * 1024 bytes, used when the setting is absent or negative.
constexpr size_t kDefaultLimit = 10485760;

// Positions of the cache's counters in the server's global set.
constexpr int kHits = 14, kRequests = 15, kMisses = 16, kRequestsBase = 17, kSize = 18;

// The pointer does not own the cache, and Instance returns null until SetInstance was called. The
// release store paired with the acquire load lets a thread that sees the pointer also see the
// finished construction.
std::atomic<SScriptFCache*> g_instance{nullptr};

std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }

// Finds the marker anywhere in the text, unlike the test for encoded scripts, which accepts it
// only at the very start.
bool HasMarker(const std::wstring& text, const wchar_t* marker) { return text.find(marker) != std::wstring::npos; }

// After one of these codes LdDiskVerify has the manager set up its sign object again. Only if the
// call itself failed as well does a second attempt follow.
bool RenewsIds(int32_t code) { return code == 6 || code == 7 || code == 8; }

}  // namespace

SScriptFCache* SScriptFCache::Instance() { return g_instance.load(std::memory_order_acquire); }
void SScriptFCache::SetInstance(SScriptFCache* cache) { g_instance.store(cache, std::memory_order_release); }

// The cache is its own mutex through the base class, which is why the methods lock *this.
SScriptFCache::SScriptFCache(SScriptManager* manager) : Tools::SMutex(kScriptCacheMutexName), manager(manager) {
  ScriptCacheModule();
}

SScriptFCache::~SScriptFCache() { Clear(); }

// A limit of 0 counts as not yet set, so a later call leaves any other value alone. A setting of
// -1 gives 10485760. A setting of 0 stays 0, and then every insertion first evicts all other
// items, leaving one at a time.
int SScriptFCache::Initialize() {
  Tools::SLockGuard<Tools::SMutex> guard(*this);
  if (sizeLimit == 0) {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    const int value = options.GetNumValue(VkTCL::Setting::ScriptHost::MaxScriptCacheSize, -1);
    sizeLimit = value < 0 ? kDefaultLimit : static_cast<size_t>(value);
    VK_TRACE(Tools::TraceInfo3, ScriptCacheModule(), this, 0, "SScriptFCache::Initialize",
             "() set cache size to " << sizeLimit << " bytes");
  }
  return 0;
}

// The list is emptied first, so that it never holds pointers to items the map has already
// destroyed. The request, hit and miss counts are kept.
void SScriptFCache::Clear() {
  Tools::SLockGuard<Tools::SMutex> guard(*this);
  lru.clear();
  items.clear();
  size = 0;
}

// Copies all values under one lock, so that they belong to the same moment.
SScriptFCache::SStatistics SScriptFCache::Statistics() {
  Tools::SLockGuard<Tools::SMutex> guard(*this);
  return SStatistics{requests, hits, misses, size, items.size(), sizeLimit};
}

// Call it with the mutex held, as LoadFile does, because it reads several fields that must match.
// A counter that is not available is skipped, and values are cut to 32 bits.
void SScriptFCache::PublishCounters() {
  auto put = [](int position, uint32_t value) {
    if (std::atomic<uint32_t>* counter = VkGk::GlobalPerfCounter(position)) counter->exchange(value);
  };
  put(kHits, static_cast<uint32_t>(hits));
  put(kRequests, static_cast<uint32_t>(requests));
  put(kRequestsBase, static_cast<uint32_t>(requests));
  put(kMisses, static_cast<uint32_t>(misses));
  put(kSize, static_cast<uint32_t>(size));
}

// Sets text only when the result is Success or NoSignatureFound; in every other case the caller's
// string stays as it was. Two threads that miss the same file may both download it: the first to
// lock again stores its item, and the other still delivers the text it loaded.
int SScriptFCache::LoadFile(const SConfigStore::SFiles::CMFileListEntry& entry, std::wstring& text,
                            unsigned long traceId, int level) {
  static const char* const kName = "SScriptFCache::LoadFile";
  // A negative level means no indent; converted to size_t unclamped, it would ask for a gigantic
  // string.
  const std::string indent(static_cast<size_t>(std::max(level, 0)), ' ');
  // Declared outside the try block so that both handlers can name the file.
  std::wstring description;
  Tools::SLockGuard<Tools::SMutex> guard(*this);
  try {
    description = entry.get_Name() + L"', scope " + Tools::Utf8ToWide(ScopeName(entry.get_Scope()));
    CACHE_TRACE(Tools::TraceInfo2, kName, indent << "Load " << Narrow(description));
    const std::wstring fileId = entry.get_FileID().ToString();
    // This time from the entry is also what gets stored with the item, so the next call compares
    // values of the same origin.
    const int64_t modified = entry.get_LastModificationUTC().ToFileTimeUtc();
    std::unique_ptr<SScriptFCacheItem> item;
    bool renewal = false;
    auto found = items.find(fileId);
    if (found != items.end()) {
      // The store's full modification time decides: a file changed twice within a second is
      // fetched again as well.
      if (found->second->modificationFileTime == modified) {
        SScriptFCacheItem& hit = *found->second;
        text = hit.text;
        // Moves the node to the most recently used end without invalidating the iterator kept in
        // hit.position.
        lru.splice(lru.end(), lru, hit.position);
        ++hits;
        ++requests;
        PublishCounters();
        CACHE_TRACE(Tools::TraceInfo2, kName,
                    indent << "cache hit, stats: [t: " << requests << " h: " << hits << " m: " << misses
                           << " s: " << size << "]");
        return hit.result;
      }
      renewal = true;
      // The outdated item leaves map, list and size before the mutex is released. Its Size() has
      // to be subtracted now, while it still equals what was added, because LdDiskVerify replaces
      // the text. If the download then fails, the file is simply no longer cached and the next
      // call tries again.
      item = std::move(found->second);
      size -= item->Size();
      lru.erase(item->position);
      items.erase(found);
    }
    if (!item) item = std::make_unique<SScriptFCacheItem>();
    // Download and verification run without the mutex, so hits on other files need not wait for
    // them. From here the item belongs to this call alone, but the map may change meanwhile.
    guard.Unlock();
    CACHE_TRACE(Tools::TraceInfo2, kName, indent << "cache miss " << (renewal ? "(newer in DB)" : ""));

    Com::SComPtr<ITarvoScriptSign> sign;
    int32_t dvnId = 0, pwtId = 0;
    if (!manager || !manager->GetScriptSignObject(sign, dvnId, pwtId) || !sign) {
      CACHE_TRACE(Tools::TraceError, kName, indent << "could not get script sign object");
      return SScriptLoaderItf::Failure;
    }
    // Must be set before LdDiskVerify, which passes it on to the signature component.
    item->description = description;
    const int result = LdDiskVerify(entry, *item, traceId, level, *sign.Get(), dvnId, pwtId);
    sign.Reset();
    // An unsigned script is cached too, together with its result, so a later hit reports
    // NoSignatureFound again. Other results are neither stored nor counted, and the next request
    // downloads anew.
    if (result != SScriptLoaderItf::Success && result != SScriptLoaderItf::NoSignatureFound) return result;
    item->result = result;

    guard.Lock();
    // Looked up again because another thread may have stored this file during the unlocked
    // stretch. In that case the item loaded here is dropped and no counter changes.
    if (items.find(fileId) == items.end()) {
      ++misses;
      ++requests;
      // The new item's size is not considered, so the total may pass the limit by the last item
      // added. With a limit of 100 and a size of 90, an item of 30 evicts nothing and gives 120;
      // the next insertion then removes the oldest items until the size is below 100.
      while (size >= sizeLimit && !lru.empty()) {
        SScriptFCacheItem* oldest = lru.front();
        CACHE_TRACE(Tools::TraceInfo2, kName,
                    indent << "remove least used element [" << oldest->modificationTime.Format("dd.MM.yyyy hh:mm:ss")
                           << ", " << Narrow(oldest->description) << "]");
        // Size and list are corrected before the map entry goes, since erasing it destroys the
        // item that oldest points to.
        size -= oldest->Size();
        lru.pop_front();
        items.erase(oldest->fileId);
      }
      item->fileId = fileId;
      item->modificationFileTime = modified;
      item->modificationTime = Tools::STime::FromFileTime(static_cast<uint64_t>(modified));
      SScriptFCacheItem* added = item.get();
      // The stored iterator is what a later hit or renewal uses to find the list node. From here
      // on the item's Size() must not change, or removal would subtract a different amount than
      // was added.
      added->position = lru.insert(lru.end(), added);
      size += added->Size();
      items.emplace(fileId, std::move(item));
      CACHE_TRACE(Tools::TraceInfo2, kName,
                  indent << (renewal ? "renewed" : "added") << " element ["
                         << added->modificationTime.Format("dd.MM.yyyy hh:mm:ss") << ", "
                         << Narrow(added->description) << "]");
      text = added->text;
      PublishCounters();
      CACHE_TRACE(Tools::TraceInfo2, kName,
                  indent << "cache stats [t: " << requests << " h: " << hits << " m: " << misses << " s: " << size
                         << "]");
    } else {
      text = item->text;
      CACHE_TRACE(Tools::TraceInfo2, kName,
                  indent << Narrow(description) << " already in cache -> discard this load op!");
    }
    guard.Unlock();
    CACHE_TRACE(Tools::TraceInfo2, kName,
                indent << "Done loading (" << SScriptLoaderItf::ErrName(result) << ") " << Narrow(description));
    return result;
  } catch (const SConfigStore::CMException& e) {
    // The exception may come from either the locked or the unlocked stretch, hence the ownership
    // test.
    if (guard.OwnsLock()) guard.Unlock();
    CACHE_TRACE(Tools::TraceError, kName,
                indent << "Failed loading " << Narrow(description) << ", exception: " << Narrow(e.get_Message()));
    return SScriptLoaderItf::Failure;
  } catch (const std::exception& e) {
    // Whatever went wrong, the caller must not take an unchanged text for a delivered one.
    if (guard.OwnsLock()) guard.Unlock();
    CACHE_TRACE(Tools::TraceError, kName, indent << "Failed loading " << Narrow(description) << ", " << e.what());
    return SScriptLoaderItf::Failure;
  }
}

// Runs without the cache mutex and therefore touches only the item passed in, which no other
// thread can see yet. The text is left in item.text for the caller to judge by the result.
int SScriptFCache::LdDiskVerify(const SConfigStore::SFiles::CMFileListEntry& entry, SScriptFCacheItem& item,
                                unsigned long traceId, int level, ITarvoScriptSign& sign, int32_t dvnId, int32_t pwtId) {
  static const char* const kName = "SScriptFCache::LdDiskVerify";
  const std::string indent(static_cast<size_t>(std::max(level, 0)), ' ');
  CACHE_TRACE(Tools::TraceInfo2, kName,
              indent << "download from database '" << Narrow(entry.get_Name()) << "', scope " << entry.get_Scope());
  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    CACHE_TRACE(Tools::TraceError, kName, indent << "no configuration store");
    return SScriptLoaderItf::Failure;
  }
  SConfigStore::SFiles::CMFilesFacade files = store->GetLibManager().GetFilesFacade();
  const std::vector<unsigned char> bytes = files.GetTarvoFileBuffer(entry);
  files.FreeForReuse();
  item.text.clear();
  bool unicode = false;
  // A file of three bytes or fewer is not decoded and ends below as an empty file.
  if (bytes.size() > 3) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool utf16 = raw.substr(0, 2) == "\xFF\xFE" || raw.substr(0, 2) == "\xFE\xFF";
    // After the two-byte mark only whole 16-bit units may follow: a file of 7 bytes leaves 5 and
    // is refused.
    if (utf16 && (bytes.size() - 2) % 2 != 0) {
      CACHE_TRACE(Tools::TraceError, kName, indent << "UTF-16 file with an odd number of bytes");
      return SScriptLoaderItf::Failure;
    }
    Vbs::EScriptEncoding encoding = Vbs::EScriptEncoding::Utf8;
    item.text = Vbs::DecodeScriptBytes(raw, &encoding);
    switch (encoding) {
      case Vbs::EScriptEncoding::Utf8Bom: CACHE_TRACE(Tools::TraceInfo3, kName, indent << "format: utf-8"); break;
      case Vbs::EScriptEncoding::Utf16BE:
        CACHE_TRACE(Tools::TraceInfo3, kName, indent << "format: utf-16 big endian");
        break;
      case Vbs::EScriptEncoding::Utf16LE:
        CACHE_TRACE(Tools::TraceInfo3, kName, indent << "format: utf-16 little endian");
        break;
      default: CACHE_TRACE(Tools::TraceInfo3, kName, indent << "format: assume ANSI/MCBS");
    }
    // True only when a byte order mark was found. UTF-8 without one takes the default branch above
    // and is checked through the older interfaces.
    unicode = encoding == Vbs::EScriptEncoding::Utf8Bom || encoding == Vbs::EScriptEncoding::Utf16BE ||
              encoding == Vbs::EScriptEncoding::Utf16LE;
  }
  if (item.text.empty()) {
    CACHE_TRACE(Tools::TraceError, kName, indent << "file is empty");
    return SScriptLoaderItf::Failure;
  }

  // Scripts of the graphical editor carry its certificate's signature; all others the DVN one.
  const int32_t certificate = HasMarker(item.text, L"'$$$BaseScript$$$")  ? dvnId
                              : HasMarker(item.text, L"'$$$PWTScript$$$") ? pwtId
                                                                          : dvnId;
  // Both newer interfaces are optional. Without v2 an encoded script goes to VerifyScript
  // undecoded; without v3 Unicode scripts use the older calls.
  Com::SComPtr<ITarvoScriptSign2> v2;
  Com::SComPtr<ITarvoScriptSign3> v3;
  if (FAILED(sign.QueryInterface(ITarvoScriptSign2::Iid, v2.PutVoid())))
    CACHE_TRACE(Tools::TraceWarning, kName, indent << "could not get script sign object v2");
  if (FAILED(sign.QueryInterface(ITarvoScriptSign3::Iid, v3.PutVoid())))
    CACHE_TRACE(Tools::TraceWarning, kName, indent << "could not get script sign object v3");

  const Com::SBstr prefix(L"'");
  const Com::SBstr description(item.description);
  const int32_t trace = static_cast<int32_t>(traceId);
  // At most two attempts. The second takes place only if the first call failed with a code from
  // RenewsIds; a call that succeeded returns its verdict at once, whatever the code.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Com::SComVariant signer;
    int32_t code = 0;
    HRESULT hr;
    const bool encoded = v2 && item.text.rfind(L"'$$$Encoded$$$", 0) == 0;
    if (encoded) {
      CACHE_TRACE(Tools::TraceInfo3, kName, indent << "encoded script found, try to decode");
      Com::SComVariant script(item.text);
      hr = unicode && v3 ? v3->DecodeScript(&script, prefix.Get(), certificate, description.Get(), trace, &signer, &code)
                         : v2->DecodeScript(&script, prefix.Get(), certificate, &signer, &code);
      if (SUCCEEDED(hr) && code == 0 && script.vt == VT_BSTR) item.text = Com::BstrToWString(script.bstrVal);
      if (RenewsIds(code)) {
        CACHE_TRACE(Tools::TraceWarning, kName, indent << "  could not decode script, reinit and retry, err " << code);
        manager->InitScrSgnOb(nullptr);
      } else if (code != 0) {
        CACHE_TRACE(Tools::TraceError, kName,
                    indent << "could not decode script, hr " << Com::FormatHResult(hr) << " " << Com::GetErrorText(hr));
      }
    } else {
      const Com::SBstr script(item.text);
      hr = unicode && v3 ? v3->VerifyScript(script.Get(), prefix.Get(), certificate, description.Get(), trace, &signer, &code)
                         : sign.VerifyScript(script.Get(), prefix.Get(), certificate, &signer, &code);
      if (RenewsIds(code)) {
        CACHE_TRACE(Tools::TraceWarning, kName, indent << "  could not verify script, reinit and retry, err " << code);
        manager->InitScrSgnOb(nullptr);
      }
    }
    // The HRESULT tells whether the check could be made, and code tells what it found. For a
    // missing signature the text is kept, because LoadFile delivers and caches such scripts.
    if (SUCCEEDED(hr)) {
      if (code != 0) {
        CACHE_TRACE(Tools::TraceWarning, kName, indent << "signature verification failed, err " << GetErrorName(code));
        if (ToLoaderResult(code) != SScriptLoaderItf::NoSignatureFound) item.text.clear();
        return ToLoaderResult(code);
      }
      const int32_t by = signer.vt == VT_I4 ? signer.lVal : 0;
      if (by == dvnId) CACHE_TRACE(Tools::TraceInfo3, kName, indent << "valid DVN signature found");
      else if (by == pwtId) CACHE_TRACE(Tools::TraceInfo3, kName, indent << "valid PWT signature found");
      return SScriptLoaderItf::Success;
    }
    if (attempt == 0 && RenewsIds(code)) continue;
    CACHE_TRACE(Tools::TraceError, kName,
                indent << "signature verification failed, err " << Com::FormatHResult(hr) << " " << Com::GetErrorText(hr));
    break;
  }
  // Text that could not be checked must not reach the caller.
  item.text.clear();
  return SScriptLoaderItf::Failure;
}

}  // namespace Scripting
