// A registered device: its logins (decided by the gatekeeper, recorded here), release, sign of life,
// entity data, codecs, status signal and description.
#include "Gatekeeper/DeviceImpl.h"

#include <boost/regex.hpp>
#include <sstream>
#include <typeinfo>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "GkInternal.h"
#include "VkTCL/InfoMessage.h"
#include "velklib/String.h"
#include "media_settings/CompressionCodec.h"

namespace VkGk {

using namespace Internal;
using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;
using VkTCL::DeviceType;
namespace RR = VkTCL::ResolveResults;
namespace Reg = VkTCL::RegisterResults;

namespace {

std::string RegName(int result) { return N(VkTCL::RegisterResultName(result)); }

}  // namespace

int ToRegisterResult(int result) {
  switch (result) {
    case RR::Success:
    case RR::Failure:
    case RR::NotImpl:
    case RR::InvalidArg:
    case RR::Ambiguous:
    case RR::AccessDenied:
    case RR::UserAlreadyRegistered: return result;
    case RR::AccountDisabled:
    case GkLoginsDisabled: return Reg::AccountDisabled;
    // The results that mean "found" count as success.
    case RR::UserUnregistered:
    case RR::SuccessVoiceMail:
    case RR::SuccessGroup:
    case RR::SuccessConferenceNoCallsAllowed: return Reg::Success;
    default: return Reg::Failure;
  }
}

SDeviceImpl::SDeviceImpl(SGatekeeperImpl* gatekeeper, int deviceType, const Tools::SIpAddress& address,
                         unsigned long traceContext)
    : SNumberConverter(0, traceContext), gatekeeper(gatekeeper), deviceType(deviceType), address(address) {
  GK_TRACE(Tools::TraceInfo3, this, "SDeviceImpl::SDeviceImpl", "()");
}

SDeviceImpl::~SDeviceImpl() {
  if (entityId != 0) ReleaseRegistration();
  GK_TRACE(Tools::TraceInfo3, this, "SDeviceImpl::~SDeviceImpl", "()");
}

// ---- logins ----------------------------------------------------------------------------------------

int SDeviceImpl::CompleteLogin(int type, int id, const char* name, const std::wstring& arguments) {
  entityId = id;
  entityType = type;
  const int loaded = RegisterEntityData();
  if (loaded != 0) {
    ReleaseRegistration();
    GK_TRACE(Tools::TraceInfo, this, name, "(" << N(arguments) << ") err: " << RegName(loaded));
    return loaded;
  }
  SigUsrStatChng();
  return Reg::Success;
}

namespace {
// The entity's name for the success trace.
std::wstring NameFor(int type, int id, bool byKind) {
  try {
    if (byKind) return Cds().GetEntName(type == VkTCL::EntityType::Client ? 0 : 1, id);
    return Cds().GetUsrNameByID(id, false);
  } catch (const CMException&) {
    return std::wstring();
  }
}
}  // namespace

int SDeviceImpl::RegisterUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                                 std::vector<std::wstring>& candidateNames, int& userId) {
  if (entityId != 0) return Reg::UserAlreadyRegistered;
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk) return Reg::Failure;
  const std::wstring args = sid + L", " + clientUserName + L", cti: " + (cti ? L"1" : L"0");
  userId = 0;
  const int result = gk->RegUsrSID(this, sid, clientUserName, candidateNames, &userId, false);
  if (result != RR::Success || userId == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserSID", "(" << N(args) << ") err: " << result);
    return ToRegisterResult(result);
  }
  const int done = CompleteLogin(VkTCL::EntityType::Client, userId, "SDeviceImpl::RegisterUserSID", args);
  if (done == 0)
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserSID",
             "(" << N(args) << ") User= " << userId << " " << N(NameFor(1, userId, false)) << " " << RegName(done));
  return done;
}

int SDeviceImpl::RegisterUserPIN(const std::wstring& pin, const std::wstring& identity, int& userId) {
  if (entityId != 0) return Reg::UserAlreadyRegistered;
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk) return Reg::Failure;
  loginIdentity = identity;
  pinLogin = true;
  // The identity is the PIN itself: the trace shows that one was given, not what it was.
  const std::wstring shown = identity.empty() ? std::wstring() : std::wstring(L"xxx");
  userId = 0;
  const int result = gk->RegUsrPIN(this, pin, &userId);
  if (result != RR::Success || userId == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserPIN", "(" << N(shown) << ") err: " << result);
    return ToRegisterResult(result);
  }
  const int done = CompleteLogin(VkTCL::EntityType::Client, userId, "SDeviceImpl::RegisterUserPIN", shown);
  if (done == 0)
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserPIN",
             "(" << N(shown) << ") ID= " << userId << " " << N(NameFor(1, userId, false)) << " " << RegName(done));
  return done;
}

