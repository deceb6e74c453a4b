// Small services a script uses beside its call: the server's data folder, canonical numbers, the
// playing time of an audio file, uploads into the user's file store, and facts about its user.
#include <fstream>
#include <string_view>

#include "ScriptServerInternal.h"
#include "VkTCL/Gatekeeper.h"
#include "cds/RoutingScript.h"
#include "config/CDSManager.h"
#include "velklib/File.h"
#include "velklib/Path.h"
#include "velklib/Process.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

namespace {

// The user whose script runs; 0 without call hub.
int ScriptUser(SScriptCallHubItf* hub) { return hub ? hub->ScrUserId() : 0; }

}  // namespace

void SScriptServer::DataFolder(std::wstring& folder) {
  {
    SScriptLock lock(ScriptLockStore());
    if (!callHub) return;
  }
  std::wstring path = Tools::Utf8ToWide(Tools::GetSpecialFolder(Tools::CSIDL_LOCAL_APPDATA));
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'/';
  if (Tools::SProcess* process = Tools::SProcess::Instance()) {
    path += process->GetNameW() + L"/";
    path += Tools::GetFileNameW(process->GetModulePath());
  }
  path += L"/Data/";
  Tools::CreatePathFolder(path);
  folder = path;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::DataFolder", "() returning " << folder);
}

int SScriptServer::ConvertToCanonical(std::wstring& number) {
  int user = 0;
  {
    SScriptLock lock(ScriptLockStore());
    if (!callHub) return 1;
    user = callHub->ScrUserId();
  }
  VkTCL::SGatekeeper* gk = PBXServices().gatekeeper;
  const std::wstring in = number;
  std::wstring out = number;
  const int answer = gk ? gk->ConvertToCanonicalForEntity(out, in, VkTCL::EntityTypes::Client, user, ScriptTraceId()) : 1;
  if (answer == 0) number = out;
  SCR_TRACE(Tools::TraceInfo, "SScriptServer::ConvertToCanonical", "() returning " << number);
  return answer == 0 ? 0 : 1;
}

void SScriptServer::GetAudioFileLength(const std::wstring& file, int& lengthSeconds) {
  constexpr const char* name = "SScriptServer::GetAudioFileLength";
  lengthSeconds = 0;
  int user = 0;
  {
    SScriptLock lock(ScriptLockStore());
    user = ScriptUser(callHub);
  }
  if (user == 0) return;
  std::wstring local = file;
  SFileLookupItf* files = PBXServices().fileLookup;
  if (!files || !files->GetFile(file, 0x7FFFFFFF, user, CDS::GetEmptyCategoryList(), local)) return;
  std::wstring uncompressed;
  SAudiofileCompressorItf* compressor = PBXServices().compressor;
  if (compressor) {
    const int r = compressor->DecompressFile(local, uncompressed, ScriptTraceId());
    if (r == 1) uncompressed = local;  // plain WAV already
    else if (r != 0) uncompressed.clear();
  }
  auto lines = [&] {
    std::ostringstream s;
    s << "() returning " << lengthSeconds << "\nszAudioFile:   " << file << "\nszLocalFile:   " << local
      << "\nszUncomprFile: ";
    return s.str();
  };
  SMediaControlItf* media = PBXServices().mediaControl;
  if (!media || uncompressed.empty()) {
    SCR_TRACE(Tools::TraceWarning, name, lines() << "<error>");
    return;
  }
  int64_t durationMs = 0;
  const bool failed = media->GetSoundFileInfo(uncompressed, durationMs);
  if (!failed) {
    lengthSeconds = static_cast<int>(durationMs / 1000);
    SCR_TRACE(Tools::TraceInfo3, name, lines() << uncompressed);
  } else {
    SCR_TRACE(Tools::TraceWarning, name, lines() << uncompressed << " " << failed);
  }
}

