// What the binding reads from a REGISTER to make a gatekeeper device of it: user ID, addresses, the
// User-Agent's classification, and the registration at the gatekeeper.
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define B_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

namespace {

std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

// Position of the first occurrence of `what` in the lower-case copy.
size_t Find(const std::wstring& lower, const wchar_t* what, size_t from = 0) { return lower.find(what, from); }

std::wstring TrimRight(std::wstring text) {
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.pop_back();
  return text;
}

}  // namespace

// The ID comes from the To header, which names the user being registered. It is stored in lower
// case, so Anna and anna are one user, while the trace shows the spelling received. On failure id
// keeps its old value.
bool VkSIPBinding::GetUserId(const sipstack::SipMessage& message, std::wstring& id) {
  static constexpr const char* kName = "VkSIPBinding::GetUserId";
  try {
    if (!message.exists(sipstack::h_To)) {
      B_TRACE(Tools::TraceError, kName, "() No To header found in SIP message!");
      return false;
    }
    const sipstack::Data& raw = message.header(sipstack::h_To).uri().user();
    const std::wstring converted = VkSIPEndpoint::ConvEscToWideStr(raw);
    if (raw.empty() || converted.empty()) {
      B_TRACE(Tools::TraceError, kName, "() User ID from the To header is empty or could not be converted!");
      return false;
    }
    B_TRACE(Tools::TraceInfo, kName, "() User ID: " << N(converted));
    id = Tools::ToLowerW(converted);
    return true;
  } catch (const sipstack::BaseException&) {
    B_TRACE(Tools::TraceError, kName, "() User ID from the To header is empty or could not be converted!");
    return false;
  }
}

// Besides handing out the text, this classifies the phone through SetUserAgentDetails. False means
// that the header is absent or empty; the agent argument and the stored classification then stay
// as they were.
bool VkSIPBinding::GetUserAgentString(const sipstack::SipMessage& message, std::wstring& agent) {
  static constexpr const char* kName = "VkSIPBinding::GetUserAgentString";
  if (!message.exists(sipstack::h_UserAgent)) {
    B_TRACE(Tools::TraceInfo3, kName, "() No User-Agent header found in SIP message!");
    return false;
  }
  const sipstack::Data& text = message.header(sipstack::h_UserAgent).value();
  if (text.empty()) {
    B_TRACE(Tools::TraceInfo3, kName, "() User agent string is empty!");
    return false;
  }
  agent = Tools::ToWideString(text);
  B_TRACE(Tools::TraceInfo, kName, "() User Agent: " << text);
  SetUserAgentDetails(agent);
  return true;
}