int SDeviceImpl::RegisterUserMAC(const std::wstring& mac, int& userId) {
  if (entityId != 0) return Reg::UserAlreadyRegistered;
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk) return Reg::Failure;
  loginIdentity = mac;
  pinLogin = false;
  userId = 0;
  const int result = gk->RegUsrMAC(this, mac, &userId);
  if (result != RR::Success || userId == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserMAC", "(" << N(mac) << ") err: " << result);
    return ToRegisterResult(result);
  }
  const int done = CompleteLogin(VkTCL::EntityType::Client, userId, "SDeviceImpl::RegisterUserMAC", mac);
  if (done == 0)
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterUserMAC",
             "(" << N(mac) << ") User= " << userId << " " << N(NameFor(1, userId, false)) << " " << RegName(done));
  return done;
}

int SDeviceImpl::RegisterAlias(const std::wstring& alias, int& type, int& id) {
  if (entityId != 0) return Reg::UserAlreadyRegistered;
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk) return Reg::Failure;
  if (IsGUID(alias)) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::RegisterAlias",
             "() Failure, register with login id as alias not allowed");
    return Reg::Failure;
  }
  type = 0;
  id = 0;
  const int result = gk->RegAlias(this, alias, &type, &id);
  if (result != RR::Success || id == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterAlias", "(" << N(alias) << ") err: " << result);
    return ToRegisterResult(result);
  }
  const int done = CompleteLogin(type, id, "SDeviceImpl::RegisterAlias", alias);
  if (done == 0)
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterAlias",
             "(" << N(alias) << ") User= " << id << " " << N(NameFor(type, id, true)) << " " << RegName(done));
  return done;
}

int SDeviceImpl::RegisterSIP(const std::wstring& sipName, int& type, int& id) {
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk) return Reg::Failure;
  if (entityId == 0 && pendingEntityId != 0 && !IsGUID(sipName))
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::RegisterSIP", "() Failure, register without login id not allowed");
  type = 0;
  id = 0;
  const int result = gk->RegSIP(this, sipName, &type, &id, false);
  if (result == GkMustAuthenticate) {
    registrationName = sipName;
    pendingEntityType = type;
    pendingEntityId = id;
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterSIP",
             "(" << N(sipName) << ") err: " << RegName(Reg::AuthenticationRequired));
    return Reg::AuthenticationRequired;
  }
  if (result != RR::Success || id == 0) {
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterSIP", "(" << N(sipName) << ") err: " << result);
    return ToRegisterResult(result);
  }
  pendingEntityId = 0;
  pendingEntityType = 0;
  const int done = CompleteLogin(type, id, "SDeviceImpl::RegisterSIP", sipName);
  if (done == 0)
    GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::RegisterSIP",
             "(" << N(sipName) << ") ID= " << id << ", name= " << N(NameFor(type, id, true)) << " " << RegName(done));
  return done;
}

int SDeviceImpl::AuthUserSID(const std::wstring& sid, const std::wstring& clientUserName,
                             std::vector<std::wstring>& candidateNames, std::wstring& loginId, int& userId) {
  if (entityId != 0) return Reg::UserAlreadyRegistered;
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk || pendingEntityId != 0) return Reg::Failure;
  userId = 0;
  const int result = gk->AuthUsrSID(this, sid, clientUserName, candidateNames, &loginId, &userId);
  if (result != RR::Success || userId == 0) return ToRegisterResult(result);
  pendingEntityId = userId;
  pendingEntityType = VkTCL::EntityType::Client;
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::AuthUserSID",
           "(" << N(sid) << ", " << N(clientUserName) << ", cti: " << cti << ") User= " << userId << " "
               << N(NameFor(1, userId, false)) << " " << RegName(0));
  return Reg::Success;
}

