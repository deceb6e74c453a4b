#include "service/PathHelper.h"

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "cds/Base.h"
#include "config/CDSManager.h"
#include "service/SettingNames.h"
#include "service_base/ResourceTexts.h"
#include "velklib/File.h"
#include "velklib/Home.h"
#include "velklib/Path.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

const wchar_t* const ServerDataFolders[9] = {
    L"system\\announcements\\", L"system\\holdmusic\\",      L"system\\datetime\\",
    L"system\\bin\\",           L"system\\conferencemgr\\",  L"phoneclient\\voicemail\\",
    L"phoneclient\\voicemail\\temp\\", L"phoneclient\\ringing\\", L"phoneclient\\scripts\\",
};

namespace {

constexpr wchar_t kVoicemailFolder[] = L"PhoneClient\\Voicemail";
constexpr wchar_t kDefaultsFolder[] = L"Defaults\\";
constexpr wchar_t kSystemFolder[] = L"SYSTEM";

std::atomic<unsigned> g_traceModule{0};

// The process-wide caches: filled once, then only read.
std::mutex g_cacheLock;
std::wstring g_computerName;
std::wstring g_serverFolder;
bool g_serverFolderBuilt = false;
std::wstring g_userDataFolder;
bool g_userDataFolderBuilt = false;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::wstring> SplitPath(const std::wstring& text) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (wchar_t c : text) {
    if (IsSeparator(c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Separators become '\', "." and ".." are resolved and empty names dropped; a leading "\\", "\" or
// drive ("x:" or "x:\") is kept, and so is a trailing separator.
std::wstring Canonical(const std::wstring& path) {
  std::wstring prefix;
  size_t start = 0;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    prefix = L"\\\\";
    start = 2;
  } else if (!path.empty() && IsSeparator(path[0])) {
    prefix = L"\\";
    start = 1;
  } else if (path.size() >= 2 && path[1] == L':') {
    prefix = path.substr(0, 2);
    start = 2;
    if (path.size() > 2 && IsSeparator(path[2])) {
      prefix += L'\\';
      start = 3;
    }
  }
  std::vector<std::wstring> kept;
  for (const std::wstring& part : SplitPath(path.substr(start))) {
    if (part == L".") continue;
    if (part == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::wstring out = prefix;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += L'\\';
    out += kept[i];
  }
  if (!kept.empty() && !path.empty() && IsSeparator(path.back())) out += L'\\';
  return out;
}

// The folder part: everything up to and including the last separator (empty without one).
std::wstring FolderPart(const std::wstring& path) {
  size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

// Appends the name to the folder with the folder's kind of separator, unless the folder is empty or
// ends with a separator.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty() || IsSeparator(folder.back())) return folder + name;
  const bool slashes = folder.find(L'/') != std::wstring::npos && folder.find(L'\\') == std::wstring::npos;
  return folder + (slashes ? L'/' : L'\\') + name;
}

// Walks the names below `root`, taking for each the entry of the folder that equals it without
// regard to case when there is no exact one; names not found are kept as they are.
std::string ResolveBelow(const std::string& root, const std::vector<std::wstring>& names) {
  std::string current = root;
  bool exists = true;
  for (const std::wstring& wide : names) {
    const std::string name = Tools::ToNarrowString(wide);
    std::string next = current + "/" + name;
    struct stat st {};
    if (exists && ::lstat(next.c_str(), &st) != 0) {
      bool found = false;
      if (DIR* dir = ::opendir(current.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
          if (SameNoCase(Tools::ToWideString(entry->d_name), wide)) {
            next = current + "/" + entry->d_name;
            found = true;
            break;
          }
        }
        ::closedir(dir);
      }
      exists = found;
    }
    current = next;
  }
  return current;
}

}  // namespace

// ---- SPathHelper --------------------------------------------------------------------------------

SPathHelper::SPathHelper(bool flagArgument) : noDirectoryQuery(false), reservedFlag(false), flag(flagArgument) {
  if (g_traceModule.load() == 0)
    g_traceModule.store(Tools::TraceRegisterModule(Srv::TraceTag::PathHelper, Srv::TraceTag::DefaultLevel));
}

SPathHelper::~SPathHelper() = default;

unsigned SPathHelper::TraceModule() { return g_traceModule.load(); }

void SPathHelper::ResetCachesForTest() {
  std::lock_guard<std::mutex> guard(g_cacheLock);
  g_computerName.clear();
  g_serverFolder.clear();
  g_serverFolderBuilt = false;
  g_userDataFolder.clear();
  g_userDataFolderBuilt = false;
}

std::wstring SPathHelper::GetComputerName() {
  const unsigned module = g_traceModule.load();
  std::lock_guard<std::mutex> guard(g_cacheLock);
  if (g_computerName.empty() && !noDirectoryQuery) {
    VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetComputerName",
             "() creating CLSID_WinNTSystemInfo instance");
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
      VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetComputerName", "() calling get_ComputerName");
      std::string name(host);
      name = name.substr(0, name.find('.'));
      g_computerName = Tools::ToWideString(Tools::ToUpper(name));
    }
  }
  VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetComputerName", "() returning " << g_computerName);
  return g_computerName;
}

std::wstring SPathHelper::GetUNCSharePath() {
  {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (g_serverFolderBuilt) return g_serverFolder;
  }
  std::wstring folder = L"\\\\" + GetComputerName() + L"\\" + Srv::Res::DataShareName + L"\\" + Srv::Res::ServerFolderName;
  if (folder.back() != L'\\') folder += L'\\';
  std::lock_guard<std::mutex> guard(g_cacheLock);
  if (!g_serverFolderBuilt) {
    g_serverFolder = folder;
    g_serverFolderBuilt = true;
  }
  return g_serverFolder;
}

std::wstring SPathHelper::GetUNCShareDir() {
  {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (g_userDataFolderBuilt) return g_userDataFolder;
  }
  std::wstring folder =
      L"\\\\" + GetComputerName() + L"\\" + Srv::Res::DataShareName + L"\\" + Srv::Res::UserDataFolderName;
  if (folder.back() != L'\\') folder += L'\\';
  std::lock_guard<std::mutex> guard(g_cacheLock);
  if (!g_userDataFolderBuilt) {
    g_userDataFolder = folder;
    g_userDataFolderBuilt = true;
  }
  return g_userDataFolder;
}

bool SPathHelper::GetLocalPath(std::wstring& localPath, const std::wstring& path) {
  const unsigned module = g_traceModule.load();
  VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetLocalPath", "(" << path << ")");
  localPath.clear();
  if (path.size() < 2) return false;
  if (path[0] == L'\\' && path[1] == L'\\') {
    // "\\computer\share\rest": only this computer's data share has a local form.
    std::vector<std::wstring> parts = SplitPath(path.substr(2));
    bool ours = parts.size() >= 2 && !Srv::Res::DataShareName.empty() && SameNoCase(parts[1], Srv::Res::DataShareName);
    if (ours) {
      const std::wstring computer = GetComputerName();
      ours = !computer.empty() && SameNoCase(parts[0], computer);
    }
    for (size_t i = 2; ours && i < parts.size(); ++i)
      if (parts[i] == L"..") ours = false;  // never outside the share
    const std::string root = ours ? Srv::DataShareFolder() : std::string();
    if (root.empty()) {
      VK_TRACE(Tools::TraceWarning, module, this, 0, "SPathHelper::GetLocalPath", "() UNC path's are not supported");
      return false;
    }
    std::string local = ResolveBelow(root, std::vector<std::wstring>(parts.begin() + 2, parts.end()));
    if (IsSeparator(path.back())) local += '/';
    localPath = Tools::ToWideString(local);
    VK_TRACE(Tools::TraceInfo, module, this, 0, "SPathHelper::GetLocalPath", "() data share path, use local folder");
  } else {
    VK_TRACE(Tools::TraceInfo, module, this, 0, "SPathHelper::GetLocalPath", "() use path as is");
    localPath = path;
  }
  VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetLocalPath", "() returning " << localPath);
  return !localPath.empty();
}

bool SPathHelper::PrependBaseDir(std::wstring& path, const std::wstring& baseFolder) {
  if (baseFolder.empty()) return true;
  std::wstring base = Tools::ToLowerW(baseFolder);
  if (base.back() != L'\\' && (path.empty() || path.front() != L'\\')) base += L'\\';
  const std::wstring lowerPath = Tools::ToLowerW(path);
  if (lowerPath.find(base) == std::wstring::npos) path = base + lowerPath;
  return true;
}

bool SPathHelper::IsInServerFolder(const std::wstring& path) {
  const std::wstring folder = Lower(FolderPart(Canonical(path)));
  const std::wstring serverFolder = Lower(GetUNCSharePath());
  if (serverFolder.empty()) return false;
  std::vector<std::wstring> roots{serverFolder};
  std::wstring local;
  if (GetLocalPath(local, GetUNCSharePath())) roots.push_back(Lower(Canonical(local)));
  for (const std::wstring& root : roots) {
    if (folder.compare(0, root.size(), root) != 0) continue;
    for (const wchar_t* data : ServerDataFolders)
      if (EndsWith(folder, data)) return true;
  }
  return false;
}

bool SPathHelper::GetPlayMsgFilePath(int userId, std::wstring& path) {
  const unsigned module = g_traceModule.load();
  std::wstring shortName, scriptPath;
  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    VK_TRACE(Tools::TraceError, module, this, 0, "SPathHelper::GetPlayMsgFilePath",
             "() no configuration store access");
    return false;
  }
  try {
    SConfigStore::STarvoServer::CMUserEntry user = store->GetUsrID(userId, false);
    if (!user.get_IsShortNameNull()) shortName = user.get_ShortName();
    if (!user.get_IsScriptPathNull()) scriptPath = user.get_ScriptPath();
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, module, this, 0, "SPathHelper::GetPlayMsgFilePath", "() " << e.get_Message());
    return false;
  }

  const std::wstring given = path;
  auto opens = [](const std::wstring& candidate) {
    Tools::SFile file(candidate, Tools::FileModeRead, 0);
    return file.IsOpen();
  };
  auto found = [&](const std::wstring& candidate) {
    path = candidate;
    VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetPlayMsgFilePath", "() found: " << path);
    return true;
  };

  if (!given.empty()) {
    const size_t sep = given.find_last_of(L"\\/");
    const std::wstring folder = sep == std::wstring::npos ? std::wstring() : given.substr(0, sep);
    const std::wstring fileName = sep == std::wstring::npos ? given : given.substr(sep + 1);
    if (!folder.empty()) {
      std::wstring localFolder;
      if (!GetLocalPath(localFolder, folder)) {
        VK_TRACE(Tools::TraceWarning, module, this, 0, "SPathHelper::GetPlayMsgFilePath",
                 "(" << folder << ") invalid path and file given!");
        return false;
      }
      const std::wstring candidate = Join(localFolder, fileName);
      if (opens(candidate)) return found(candidate);
    } else {
      std::vector<std::wstring> folders;
      std::wstring own = scriptPath;
      if (!own.empty() && own.back() != L'\\') own += L'\\';
      own += kVoicemailFolder;
      PrependBaseDir(own, GetUNCShareDir());
      folders.push_back(own);

      const std::wstring server = GetUNCSharePath();
      std::wstring defaults = server + kDefaultsFolder + (shortName.empty() ? scriptPath : shortName) + L"\\" + kVoicemailFolder;
      PrependBaseDir(defaults, server);
      folders.push_back(defaults);

      std::wstring voicemail = server + kVoicemailFolder;
      PrependBaseDir(voicemail, server);
      folders.push_back(voicemail);

      std::wstring system = server + kSystemFolder;
      PrependBaseDir(system, server);
      folders.push_back(system);

      for (const std::wstring& candidateFolder : folders) {
        std::wstring localFolder;
        GetLocalPath(localFolder, candidateFolder);  // a refused folder is empty
        const std::wstring candidate = Join(localFolder, fileName);
        if (opens(candidate)) return found(candidate);
      }
    }
  }

  VK_TRACE(Tools::TraceWarning, module, this, 0, "SPathHelper::GetPlayMsgFilePath", "(" << given << ") not found!");
  path.clear();
  return false;
}

