// The H.323 endpoint's creation, settings, capabilities, listeners, start and stop, and the up-calls
// of the stack that need no call leg.
#include "h323integration/SH323Endpoint.h"
#include "SH323EndpointInternal.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "VkTCL/Constants.h"
#include "VkTCL/Device.h"
#include "VkTCL/Endpoint.h"
#include "VkTCL/SettingNames.h"
#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323GSM0610.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/H323T38.h"
#include "h323integration/SH323GkServer.h"
#include "media_settings/CompressionCodec.h"
#include "velklib/Config.h"
#include "velklib/Process.h"
#include "velklib/Socket.h"
#include "velklib/String.h"
#include "velklib/ThreadCreation.h"
#include "velklib/Trace.h"


namespace S = VkTCL::Setting::H323;

namespace {

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

// A setting's text as a decimal number of at most nine digits; false for anything else.
bool ParseDecimal(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// A port setting read like "H323CallSignalingPort": a value outside 1..65535 gives the default.
// ": <reason>" of an errno, empty for none.
std::string ErrnoSuffix(int error) { return error ? std::string(": ") + std::strerror(error) : std::string(); }

uint16_t ReadPort(Tools::SConfig& options, const char* name, uint16_t fallback) {
  const int value = options.GetNumValue(name, -1);
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : fallback;
}

// The server's H.221 code, its one sequence of call numbers and the media settings' compression codec.
H323EndPoint::Options ServerStackOptions() {
  H323EndPoint::Options options;
  options.h221CountryCode = VkTCL::Const::H221CountryCode;
  options.h221Extension = VkTCL::Const::H221Extension;
  options.manufacturerCode = VkTCL::Const::H221ManufacturerCode;
  options.nextCallNumber = [] { return VkTCL::NextCallNumber(); };
  options.defaultCompressionCodec = [] { return VkMedia::GetDefaultCompressionCodec(); };
  return options;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------------

SH323Endpoint::SH323Endpoint()
    : H323EndPoint(ServerStackOptions()), retryInterval(0, registrationTimeToLive + 10), workPool(new Tools::SThreadPool(1, 3)) {
  EP_TRACE(Tools::TraceInfo3, "SH323Endpoint::SH323Endpoint", "()");
}

SH323Endpoint::~SH323Endpoint() {
  // Without a clean-up before, a reconnection on the pool may still use this endpoint.
  EndReconnections();
  // The listener first: a Setup it is handing over, and its door, ask the gatekeeper server.
  if (listener) {
    listener->Close();
    delete listener;
    listener = nullptr;
  }
  delete gkServer.exchange(nullptr);
  capabilities.RemoveAllWithoutDel();
  for (H323Capability*& capability : capabilityObjects) {
    delete capability;
    capability = nullptr;
  }
  delete workPool;
  workPool = nullptr;
  EP_TRACE(Tools::TraceInfo3, "SH323Endpoint::~SH323Endpoint", "()");
}

SH323Endpoint* CreateH323Endpoint() {
  auto* endpoint = new SH323Endpoint;
  SetH323Endpoint(endpoint);
  return endpoint;
}

// ---- Initialise -------------------------------------------------------------------------------------

bool SH323Endpoint::ReadYesNo(const std::wstring& name, const std::wstring& fallback) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  return Tools::ToUpper(options.GetStringWithDefault(Tools::ToNarrowString(name), Tools::ToNarrowString(fallback))) ==
         "YES";
}

bool SH323Endpoint::Initialise(VkTCL::SBaseEndpoint::SInitialiseParam* baseParam) {
  static const char* const kName = "SH323Endpoint::Initialise";
  auto* param = dynamic_cast<SH323InitialiseParam*>(baseParam);
  if (!param) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid parameter block!");
    return false;
  }
  // 1. The parameter block.
  serviceType = param->serviceType;
  firstByte = param->firstByte;
  secondByte = param->secondByte;
  codecConversionMode = param->codecConversionMode;
  versionText = param->versionText;
  const uint16_t requestedPort = param->callSignalingPort;

  // 2. The role.
  switch (serviceType) {
    case ServiceLinkManager:
      EP_TRACE(Tools::TraceInfo, kName, "() Initializing H.323 endpoint on link manager...");
      runningOnServer = false;
      terminalType = 120;
      registrationTimeToLive = 60;
      break;
    case ServiceGateway:
      EP_TRACE(Tools::TraceInfo, kName, "() Initializing H.323 endpoint on gateway...");
      runningOnServer = false;
      terminalType = 60;
      registrationTimeToLive = 0;
      break;
    case ServiceServer:
      EP_TRACE(Tools::TraceInfo, kName, "() Initializing H.323 endpoint on server...");
      runningOnServer = true;
      terminalType = 120;
      registrationTimeToLive = 0;
      break;
    default:
      EP_TRACE(Tools::TraceError, kName, "() Unknown service type!");
      return false;
  }
  rasRequestRetries = 2;
  gatekeeperDiscoveryRetries = 2;
  registrationThreadPeriod = 30;
  gatekeeperDiscoveryTimeout = Tools::STimeInterval(5000);
  rasRequestTimeout = Tools::STimeInterval(5000);

  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  // 3. The admission limit of the server role.
  if (runningOnServer) {
    const int limit = options.GetNumValue(S::H323MaxPercentThreadPoolUsageARQ, 90);
    arqThreadPoolLimit = limit >= 0 && limit <= 100 ? limit : -1;
    EP_TRACE(Tools::TraceInfo, kName,
             "() Maximum percentage thread pool usage for H.323 ARQ messages: " << arqThreadPoolLimit);
  }

  // The address the listeners bind: the configured one, or every address when none is.
  {
    std::string configured;
    if (!Tools::SIPSocket::GetListenAddress(listenAddress, configured)) {
      EP_TRACE(Tools::TraceError, kName,
               "() \"LocalIpAddress\" " << configured << " is not an address of this host: H.323 does not start");
      listenerProblem = "H.323 listeners on \"LocalIpAddress\" " + configured + ": not an address of this host";
      return false;
    }
  }

  // 4.-6. The call-signalling listener.
  bool started = false;
  uint16_t port = 0;
  if (runningOnServer) {
    port = ReadPort(options, S::H323CallSignalingPort, DefaultCallSignalingPort);
    listener = new H323ListenerTCP(this, listenAddress, port);
    started = StartListener(listener);
  } else if (requestedPort != 0) {
    port = requestedPort;
    listener = new H323ListenerTCP(this, listenAddress, port);
    started = StartListener(listener);
  } else {
    for (port = 2000; port <= 3000 && !started; ++port) {
      listener = new H323ListenerTCP(this, listenAddress, port);
      started = StartListener(listener);
      if (!started) {
        delete listener;
        listener = nullptr;
      }
    }
    if (!started) port = 3000;
  }
  if (!started) {
    listenerProblem = "H.323 call signalling listener TCP port " + std::to_string(port) + ErrnoSuffix(errno);
    EP_TRACE(Tools::TraceError, kName, "() Could not open H.323 call signaling listener port on " << port);
    delete listener;
    listener = nullptr;
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Listening on H.323 call signaling port: " << listener->GetListenerPort());

  // 7. The signalling options and the codecs offered.
  struct YesNoSetting {
    const char* name;
    bool fallback;
    const char* text;
    bool* target;
  };
  bool g711u = true, g711a = false, g7231 = false, g729 = true, g729a = true, gsm = false;
  const YesNoSetting yesNo[] = {
      {S::H323UseEarlyH245, true, "() Use 'Early H.245': ", &useEarlyH245},
      {S::H323UseOctet3aCallingPartyNo, true, "() Use octet 3a in calling party number IE: ", &useOctet3a},
      {S::H323UseH225FastStart, true, "() Use H.225 FastStart: ", &useFastStart},
      {S::H323UseH245Tunneling, true, "() Use H.245 Tunneling: ", &useH245Tunneling},
      {S::H323UseG711uLaw, true, "() Use G.711 u-Law: ", &g711u},
      {S::H323UseG711ALaw, false, "() Use G.711 A-Law: ", &g711a},
      {S::H323UseG723, serviceType == ServiceLinkManager, "() Use G.723: ", &g7231},
      {S::H323UseG729, true, "() Use G.729: ", &g729},
      {S::H323UseG729AnnexA, true, "() Use G.729AnnexA: ", &g729a},
      {S::H323UseGsmFullRate, false, "() Use GSM Full Rate: ", &gsm},
  };
  for (const YesNoSetting& setting : yesNo) {
    *setting.target = Tools::ToUpper(options.GetStringWithDefault(setting.name, setting.fallback ? "Yes" : "No")) == "YES";
    EP_TRACE(Tools::TraceInfo, kName, setting.text << YesNo(*setting.target));
  }

  // 8. T.38: the general mode wins over our own unless ours is "NO".
  Tools::SConfig generalSection("General", Tools::SConfig::SourceRegistry);
  const std::string general = Tools::ToUpper(generalSection.GetStringWithDefault(S::T38Mode, ""));
  const std::string own = Tools::ToUpper(options.GetStringWithDefault(S::H323T38Mode, "UDP"));
  bool t38 = true;
  int t38Mode = H323_T38Capability::e_UDP;
  if (own == "NO" && !general.empty()) {
    t38 = false;
    EP_TRACE(Tools::TraceWarning, kName, "() Use T.38: No (overwrites general: '" << general << "')");
  } else if (general == "TCPUNI" || general == "TCP") {
    t38Mode = H323_T38Capability::e_TCPuni;
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, TCP unidirectional (general)");
  } else if (general == "TCPBI") {
    t38Mode = H323_T38Capability::e_TCPbi;
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, TCP bi-directional (general)");
  } else if (general == "UDP") {
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, UDP (general)");
  } else if (!general.empty()) {
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, UDP (general default)");
  } else if (own == "NO") {
    t38 = false;
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: No");
  } else if (own == "TCPUNI" || own == "TCP") {
    t38Mode = H323_T38Capability::e_TCPuni;
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, TCP unidirectional");
  } else if (own == "TCPBI") {
    t38Mode = H323_T38Capability::e_TCPbi;
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, TCP bi-directional");
  } else {
    EP_TRACE(Tools::TraceInfo, kName, "() Use T.38: Yes, UDP");
  }

  // 9.-11. Call identifiers, the terminal adapters' time to live, our registrations' time to live.
  useCallIdentifier = Tools::ToUpper(options.GetStringWithDefault(S::H323UseCallIdentifier, "Yes")) == "YES";
  EP_TRACE(Tools::TraceInfo, kName, "() Use callIdentifier to resolve H.323 client: " << YesNo(useCallIdentifier));
  const std::string ta1100 = options.GetStringWithDefault(S::H323TA1100RegisterTTLSeconds, "0");
  uint32_t taValue = 0;
  if (!ParseDecimal(ta1100, taValue))
    EP_TRACE(Tools::TraceError, kName,
             "() Setting " << S::H323TA1100RegisterTTLSeconds << " '" << ta1100 << "' is not a number, 0 taken");
  terminalAdapterTTL = taValue;
  if (terminalAdapterTTL == 0)
    EP_TRACE(Tools::TraceInfo, kName, "() Use registration workaround for Siemens TA 1100: No");
  else
    EP_TRACE(Tools::TraceInfo, kName,
             "() Use registration workaround for Siemens TA 1100: Yes (" << terminalAdapterTTL << " seconds TTL)");
  const std::string ttl = options.GetString(S::H323RasRegistrationTTLSeconds);
  if (!ttl.empty()) {
    uint32_t value = 0;
    if (ParseDecimal(ttl, value))
      registrationTimeToLive = value;
    else
      EP_TRACE(Tools::TraceError, kName,
               "() Setting " << S::H323RasRegistrationTTLSeconds << " '" << ttl << "' is not a number, ignored");
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Use RAS registration TTL: " << registrationTimeToLive << " seconds");
  retryInterval = Tools::STimeInterval(0, registrationTimeToLive + 10);

  // 12. Internal conversion: G.723.1 to H.323 peers in place of G.729.
  if (codecConversionMode == 1) {
    EP_TRACE(Tools::TraceInfo3, kName, "() Using internal conversion, take H.323 G.723 instead of G.729");
    g7231 = true;
    g729 = false;
    g729a = false;
  }

  // 13.-15. The capability table in preference order.
  ConfigureCapabilities(g711u, g711a, g7231, g729, g729a, gsm, t38, t38Mode);
  if (t38) {
    t38ParameterMapping = options.GetNumValue(S::UseT38ParameterMapping, 0) != 0;
    EP_TRACE(Tools::TraceInfo, kName,
             "() T.38 parameter mapping H.323 <-> VkTCL is " << (t38ParameterMapping ? "enabled." : "disabled."));
  }
  capabilityObjects[CapUserInput] = new H323_UserInputCapability(1);
  SetCapability(0, 1, capabilityObjects[CapUserInput]);

  // 16. The table as configured.
  {
    std::ostringstream table;
    table << std::setprecision(2) << capabilities;
    EP_TRACE(Tools::TraceInfo, kName, "() Configured capabilities (in preference order):\n" << table.str());
  }

  // 17. The RAS ports and the gatekeeper server of the server role.
  if (runningOnServer) {
    rasPort = ReadPort(options, S::H323RasPort, DefaultRasPort);
    rasMulticastPort = ReadPort(options, S::H323RasMulticastPort, DefaultRasMulticastPort);
    if (!CheckRasPort(rasPort, "() Could not listen on RAS UDP port ")) return false;
    if (!CheckRasPort(rasMulticastPort, "() Could not listen on RAS multicast UDP port ")) return false;
    const Tools::SIpAddress unicast(listenAddress, rasPort);
    const Tools::SIpAddress multicast(listenAddress, rasMulticastPort, true);
    gkServer = new SH323GkServer(this, unicast, multicast, true);
    Tools::SInAddr local;
    Tools::SIPSocket::GetPreferredLocalAddress(local);
    EP_TRACE(Tools::TraceInfo, kName,
             "() Started gatekeeper server on " << local.AsString() << ". Listening for RAS on " << unicast.AsString()
                                                << " and for RAS multicast on " << multicast.AsString());
  }
  EP_TRACE(Tools::TraceInfo, kName, "() H.323 endpoint initialization finished.");
  return true;
}

bool SH323Endpoint::CheckRasPort(uint16_t port, const char* failureText) {
  auto* socket = new (std::nothrow) Tools::SUDPSocket(port);
  if (!socket) {
    EP_TRACE(Tools::TraceError, "SH323Endpoint::Initialise", "() Could not allocate new socket!");
    return false;
  }
  const bool listening = socket->Listen(listenAddress, 5, port);
  if (!listening) {
    listenerProblem = "H.323 RAS listener UDP port " + std::to_string(port) + ErrnoSuffix(errno);
    EP_TRACE(Tools::TraceError, "SH323Endpoint::Initialise", failureText << port);
  }
  socket->Close();
  delete socket;
  return listening;
}

void SH323Endpoint::ConfigureCapabilities(bool g711u, bool g711a, bool g7231, bool g729, bool g729a, bool gsm,
                                          bool t38, int t38Mode) {
  auto add = [this](CapabilitySlot slot, H323Capability* capability) {
    capabilityObjects[slot] = capability;
    SetCapability(0, 0, capability);
  };
  if (g711u) add(CapG711uLaw, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k, 20, 20));
  if (g711a) add(CapG711ALaw, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k, 20, 20));
  if (g7231) add(CapG7231, new H323_G7231Capability);
  if (g729a)
    add(CapG729AnnexA, new H323_G729ACapability);
  else if (g729)
    add(CapG729, new H323_G729Capability);
  if (gsm) add(CapGsm0610, new H323_GSM0610Capability);
  if (t38) add(CapT38, new H323_T38Capability(static_cast<H323_T38Capability::T38Mode>(t38Mode)));
}

// ---- Start and stop ---------------------------------------------------------------------------------

bool SH323Endpoint::Enable() {
  static const char* const kName = "SH323Endpoint::Enable";
  SH323GkServer* server = GetGkServer();
  if (!server) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid H323GkServer pointer!");
    return false;
  }
  server->ClearShutdownFlag();
  if (!server->StartRasChannels()) {
    EP_TRACE(Tools::TraceError, kName, "() Starting RAS channels failed.");
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Started H.323 RAS channel handlers");
  return true;
}

bool SH323Endpoint::Disable() {
  static const char* const kName = "SH323Endpoint::Disable";
  SH323GkServer* server = GetGkServer();
  if (!server) {
    EP_TRACE(Tools::TraceError, kName, "() Invalid H323GkServer pointer!");
    return false;
  }
  EP_TRACE(Tools::TraceInfo, kName, "() Shutting down H.323 RAS channel handlers");
  server->Shutdown();
  return true;
}

bool SH323Endpoint::DisconnectAllCalls() {
  ClearAllCalls(H323Connection::LocalTermination);
  return true;
}

void SH323Endpoint::CleanUp() {
  shutdownInProgress = true;
  CleanUpCallLegs();
  ClearAllCalls(H323Connection::LocalTermination);
  if (SH323GkServer* server = GetGkServer()) server->Shutdown();
  // A running reconnection ends first (its discovery without further retries, its wait woken): the
  // unregistration below removes the gatekeeper client whose transport that discovery reads.
  EndReconnections();
  {
    Tools::SWaitAndSignal wait(reconnectionLock);
    if (!runningOnServer) UnregAllFromGatek();
  }
  EP_TRACE(Tools::TraceInfo, "SH323Endpoint::CleanUp", "() H.323 endpoint clean up finished.");
}

// ---- Up-calls of the stack ----------------------------------------------------------------------------

void SH323Endpoint::SetVendorIdentifierInfo(H225_VendorIdentifier& info) const {
  SetH221NonStandardInfo(info.vendor);
  if (Tools::SProcess* process = Tools::SProcess::Instance()) {
    const std::string product = process->GetCompanyName() + " " + process->GetName();
    info.IncludeOptionalField(H225_VendorIdentifier::e_productId);
    info.productId.SetValue(std::vector<unsigned char>(product.begin(), product.end()));
  }
  // The version is an octet string of 1 to 256 octets: without a version text it stays out, or no
  // message carrying our vendor would encode.
  std::string version = Tools::ToNarrowString(versionText);
  if (version.size() > 256) version.resize(256);
  if (!version.empty()) {
    info.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
    info.versionId.SetValue(std::vector<unsigned char>(version.begin(), version.end()));
  }
}

// The media engine carries the audio: the stack opens no sound channel.
bool SH323Endpoint::SetupAdmittedAhead(const H225_Setup_UUIE& setup) const {
  SH323GkServer* server = GetGkServer();
  return server != nullptr && server->SetupAdmittedAhead(setup);
}

bool SH323Endpoint::OpenAudioChannel(H323Connection&, bool, unsigned, H323Codec*) { return true; }

bool SH323Endpoint::CheckThrdPoolIfARQsCBA() {
  static const char* const kName = "SH323Endpoint::CheckThrdPoolIfARQsCBA";
  if (arqThreadPoolLimit < 0 || arqThreadPoolLimit > 99) return true;
  const int usage = CurrentThreadPoolUsage();
  if (usage > arqThreadPoolLimit) {
    EP_TRACE(Tools::TraceWarning, kName,
             "() Thread pool usage does NOT allow new H.323 calls (usage=" << usage << "%, max=" << arqThreadPoolLimit
                                                                          << "%)");
    return false;
  }
  EP_TRACE(Tools::TraceInfo3, kName,
           "() Thread pool usage allows new H.323 calls (usage=" << usage << "%, max=" << arqThreadPoolLimit << "%)");
  return true;
}

bool SH323Endpoint::TakesNewCalls(std::string& why) const {
  // Long enough for the calls already on their way to end or get their threads.
  constexpr int64_t kThreadFailureHoldOffMs = 1000;
  if (Tools::ThreadCreationFailedWithin(kThreadFailureHoldOffMs)) {
    why = "threads cannot be made";
    return false;
  }
  // The pool's usage is not a reason here: H.323 calls keep pool workers waiting while they clear, so
  // the ARQ limit refused Setups the server could still carry.
  return true;
}

int SH323Endpoint::CurrentThreadPoolUsage() const {
  return usageProbe ? usageProbe() : Tools::SThreadPool::GetUsagePercent();
}

int SH323Endpoint::OnForcedUserLogoff(VkTCL::SDevice* device, int, int, int) {
  static const char* const kName = "SH323Endpoint::OnForcedUsrLogoff";
  if (!device) {
    EP_TRACE(Tools::TraceError, kName, "() Cannot unregister H.323 client, device pointer is unvalid!");
    return 1;
  }
  if (SH323GkServer* server = GetGkServer()) {
    const std::string alias = Tools::ToNarrowString(server->GetH323AliasByDev(device));
    server->UnregisterEndpointsByAlias(alias, device->GetIPAddress());
  }
  return 0;
}

void SH323Endpoint::OnNotificationHook(uint16_t value) {
  if (notifier) notifier.Notify(0, value);
}

void SH323Endpoint::OnConnectionEstab(H323Connection& connection, const std::string& token) {
  EP_TRACE(Tools::TraceInfo, "SH323Endpoint::OnConnectionEstab",
           "() Call '" << token << "' with \"" << connection.GetRemoteDisplayName() << "\" (H.225) established.");
}