// Finds the maker by a keyword, then cuts product and firmware by that maker's pattern. Keywords
// are sought in the lower-case copy but the pieces are cut from the original, which keeps their
// spelling and relies on both having the same positions. What does not fit the pattern stays
// Unknown.
bool VkSIPBinding::SetUserAgentDetails(const std::wstring& agent) {
  static constexpr const char* kName = "VkSIPBinding::SetUserAgentDetails";
  if (agent.empty()) {
    B_TRACE(Tools::TraceInfo3, kName, "() Empty user agent string!");
    return false;
  }
  const std::wstring lower = Tools::ToLowerW(agent);
  std::wstring maker = L"Unknown";
  // The first match wins, so the order counts: a string with linemgr= is Velk whatever else it
  // names, and the endpoint's Nokia test is asked last.
  if (lower.find(L"linemgr=") != std::wstring::npos) maker = L"Velk";
  else if (lower.find(L"velkphone") != std::wstring::npos) maker = L"VelkPhone";
  else if (lower.find(L"polycom") != std::wstring::npos) maker = L"Polycom";
  else if (lower.find(L"snom") != std::wstring::npos) maker = L"Snom";
  else if (lower.find(L"thomson") != std::wstring::npos) maker = L"Thomson";
  else if (lower.find(L"voiceblue") != std::wstring::npos) maker = L"VoiceBlue";
  else if (lower.find(L"quescom sip gateway") != std::wstring::npos) maker = L"QuesCom";
  else if (lower.find(L"audiocodes") != std::wstring::npos) maker = L"AudioCodes";
  else if (endpoint && endpoint->IsNokiaDeviceUserAgent(N(agent))) maker = L"Nokia";

  std::wstring product = L"Unknown", version = L"Unknown";
  const size_t npos = std::wstring::npos;
  if (maker == L"Polycom") {
    const size_t slash = Find(lower, L"/");
    // 7 is the length of polycom, which is taken to open the string. PolycomSoundPoint/3.1 gives
    // SoundPoint and 3.1; without a slash all the rest is the product and the version stays
    // Unknown.
    if (agent.size() > 7) product = slash == npos ? agent.substr(7) : (slash > 7 ? agent.substr(7, slash - 7) : L"");
    if (slash != npos) version = agent.substr(slash + 1);
  } else if (maker == L"Snom") {
    const size_t dash = Find(lower, L"-");
    // The same scheme with 4 for snom and a dash as separator: snom370-8.4 gives 370 and 8.4.
    if (agent.size() > 4) product = dash == npos ? agent.substr(4) : (dash > 4 ? agent.substr(4, dash - 4) : L"");
    if (dash != npos) version = agent.substr(dash + 1);
  } else if (maker == L"Thomson") {
    const size_t blank = Find(lower, L" ");
    if (blank != npos) {
      const std::wstring rest = agent.substr(blank + 1);
      product = rest.substr(0, rest.find(L' '));
    }
    // In "Thomson ST2030 hw5 fw1.67 mac" fw is at 19 and the next blank at 25, so 25 - 19 - 2 = 4
    // characters, 1.67, are the version. With no further blank the rest of the string is taken.
    const size_t fw = Find(lower, L"fw");
    if (fw != npos) {
      const size_t end = agent.find(L' ', fw + 2);
      version = agent.substr(fw + 2, end == npos ? npos : end - fw - 2);
    }
  } else if (maker == L"VoiceBlue") {
    const size_t at = Find(lower, L"voiceblue v-");
    // The version keeps the text from the maker's name onwards, and the product stays Unknown;
    // QuesCom below is handled alike.
    if (at != npos) version = agent.substr(at);
  } else if (maker == L"QuesCom") {
    const size_t at = Find(lower, L"quescom sip gateway ");
    if (at != npos) version = agent.substr(at);
  } else if (maker == L"AudioCodes") {
    const size_t slash = Find(lower, L"/");
    if (slash != npos) {
      // 11 skips the ten letters of audiocodes and one separator: AudioCodes-MP114/6.2 has its
      // slash at 16 and gives MP114 and 6.2.
      product = slash > 11 ? agent.substr(11, slash - 11) : L"";
      version = agent.substr(slash + 1);
    }
  } else if (maker == L"Nokia") {
    const size_t first = agent.find(L' ');
    const size_t last = agent.rfind(L' ');
    // The product lies between the first and the last blank, the version after the last: "Nokia
    // E71 SIP 2.0" gives "E71 SIP" and 2.0. With a single blank the product is empty; a trailing
    // blank leaves both Unknown.
    if (first != npos && first + 1 < agent.size() && last + 1 < agent.size() && last >= first) {
      product = last > first ? agent.substr(first + 1, last - first - 1) : L"";
      version = agent.substr(last + 1);
    }
  } else if (maker == L"VelkPhone") {
    const size_t blank = agent.find(L' ');
    if (blank != npos) {
      const std::wstring rest = agent.substr(blank + 1);
      const size_t slash = rest.find(L'/');
      if (slash != npos) {
        product = rest.substr(0, slash);
        const size_t space = rest.find(L' ');
        // "VelkPhone K742/2.1 x" gives K742 and 2.1. The version needs a blank after it; without
        // one it stays Unknown while the product is still set.
        if (space != npos && space > slash) version = rest.substr(slash + 1, space - slash - 1);
      }
    }
  }
  // All three are replaced together, so nothing of an earlier User-Agent remains mixed in.
  manufacturer = maker;
  productType = product;
  firmwareVersion = version;
  B_TRACE(Tools::TraceInfo3, kName,
          "() Manufacturer: '" << N(maker) << "', product type: '" << N(product) << "', firmware version: '" << N(version)
                               << "'");
  return true;
}

// The returned pointer is a string literal that the caller must not free; null means that neither
// line manager was found.
const wchar_t* VkSIPBinding::LineManagerOf(const std::wstring& agent) {
  const std::wstring lower = Tools::ToLowerW(agent);
  if (lower.find(L"linemgr=dexor.exe") != std::wstring::npos) return L"Dexor";
  if (lower.find(L"linemgr=pavisto.exe") != std::wstring::npos) return L"Pavisto";
  return nullptr;
}

