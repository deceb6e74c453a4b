/*
 * Finds a script in the configuration store's file list, fetches it through the shared script
 * cache and splices its includes into one text. LoadScript is the entry; LoadAndVerifyFile tries
 * the copies of a name in turn, and ProcessIncludes calls back into it for an include, so the two
 * recurse together. The file list is fetched once per loader and serves the includes as well. Two
 * sets of names steer the recursion: one stops a second insertion, the other a cycle. A cache
 * instance must exist before loading, which Initialize sees to.
 */
#include "Scripting/ScriptLoader.h"

#include <algorithm>
#include <new>
#include <sstream>
#include <utility>

#include "Scripting/Common.h"
#include "Scripting/DbgTimer.h"
#include "Scripting/ScriptFileCache.h"
#include "VkTCL/PerfObjects.h"
#include "config/CDSManager.h"
#include "velklib/EventLog.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace {

#define LOADER_TRACE(level, name, message) VK_TRACE(level, ScriptModule(), this, traceId, name, message)

// A marker, not a mask to test bits against: LoadAndVerifyFile turns it into the list 1, 2, 64,
// 128. Scope 4 has a name in ScopeName but is not in that list.
constexpr int kAllScopes = 0x7FFFFFFF;
constexpr int kScriptLoadTime = 13;  // counter position of the last script's load time

std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }

std::wstring Lower(const std::wstring& s) { return Tools::ToLowerW(s); }

std::string ScopeList(const std::vector<int>& scopes) {
  std::ostringstream out;
  out << scopes.size() << " [";
  for (size_t i = 0; i < scopes.size(); ++i) out << (i ? ", " : "") << scopes[i];
  out << "]";
  return out.str();
}

// A missing signature still counts as delivered, so an unsigned script loads and the caller learns
// of it from the result code; a signature that is present but invalid does not.
bool Delivered(int result) { return result == SScriptLoaderItf::Success || result == SScriptLoaderItf::NoSignatureFound; }

// The worse of two delivered results: one unsigned file makes the whole script unsigned.
int Combined(int a, int b) {
  return a == SScriptLoaderItf::NoSignatureFound || b == SScriptLoaderItf::NoSignatureFound
             ? SScriptLoaderItf::NoSignatureFound
             : SScriptLoaderItf::Success;
}

}  // namespace

const char* SScriptLoaderItf::ErrName(int result) {
  switch (result) {
    case Success: return "Success";
    case Failure: return "Failure";
    case FileNotFound: return "FileNotFound";
    case AccessDenied: return "AccessDenied";
    case InvalidSignature: return "InvalidSignature";
    case NoSignatureFound: return "NoSignatureFound";
    default: return "<unknown>";
  }
}

const char* ScopeName(int scope) {
  switch (scope) {
    case 1: return "User";
    case 2: return "UserDefault";
    case 4: return "Reserved1";
    case 64: return "Global";
    case 128: return "SystemDefault";
    case kAllScopes: return "All";
    default: return "(unknown)";
  }
}

SScriptLoader* SScriptLoader::Create(SScriptManager* manager, unsigned long traceId) {
  return new (std::nothrow) SScriptLoader(manager, traceId);
}

SScriptLoader::SScriptLoader(SScriptManager* manager, unsigned long traceId)
    : manager(manager), traceId(traceId), fileList(true) {}

SScriptLoader::~SScriptLoader() = default;

// Sets up the cache that loaders share through SScriptFCache::Instance, and leaves an existing one
// as it is. The new cache is published after its own Initialize has succeeded, so a failed one can
// be deleted here.
int SScriptLoader::Initialize() {
  if (SScriptFCache::Instance()) return 0;
  auto* cache = new (std::nothrow) SScriptFCache(manager);
  if (!cache) return 0;  // every candidate then fails
  if (cache->Initialize() != 0) {
    LOADER_TRACE(Tools::TraceError, "SScriptLoader::Initialize", "() could not initialize script cache");
    delete cache;
    return 1;
  }
  SScriptFCache::SetInstance(cache);
  return 0;
}

// The caller must go by the result, not by text or description: the version check comes last, so
// both may already be filled when Failure is returned.
int SScriptLoader::LoadScript(const std::wstring& name, int userId, std::wstring& text, std::wstring& description) {
  static const char* const kName = "SScriptLoader::LoadScript";
  SDbgTimer timer(VkGk::GlobalPerfCounter(kScriptLoadTime));
  timer.Start();
  if (CDS::SCDSManager* store = CDS::GetCDSManager()) userName = store->GetUsrNameByID(userId, false);
  int scope = kAllScopes;
  // Both sets describe one load; names left from an earlier script would make includes look
  // already inserted or circular.
  includedNames.clear();
  loading.clear();
  const int result = LoadAndVerifyFile(name, kAllScopes, userId, text, scope, 0, 0);
  if (!Delivered(result)) {
    ReportEvent(Event::ScriptInvalid, Tools::EventLogErrorType, {name, L"-"});
    LOADER_TRACE(Tools::TraceError, kName, "() *** script invalid *** " << Narrow(name));
    return result;
  }
  // Scopes 1 and 2 belong to a user, so the user's name is added: scope 64 gives "name (Global)",
  // scope 1 gives "name (User, userName)".
  description = name + L" (" + Tools::Utf8ToWide(ScopeName(scope));
  if (scope == 1 || scope == 2) description += L", " + userName;
  description += L")";
  if (text.find(L"ScriptVersion:") == std::wstring::npos) {
    LOADER_TRACE(Tools::TraceError, kName, "() pre v4.00 script. Not supported");
    return Failure;
  }
  const double seconds = timer.Elapsed();
  LOADER_TRACE(Tools::TraceInfo, kName, "() Script loading took " << seconds << "s");
  return result;
}