int SDeviceImpl::AuthSucceeded() {
  SGatekeeperImpl* gk = gatekeeper.load();
  if ((pendingEntityId == 0 && registrationName.empty()) || !gk) return Reg::Failure;
  int type = 0, id = 0;
  const int result = gk->RegSIP(this, registrationName, &type, &id, true);
  int answer;
  if (result == RR::Success) {
    if (type == pendingEntityType && id == pendingEntityId) {
      entityType = type;
      entityId = id;
      pendingEntityId = 0;
      pendingEntityType = 0;
      registrationName.clear();
      answer = RegisterEntityData();
      if (answer != 0) {
        ReleaseRegistration();
      } else {
        SigUsrStatChng();
        GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::AuthSucceeded",
                 "() ID= " << id << ", name= " << N(entityName) << " " << RegName(answer));
        return answer;
      }
    } else {
      GK_TRACE(Tools::TraceError, this, "SDeviceImpl::AuthSucceeded", "() mismatching entity IDs");
      answer = Reg::Failure;
    }
  } else if (result == GkMustAuthenticate) {
    GK_TRACE(Tools::TraceError, this, "SDeviceImpl::AuthSucceeded", "() unexpected gatekeeper result");
    answer = Reg::Failure;
  } else {
    answer = ToRegisterResult(result);
  }
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::AuthSucceeded", "() err: " << RegName(answer));
  return answer;
}

int SDeviceImpl::Release(int type, int id) {
  if (HostIsStopping()) return Reg::Failure;
  if (type == 0 || id == 0) return Reg::InvalidArg;
  if (type != entityType) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::Release", "(" << type << ", " << id << ") unknown type");
    return Reg::InvalidArg;
  }
  if (id != entityId) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::Release", "(" << type << ", " << id << ") invalid ID");
    return Reg::InvalidArg;
  }
  if (deviceType == DeviceType::Voicemail) {
    entityId = 0;
    entityType = 0;
    entityName.clear();
    deviceGuid = CMSGuid();
    return Reg::Success;
  }
  int result = Reg::Failure;
  if (SGatekeeperImpl* gk = gatekeeper.load()) {
    if (numInbound > 0 || numOutbound > 0)
      GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::Release",
               "(" << type << ", " << id << ") numInbound: " << numInbound << ", numOutbound: " << numOutbound);
    result = ToRegisterResult(gk->ReleaseEntity(this, type, id));
    if (result == Reg::Success) {
      SigUsrStatChng();
      if (!changeInterest.IsNull()) {
        try {
          Cds().RemoveChangeInterest(changeInterest);
        } catch (const CMException& e) {
          GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::Release", "() " << Ex(e));
        }
        changeInterest = CMChangeInterest();
      }
      entityId = 0;
      entityType = 0;
      entityName.clear();
      deviceGuid = CMSGuid();
    }
  }
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::Release",
           "(" << type << ", " << id << ") result: " << RegName(result) << ", RefCnt= " << GetRefCount());
  return result;
}

int SDeviceImpl::GetEntity(int& type, int& id) {
  if (entityId == 0 || entityType == 0) return 1;
  type = entityType;
  id = entityId;
  return 0;
}

int SDeviceImpl::GetPendingAuth(int& type, int& id) {
  type = pendingEntityType;
  id = pendingEntityId;
  return pendingEntityType != 0 && pendingEntityId != 0 ? 0 : 1;
}

int SDeviceImpl::ReRegistered() {
  SGatekeeperImpl* gk = gatekeeper.load();
  if (!gk || !gk->LoginsEnabled(0)) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::ReRegistered", "() No logins allowed");
    return Reg::AccountDisabled;
  }
  if (entityType == VkTCL::EntityType::Client && !gk->LoginsEnabled(entityId)) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::ReRegistered", "() No login for user Id " << entityId << " allowed");
    return Reg::AccountDisabled;
  }
  try {
    if (entityId != 0) {
      CMTarvoServerFacade facade = Cds().GetServerFacade();
      const CMSDateTime now = CMSDateTime::Now();
      if (entityType == VkTCL::EntityType::Client)
        facade.SetUserDeviceSignOfLife(deviceGuid, now);
      else
        facade.SetPortDeviceSignOfLife(deviceGuid, now);
    }
    GK_TRACE(Tools::TraceInfo3, this, "SDeviceImpl::ReRegistered", "() " << Describe(this));
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::ReRegistered", "() Exception " << Ex(e));
    return Reg::Failure;
  }
  return Reg::Success;
}

// ---- identity and codecs ---------------------------------------------------------------------------

int SDeviceImpl::SetVersion(const std::wstring& value) {
  version = value;
  GK_TRACE(Tools::TraceInfo2, this, "SDeviceImpl::SetVersion", "() " << N(value));
  return 0;
}

