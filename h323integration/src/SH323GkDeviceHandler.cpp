// The devices of one RAS-registered endpoint at the gatekeeper core: a user, fax, gateway or link
// device logged on under one of the endpoint's aliases (or, for users, one device per mixed alias),
// the user's internal numbers, the codecs the endpoint announced, and their renewal and release.
#include <algorithm>
#include <vector>

#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/SettingNames.h"
#include "cds/Base.h"
#include "config/CDSManager.h"
#include "h323/H323Module.h"
#include "h323integration/SH323Endpoint.h"
#include "h323integration/SH323GkServer.h"
#include "velklib/Config.h"
#include "velklib/LockGuard.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

// Uses `this`, so it works in members and in lambdas that capture it, but not in the free
// functions below.
#define GK_TRACE(level, name, text) VK_TRACE(level, H323TraceGk(), this, 0, name, text)

namespace {

std::string ResultName(int result) { return Tools::ToNarrowString(VkTCL::RegisterResultName(result)); }

// An alias the core reports as already registered counts as a match too, so it does not make the
// search move on to the next alias.
bool Accepted(int result) {
  return result == VkTCL::RegisterResults::Success || result == VkTCL::RegisterResults::UserAlreadyRegistered;
}

// The codec bit of a control-layer codec in the endpoint's codec bits; 0 for codecs outside them.
int CodecBit(int codec) {
  // 0 tells FilterCodecs to leave a codec alone, so the endpoint's bits decide only on codecs they
  // can express.
  switch (codec) {
    case VkTCL::CodecTypes::G711a: return GkCodecG711a;
    case VkTCL::CodecTypes::G711u: return GkCodecG711u;
    case VkTCL::CodecTypes::G7231: return GkCodecComp;
    case VkTCL::CodecTypes::G729: return GkCodecG729;
    case VkTCL::CodecTypes::GSMFullRate: return GkCodecGSM;
    case VkTCL::CodecTypes::T38: return GkCodecT38;
    default: return 0;
  }
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------------

SH323GkServer::VkTCLGkData::VkTCLGkData() {
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, "SH323GkServer::VkTCLGkData::VkTCLGkData", "()");
}

SH323GkServer::VkTCLGkData::~VkTCLGkData() {
  // Gives back only the reference the record holds. Releasing the device at the gatekeeper core is
  // a separate step, which Discard makes before it deletes the record.
  if (device) device->DecRef(__FILE__, __LINE__);
  device = nullptr;
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, "SH323GkServer::VkTCLGkData::~VkTCLGkData", "()");
}

// ---- Handler ----------------------------------------------------------------------------------------

SH323GkServer::GkDeviceHandler::GkDeviceHandler(SH323GkServer* server) : server(server) {
  GK_TRACE(Tools::TraceInfo3, "SH323GkServer::GkDeviceHandler::GkDeviceHandler", "()");
}

// Drops the records still listed, together with their alias entries, but releases nothing at the
// core. That is the work of ReleaseDevices, which leaves the list empty for this loop.
SH323GkServer::GkDeviceHandler::~GkDeviceHandler() {
  Tools::SWaitAndSignal guard(server->lock);
  GK_TRACE(Tools::TraceInfo3, "SH323GkServer::GkDeviceHandler::~GkDeviceHandler",
           "() GkDataList size = " << gkDataList.size());
  for (VkTCLGkData* record : gkDataList) {
    if (record && record->device) server->deviceAliases.erase(record->device);
    delete record;
  }
  gkDataList.clear();
}

size_t SH323GkServer::GkDeviceHandler::GetDeviceCount() {
  Tools::SWaitAndSignal guard(server->lock);
  return gkDataList.size();
}

// The list is a copy, but its pointers carry no references of their own: they are valid only as
// long as the records here, or another holder, keep the devices.
std::list<VkTCL::SDevice*> SH323GkServer::GkDeviceHandler::GetDevices() {
  Tools::SWaitAndSignal guard(server->lock);
  std::list<VkTCL::SDevice*> devices;
  for (VkTCLGkData* record : gkDataList)
    if (record) devices.push_back(record->device);
  return devices;
}

int SH323GkServer::GkDeviceHandler::RegisterUserDevice(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                                       int codecs, const std::wstring& product) {
  return Register(User, address, aliases, codecs, product, 0, false);
}

// The codec value 0 removes nothing from a fax device, because Register filters codecs for users
// only.
int SH323GkServer::GkDeviceHandler::RegisterFaxDevice(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                                      int faxChannels, const std::wstring& product) {
  return Register(Fax, address, aliases, 0, product, faxChannels, false);
}

