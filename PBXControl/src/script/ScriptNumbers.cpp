// Numbers a script compares and the users a vanity number stands for.
#include "ScriptServerInternal.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "config/CDSManager.h"
#include "service_base/WildcardMatch.h"

namespace PBXCtl {

int SScriptServer::GetUNByVanityNum(const std::wstring& vanityNumber) {
  constexpr const char* name = "SScrServer::GetUNByVanityNum";
  return UserRequest(name, false, Tools::TraceError, [&](CDS::SCDSManager& store, int) {
    SConfigStore::STarvoServer::CMTarvoServerFacade facade;
    try {
      facade = store.GetLibManager().GetTarvoServerFacade();
      const SConfigStore::CMSIntList found =
          facade.GetUserByVanitiyNumberAndExistingFile(vanityNumber, L"name.wav", 3, false, true);
      std::ostringstream ids;
      for (int id : found) ids << " " << id;
      SCR_TRACE(Tools::TraceInfo, name, "() found user ids:" << ids.str());
      const std::vector<int> list = found.Items();
      Confirm([&](SScriptHostItf& h) { return h.GetUNByVanityNumConf(list); });
    } catch (...) {
      if (!facade.IsNull()) facade.FreeForReuse();
      throw;
    }
    facade.FreeForReuse();
    return 0;
  });
}

int SScriptServer::CompareNumReq(const std::wstring& number, const std::wstring& list) {
  constexpr const char* name = "SScriptServer::CompareNumReq";
  SScriptLock lock(ScriptLockStore());
  SCR_TRACE(Tools::TraceInfo3, name, "(" << number << ", '" << list << "')");
  VkTCL::SDevice* device = callHub ? callHub->ScrDevice() : nullptr;
  if (!device && callHub) device = callHub->ScrFirstResolvedDevice();
  if (!device) {
    Confirm([](SScriptHostItf& h) { return h.CompareNumConf(0); });
    return 0;
  }
  Tools::SWString trimmed(number);
  trimmed.Trim();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    Tools::SWString entryText(list.substr(start, end - start));
    start = end + 1;
    entryText.Trim();
    if (entryText.empty()) continue;
    VkTCL::SAddressParams num(trimmed, false), entry(entryText, false);
    // A canonical entry is compared with the number's canonical form, and the other way round.
    auto toCanonical = [&](VkTCL::SAddressParams& address) {
      VkTCL::SAddressParams converted = address;
      if (device->ConvertNumber(converted, address, 1, std::wstring(), ScriptTraceId()) == 0) address = converted;
    };
    const bool entryCanonical = entry.GetAddressType() == VkTCL::AddressTypes::Canonical;
    const bool numberCanonical = num.GetAddressType() == VkTCL::AddressTypes::Canonical;
    if (entryCanonical && !numberCanonical)
      toCanonical(num);
    else if (numberCanonical && !entryCanonical)
      toCanonical(entry);
    if (WildcardMatch(entry.GetAddress(), num.GetAddress())) {
      Confirm([](SScriptHostItf& h) { return h.CompareNumConf(1); });
      SCR_TRACE(Tools::TraceInfo3, name, "() " << trimmed << " matches " << entryText);
      return 0;
    }
  }
  SCR_TRACE(Tools::TraceInfo3, name, "(" << number << ", '" << list << "') no match");
  Confirm([](SScriptHostItf& h) { return h.CompareNumConf(0); });
  return 0;
}

}  // namespace PBXCtl