bool SDeviceImpl::GetLoginTime(Tools::STime& out) const {
  if (entityId == 0 && pendingEntityId == 0) return false;
  out = loginTime;
  return true;
}

void SDeviceImpl::SetLoginTime(const Tools::STime& time) { loginTime = time; }

bool SDeviceImpl::IsMEMUserAgent(const std::wstring& value) {
  static const boost::wregex memPattern(L"^MEM Line Manager.*$");
  return boost::regex_match(value, memPattern);
}

int SDeviceImpl::SetUserAgent(const std::wstring& value) {
  userAgent = value;
  memDevice = IsMEMUserAgent(value);
  k742 = value == L"Phone K742";
  GK_TRACE(Tools::TraceInfo2, this, "SDeviceImpl::SetUserAgent",
           "() " << (memDevice ? "(MEM)" : "") << (k742 ? "(K742)" : "") << N(value));
  return 0;
}

const VkTCL::SMediaChannelInfoList& SDeviceImpl::GetSupportedMIList() const {
  static const VkTCL::SMediaChannelInfoList none;
  return mediaList ? *mediaList : none;
}

int SDeviceImpl::SetSupportedMIList(const VkTCL::SMediaChannelInfoList& list) {
  return SetSupportedMIList(std::make_shared<const VkTCL::SMediaChannelInfoList>(list));
}

int SDeviceImpl::SetSupportedMIList(std::shared_ptr<const VkTCL::SMediaChannelInfoList> list) {
  const VkTCL::SMediaChannelInfoList& current = GetSupportedMIList();
  std::wostringstream text;
  if (!current.Empty()) text << current << L" -> ";
  text << *list;
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::SetSupportedMIList",
           (current.Empty() ? "() codec list: " : "() change codec list: ") << N(text.str()));
  mediaList = std::move(list);
  return 0;
}

void SDeviceImpl::TakeOverFrom(const SDeviceImpl& other) {
  deviceType = other.deviceType;
  version = other.version;
  cti = other.cti;
  endpointValue = other.endpointValue;
  mediaList = other.mediaList;
}

void SDeviceImpl::SetScriptLogin(int userId, const std::wstring& userName) {
  entityType = VkTCL::EntityType::Client;
  entityId = userId;
  entityName = userName;
}

VkTCL::SMediaChannelInfoList SDeviceImpl::GenDefMCIL() {
  if (entityType == VkTCL::EntityType::Client && entityId != 0) {
    CMUserEntry user = Cds().GetUsrID(entityId, false);
    const bool g729 = user.get_CodecG729();
    VkTCL::SMediaChannelInfoList list(user.get_CodecG711(), g729, user.get_CodecT38());
    const bool marker = Tools::ToLowerW(version).find(L"#m688#") != std::wstring::npos;
    const bool compressed = Tools::ToLower(VkMedia::GetDefaultCompressionCodec()).find("comp") != std::string::npos;
    if (!(g729 && (!marker || compressed))) {
      list.RemoveChannel(VkTCL::CodecType::G729);
      GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::GenDefMCIL", "() G.729 capability removed");
    }
    return list;
  }
  if (entityType == VkTCL::EntityType::Trunk && entityId != 0) {
    CMPortEntry trunk = Cds().GetTrunkID(entityId, false);
    const bool g711 = trunk.get_CodecG711(), g729 = trunk.get_CodecG729(), t38 = trunk.get_CodecT38();
    const int linkType = trunk.get_IsLinkTypeNull() ? -1 : trunk.get_LinkType();
    if (trunk.get_PortBundleType() == 16 && linkType == 0) {
      VkTCL::SMediaChannelInfoList list;
      auto add = [&list](int codec) { list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, codec)); };
      if (g729 && !g711) {
        add(VkTCL::CodecType::G729);
        add(VkTCL::CodecType::G711u);
      } else if (g711) {
        add(VkTCL::CodecType::G711u);
        add(VkTCL::CodecType::G729);
      }
      if (t38) add(VkTCL::CodecType::T38);
      return list;
    }
    return VkTCL::SMediaChannelInfoList(g711, g729, t38);
  }
  return VkTCL::SMediaChannelInfoList();
}

