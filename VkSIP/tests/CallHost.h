// A SIP test host: the real endpoint on a port of its own, with a scripted control side in place of
// the PBX. Calls to it are answered by the host itself, or bridged to a second SIP peer (the callee
// device), each leg with a hub of its own; the hubs record what their legs report. Used by the SIPp
// flows and the calls-per-second benchmark; threads, timers and the pool run for real.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "SipTestSupport.h"

namespace callhost {

using calltest::FakeConfigManager;
using calltest::FakeDevice;
using calltest::FakeEntityConfig;
using VkSIP::VkSIPCall;

class Host;

// One leg's hub: records the leg's requests and plays the script of the host.
class ScriptHub : public VkTCL::STclCallHub {
public:
  ScriptHub(VkTCL::STclCall* first, Host& host, bool incoming) : STclCallHub(first), host(host), incoming(incoming) {}
  ~ScriptHub() override { SetPeer(nullptr); }

  VkSIPCall* Leg() const {
    return firstCall.call ? static_cast<VkSIPCall*>(firstCall.call->GetBaseCall()) : nullptr;
  }
  void SetPeer(VkSIPCall* leg) {
    VkSIPCall* old = peer.exchange(leg);
    if (leg) VK_INCREF(leg);
    if (old) VK_DECREF(old);
  }
  void Log(const std::string& line);

  int OnDial(VkTCL::STclCall*, VkTCL::SAddressParams* number) override;
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList* list, bool) override {
    Log("MediaInfo");
    if (list) offer = *list;
    return 0;
  }
  int OnAlerting(VkTCL::STclCall*, VkTCL::SAddressParams* a, int, int, VkTCL::EntityType) override {
    Log("Alerting");
    if (VkSIPCall* p = peer.load()) p->SignalAlerting(a, 0, 0, 0, false);
    return 0;
  }
  int OnCallProceeding(VkTCL::STclCall*, VkTCL::SAddressParams*) override {
    Log("CallProceeding");
    return 0;
  }
  int OnTonesAvailable(VkTCL::STclCall*, Tools::SObject* info) override {
    Log("TonesAvailable");
    if (VkSIPCall* p = peer.load()) p->SignalTonesAvailable(info);
    return 0;
  }
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo* channel) override {
    Log("Connect");
    if (VkSIPCall* p = peer.load()) p->SignalConnect(channel, false, false, nullptr);
    return 0;
  }
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool late, unsigned) override {
    Log(std::string("Disconnect ") + VkTCL::CallResultName(result));
    if (VkSIPCall* p = peer.load()) p->SignalDisconnect(result, false, 0);
    return late ? 0 : OnRemoveCall(call);
  }
  int OnDeflect(VkTCL::STclCall*, VkTCL::SAddressParams* target) override {
    Log("Deflect " + Tools::ToNarrowString(target ? target->GetAddress() : L""));
    return 0;
  }
  // The transfer is taken; the test ends the legs as the control layer would.
  int OnTransfer(VkTCL::STclCall*, VkTCL::STclCall*, int) override {
    Log("Transfer");
    return 0;
  }
  int OnSetOwnAddress(VkTCL::STclCall*, VkTCL::SAddressParams*) override { return 0; }
  int OnGetPeerAddress(VkTCL::STclCall*, VkTCL::SAddressParams& out) override {
    out = VkTCL::SAddressParams(L"100", true);
    return 0;
  }

  Host& host;
  bool incoming;
  std::wstring dialled;
  VkTCL::SMediaChannelInfoList offer;
  std::atomic<VkSIPCall*> peer{nullptr};
};

// The control side of the host.
class Host : public VkTCL::STclEndpoint {
public:
  enum Mode { Answer, Bridge };

  // `callee`: where bridged calls go (host:port of the second SIP peer).
  explicit Host(Mode mode, int digits = 0) : mode(mode), digits(digits) {
    config = new FakeEntityConfig();
    VK_INCREF(config);
    manager.config = config;
    SetConfigManager(&manager);
  }
  ~Host() override {
    Stop();
    VK_DECREF(config);
  }

  // Starts the endpoint on a free port; the callers' devices are of `callerType`.
  int Start(int callerType = VkTCL::DeviceType::SIPClient) {
    this->callerType = callerType;
    endpoint = std::make_unique<Endpoint>(*this);
    port = siptest::FreePort();
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = 1;
    param.listenerPort = port;
    if (!endpoint->Initialise(&param)) return 0;
    endpoint->SetTclEndpoint(this);
    endpoint->Enable();
    return port;
  }
  void Stop() {
    if (!endpoint) return;
    endpoint->CleanUp();
    ClearHubs();
    endpoint.reset();
    for (FakeDevice* d : devices) {
      if (auto* b = static_cast<VkSIP::VkSIPBinding*>(d->GetEndpointData())) VK_DECREF(b);
      d->SetEndpointData(nullptr);
      VK_DECREF(d);
    }
    devices.clear();
  }
  void ClearHubs() {
    std::vector<ScriptHub*> all;
    {
      std::lock_guard<std::mutex> guard(mutex);
      all.swap(hubs);
    }
    for (ScriptHub* hub : all) {
      hub->SetPeer(nullptr);
      hub->RemoveAllCalls();
      VK_DECREF(hub);
    }
  }

