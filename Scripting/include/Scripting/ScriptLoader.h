// The script loader: finds a user's routing script among the store's script files, has the script
// file cache fetch, decode and verify it, expands its include lines and checks the version marker
// of current scripts. One loader per script start; the store is listed once for all its files.
#pragma once

#include <set>
#include <string>

#include "Scripting/ScriptManager.h"
#include "cds/ConfigStore.h"
#include "velklib/Object.h"

namespace Scripting {

class SScriptLoaderItf {
public:
  // The results of loading, shared with the script file cache.
  enum Err : int { Success = 0, Failure = 1, FileNotFound = 2, AccessDenied = 3, InvalidSignature = 4,
                   NoSignatureFound = 6 };
  static const char* ErrName(int result);

  virtual ~SScriptLoaderItf() = default;
  virtual int Initialize() = 0;
  virtual int LoadScript(const std::wstring& name, int userId, std::wstring& text, std::wstring& description) = 0;
};

// The name of a file scope in traces and descriptions ("User" ... "All"; "(unknown)" otherwise).
const char* ScopeName(int scope);

class SScriptLoader : public SScriptLoaderItf, public Tools::SConnectionObject, public SScriptSignResultConv {
public:
  // Null when memory runs out.
  static SScriptLoader* Create(SScriptManager* manager, unsigned long traceId);
  SScriptLoader(SScriptManager* manager, unsigned long traceId);
  ~SScriptLoader() override;

  // 0 once the process's script file cache exists (made here when the start-up did not).
  int Initialize() override;
  int LoadScript(const std::wstring& name, int userId, std::wstring& text, std::wstring& description) override;

  // Includes deeper than this fail their candidate: a chain of includes ends.
  static constexpr int kMaxIncludeDepth = 16;

private:
  int LoadAndVerifyFile(const std::wstring& name, int scope, int userId, std::wstring& text, int& scopeOut, int level,
                        int depth);
  int InitScriptFileList(const std::wstring& name, int userId, int level);
  int FindScriptOnList(std::vector<SConfigStore::SFiles::CMFileListEntry>& candidates, const std::wstring& name,
                       const std::vector<int>& scopes, int userId, int level);
  int ProcessIncludes(std::wstring& text, const std::wstring& name, int userId, int level, int depth);

  SScriptManager* manager;
  unsigned long traceId;
  std::set<std::wstring> includedNames;
  // Names being loaded further up the chain: a script that includes itself fails there.
  std::set<std::wstring> loading;
  SConfigStore::SFiles::CMFileListPrimaryCollection fileList;
  bool listed = false;
  std::wstring userName;
};

}  // namespace Scripting