int SDeviceImpl::RegisterEntityData() {
  try {
    if (entityType == VkTCL::EntityType::Client) {
      CMUserEntry user = Cds().GetUsrID(entityId, false);
      entityName = user.get_Name();
      // The cache keeps its users current from the store's changes; nothing to register per device.
    } else {
      CMPortEntry trunk = Cds().GetTrunkID(entityId, false);
      entityName = trunk.get_Name();
      changeInterest = Cds().MakePortChangeInterest(trunk);
    }
    if (deviceType != DeviceType::PCClient) SetSupportedMIList(GenDefMCIL());
    InitNumConv(entityType, entityId, IsMEMDevice());
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SDeviceImpl::RegisterEntityData", "() " << Ex(e));
    return Reg::Failure;
  }
  return Reg::Success;
}

int SDeviceImpl::SigUsrStatChng() {
  SGatekeeperImpl* gk = gatekeeper.load();
  if (entityId == 0 || !gk) return 1;
  try {
    if (entityType == VkTCL::EntityType::Client) {
      const std::wstring name = Cds().GetUsrNameByID(entityId, false);
      if (SUserStatusSink* sink = GetUserStatusSink()) {
        int status = VkTCL::UserStatus::LoggedOff;
        bool external = false;
        if (gk->IsUserLoggedIn(entityId, nullptr, false))
          status = gk->HasUserIdActiveCalls(entityId, &external, 0) ? VkTCL::UserStatus::Active
                                                                    : VkTCL::UserStatus::LoggedOn;
        sink->UserStatusChanged(VkTCL::SUserStatusPair(static_cast<uint32_t>(entityId), status), true, true, nullptr);
        GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::SigUsrStatChng",
                 "() ID= " << entityId << " " << N(name) << ", state=" << status);
      }
      if (GetSupportedMIList().Empty()) {
        GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::SigUsrStatChng",
                 "() no device specific codec(s) set -> use default codecs");
        SetSupportedMIList(GenDefMCIL());
      }
    } else {
      const std::wstring name = Cds().GetTrunkNameByID(entityId, false);
      GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::SigUsrStatChng",
               "() skip status signalin for trunk " << entityId << " " << N(name));
      SetSupportedMIList(GenDefMCIL());
    }
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SDeviceImpl::SigUsrStatChng", "() " << Ex(e));
  }
  return 0;
}

int SDeviceImpl::SignalInfoMsg(VkTCL::SBaseInfoMessage* message) {
  Tools::SWaitAndSignal guard(lock);
  auto* changed = dynamic_cast<VkTCL::SDataChangedInfoMessage*>(message);
  if (!changed) {
    GK_TRACE(Tools::TraceInfo3, this, "SDeviceImpl::SignalInfoMsg",
             "() ignore Infomessage of type " << (message ? typeid(*message).name() : "<null>"));
    return 0;
  }
  const uint32_t mask = changed->GetChangeId();
  GK_TRACE(Tools::TraceInfo2, this, "SDeviceImpl::SignalInfoMsg",
           "() ChangeID: " << mask << " for " << N(VkTCL::EntityTypeName(entityType)) << " [" << entityId << "]");
  try {
    if (entityType == VkTCL::EntityType::Trunk) {
      if (mask & 0x200) {
        entityName = Cds().GetTrunkID(entityId, false).get_Name();
        SetSupportedMIList(GenDefMCIL());
      }
      if (mask & (0x400 | 0x2000)) InitNumConv(entityType, entityId, false);
      if (mask & 0x1000) InitNumConv(entityType, entityId, false);
    } else if (entityType == VkTCL::EntityType::Client) {
      if (mask & 0x1) {
        entityName = Cds().GetUsrID(entityId, false).get_Name();
        if (deviceType != DeviceType::PCClient) SetSupportedMIList(GenDefMCIL());
      }
      if (mask & 0x2000) InitNumConv(entityType, entityId, IsMEMDevice());
    }
  } catch (const CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SDeviceImpl::SignalInfoMsg", "() " << Ex(e));
  }
  return 0;
}

int SDeviceImpl::ConvertNumber(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int direction,
                               const std::wstring& prefix, unsigned long traceId) {
  const int result = ConvNum(out, in, direction, prefix, traceId);
  return result == 0 ? 0 : result == 2 ? 4 : 1;
}