int SH323GkServer::GkDeviceHandler::RegisterTrunkDevice(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                                        bool gateway, const std::wstring&) {
  return Register(Trunk, address, aliases, 0, std::wstring(), 0, gateway);
}

// Creates a device at the core and wraps it in a record that is not in gkDataList yet. The caller
// owns the record until Append takes it or Discard ends it. On failure the result is null and the
// record is already deleted.
SH323GkServer::VkTCLGkData* SH323GkServer::GkDeviceHandler::NewDevice(int deviceType, const Tools::SIpAddress& address,
                                                                      const std::wstring& product, bool fax,
                                                                      int faxChannels) {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::Register";
  auto* record = new (std::nothrow) VkTCLGkData;
  if (!record) return nullptr;
  VkTCL::SGatekeeper* core = server->GetGatekeeperCore();
  // A missing core and a refused registration share this exit, since Discard copes with a record
  // with or without a device.
  if (!core || core->RegisterDevice(deviceType, address, &record->device, false) != 0) {
    GK_TRACE(Tools::TraceError, kName, "() Register device " << address.AddressAsString() << " failed!");
    Discard(record);
    return nullptr;
  }
  if (!record->device) {
    GK_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
    delete record;
    return nullptr;
  }
  if (!product.empty()) record->device->SetVersion(product);
  if (fax && faxChannels > 0) record->device->SetFaxDevice(true);
  return record;
}

// The device is released at the core first, while the record's reference still keeps it alive;
// deleting the record then gives that reference back. The record must not be in gkDataList by
// then, or the list would keep a dangling pointer.
void SH323GkServer::GkDeviceHandler::Discard(VkTCLGkData* record) {
  if (!record) return;
  if (record->device) {
    if (VkTCL::SGatekeeper* core = server->GetGatekeeperCore()) core->ReleaseDevice(record->device);
  }
  delete record;
}

// Passes the record to the handler, so from here it has to leave the list before it is deleted.
// The alias map and the list change under one lock, so whoever holds that lock sees the device in
// both or in neither.
void SH323GkServer::GkDeviceHandler::Append(VkTCLGkData* record, const std::wstring& alias, const std::string& ip,
                                            Kind kind, bool e164, bool mixed) {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::Register";
  Tools::SWaitAndSignal guard(server->lock);
  server->deviceAliases[record->device] = alias;
  const std::string text = Tools::ToNarrowString(alias);
  const char* which = mixed ? "mixed" : e164 ? "E.164" : "H.323";
  if (kind == Trunk)
    GK_TRACE(Tools::TraceInfo, kName,
             "() Trunk device with IP " << ip << " and " << which << " alias '" << text
                                        << "' registered at gatekeeper server.");
  else
    GK_TRACE(Tools::TraceInfo, kName,
             "() " << (kind == Fax ? "Fax device " : "Device ") << ip << " with " << which << " alias '" << text
                   << "' registered at gatekeeper server.");
  gkDataList.push_back(record);
}

void SH323GkServer::GkDeviceHandler::FilterCodecs(VkTCL::SDevice* device, int codecs) {
  // This value skips the filter and leaves the device's codec list as it is.
  if (codecs == 0x4F) return;
  VkTCL::SMediaChannelInfoList list = device->GetSupportedMIList();
  // Runs from the back because a removal moves the later entries down. With three entries it
  // visits 2, 1 and 0, and removing 1 shifts only the entry already checked. The test comes before
  // the decrement, so the unsigned index also ends the loop at once for an empty list.
  for (size_t i = list.Size(); i-- > 0;) {
    const int bit = CodecBit(list[i].codec);
    if (bit != 0 && (codecs & bit) == 0) list.Remove(i);
  }
  device->SetSupportedMIList(list);
}

