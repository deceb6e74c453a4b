// The server's one H.323 endpoint: to the telephony control layer a device-side protocol endpoint, to
// the H.323 stack its endpoint. It reads the H.323 settings, offers the configured capabilities,
// listens for call signalling, runs the RAS gatekeeper server of the server role (or the gatekeeper
// client of the gateway and link-manager roles, with its reconnection between a main and a fallback
// gatekeeper), places outgoing H.323 calls for the control layer and maps addresses between the control
// layer's address parameters and the H.225.0 forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VkTCL/Endpoint.h"
#include "VkTCL/Types.h"
#include "asn/H225.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

class H323Capability;
class H323Connection;
class H323ListenerTCP;
class H323Transport;
class H323TransportTCP;

namespace VkTCL {
class SDevice;
}
namespace Tools {
class SRefMutex;
}

class SH323BaseCall;
class SH323Connection;
class SH323GkServer;

// The integration layer's trace module ("SH323     ", default level 2).
class SH323Module {
public:
  SH323Module() = default;
  SH323Module(const SH323Module&) = delete;
  SH323Module& operator=(const SH323Module&) = delete;
  virtual ~SH323Module();

  virtual void Register();
  virtual void Unregister();
  unsigned Handle() const { return handle; }

private:
  unsigned handle = 0;
};

// The process's trace module of this layer (null before InitH323TraceModules) and its handle (0 then).
SH323Module* GetSH323Module();
unsigned SH323TraceModule();

// The parameter block of SH323Endpoint::Initialise.
struct SH323InitialiseParam : VkTCL::SBaseEndpoint::SInitialiseParam {
  // serviceType: 1 server, 2 gateway, 3 link manager.
  uint16_t callSignalingPort = 0;  // 0: search (gateway and link manager); the server reads its setting
  uint8_t firstByte = 0;
  uint8_t secondByte = 0;
  int codecConversionMode = 0;  // 1: G.723.1 is offered in place of G.729
  std::wstring versionText;     // the H.225.0 versionId of this endpoint
};

class SH323Endpoint : public VkTCL::SBaseEndpoint, public H323EndPoint {
public:
  // Service types of Initialise.
  enum ServiceType { ServiceServer = 1, ServiceGateway = 2, ServiceLinkManager = 3 };
  // The capability objects the endpoint keeps, in preference order.
  enum CapabilitySlot {
    CapG711uLaw, CapG711ALaw, CapG7231, CapG729, CapG729AnnexA, CapGsm0610, CapT38, CapUserInput, CapCount
  };
  // The RAS ports of the server role; tests and parallel servers set others before Initialise.
  static constexpr uint16_t DefaultRasPort = 1719;
  static constexpr uint16_t DefaultRasMulticastPort = 1718;
  static constexpr uint16_t DefaultCallSignalingPort = 1720;

  SH323Endpoint();
  SH323Endpoint(const SH323Endpoint&) = delete;
  SH323Endpoint& operator=(const SH323Endpoint&) = delete;
  ~SH323Endpoint() override;