std::wstring SDeviceImpl::GetDescription() const {
  std::wostringstream out;
  out << L"[0x" << std::hex << reinterpret_cast<uintptr_t>(this) << std::dec << L" "
      << VkTCL::DeviceTypeName(deviceType);
  if (entityId != 0)
    out << L", Reg: (" << VkTCL::EntityTypeName(entityType) << L"," << entityId << L"," << entityName << L")";
  else
    out << L", Reg:(none)";
  out << L", " << Tools::ToWideString(address.AddressAsString()) << L", " << GetSupportedMIList() << L", CTI: " << (cti ? 1 : 0)
      << L", MEMDev: " << (memDevice ? 1 : 0) << L", MEMComp: " << (memCompatible ? 1 : 0)
      << L", MEMCompSIP: " << (memCompatibleSip ? 1 : 0) << L"]";
  return out.str();
}

// ---- status indications: forwarded to the gatekeeper ----------------------------------------------

int SDeviceImpl::RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->RegStatusIndReqRegCont(this, entries)) : Reg::Failure;
}
int SDeviceImpl::RegStatusIndReqForNum(std::vector<std::wstring>* numbers, std::vector<VkTCL::SUserStatusPair>* answer) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->RegStatusIndReqForNum(this, numbers, answer)) : Reg::Failure;
}
int SDeviceImpl::RegStatusIndReqForIDs(std::set<int>* userIds, std::vector<VkTCL::SUserStatusPair>* answer) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->RegStatusIndReqForIDs(this, userIds, answer)) : Reg::Failure;
}
int SDeviceImpl::DeRegStatIndReq(std::set<int>* userIds) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->DeRegStatIndReq(this, userIds)) : Reg::Failure;
}
int SDeviceImpl::RegTempStatusIndReq(const std::wstring& number, int* userId, unsigned long traceId) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->RegTempStatusIndReq(this, number, userId, traceId)) : Reg::Failure;
}
int SDeviceImpl::RegTempStatusIndReq(int userId, unsigned long traceId) {
  SGatekeeperImpl* gk = gatekeeper.load();
  return gk ? ForwardStatusResult(gk->RegTempStatusIndReq(this, userId, traceId)) : Reg::Failure;
}

// ---- channels --------------------------------------------------------------------------------------

STrunkPerfObject* SDeviceImpl::GetTrunkPerfObject() {
  Tools::SWaitAndSignal guard(lock);
  return trunkPerfObject;
}

void SDeviceImpl::SetTrunkPerfObject(STrunkPerfObject* object) {
  Tools::SWaitAndSignal guard(lock);
  trunkPerfObject = object;
}

std::string SDeviceImpl::CounterText(int maxIn, int maxOut, int maxBoth) const {
  auto limit = [](int value) { return value < 0 ? std::string("-") : std::to_string(value); };
  return "(used/max) in=" + std::to_string(numInbound) + "/" + limit(maxIn) + ", out=" + std::to_string(numOutbound) +
         "/" + limit(maxOut) + ", both=" + std::to_string(numBoth) + "/" + limit(maxBoth);
}

bool SDeviceImpl::ReadTrunkLimits(int& maxIn, int& maxOut, int& maxBoth) {
  maxIn = maxOut = maxBoth = -1;
  try {
    CMPortEntry trunk = Cds().GetTrunkID(entityId, false);
    maxIn = trunk.get_IsMaxIncommingCallsNull() ? -1 : trunk.get_MaxIncommingCalls();
    maxOut = trunk.get_IsMaxOutgoingCallsNull() ? -1 : trunk.get_MaxOutgoingCalls();
    maxBoth = trunk.get_IsMaxCallsNull() ? -1 : trunk.get_MaxCalls();
    return true;
  } catch (const std::exception& e) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::ReadTrunkLimits", "() " << e.what());
    return false;
  }
}

namespace {
// A negative or unset maximum does not limit.
bool Reached(int count, int maximum) { return maximum >= 0 && count >= maximum; }
}  // namespace