int SH323GkServer::GkDeviceHandler::Register(Kind kind, const Tools::SIpAddress& address, H323GkAliases& aliases,
                                             int codecs, const std::wstring& product, int faxChannels, bool gateway) {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::Register";
  const std::string ip = address.AddressAsString();
  const int deviceType = kind == Trunk ? (gateway ? VkTCL::DeviceTypes::Gateway : VkTCL::DeviceTypes::Link)
                                       : VkTCL::DeviceTypes::H323Client;
  VkTCLGkData* record = NewDevice(deviceType, address, kind == Trunk ? std::wstring() : product, kind == Fax,
                                  faxChannels);
  // For use only while the record is not listed yet, since Discard deletes it. For users and fax
  // devices the lists of registered aliases are emptied as well, so that a failure leaves none
  // standing; a trunk's lists are not touched here.
  auto fail = [&](int result) {
    if (kind != Trunk) {
      aliases.regH323Alias.clear();
      aliases.regE164Aliases.clear();
      if (kind == User) aliases.regMixedAliases.clear();
    }
    Discard(record);
    return result;
  };
  if (!record) return fail(VkTCL::RegisterResults::Failure);

  // The endpoint's H.323 aliases first, then its E.164 aliases.
  for (int phase = 0; phase < 2; ++phase) {
    const bool e164 = phase == 1;
    if (e164 && kind != Trunk) {
      aliases.regH323Alias.clear();
      aliases.regE164Aliases.clear();
    }
    const std::vector<std::string> candidates = e164 ? aliases.rrqE164Aliases : aliases.rrqH323Aliases;
    for (const std::string& alias : candidates) {
      const std::wstring wide = Tools::ToWideString(alias);
      int entityType = 0, entityId = 0;
      const int result = record->device->RegisterAlias(wide, entityType, entityId);
      if (!Accepted(result)) {
        const char* which = e164 ? "E.164" : "H.323";
        if (kind == Trunk) {
          GK_TRACE(Tools::TraceWarning, kName,
                   "() Cannot register trunk device with IP " << ip << " and " << which << " alias '" << alias
                                                              << "' at gatekeeper server, result= " << ResultName(result));
          if (e164)
            aliases.regE164Aliases.clear();
          else
            aliases.regH323Alias.clear();
        } else {
          GK_TRACE(Tools::TraceWarning, kName,
                   "() Cannot register " << (kind == Fax ? "Fax device " : "device ") << ip << " with " << which
                                         << " alias '" << alias << "' at gatekeeper server (" << ResultName(result)
                                         << ")");
        }
        continue;
      }
      if (e164) aliases.regE164Aliases.push_back(alias);
      // The entity id returned for the alias serves as the user id here. GetUserNumbers returns
      // false only for id 0, so a user without internal numbers is still registered.
      if (kind != Trunk && !GetUserNumbers(entityId, aliases)) {
        GK_TRACE(Tools::TraceError, kName,
                 "() Could not get user extensions for " << (kind == Fax ? "Fax user" : "user") << " of device " << ip
                                                         << " with " << (e164 ? "E.164" : "H.323") << " alias '"
                                                         << alias << "' !");
        return fail(VkTCL::RegisterResults::Failure);
      }
      // Takes the alias that matched, even when it came from the E.164 list.
      aliases.regH323Alias = alias;
      // Id and type are kept in the record because ReleaseDevices needs both to release the entity
      // later.
      record->entityId = entityId;
      record->entityType = entityType;
      Append(record, wide, ip, kind, e164, false);
      if (kind == User) FilterCodecs(record->device, codecs);
      return 0;
    }
  }

  if (kind == User) {
    aliases.regE164Aliases.clear();
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    // The setting counts as on when it is absent, and upper or lower case does not matter. Any
    // value other than yes ends the registration here.
    if (Tools::ToUpper(options.GetStringWithDefault(VkTCL::Setting::H323::H323UseMixedAliases, "Yes")) != "YES") {
      GK_TRACE(Tools::TraceWarning, kName,
               "() No matching alias to register user device " << ip
                                                               << " at gatekeeper server and no mixed alias registration.");
      return fail(VkTCL::RegisterResults::Failure);
    }
    // RegisterMixed gets `record` by reference and uses it up on each of its ways out, so it must
    // not be discarded here as well.
    return RegisterMixed(address, aliases, record, product);
  }
  if (kind == Fax)
    GK_TRACE(Tools::TraceWarning, kName, "() No matching alias to register user device " << ip << " at gatekeeper server.");
  else
    GK_TRACE(Tools::TraceWarning, kName,
             "() No matching alias to register gateway device " << ip << " at gatekeeper server.");
  return fail(VkTCL::RegisterResults::Failure);
}

