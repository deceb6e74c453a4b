// The server's H.323 gatekeeper: the stack's RAS server joined to the PBX's gatekeeper core. Every
// endpoint that registers by RAS becomes one or more devices of the core (user, fax, gateway or link)
// through a device handler of its own; the devices live as long as the RAS registration. Admissions of
// gateways and linked servers are refused while the process's thread pool is loaded.
#pragma once

#include <list>
#include <string>
#include <unordered_map>

#include "h323/H323GkServer.h"
#include "h323/H323RemoteEndpoint.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"

namespace VkTCL {
class SDevice;
class SGatekeeper;
}  // namespace VkTCL

class SH323Endpoint;

class SH323GkServer : public H323GkServer {
public:
  // The record of one device a handler registered; owns the device's counted reference.
  class VkTCLGkData : public Tools::SObject {
  public:
    VkTCLGkData();
    ~VkTCLGkData() override;

    VkTCL::SDevice* device = nullptr;
    int entityId = 0;
    int entityType = 0;
  };

  // The devices of one registered endpoint, kept in the endpoint's upper-layer handle.
  class GkDeviceHandler : public Tools::SObject, public Tools::SRefCnt {
  public:
    // The mixed phase tries at most this many H.323 x E.164 combinations.
    static constexpr size_t MaxMixedCombinations = 64;

    explicit GkDeviceHandler(SH323GkServer* server);
    ~GkDeviceHandler() override;

    int RegisterUserDevice(const Tools::SIpAddress& address, H323GkAliases& aliases, int codecs,
                           const std::wstring& product);
    int RegisterFaxDevice(const Tools::SIpAddress& address, H323GkAliases& aliases, int faxChannels,
                          const std::wstring& product);
    int RegisterTrunkDevice(const Tools::SIpAddress& address, H323GkAliases& aliases, bool gateway,
                            const std::wstring& unused = std::wstring());
    bool ReRegisterDevices();
    bool ReleaseDevices();
    // Appends the user's internal numbers to the registered E.164 aliases; false for user id 0.
    bool GetUserNumbers(int userId, H323GkAliases& aliases);

    size_t GetDeviceCount();
    // Copies of the records' devices (no references), in registration order.
    std::list<VkTCL::SDevice*> GetDevices();

  private:
    enum Kind { User, Fax, Trunk };
    // One registration attempt of the given kind (the common steps).
    int Register(Kind kind, const Tools::SIpAddress& address, H323GkAliases& aliases, int codecs,
                 const std::wstring& product, int faxChannels, bool gateway);
    int RegisterMixed(const Tools::SIpAddress& address, H323GkAliases& aliases, VkTCLGkData*& record,
                      const std::wstring& product);
    // A new record with a device of the type registered at the core; null (traced) when it failed.
    VkTCLGkData* NewDevice(int deviceType, const Tools::SIpAddress& address, const std::wstring& product,
                           bool fax, int faxChannels);
    // Gives the record's device back at the core and deletes the record.
    void Discard(VkTCLGkData* record);
    void FilterCodecs(VkTCL::SDevice* device, int codecs);
    void Append(VkTCLGkData* record, const std::wstring& alias, const std::string& ip, Kind kind, bool e164,
                bool mixed);

    SH323GkServer* server;
    std::list<VkTCLGkData*> gkDataList;  // under the server's lock
  };

  SH323GkServer(SH323Endpoint* endpoint, const Tools::SIpAddress& unicast, const Tools::SIpAddress& multicast,
                bool routedCalls);
  ~SH323GkServer() override;

  int OnRegisterRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*& handle,
                         int terminalType, int codecs, const std::wstring& product, int faxChannels) override;
  bool OnKeepAliveRegister(H323RemoteEndpoint& endpoint) override;
  bool OnReleaseRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*& handle,
                         int terminalType) override;
  bool OnAdmissionRequest(H323GkAliases& aliases, Tools::SRefCnt* handle, int terminalType) override;
  bool OnDisengageRequest(H323GkAliases& aliases, Tools::SRefCnt* handle, int terminalType) override;

  // The alias under which the device was registered here; empty (traced) for any other device.
  std::wstring GetH323AliasByDev(VkTCL::SDevice* device);

  // The gatekeeper core the devices are registered at (the process's unless a test sets one).
  VkTCL::SGatekeeper* GetGatekeeperCore() const;
  void SetGatekeeperCore(VkTCL::SGatekeeper* core) { gatekeeperCore = core; }
  SH323Endpoint* GetH323EndPoint() const { return h323Endpoint; }

private:
  friend class GkDeviceHandler;

  // One of the RRQ's aliases (or mixed aliases) held by a device registered from another host: that
  // alias and the host, false when there is none.
  bool AliasHeldElsewhere(const Tools::SIpAddress& address, const H323GkAliases& aliases, std::string& alias,
                          std::string& host);

  SH323Endpoint* h323Endpoint;
  VkTCL::SGatekeeper* gatekeeperCore = nullptr;
  Tools::SMutex lock;
  std::unordered_map<VkTCL::SDevice*, std::wstring> deviceAliases;  // under lock
};