// Tries the copies of name in list order and takes the first whose own load and includes both
// deliver; text and scopeOut are written only then. If none does, the result is that of the last
// copy tried. level sets the trace indent and marks the outermost call with 0, while depth counts
// nested includes.
int SScriptLoader::LoadAndVerifyFile(const std::wstring& name, int scope, int userId, std::wstring& text, int& scopeOut,
                                     int level, int depth) {
  static const char* const kName = "SScriptLoader::LoadAndVerifyFile";
  const std::string indent(static_cast<size_t>(level), ' ');
  LOADER_TRACE(Tools::TraceInfo2, kName, indent << "Start loading '" << Narrow(name) << "'");
  try {
    if (!listed) InitScriptFileList(name, userId, level);
    const std::vector<int> scopes = scope == kAllScopes ? std::vector<int>{1, 2, 64, 128} : std::vector<int>{scope};
    std::vector<SConfigStore::SFiles::CMFileListEntry> candidates;
    if (FindScriptOnList(candidates, name, scopes, userId, level) != 0) {
      LOADER_TRACE(Tools::TraceError, kName,
                   indent << "Failed loading '" << Narrow(name) << "' from scopes " << ScopeList(scopes));
      return Failure;
    }
    int result = Failure;
    for (const SConfigStore::SFiles::CMFileListEntry& candidate : candidates) {
      // Names inserted by a rejected copy went into text that was thrown away, so the next copy of
      // the outer script must be able to include them again. Nested calls do not clear the set,
      // because their level is at least 4: 0 + 3 from here, + 1 in ProcessIncludes.
      if (level == 0) includedNames.clear();
      const int candidateScope = candidate.get_Scope();
      LOADER_TRACE(Tools::TraceInfo2, kName, indent << "Get " << Narrow(name) << " from scope " << candidateScope);
      std::wstring candidateText = text;
      SScriptFCache* cache = SScriptFCache::Instance();
      result = cache ? cache->LoadFile(candidate, candidateText, traceId, level + 1) : Failure;
      // A bad signature is reported but does not end the search; the next copy may still deliver.
      if (result == InvalidSignature)
        ReportEvent(Event::InvalidSignature, Tools::EventLogWarningType,
                    {name, candidateScope == 1 || candidateScope == 2 ? userName : std::wstring(L"-"),
                     L"Invalid signature"});
      if (Delivered(result)) {
        LOADER_TRACE(Tools::TraceInfo2, kName, indent << "Start processing includes of '" << Narrow(name) << "'");
        const int included = ProcessIncludes(candidateText, name, userId, level + 3, depth);
        LOADER_TRACE(Tools::TraceInfo2, kName, indent << "Finished processing includes of '" << Narrow(name) << "'");
        if (Delivered(included)) {
          text = std::move(candidateText);
          scopeOut = candidateScope;
          LOADER_TRACE(Tools::TraceInfo2, kName,
                       indent << "Finished loading '" << Narrow(name) << "', scope " << candidateScope);
          return Combined(result, included);
        }
        result = included;
      }
      LOADER_TRACE(Tools::TraceWarning, kName,
                   indent << "Failed loading '" << Narrow(name) << "', scope " << candidateScope);
    }
    return result;
  } catch (const SConfigStore::CMException& e) {
    LOADER_TRACE(Tools::TraceError, kName,
                 indent << "Failure loading '" << Narrow(name) << "' " << Narrow(e.get_Message()));
    return Failure;
  }
}

int SScriptLoader::InitScriptFileList(const std::wstring& name, int userId, int level) {
  static const char* const kName = "SScriptLoader::InitScriptFileList";
  const std::string indent(static_cast<size_t>(level), ' ');
  // Set before the attempt, so the list is asked for once per loader even if that fails.
  listed = true;
  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    LOADER_TRACE(Tools::TraceError, kName, indent << "InitScriptFileList failed: no configuration store");
    return 1;
  }
  SConfigStore::SFiles::CMFilesFacade files;
  try {
    files = store->GetLibManager().GetFilesFacade();
    SConfigStore::CMSStringList missing;
    fileList = files.GetScriptFileList(name, userId, true, missing);
    LOADER_TRACE(Tools::TraceInfo2, kName,
                 indent << "found " << fileList.get_Count() << " files, " << missing.get_Count() << " missing.");
    if (!files.IsNull()) files.FreeForReuse();
    return 0;
  } catch (const SConfigStore::CMException& e) {
    LOADER_TRACE(Tools::TraceError, kName, indent << "InitScriptFileList failed: " << Narrow(e.get_Message()));
    if (!files.IsNull()) files.FreeForReuse();
    return 1;
  }
}