int SDeviceImpl::IncrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
  Tools::SWaitAndSignal guard(lock);
  const char* dir = inbound ? "in " : "out";
  const char* fn = "SDeviceImpl::IncrChannelCount";
  if (entityId == 0) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") failed, no one registered on this device");
    return 3;
  }
  int& counter = inbound ? numInbound : numOutbound;
  int maxIn = -1, maxOut = -1, maxBoth = -1;
  if (entityType == VkTCL::EntityType::Trunk) {
    ReadTrunkLimits(maxIn, maxOut, maxBoth);
    if (Reached(counter, inbound ? maxIn : maxOut)) {
      VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
               "(" << dir << ") cannot increment -> max count for " << dir << "bound reached, current: "
                   << CounterText(maxIn, maxOut, maxBoth));
      return 1;
    }
    if (Reached(numBoth, maxBoth)) {
      VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
               "(" << dir << ") cannot increment -> max count for both directions reached, current: "
                   << CounterText(maxIn, maxOut, maxBoth));
      return 1;
    }
  }
  ++counter;
  ++numBoth;
  if (entityType == VkTCL::EntityType::Trunk) IncrTrunkPerfCounter();
  newCount = counter;
  VK_TRACE(Tools::TraceInfo, SGatekeeperImpl::TraceGk(), this, traceId, fn,
           "(" << dir << ") result: " << CounterText(maxIn, maxOut, maxBoth));
  return 0;
}

int SDeviceImpl::CouldIncrChannelCount(bool inbound, unsigned long traceId) {
  Tools::SWaitAndSignal guard(lock);
  const char* dir = inbound ? "in " : "out";
  const char* fn = "SDeviceImpl::CouldIncrChannelCount";
  if (entityId == 0) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") failed, no one registered on this device");
    return 3;
  }
  if (entityType != VkTCL::EntityType::Trunk) return 0;
  int maxIn = -1, maxOut = -1, maxBoth = -1;
  ReadTrunkLimits(maxIn, maxOut, maxBoth);
  if (Reached(inbound ? numInbound : numOutbound, inbound ? maxIn : maxOut)) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") cannot increment -> max count for " << dir << "bound reached, current: "
                 << CounterText(maxIn, maxOut, maxBoth));
    return 1;
  }
  if (Reached(numBoth, maxBoth)) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") cannot increment -> max count for both directions reached, current: "
                 << CounterText(maxIn, maxOut, maxBoth));
    return 1;
  }
  return 0;
}

int SDeviceImpl::DecrChannelCount(int& newCount, bool inbound, unsigned long traceId) {
  Tools::SWaitAndSignal guard(lock);
  const char* dir = inbound ? "in " : "out";
  const char* fn = "SDeviceImpl::DecrChannelCount";
  if (entityId == 0) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") failed, no one registered on this device");
    return 3;
  }
  int& counter = inbound ? numInbound : numOutbound;
  int maxIn = -1, maxOut = -1, maxBoth = -1;
  int result = 0;
  if (counter <= 0) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") tried to decrement zero " << dir << " counter");
    counter = 0;
    result = 1;
  } else if (numBoth <= 0) {
    VK_TRACE(Tools::TraceWarning, SGatekeeperImpl::TraceGk(), this, traceId, fn,
             "(" << dir << ") tried to decrement zero counter");
    numBoth = 0;
    result = 1;
  } else {
    --counter;
    --numBoth;
    if (entityType == VkTCL::EntityType::Trunk) {
      DecrTrunkPerfCounter();
      ReadTrunkLimits(maxIn, maxOut, maxBoth);
    }
  }
  newCount = counter;
  VK_TRACE(Tools::TraceInfo, SGatekeeperImpl::TraceGk(), this, traceId, fn,
           "(" << dir << ") result: " << CounterText(maxIn, maxOut, maxBoth));
  return result;
}

int SDeviceImpl::IncrTrunkPerfCounter() {
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::IncrTrunkPerfCounter", "() ID=" << entityId);
  if (!trunkPerfObject) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::IncrTrunkPerfCounter", "() no perf object");
    return 1;
  }
  STrunkPerfObject* totals = TarvoSrvPerfMgr::Instance().Totals();
  for (int i : {1, 2, 3}) {
    trunkPerfObject->counter[i].fetch_add(1);
    if (totals) totals->counter[i].fetch_add(1);
  }
  return 0;
}

int SDeviceImpl::DecrTrunkPerfCounter() {
  GK_TRACE(Tools::TraceInfo, this, "SDeviceImpl::DecrTrunkPerfCounter", "() id=" << entityId);
  if (!trunkPerfObject) {
    GK_TRACE(Tools::TraceWarning, this, "SDeviceImpl::DecrTrunkPerfCounter", "() no perf object");
    return 1;
  }
  STrunkPerfObject* totals = TarvoSrvPerfMgr::Instance().Totals();
  for (int i : {1, 3}) {
    trunkPerfObject->counter[i].fetch_sub(1);
    if (totals) totals->counter[i].fetch_sub(1);
  }
  return 0;
}

}  // namespace VkGk