// The result tells whether the key is there, the argument what it says; without the key ctiMaster
// is not written. The 10 steps over ctimaster= itself.
bool VkSIPBinding::CtiMasterOf(const std::wstring& agent, bool& ctiMaster) {
  const std::wstring lower = Tools::ToLowerW(agent);
  const size_t at = lower.find(L"ctimaster=");
  if (at == std::wstring::npos) return false;
  ctiMaster = lower.find(L"yes", at + 10) != std::wstring::npos;
  return true;
}

// The presence of ctimaster= decides here, not its value, so a line manager with ctimaster=no is a
// PCClient too.
int VkSIPBinding::LoginDeviceType(const std::wstring& agent) {
  bool cti = false;
  return LineManagerOf(agent) && CtiMasterOf(agent, cti) ? VkTCL::DeviceTypes::PCClient : VkTCL::DeviceTypes::SIPClient;
}

bool VkSIPBinding::IsDexor(const std::wstring& agent) {
  const wchar_t* which = LineManagerOf(agent);
  if (!which) return false;
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::IsDexor", "() User agent is " << N(which) << ".");
  return true;
}

// Works on the result of SetUserAgentDetails, which must have run before. The comparison is exact,
// so a product spelt k742 does not match.
bool VkSIPBinding::IsSIPVelkPhone() {
  if (manufacturer != L"VelkPhone" || productType != L"K742") return false;
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::IsSIPVelkPhone", "() User agent is SIP VelkPhone.");
  return true;
}

bool VkSIPBinding::HasCtiMaster(const std::wstring& agent, bool& ctiMaster) {
  if (!CtiMasterOf(agent, ctiMaster)) return false;
  B_TRACE(Tools::TraceInfo3, "VkSIPBinding::HasCtiMaster", (ctiMaster ? "() CtiMaster=yes" : "() CtiMaster=no"));
  return true;
}

// Splits a line manager's string into product/version at the start and key=value parts that each
// end at a closing parenthesis. "Dexor/5.2 (language=en)" gives Dexor, 5.2 and en. Missing parts
// are not an error; the sole failure is an empty string.
bool VkSIPBinding::GetDexorUsrAgntDetails(const std::wstring& agent, VkSIPUserAgentDetails& d) {
  static constexpr const char* kName = "VkSIPBinding::GetDexorUsrAgntDetails";
  if (agent.empty()) return false;
  B_TRACE(Tools::TraceInfo3, kName, "() " << N(agent));
  const size_t slash = agent.find(L'/');
  if (slash == std::wstring::npos) {
    d.product = agent;
    d.version.clear();
  } else {
    d.product = agent.substr(0, slash);
    const size_t blank = agent.find(L' ', slash + 1);
    d.version = agent.substr(slash + 1, blank == std::wstring::npos ? std::wstring::npos : blank - slash - 1);
  }
  const std::wstring lower = Tools::ToLowerW(agent);
  // start is a second result: npos says the key is absent, which an empty text alone could not
  // tell from a key without a value. Without a closing parenthesis the value runs to the end of
  // the string.
  auto value = [&](const wchar_t* key, size_t& start) -> std::wstring {
    const size_t at = lower.find(key);
    if (at == std::wstring::npos) {
      start = std::wstring::npos;
      return std::wstring();
    }
    start = at + std::wcslen(key);
    const size_t end = agent.find(L')', start);
    return agent.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  };
  auto splitPair = [](const std::wstring& v, std::wstring& first, std::wstring& second) {
    const size_t s = v.find(L'/');
    first = s == std::wstring::npos ? v : v.substr(0, s);
    second = s == std::wstring::npos ? std::wstring() : v.substr(s + 1);
  };
  size_t start = 0;
  d.language = value(L"language=", start);
  const std::wstring lineMgr = value(L"linemgr=", start);
  // With the key absent both fields keep what d held on entry.
  if (start != std::wstring::npos) splitPair(lineMgr, d.lineMgrFile, d.lineMgrVersion);
  const std::wstring os = value(L"os=", start);
  if (start != std::wstring::npos) {
    splitPair(os, d.osName, d.osVersion);
    d.osName = TrimRight(d.osName);
    d.osVersion = TrimRight(d.osVersion);
  }
  d.serialNumber = value(L"serialno=", start);
  d.ipAddress = value(L"ip=", start);
  d.macAddress = value(L"mac=", start);
  d.ctiMaster = false;
  const std::wstring cti = value(L"ctimaster=", start);
  if (start != std::wstring::npos && Tools::ToLowerW(cti) == L"yes") d.ctiMaster = true;
  B_TRACE(Tools::TraceInfo3, kName,
          "() User Agent: '" << N(d.product) << "', '" << N(d.version) << "', '" << N(d.language) << "', '"
                             << N(d.lineMgrFile) << "', '" << N(d.lineMgrVersion) << "', '" << N(d.osName) << "', '"
                             << N(d.osVersion) << "', '" << N(d.serialNumber) << "', '" << N(d.ipAddress) << "', '"
                             << N(d.macAddress) << "', ctiMaster=" << (d.ctiMaster ? "yes" : "no"));
  return true;
}