bool SPathHelper::GetFile(const std::wstring& pattern, int scope, int userId,
                          const std::vector<std::wstring>& categories, std::wstring& localPath) {
  const unsigned module = g_traceModule.load();
  if (Tools::TraceTest(Tools::TraceInfo3, module)) {
    std::wstring list;
    for (size_t i = 0; i < categories.size(); ++i) list += (i ? L"," : L"") + categories[i];
    VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetFile",
             "() Pattern: '" << pattern << "', scope='" << scope << "', UserID=" << userId << ", Categories=" << list);
  }

  const bool absolute = !pattern.empty() && (IsSeparator(pattern[0]) || (pattern.size() > 1 && pattern[1] == L':'));
  if (absolute && !IsInServerFolder(pattern)) {
    VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetFile", "() use absolute path as is.");
    localPath = pattern;
    return GetPlayMsgFilePath(userId, localPath);
  }

  std::wstring name = pattern;
  const size_t sep = pattern.find_last_of(L"\\/");
  if (sep != std::wstring::npos && sep != 0) {
    name = pattern.substr(sep + 1);
    VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetFile", "() ignore path, use " << name);
  }

  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    VK_TRACE(Tools::TraceWarning, module, this, 0, "SPathHelper::GetFile",
             "() Exception: no configuration store access");
    return false;
  }
  SConfigStore::SFiles::CMFilesFacade files;
  bool result = false;
  try {
    files = store->GetLibManager().GetFilesFacade();
    SConfigStore::SFiles::CMFileListPrimaryCollection list = files.GetFileList(name, scope, categories, userId, true);
    if (list.get_Count() > 0) {
      SConfigStore::SFiles::CMFileListEntry entry = list.get_Item(0);
      localPath = files.GetTarvoFile(entry);
      VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetFile",
               "() file " << entry.get_Name() << ", local at '" << localPath << "'");
      result = true;
    } else {
      VK_TRACE(Tools::TraceInfo3, module, this, 0, "SPathHelper::GetFile", "() file not found.");
    }
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceWarning, module, this, 0, "SPathHelper::GetFile", "() Exception: " << e.get_Message());
    result = false;
  }
  if (!files.IsNull()) files.FreeForReuse();
  return result;
}

// ---- folders ------------------------------------------------------------------------------------

namespace Srv {

std::string StateRoot() { return Tools::GetSpecialFolder(Tools::CSIDL_COMMON_APPDATA); }

std::string DataShareFolder() {
  if (Res::DataShareName.empty()) return std::string();
  const std::string root = StateRoot();
  if (root.empty()) return std::string();
  return root + "/" + Tools::ToNarrowString(Res::DataShareName);
}

bool UsePrivateTempFolder() {
  const std::string folder = Tools::Plat::TempFolder();
  if (!Tools::Plat::MakePrivateFolders(folder)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::setenv("TMPDIR", folder.c_str(), 1) == 0;
}

}  // namespace Srv