int SScriptServer::UploadFileReq(const SUploadFileParams& params) {
  constexpr const char* name = "SScriptServer::UploadFileReq";
  std::ostringstream text;
  PrintUploadFileParams(text, params);
  SCR_TRACE(Tools::TraceInfo3, name, "()\n" << text.str());
  int user = 0;
  {
    SScriptLock lock(ScriptLockStore());
    user = ScriptUser(callHub);
  }
  bool done = false;
  std::vector<unsigned char> content;
  CDS::SCDSManager* store = PBXServices().configCache;
  if (user != 0 && store && ReadAllowedFile(params.FilePath, content)) {
    SConfigStore::SFiles::CMFilesFacade files;
    try {
      files = store->GetLibManager().GetFilesFacade();
      std::ostringstream category;
      PrintFileCategory(category, params.FileCategory);
      const std::string known = category.str();
      const std::wstring categoryName = known == "<unknown>" ? std::wstring(L"Other") : Tools::Utf8ToWide(known);
      // A routing script the server would refuse to run is not stored as one.
      const std::string problem =
          known == SConfigStore::kRoutingScriptCategory
              ? SConfigStore::RoutingScriptProblem(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))
              : std::string();
      if (problem.empty()) {
        files.AddTarvoFile(params.Name, 1, categoryName, user, params.Description, content, params.bOverWrite);
        done = true;
      } else {
        SCR_TRACE(Tools::TraceWarning, name, "() " << Tools::WideToUtf8(params.Name) << " not stored: " << problem);
      }
    } catch (const SConfigStore::CMException& x) {
      SCR_TRACE(Tools::TraceInfo3, name, "() " << x.get_Message());
    }
    if (!files.IsNull()) files.FreeForReuse();
  }
  SScriptLock lock(ScriptLockStore());
  Confirm([&](SScriptHostItf& h) { return h.UploadFileConf(done ? ScriptErr::Success : ScriptErr::Failure); });
  return 0;
}

int SScriptServer::IsMatchingSit(int situation) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo, "SScrServer::IsMatchingSit", "(" << situation << ")");
  return ScriptErr::NotImplemented;
}

// ---- the user ------------------------------------------------------------------------------------

int SScriptServer::IsConfUserReq() {
  constexpr const char* name = "SScrServer::IsConfUserReq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  bool conference = false;
  const int user = callHub->ScrUserId();
  if (user == 0) {
    SCR_TRACE(Tools::TraceWarning, name, "() no resolved script user -> return 'false'");
  } else {
    try {
      CDS::SCDSManager* store = PBXServices().configCache;
      if (!store) throw SConfigStore::CMException(L"no configuration store");
      SConfigStore::STarvoServer::CMUserEntry entry = store->GetUsrID(user, false);
      if (!entry.get_IsConferenceUserNull()) conference = entry.get_ConferenceUser();
    } catch (const SConfigStore::CMException& x) {
      SCR_TRACE(Tools::TraceError, name, "() " << x.get_Message());
    }
  }
  SCR_TRACE(Tools::TraceInfo, name, "() is conference user: " << YesNo(conference));
  Confirm([&](SScriptHostItf& h) { return h.IsConfUserConf(conference); });
  return 0;
}

int SScriptServer::UserGetUsrIDRq() {
  constexpr const char* name = "SScriptServer::UserGetUsrIDRq";
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const int user = callHub->ScrUserId();
  if (user == 0) {
    SCR_TRACE(Tools::TraceError, name, "() failed, no user");
    return 1;
  }
  Confirm([&](SScriptHostItf& h) { return h.UserGetUsrIDConf(user); });
  SCR_TRACE(Tools::TraceInfo, name, "() returning " << user);
  return 0;
}

int SScriptServer::UserGetNameRq() {
  return UserRequest("SScriptServer::UserGetNameRq", true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    const std::wstring userName = store.GetUsrNameByID(user, false);
    Confirm([&](SScriptHostItf& h) { return h.UserGetNameConf(userName); });
    return 0;
  });
}

int SScriptServer::UserGetUTCBias() {
  constexpr const char* name = "SScriptServer::UserGetUTCBias";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    SConfigStore::STarvoServer::CMUserEntry entry = store.GetUsrID(user, false);
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = store.GetServerFacade();
    const int bias = entry.GetUTCBias(facade);
    Confirm([&](SScriptHostItf& h) { return h.UserGetUTCBiasConf(bias); });
    SCR_TRACE(Tools::TraceInfo, name, "() returning " << bias);
    return 0;
  });
}

int SScriptServer::IsUserOrGrpBusyReq(const std::wstring& number) {
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  SCR_TRACE(Tools::TraceInfo3, "SScriptSrv::IsUserOrGrpBusyReq",
            "(" << number << ") query busy info for user or group number");
  SPBXCtlScriptIsBusyReqEvt request(nullptr);
  request.who = number;
  return ProcessFSM(request) ? 0 : 1;
}

}  // namespace PBXCtl