  // ---- VkTCL::SBaseEndpoint ------------------------------------------------------------------------
  int OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long traceId) override;
  int InitThread() override { return 0; }
  int ExitThread() override { return 0; }
  bool Initialise(VkTCL::SBaseEndpoint::SInitialiseParam* param) override;
  void CleanUp() override;
  bool Enable() override;
  bool Disable() override;
  bool DisconnectAllCalls() override;
  int OnForcedUserLogoff(VkTCL::SDevice* device, int entityType, int entityId, int c) override;

  // Notifies the endpoint's notifier (when it has a function) with the endpoint and the value.
  virtual void OnNotificationHook(uint16_t value);
  // A gatekeeper registration of the gateway or link-manager role broke: re-register, re-establish
  // or reconnect, switching between the main and the fallback gatekeeper. Runs on a pool thread; the
  // client carries one reference, which this gives back.
  virtual void OnGKConBroken(Tools::SNotifierFunction* notifier, H323Gatekeeper::Client* client);

  // ---- H323EndPoint --------------------------------------------------------------------------------
  void SetVendorIdentifierInfo(H225_VendorIdentifier& info) const override;
  bool OnGKRegLost(H323Gatekeeper::Client* client) override;
  bool OnGKRegDone(H323Gatekeeper::Client* client) override;
  H323Connection* SetupTransfer(const std::string& token, const std::string& callIdentity,
                                const std::string& remoteParty, std::string& newToken, void* userData) override;
  void OnConnectionEstab(H323Connection& connection, const std::string& token) override;
  void OnConnectnCleared(H323Connection& connection, const std::string& token) override;
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned traceContext,
                                   Tools::SRefMutex* mutex) override;
  void DestroyConnection(H323Connection* connection) override;
  bool GKConBroken(H323Gatekeeper::Client* client) override;
  bool OpenAudioChannel(H323Connection& connection, bool isEncoding, unsigned bufferSize, H323Codec* codec) override;
  bool CheckThrdPoolIfARQsCBA() override;
  // Whether a new incoming call can be taken now: not while threads cannot be made (one of the
  // process's failed within the last second). On refusal `why` says why.
  bool TakesNewCalls(std::string& why) const;

  // ---- Calls -----------------------------------------------------------------------------------------
  // Places the H.323 call of a base call to the called address (the registered device's port on the
  // server). False, with the base call's mutex released, when no call could be started.
  bool MakeOutgoingCall(const VkTCL::SAddressParams& called, SH323BaseCall* call);
  // A new connection under a new "ip:localhost/<call reference>" token with its suspended call thread;
  // null when none could be made.
  H323Connection* MakeCall(const std::string& remoteParty, H323Transport* transport, std::string& token,
                           unsigned traceId, Tools::SRefMutex* mutex);
  using H323EndPoint::MakeCall;
  bool UnregAllFromGatek();
  // The first connection other than the one under `token` whose base call is on the device, with one
  // reference; null when there is none.
  SH323Connection* SearchSecCallOnDevice(const std::string& token, VkTCL::SDevice* device);
  // Every connection whose base call is on the device, each held by a reference of its own.
  std::vector<Tools::SRef<SH323Connection>> SearchCallsForDevice(VkTCL::SDevice* device);

  // ---- Address mapping -------------------------------------------------------------------------------
  void MapAddressToAlias(const VkTCL::SAddressParams& address, H225_AliasAddress& alias) const;
  void MapAliasToAddress(const H225_AliasAddress& alias, VkTCL::SAddressParams& address) const;
  void MapPartyNumberToAddress(VkTCL::SAddressParams& address, const std::string& digits, int plan, int typeBits,
                               int presentation, int screening) const;
  bool GetUserPartFromSipUri(const std::wstring& uri, std::wstring& user) const;

  // ---- State -------------------------------------------------------------------------------------------
  int GetServiceType() const { return serviceType; }
  bool IsRunningOnServer() const { return runningOnServer; }
  bool IsShutdownInProgress() const { return shutdownInProgress; }
  bool UseEarlyH245() const { return useEarlyH245; }
  bool UseOctet3a() const { return useOctet3a; }
  bool UseFastStart() const { return useFastStart; }
  bool UseH245Tunneling() const { return useH245Tunneling; }
  int GetARQThreadPoolLimit() const { return arqThreadPoolLimit; }
  int GetCodecConversionMode() const { return codecConversionMode; }
  bool UseT38ParameterMapping() const { return t38ParameterMapping; }
  const std::wstring& GetVersionText() const { return versionText; }
  const Tools::STimeInterval& GetRetryInterval() const { return retryInterval; }
  H323ListenerTCP* GetCallSignalingListener() const { return listener; }
  SH323GkServer* GetGkServer() const { return gkServer.load(); }
  // Asks our gatekeeper server (H323GkServer::SetupAdmittedAhead); false without one.
  bool SetupAdmittedAhead(const H225_Setup_UUIE& setup) const override;
  H323Capability* GetCapability(CapabilitySlot slot) const { return capabilityObjects[slot]; }

  // The gatekeeper addresses and aliases of the gateway and link-manager roles.
  void SetGatekeeperAddresses(const std::string& main, const std::string& fallback);
  void AddAlias(uint32_t value, const std::string& alias) { aliasList.emplace_back(value, alias); }
  bool GetUseMainGatekeeper() const { return useMainGatekeeper; }
  // Shortens the reconnection's wait (tests).
  void SetRetryInterval(const Tools::STimeInterval& interval) { retryInterval = interval; }

  // The thread pool's usage the admission check reads (tests set a probe in place of the pool's).
  void SetUsageProbe(std::function<int()> probe) { usageProbe = std::move(probe); }

  // The RAS ports the server role checks and binds (settings "H323RasPort", "H323RasMulticastPort").
  uint16_t GetRasPort() const { return rasPort; }
  uint16_t GetRasMulticastPort() const { return rasMulticastPort; }

  // The notifier that calls OnGKConBroken on a pool thread with the broken client.
  class OnGKConnectionBroken_SNotifier : public Tools::SNotifierFunction {
  public:
    OnGKConnectionBroken_SNotifier(SH323Endpoint* endpoint, H323Gatekeeper::Client* client)
        : Tools::SNotifierFunction(endpoint), client(client) {}
    void Notify(int, int) override { static_cast<SH323Endpoint*>(target)->OnGKConBroken(this, client); }

  private:
    H323Gatekeeper::Client* client;
  };