std::wstring VkSIPBinding::DexorVersionText(const VkSIPUserAgentDetails& d) {
  return d.lineMgrFile + L" " + d.lineMgrVersion + L";" + d.osName + L" (" + d.osVersion + L");" + d.product + L";" +
         d.version + L";" + d.language + L";" + d.macAddress + L";" + d.ipAddress;
}

// Via is optional: a host that cannot be resolved leaves viaAddress alone. To and From are
// required, and a false result can leave the values from To already updated.
bool VkSIPBinding::GetHeaderValues(const sipstack::SipMessage& message) {
  static constexpr const char* kName = "VkSIPBinding::GetHeaderValues";
  try {
    if (message.exists(sipstack::h_Vias) && !message.header(sipstack::h_Vias).empty()) {
      const sipstack::Via& via = message.header(sipstack::h_Vias).front();
      B_TRACE(Tools::TraceInfo3, kName, "() Via host: " << via.sentHost() << ":" << via.sentPort());
      Tools::SInAddr in(0, 0, 0, 0);
      bool ok = false;
      if (VkSIPEndpoint::IsNumericHost(via.sentHost())) {
        in.FromString(via.sentHost(), true);
        ok = in.IsSet();
        if (!ok) B_TRACE(Tools::TraceInfo3, kName, "() Could not convert host to IP address -> try to resolve it!");
      }
      // A numeric host is parsed directly; names, and numbers that do not parse, go to the
      // resolver. This happens before the lock is taken, so a slow lookup does not hold it.
      if (!ok) ok = endpoint->ResolveHostAddress(via.sentHost(), in);
      if (ok) {
        Tools::SWaitAndSignal guard(fieldLock);
        viaAddress.SetAddress(in);
        // A port of 0 is taken as none given, and the port already in viaAddress is kept.
        if (via.sentPort() > 0) viaAddress.SetPort(static_cast<unsigned short>(via.sentPort()));
        B_TRACE(Tools::TraceInfo3, kName, "() IP: " << viaAddress.AsString());
      }
    }
    if (!message.exists(sipstack::h_To)) {
      B_TRACE(Tools::TraceError, kName, "() No To header found in SIP message!");
      return false;
    }
    registeredUser = VkSIPEndpoint::ConvEscToWideStr(message.header(sipstack::h_To).uri().user());
    registeredDomain = VkSIPEndpoint::ConvEscToWideStr(message.header(sipstack::h_To).uri().host());
    if (!message.exists(sipstack::h_From)) {
      B_TRACE(Tools::TraceError, kName, "() No From header found in SIP message!");
      return false;
    }
    fromUser = VkSIPEndpoint::ConvEscToWideStr(message.header(sipstack::h_From).uri().user());
    fromHost = VkSIPEndpoint::ConvEscToWideStr(message.header(sipstack::h_From).uri().host());
    return true;
  } catch (const sipstack::BaseException& e) {
    B_TRACE(Tools::TraceError, kName, "() Unreadable header: " << e.what());
    return false;
  }
}