  // The device of the SIP peer at 127.0.0.1:`peerPort` that registered as `user`.
  FakeDevice* Callee(int peerPort, const std::string& user = "bob") {
    auto* device = new FakeDevice(VkTCL::DeviceType::SIPClient, Tools::SIpAddress(127, 0, 0, 1, peerPort), 8);
    VK_INCREF(device);
    auto* binding = new VkSIP::VkSIPBinding(nullptr, Tools::ToWideString(user) + L"@127.0.0.1",
                                            Tools::SIpAddress(0u), false);
    VK_INCREF(binding);
    binding->registeredUser = Tools::ToWideString(user);
    binding->registeredDomain = L"127.0.0.1";
    binding->SetContactsForTest({sipstack::NameAddr("<sip:" + user + "@127.0.0.1:" + std::to_string(peerPort) + ">")});
    binding->SetTransportTypeForTest(1);
    device->SetEndpointData(binding);
    std::lock_guard<std::mutex> guard(mutex);
    devices.push_back(device);
    return device;
  }

  // A call from the host to `device`, offering one G.711 channel; the leg's hub.
  ScriptHub* Call(VkTCL::SDevice* device, const std::wstring& number, const VkTCL::SMediaChannelInfoList& offer) {
    VkTCL::SBaseCall* call = nullptr;
    if (endpoint->OutgoingCall(device, &call, ++callNumbers) != 0 || !call) return nullptr;
    endpoint->PrepareCall(call);
    auto* tcl = new VkTCL::STclCall(call, 0, 0);
    auto* hub = new ScriptHub(tcl, *this, false);
    VK_INCREF(hub);
    {
      std::lock_guard<std::mutex> guard(mutex);
      hubs.push_back(hub);
    }
    call->SetCalledAddress(VkTCL::SAddressParams(number, true));
    VkTCL::SMediaChannelInfoList media = offer;
    call->StartCall(callNumbers, VkTCL::CallType::Normal, &media);
    VK_DECREF(call);  // the hub's control-side call holds the leg
    return hub;
  }

  int IncomingCall(VkTCL::SBaseCall* call) override {
    auto* tcl = new VkTCL::STclCall(call, 0, 0);
    auto* hub = new ScriptHub(tcl, *this, true);
    VK_INCREF(hub);
    std::lock_guard<std::mutex> guard(mutex);
    hubs.push_back(hub);
    return 0;
  }

  // Every hub's records, in the order of the hubs.
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> guard(mutex);
    return records;
  }
  bool WaitFor(const std::string& record, int ms = 10000) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      return std::find(records.begin(), records.end(), record) != records.end();
    });
  }
  size_t CallCount() { return endpoint ? endpoint->GetCallCount() : 0; }
  // The leg of the `index`th hub (in the order the calls came), with a reference; null when there is none.
  VkSIPCall* LegOf(size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    VkSIPCall* leg = index < hubs.size() ? hubs[index]->Leg() : nullptr;
    if (leg) VK_INCREF(leg);
    return leg;
  }

  class Endpoint : public VkSIP::VkSIPEndpoint {
  public:
    explicit Endpoint(Host& host) : host(host) {}
    ~Endpoint() override { WaitForReceiverEnd(); }
    VkTCL::SDevice* GetDevice(const sipstack::Uri&, const Tools::SIpAddress& address, const sipstack::SipMessage&) override {
      auto* device = new FakeDevice(host.callerType, address, 7);
      VK_INCREF(device);  // the caller's reference
      VK_INCREF(device);  // the host's
      std::lock_guard<std::mutex> guard(host.mutex);
      host.devices.push_back(device);
      return device;
    }
    Host& host;
  };

  Mode mode;
  int digits;  // the host acts once the number has this many characters (0: at once)
  int port = 0;
  int callerType = VkTCL::DeviceType::SIPClient;
  FakeDevice* bridgeTo = nullptr;  // the callee of bridged calls
  std::unique_ptr<Endpoint> endpoint;
  FakeEntityConfig* config = nullptr;
  FakeConfigManager manager;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ScriptHub*> hubs;
  std::vector<FakeDevice*> devices;
  std::vector<std::string> records;
  int callNumbers = 1000;
  // The host's own media when it answers itself.
  VkTCL::SMediaChannelInfo hostMedia{Tools::SIpAddress(127, 0, 0, 1, 40000), 40001, VkTCL::CodecType::G711u, 20};
};

inline void ScriptHub::Log(const std::string& line) {
  {
    std::lock_guard<std::mutex> guard(host.mutex);
    host.records.push_back((incoming ? "A " : "B ") + line);
  }
  host.changed.notify_all();
}

inline int ScriptHub::OnDial(VkTCL::STclCall*, VkTCL::SAddressParams* number) {
  if (number) dialled += number->GetAddress();
  Log("Dial " + Tools::ToNarrowString(dialled));
  if (static_cast<int>(dialled.size()) < host.digits) return 0;
  VkSIPCall* leg = Leg();
  if (!leg) return 1;
  if (host.mode == Host::Answer) {
    VkTCL::SAddressParams alerted(dialled, true);
    leg->SignalAlerting(&alerted, 0, 0, 0, false);
    VkTCL::SMediaChannelInfo media = host.hostMedia;
    leg->SignalConnect(&media, false, false, nullptr);
    return 0;
  }
  if (!host.bridgeTo) return 1;
  ScriptHub* other = host.Call(host.bridgeTo, dialled, offer);
  if (!other) return 1;
  other->SetPeer(leg);
  SetPeer(other->Leg());
  return 0;
}

}  // namespace callhost