protected:
  // Reads a Yes/No setting of the program's own settings ("YES" in any case is yes).
  static bool ReadYesNo(const std::wstring& name, const std::wstring& fallback);
  int CurrentThreadPoolUsage() const;
  // The clean-up of the stop: every call leg ends with ResultCallDisconnected.
  void CleanUpCallLegs();
public:
  // Clears every H.323 call of the device (its registration ends).
  void ClearCallsOfDevice(VkTCL::SDevice* device);
  // Which listener could not be opened and why, after a failed Initialise; empty otherwise.
  const std::string& GetListenerProblem() const { return listenerProblem; }

protected:
  bool CheckRasPort(uint16_t port, const char* failureText);
  void ConfigureCapabilities(bool g711u, bool g711a, bool g7231, bool g729, bool g729a, bool gsm, bool t38,
                             int t38Mode);

  // The two addresses may change while a reconnection runs on a pool thread: each reconnection
  // reads them once, under their lock.
  mutable std::mutex gatekeeperAddressLock;
  std::string mainGatekeeperAddress;
  std::string fallbackGatekeeperAddress;
  std::pair<std::string, std::string> GatekeeperAddresses() const;
  std::vector<std::pair<uint32_t, std::string>> aliasList;
  int serviceType = 0;
  bool useMainGatekeeper = false;
  Tools::STimeInterval retryInterval;
  Tools::SNotifier notifier;
  Tools::SThreadPool* workPool = nullptr;
  Tools::SMutex reconnectionLock;
  Tools::SSyncPoint retryWakeUp;
  bool runningOnServer = true;
  std::atomic<bool> shutdownInProgress{false};  // read by reconnections on pool threads
  // Reconnections queued on the pool or running; the stop and the destructor wait for them.
  std::atomic<int> reconnectionsPending{0};
  // Ends the reconnections: no new one is queued, a waiting one is woken, a running one finishes.
  void EndReconnections();
  bool useEarlyH245 = true;
  bool useOctet3a = true;
  bool useFastStart = true;
  bool useH245Tunneling = true;
  int32_t arqThreadPoolLimit = -1;
  uint8_t firstByte = 0;
  uint8_t secondByte = 0;
  int codecConversionMode = 0;
  bool t38ParameterMapping = false;
  std::wstring versionText;
  H323ListenerTCP* listener = nullptr;
  H323Capability* capabilityObjects[CapCount] = {};
  std::atomic<SH323GkServer*> gkServer{nullptr};
  std::string listenerProblem;  // which listener could not be opened and why
  uint16_t rasPort = DefaultRasPort;
  Tools::SInAddr listenAddress{0, 0, 0, 0};
  uint16_t rasMulticastPort = DefaultRasMulticastPort;
  // The local port of new gatekeeper clients' interface (0: any).
  uint16_t gatekeeperClientPort = 0;
  std::function<int()> usageProbe;
};

// Start-up: the trace modules of the H.323 layers, the process's endpoint, and their release.
void InitH323TraceModules();
SH323Endpoint* CreateH323Endpoint();
void ExitH323TraceModules();
// The process's endpoint (null before CreateH323Endpoint and after its release).
SH323Endpoint* GetH323Endpoint();
void SetH323Endpoint(SH323Endpoint* endpoint);