// Gets a device from the gatekeeper, describes it and registers the user ID with it. Success and
// AuthenticationRequired both leave the device with the binding; after another result the binding
// has gained none from this call.
int VkSIPBinding::RegisterUserDevice(const Tools::SIpAddress& address, const std::wstring& id,
                                     const std::wstring& agent, const sipstack::SipMessage& message) {
  static constexpr const char* kName = "VkSIPBinding::RegisterUserDevice";
  if (HasDevice()) {
    B_TRACE(Tools::TraceInfo, kName, "() Device already registered!");
    return VkTCL::RegisterResults::Success;
  }
  VkTCL::SGatekeeper* gatekeeper = endpoint->GetGatekeeper();
  if (!gatekeeper) {
    B_TRACE(Tools::TraceError, kName, "() Invalid pointer to global gatekeeper!");
    return VkTCL::RegisterResults::Failure;
  }
  int result = VkTCL::RegisterResults::Failure;
  std::vector<int> candidates = {VkTCL::DeviceTypes::SIPClient};
  for (int& type : candidates) {
    B_TRACE(Tools::TraceInfo, kName,
            "() Trying to register SIP device of type " << Tools::ToNarrowString(VkTCL::DeviceTypeName(type)));
    bool cti = false;
    if (isLineManager && HasCtiMaster(agent, cti)) {
      B_TRACE(Tools::TraceInfo, kName, "() Register device as COMClient!");
      type = VkTCL::DeviceTypes::PCClient;
    }
    VkTCL::SDevice* registered = nullptr;
    if (gatekeeper->RegisterDevice(type, address, &registered, cti) != 0) {
      B_TRACE(Tools::TraceError, kName, "() Register device " << address.AddressAsString() << " failed!");
      continue;
    }
    if (!registered) {
      B_TRACE(Tools::TraceError, kName, "() Invalid device pointer!");
      return VkTCL::RegisterResults::Failure;
    }
    // The gatekeeper's reference goes to the binding (SetDevice below) or back with giveBack.
    auto giveBack = [&] {
      // The gatekeeper needs the object to take it back, so the reference is dropped last.
      gatekeeper->ReleaseDevice(registered);
      VK_DECREF(registered);
    };
    if (isLineManager) {
      if (VkSIPEndpoint::HasSdpContent(message)) {
        VkTCL::SMediaChannelInfoList media;
        SdpHoldType hold = 0;
        // Media is a supplement: without SDP, or with SDP that yields no channels, registration
        // goes on without a media list.
        if (endpoint->GetSDPContent(message, media, hold) && media.Size() > 0) {
          B_TRACE(Tools::TraceInfo3, kName, "() Found media information in SDP of SIP REGISTER");
          registered->SetSupportedMIList(media);
        }
      }
      VkSIPUserAgentDetails details;
      if (!GetDexorUsrAgntDetails(agent, details)) {
        B_TRACE(Tools::TraceError, kName, "() Error getting user agent details for Dexor!");
        giveBack();
        return VkTCL::RegisterResults::Failure;
      }
      const std::wstring version = DexorVersionText(details);
      B_TRACE(Tools::TraceInfo3, kName, "() Version string: '" << N(version) << "'");
      registered->SetVersion(version);
    } else if (!agent.empty()) {
      registered->SetVersion(agent);
    }
    if (!agent.empty()) registered->SetUserAgent(agent);
    int entity = 0, internal = 0;
    // Version and User-Agent are set before this call, so the device already carries them when it
    // registers.
    result = registered->RegisterSIP(id, entity, internal);
    // AuthenticationRequired keeps the device as well, because CheckDigest reads the secrets
    // through its entity that is not yet authenticated.
    if (result == VkTCL::RegisterResults::Success || result == VkTCL::RegisterResults::AuthenticationRequired) {
      if (result == VkTCL::RegisterResults::Success)
        B_TRACE(Tools::TraceInfo, kName,
                "() Device " << address.AsString() << " with user ID '" << N(id)
                             << "' registered at gatekeeper server -> internal ID " << internal << ", entity type '"
                             << N(VkTCL::EntityTypeName(entity)) << "'");
      else
        B_TRACE(Tools::TraceInfo, kName,
                "() Authorization required for registration of device " << address.AddressAsString() << " with user ID '"
                                                                         << N(id) << "' -> internal ID " << internal
                                                                         << ", entity type '"
                                                                         << N(VkTCL::EntityTypeName(entity)) << "'");
      if (auto r = Tools::SRef<VkSIPRegistrar>::Adopt(endpoint->GetRegistrar(), VK_HERE)) {
        // Send200Ok uses these two values to collect the contacts. With a registrar they are set
        // through it; a direct write to the members is the fallback.
        r->SetBindingInternalId(this, internal, entity);
      } else {
        internalUserId = internal;
        entityType = entity;
      }
      // From here the reference belongs to the binding, so giveBack must not run after this point.
      SetDevice(registered);
      endpoint->LinkBindingToDevice(this, registered);
      return result;
    }
    B_TRACE(Tools::TraceWarning, kName,
            "() Cannot register device " << address.AddressAsString() << " with user ID '" << N(id)
                                         << "' at gatekeeper server ("
                                         << N(VkTCL::RegisterResultName(result)) << ")");
    giveBack();
  }
  return result;
}

}  // namespace VkSIP
