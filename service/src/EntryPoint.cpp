#include "service/EntryPoint.h"

#include <iostream>
#include <map>
#include <mutex>

#include "com/Registration.h"
#include "seam/AdminSeam.h"
#include "service/Console.h"
#include "service/ProgramInfo.h"
#include "standby/KeepAliveKey.h"
#include "velklib/Home.h"
#include "velklib/String.h"

namespace Srv {

namespace {

struct SwitchName {
  const char* name;
  Switch which;
};

const SwitchName switchNames[] = {
    {"UnregServer", Switch::UnregServer}, {"UnregCOMServer", Switch::UnregComServer},
    {"RegServer", Switch::RegServer},     {"Service", Switch::Service},
    {"COMService", Switch::ComService},   {"XPSP2Config", Switch::XPSP2Config},
    {"StandbyKey", Switch::StandbyKey},
};

Switch SwitchOf(const std::string& text) {
  const std::string lower = Tools::ToLower(text);
  for (const SwitchName& s : switchNames)
    if (lower == Tools::ToLower(s.name)) return s.which;
  return Switch::None;
}

std::mutex creatorLock;
std::map<GUID, Com::InstanceCreator>& Creators() {
  static std::map<GUID, Com::InstanceCreator> creators;
  return creators;
}

HRESULT CreateThrough(REFCLSID clsid, IUnknown* outer, REFIID iid, void** out) {
  Com::InstanceCreator creator = nullptr;
  {
    std::lock_guard<std::mutex> guard(creatorLock);
    auto it = Creators().find(clsid);
    if (it != Creators().end()) creator = it->second;
  }
  // Otherwise the library that builds the class registered it with the start-up seam.
  if (!creator) creator = GetClassCreator(clsid);
  if (!creator) {
    if (out) *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return creator(outer, iid, out);
}

HRESULT CreateSClPhone(IUnknown* outer, REFIID iid, void** out) { return CreateThrough(ClsidSClPhone, outer, iid, out); }
HRESULT CreateSClPBX(IUnknown* outer, REFIID iid, void** out) { return CreateThrough(ClsidSClPBX, outer, iid, out); }
HRESULT CreatePBXConfig(IUnknown* outer, REFIID iid, void** out) { return CreateThrough(ClsidPBXConfig, outer, iid, out); }

// Makes the key of a master/standby pair on the first server and says how it reaches the second.
long MakeStandbyKey() {
  const std::string path = Standby::DefaultPairKeyPath();
  std::string why;
  if (!Standby::CreatePairKey(path, why)) {
    std::cerr << "tarvosrv: " << why << std::endl;
    return 1;
  }
  std::cout << "The key of the standby pair is in " << path << " (mode 0600).\n"
            << "Copy it to the same place on the other server of the pair, keeping it readable by its owner only,\n"
            << "for example: scp -p " << path << " root@OTHER-SERVER:" << path << "\n";
  return 0;
}

}  // namespace

std::string CommandText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    if (!text.empty()) text += ' ';
    text += argv[i];
  }
  return text;
}

Switch ScanSwitches(const std::string& commandText) {
  for (size_t i = 0; i < commandText.size(); ++i) {
    if (commandText[i] != '-' && commandText[i] != '/') continue;
    Switch found = SwitchOf(commandText.substr(i + 1));
    if (found != Switch::None) return found;
  }
  return Switch::None;
}

std::vector<std::string> SwitchProblems(int argc, const char* const* argv) {
  std::vector<std::string> problems;
  std::vector<std::string> known;
  for (int i = 1; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    const std::string word = argv[i];
    // A word that begins with a marker and has no further '/' looks like a switch; paths do not.
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/') || word.find('/', 1) != std::string::npos) continue;
    std::string name = word.substr(1);
    if (word[0] == '-' && name.size() > 1 && name[0] == '-') name.erase(0, 1);  // --RegServer
    if (SwitchOf(name) == Switch::None) {
      problems.push_back("unknown switch '" + word + "'");
      continue;
    }
    known.push_back(word);
    if (i + 1 < argc) problems.push_back("switch '" + word + "' must be the last argument");
  }
  if (known.size() > 1) {
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "'" : ", '") + k + "'";
    problems.push_back("one switch at a time, not " + list);
  }
  return problems;
}

std::vector<Com::SObjectMapEntry> ObjectMap() {
  return {
      {ClsidSClPhone, L"SClPhone", &CreateSClPhone},
      {ClsidSClPBX, L"SClPBX", &CreateSClPBX},
      {ClsidPBXConfig, L"PBXConfig", &CreatePBXConfig},
  };
}

void SetClassCreator(REFCLSID clsid, Com::InstanceCreator creator) {
  std::lock_guard<std::mutex> guard(creatorLock);
  if (creator)
    Creators()[clsid] = creator;
  else
    Creators().erase(clsid);
}

int AnswerWithoutStarting(int argc, const char* const* argv) {
  // Asking for help never registers or starts anything.
  if (Console::IsHelpRequest(argc, argv)) {
    Console::WriteHelp(std::cout);
    return 0;
  }
  // A mistyped or doubled switch changes nothing: no registration, no install, no server.
  if (const std::vector<std::string> problems = SwitchProblems(argc, argv); !problems.empty()) {
    for (const std::string& problem : problems) std::cerr << "tarvosrv: " << problem << std::endl;
    Console::WriteHelp(std::cerr);
    return 2;
  }
  return -1;
}

long TarvoSrvMain(CServiceModule& module, int argc, const char* const* argv) {
  if (const int answered = AnswerWithoutStarting(argc, argv); answered >= 0) return answered;
  module.Init(nullptr, IdsServiceName, IdsDisplayName, IdsDescription, LibId, ObjectMap());
  module.SetServiceMode(true);

  switch (ScanSwitches(CommandText(argc, argv))) {
    case Switch::UnregServer: return module.UnregisterServer(false);
    case Switch::UnregComServer: return module.UnregisterServer(true);
    case Switch::RegServer: return module.RegisterServer(true, false, false);
    case Switch::Service: return module.RegisterServer(true, true, false);
    case Switch::ComService: return module.RegisterServer(true, true, true);
    case Switch::XPSP2Config: return module.ConfigureForXPSP2();
    case Switch::StandbyKey: return MakeStandbyKey();
    case Switch::None: break;
  }
  const std::string program = Tools::ToNarrowString(module.GetServiceName());

  const long opened = Com::OpenAppIdKey(AppId);
  if (opened != ERROR_SUCCESS) {
    std::cerr << program << ": the server is not registered (HKEY_CLASSES_ROOT\\" << Tools::ToNarrowString(Com::AppIdKeyPath(AppId))
              << " cannot be opened, error " << opened << "); register it with -RegServer or -Service" << std::endl;
    return opened;
  }
  std::wstring localService;
  module.SetServiceMode(Com::ReadAppIdString(AppId, LocalServiceValue, localService));

  std::vector<std::string> parameters;
  for (int i = 1; i < argc && argv; ++i)
    if (argv[i]) parameters.push_back(argv[i]);
  module.SetStartParameters(std::move(parameters));
  // Two servers on one home would share one store and one watchdog.
  Tools::Plat::SHomeLock homeLock;
  if (std::string error; !homeLock.Acquire("tarvosrv", error)) {
    std::cerr << program << ": " << error << std::endl;
    return ERROR_ALREADY_EXISTS;
  }
  module.Start();
  return static_cast<long>(module.GetStatus().dwWin32ExitCode);
}

}  // namespace Srv