// One device per mixed alias (an H.323 alias followed by an E.164 alias). `record` holds a device
// without an alias; it is used up or released here.
int SH323GkServer::GkDeviceHandler::RegisterMixed(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                                  VkTCLGkData*& record, const std::wstring& product) {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::Register";
  const std::string ip = address.AddressAsString();
  // Returned only if not a single device gets registered; a skipped duplicate changes it below.
  int result = VkTCL::RegisterResults::Failure;
  std::vector<VkTCLGkData*> registered;  // this attempt's devices, in gkDataList
  // A failure releases every device this attempt registered: no device stays without its
  // registration, and the caller may drop the handler.
  auto fail = [&](int failure) {
    aliases.regH323Alias.clear();
    aliases.regE164Aliases.clear();
    aliases.regMixedAliases.clear();
    Discard(record);
    // `record` is the variable in Register, so it is cleared there too and does not go on pointing
    // to a deleted record.
    record = nullptr;
    for (VkTCLGkData* done : registered) {
      {
        // The record leaves the list and the alias map under the lock, and only then is it
        // released without the lock, so no other thread finds it through the server meanwhile.
        Tools::SWaitAndSignal guard(server->lock);
        gkDataList.remove(done);
        server->deviceAliases.erase(done->device);
      }
      // The entity has to be released before Discard, which deletes the record holding its type
      // and id.
      done->device->Release(done->entityType, done->entityId);
      Discard(done);
    }
    return failure;
  };

  size_t combinations = 0;
  bool cut = false, ended = false;
  for (const std::string& h323 : aliases.rrqH323Aliases) {
    for (const std::string& e164 : aliases.rrqE164Aliases) {
      // Skipped and refused pairings count too, so the cap bounds the work and not just the number
      // of devices. The flag is needed because the break leaves only the inner loop.
      if (++combinations > MaxMixedCombinations) {
        cut = true;
        break;
      }
      // Joining can give the same text twice: "A" with "11" and "A1" with "1" both give "A11". The
      // search below keeps such a repeat from taking a second device.
      const std::string mixed = h323 + e164;
      if (std::find(aliases.regMixedAliases.begin(), aliases.regMixedAliases.end(), mixed) !=
          aliases.regMixedAliases.end()) {
        GK_TRACE(Tools::TraceWarning, kName,
                 "() Skip register device " << ip << " with mixed alias '" << mixed
                                            << "' at gatekeeper server because mixed alias is already registered!");
        // Matters only when this attempt registers nothing, that is, when the alias was in
        // regMixedAliases beforehand. With at least one registered device the method returns 0.
        result = VkTCL::RegisterResults::UserAlreadyRegistered;
        continue;
      }
      int entityType = 0, entityId = 0;
      const std::wstring wide = Tools::ToWideString(mixed);
      const int answer = record->device->RegisterAlias(wide, entityType, entityId);
      if (!Accepted(answer)) {
        GK_TRACE(Tools::TraceWarning, kName,
                 "() Cannot register device " << ip << " with H.323 alias '" << mixed << "' at gatekeeper server ("
                                              << ResultName(answer) << ")");
        // The device still has no alias and is offered the next combination.
        continue;
      }
      if (!GetUserNumbers(entityId, aliases)) {
        GK_TRACE(Tools::TraceError, kName,
                 "() Could not get user extensions for user of device " << ip << " with mixed alias '" << mixed
                                                                        << "' !");
        return fail(VkTCL::RegisterResults::Failure);
      }
      aliases.regMixedAliases.push_back(mixed);
      record->entityId = entityId;
      record->entityType = entityType;
      Append(record, wide, ip, User, false, true);
      registered.push_back(record);
      // The next mixed alias gets a device of its own; without one the phase ends here.
      record = NewDevice(VkTCL::DeviceTypes::H323Client, address, product, false, 0);
      // The devices registered so far are kept, and the attempt counts as successful with them.
      if (!record) {
        ended = true;
        break;
      }
    }
    if (cut || ended) break;
  }
  if (cut)
    GK_TRACE(Tools::TraceWarning, kName,
             "() Mixed alias registration of device " << ip << " stopped after " << MaxMixedCombinations
                                                      << " combinations");
  // Each success creates a device ahead for the next alias, so one is usually left over. With two
  // H.323 and two E.164 aliases, all four pairings accepted and within the cap, five devices are
  // created and four stay.
  if (record) {
    GK_TRACE(Tools::TraceInfo3, kName, "() Releasing last device...");
    Discard(record);
    record = nullptr;
  }
  if (!registered.empty()) {
    GK_TRACE(Tools::TraceInfo, kName, "() Register of " << registered.size() << " mixed alias device(s) was successful!");
    return 0;
  }
  GK_TRACE(Tools::TraceWarning, kName, "() No matching alias to register user device " << ip << " at gatekeeper server.");
  // `record` is null and `registered` empty by now, so `fail` only empties the alias lists and
  // passes the result on.
  return fail(result);
}