// Names match without regard to case. Scopes 64 and 128 count for any user, the others only when
// the entry's user ID is the one asked for. Returns 0 if something was found, also when an
// exception cut the search short after a match.
int SScriptLoader::FindScriptOnList(std::vector<SConfigStore::SFiles::CMFileListEntry>& candidates,
                                    const std::wstring& name, const std::vector<int>& scopes, int userId, int level) {
  const std::wstring wanted = Lower(name);
  try {
    for (int i = 0; i < fileList.get_Count(); ++i) {
      SConfigStore::SFiles::CMFileListEntry entry = fileList.get_Item(i);
      if (Lower(entry.get_Name()) != wanted) continue;
      const int scope = entry.get_Scope();
      if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) continue;
      if (scope == 64 || scope == 128 || entry.get_UserID() == userId) candidates.push_back(entry);
    }
  } catch (const SConfigStore::CMException& e) {
    LOADER_TRACE(Tools::TraceError, "SScriptLoader::FindScriptOnList",
                 std::string(static_cast<size_t>(level), ' ') << "File not found '" << Narrow(name) << "' "
                                                              << Narrow(e.get_Message()));
  }
  return candidates.empty() ? 1 : 0;
}

// Replaces include lines with the text of the named file, which LoadAndVerifyFile has already
// expanded. On failure text may be partly replaced, and the caller then drops its copy. One
// unsigned include turns the result into NoSignatureFound.
int SScriptLoader::ProcessIncludes(std::wstring& text, const std::wstring& name, int userId, int level, int depth) {
  static const char* const kName = "SScriptLoader::ProcessIncludes";
  static const std::wstring kDirective = L"'#include ";
  const std::string indent(static_cast<size_t>(level), ' ');
  int result = Success;
  size_t at = 0;
  // Marks this file as in progress for the nested calls. Each return below takes the name out
  // again, otherwise a later include of it would look circular.
  loading.insert(Lower(name));
  for (;;) {
    const size_t found = text.find(kDirective, at);
    if (found == std::wstring::npos) break;
    const size_t from = found + kDirective.size();
    const size_t lineEnd = text.find_first_of(L"\r\n", from);
    const std::wstring rest = text.substr(from, lineEnd == std::wstring::npos ? std::wstring::npos : lineEnd - from);
    const std::vector<Tools::SWString> pieces = Tools::SWString(rest).Tokenize(Tools::SWString(L"\""), false);
    if (pieces.empty()) {
      if (lineEnd == std::wstring::npos) break;
      at = lineEnd;
      continue;
    }
    const std::wstring& include = pieces.front();
    // The set is shared by the whole script. If A includes B and C, and both include D, then D is
    // inserted through B, and the line in C stays in the text as it is.
    if (includedNames.count(include) != 0) {
      LOADER_TRACE(Tools::TraceInfo2, kName,
                   indent << "skip multiple include '" << Narrow(include) << "' in '" << Narrow(name) << "'");
      if (lineEnd == std::wstring::npos) break;
      at = lineEnd;
      continue;
    }
    LOADER_TRACE(Tools::TraceInfo2, kName, indent << "found include '" << Narrow(include) << "' in '" << Narrow(name) << "'");
    // A name already being loaded further up would include itself without end; an overly deep chain
    // of includes ends as well.
    if (loading.count(Lower(include)) != 0 || depth + 1 > kMaxIncludeDepth) {
      LOADER_TRACE(Tools::TraceError, kName,
                   indent << "include '" << Narrow(include) << "' in '" << Narrow(name)
                          << (depth + 1 > kMaxIncludeDepth ? "' nests too deep" : "' includes itself"));
      loading.erase(Lower(name));
      return Failure;
    }
    std::wstring includeText;
    int scope = kAllScopes;
    const int loaded = LoadAndVerifyFile(include, kAllScopes, userId, includeText, scope, level + 1, depth + 1);
    if (!Delivered(loaded)) {
      loading.erase(Lower(name));
      return loaded;
    }
    result = Combined(result, loaded);
    includedNames.insert(include);
    // The line break is not part of the replaced range. With the directive at 10 and the break at
    // 30, 20 characters go; an include of 500 characters then puts the next search at 510, on that
    // break, so inserted text is not scanned twice.
    const size_t replaced = (lineEnd == std::wstring::npos ? text.size() : lineEnd) - found;
    text.replace(found, replaced, includeText);
    if (lineEnd == std::wstring::npos) break;
    at = found + includeText.size();
  }
  loading.erase(Lower(name));
  return result;
}

}  // namespace Scripting