// Appends the user's internal numbers to regE164Aliases. Missing numbers and errors of the
// configuration store are traced but still give true. Numbers appended before an error stay in the
// list.
bool SH323GkServer::GkDeviceHandler::GetUserNumbers(int userId, H323GkAliases& aliases) {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::GetUserNumbers";
  if (userId == 0) {
    GK_TRACE(Tools::TraceError, kName, "() Invalid user Id!");
    return false;
  }
  try {
    CDS::SCDSManager* cache = CDS::GetCDSManager();
    // Thrown to reach the handler below, so a missing cache is traced like a failed read and does
    // not stop the registration.
    if (!cache) throw SConfigStore::CMException(L"the configuration-store cache is not running");
    const auto numbers = cache->GetUsrID(userId, false).get_InternalNumberEntryCollection();
    const int count = numbers.get_Count();
    if (count > 0) {
      GK_TRACE(Tools::TraceInfo, kName, "(" << userId << ") owns " << count << " internal number(s)");
      for (int i = 0; i < count; ++i) {
        const std::string number = Tools::ToNarrowString(numbers.get_Item(i).get_Number());
        aliases.regE164Aliases.push_back(number);
        // Limits the trace, not the result: of 30 numbers all are added, and the 21 with index 0
        // to 20 are traced.
        if (i <= 20) GK_TRACE(Tools::TraceInfo3, kName, "(" << userId << ") found internal number[" << i << "]= " << number);
      }
    } else {
      GK_TRACE(Tools::TraceError, kName, "(" << userId << ") NO internal numbers found!");
    }
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, kName,
             "() could not retrieve internal numbers for user Id=" << userId << ", CDSErr= "
                                                                   << Tools::ToNarrowString(e.get_Message()));
  }
  return true;
}

// Passes the renewal on to each listed device, with the server's lock held throughout. Entries
// without a record or device are traced and skipped, and the result is true regardless.
bool SH323GkServer::GkDeviceHandler::ReRegisterDevices() {
  Tools::SWaitAndSignal guard(server->lock);
  for (VkTCLGkData* record : gkDataList) {
    if (!record)
      GK_TRACE(Tools::TraceError, "SH323GkServer::GkDeviceHandler::ReRegisterDevices", "() Invalid pointer to VkTCLGkData!");
    else if (!record->device)
      GK_TRACE(Tools::TraceError, "SH323GkServer::GkDeviceHandler::ReRegisterDevices", "() Invalid pointer to device!");
    else
      record->device->ReRegistered();
  }
  return true;
}

// Ends the listed devices from the front until the list is empty. The list is checked anew after
// each one, so a record appended while the lock was open is released as well.
bool SH323GkServer::GkDeviceHandler::ReleaseDevices() {
  static const char* const kName = "SH323GkServer::GkDeviceHandler::ReleaseDevices";
  Tools::SLockGuard lock(server->lock);
  while (!gkDataList.empty()) {
    VkTCLGkData* record = gkDataList.front();
    // Taken off the list before the lock is opened, so no other thread finds the record there
    // while it is being released. Both `continue` exits below come before the Unlock, so the
    // loop's test runs locked.
    gkDataList.pop_front();
    if (!record) {
      GK_TRACE(Tools::TraceError, kName, "() Invalid pointer to VkTCLGkData!");
      continue;
    }
    if (!record->device) {
      GK_TRACE(Tools::TraceError, kName, "() Invalid pointer to device!");
      delete record;
      continue;
    }
    server->deviceAliases.erase(record->device);
    // Clearing the calls and releasing the device reach into the endpoint and the core, so the
    // server's lock is not held across them.
    lock.Unlock();
    VkTCL::SDevice* device = record->device;
    // The device's calls are cleared first, while its entity is still logged on. Without an
    // endpoint this step is left out and the release goes on.
    if (device->GetChannelCount(true) != 0 || device->GetChannelCount(false) != 0) {
      if (SH323Endpoint* endpoint = server->GetH323EndPoint()) endpoint->ClearCallsOfDevice(device);
    }
    // A failed release is only traced. The record is already off the list, so it has to be
    // discarded here in any case or it would leak.
    if (device->Release(record->entityType, record->entityId) != 0)
      GK_TRACE(Tools::TraceError, kName, "() Failed to release entity!");
    Discard(record);
    lock.Lock();
  }
  return true;
}
