// A gatekeeper and devices for the client objects' tests: logins by account, PIN and MAC from tables,
// status watches answered from a table, and counts of what the phones registered and released. The
// client endpoint's load readings come from the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "COM/ClEndpoint.h"
#include "COM/ClEventImpl.h"
#include "COM/ClPhone.h"
#include "COM/ClPinGuard.h"
#include "FakeGatekeeper.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "com/remote/Marshal.h"
#include "seam/AdminSeam.h"
#include "seam/Services.h"
#include "velklib/Utf8.h"

namespace ClientTest {

class ClientGatekeeper;

class ClientDevice : public TclTest::FakeDevice {
public:
  ClientDevice(int type, Tools::SIpAddress ip, ClientGatekeeper* gk) : FakeDevice(type, ip), gk(gk) {}

  int RegisterUserSID(const std::wstring& sid, const std::wstring& name, std::vector<std::wstring>& candidates,
                      int& userId) override;
  int AuthUserSID(const std::wstring& sid, const std::wstring& name, std::vector<std::wstring>& candidates,
                  std::wstring& loginId, int& userId) override {
    const int result = RegisterUserSID(sid, name, candidates, userId);
    if (result == 0) loginId = L"login-" + std::to_wstring(userId);
    return result;
  }
  int RegisterUserPIN(const std::wstring& pin, const std::wstring& mac, int& userId) override;
  int RegisterUserMAC(const std::wstring& mac, int& userId) override;
  int Release(int type, int id) override {
    if (entityId_ != id) return 1;
    entityId_ = 0;
    return 0;
  }
  int ReleaseRegistration() override {
    entityId_ = 0;
    return 0;
  }
  int ReRegistered() override { return 0; }
  const std::wstring& GetVersion() const override { return version; }
  int SetVersion(const std::wstring& v) override {
    version = v;
    return 0;
  }
  int RegStatusIndReqForNum(std::vector<std::wstring>* numbers, std::vector<VkTCL::SUserStatusPair>* answer) override;
  int RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) override;
  int DeRegStatIndReq(std::set<int>* ids) override { return 0; }
  int RegTempStatusIndReq(const std::wstring&, int*, unsigned long) override { return 0; }

  // The phone's cookie, as the gatekeeper's devices keep it.
  void SetEndpointValue(int value) override { endpointValue = value; }
  int GetEndpointValue() const override { return endpointValue; }

  ClientGatekeeper* gk;
  std::wstring version;
  std::atomic<int> endpointValue{0};
};

class ClientGatekeeper : public PbxTest::FakeGatekeeper {
public:
  int RegisterDevice(int type, Tools::SIpAddress address, VkTCL::SDevice** out, bool cti) override {
    auto* device = new ClientDevice(type, address, this);
    device->cti = cti;
    VK_INCREF(device);
    *out = device;
    ++registered;
    return 0;
  }
  int ReleaseDevice(VkTCL::SDevice*) override {
    ++released;
    return 0;
  }
  bool LoginsEnabled(int) override { return logins; }
  int GetNumIncomplRegs() override { return 0; }

  std::map<std::wstring, int> accounts, pins, macs;
  std::map<std::wstring, std::vector<std::wstring>> ambiguous;  // account -> candidate names
  std::map<std::wstring, VkTCL::SUserStatusPair> numbers;       // number -> (user, status)
  std::atomic<int> registered{0}, released{0};
  bool logins = true;
  bool swapClientIds = false;  // answers registrations by client id with the ids mixed up
};

inline int ClientDevice::RegisterUserSID(const std::wstring& sid, const std::wstring& name,
                                         std::vector<std::wstring>& candidates, int& userId) {
  if (auto it = gk->ambiguous.find(sid); it != gk->ambiguous.end() && name.empty()) {
    candidates = it->second;
    return 4;
  }
  auto it = gk->accounts.find(sid);
  if (it == gk->accounts.end()) return 5;
  entityType_ = VkTCL::EntityType::Client;
  entityId_ = userId = it->second;
  return 0;
}
inline int ClientDevice::RegisterUserPIN(const std::wstring& pin, const std::wstring&, int& userId) {
  auto it = gk->pins.find(pin);
  if (it == gk->pins.end()) return 5;
  entityType_ = VkTCL::EntityType::Client;
  entityId_ = userId = it->second;
  return 0;
}
inline int ClientDevice::RegisterUserMAC(const std::wstring& mac, int& userId) {
  auto it = gk->macs.find(mac);
  if (it == gk->macs.end()) return 5;
  entityType_ = VkTCL::EntityType::Client;
  entityId_ = userId = it->second;
  return 0;
}
inline int ClientDevice::RegStatusIndReqForNum(std::vector<std::wstring>* numbers,
                                               std::vector<VkTCL::SUserStatusPair>* answer) {
  for (const std::wstring& n : *numbers) {
    auto it = gk->numbers.find(n);
    answer->push_back(it == gk->numbers.end() ? VkTCL::SUserStatusPair{0, 0} : it->second);
  }
  return 0;
}
inline int ClientDevice::RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) {
  for (SStatusIndReqEntry& e : *entries) {
    auto it = gk->numbers.find(e.number);
    if (it != gk->numbers.end()) {
      e.userId = static_cast<int>(it->second.first);
      e.status = it->second.second;
    }
    if (gk->swapClientIds) e.clientId += 1;
  }
  return 0;
}

// The endpoint with the thread pool's usage set by the test.
class TestEndpoint : public SClEndpoint {
public:
  std::atomic<int> usage{0};
  std::atomic<int> incomplete{0};

protected:
  int PoolUsage() override { return usage; }
  int IncompleteRegistrations() override { return incomplete; }
};

// One event a sink received.
struct SSeen {
  int version;
  int32_t type;
  std::vector<uint32_t> words;
  std::vector<std::wstring> texts;
};

// What the sinks of one test received, in order; each sink answers `answer`.
class SinkLog {
public:
  void Add(SSeen seen) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(seen));
    changed.notify_all();
  }
  // Waits (up to 60 s, for a loaded machine) until `count` events arrived.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return events.size() >= count; });
  }
  std::vector<SSeen> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  std::atomic<HRESULT> answer{S_OK};
  std::atomic<int> delayMs{0};

private:
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SSeen> events;
};

// A log kept until the process ends: the phone may still deliver an event to its sink while the
// fixture logs it off, after the test that made the log has returned.
inline SinkLog& LastingSinkLog() {
  static std::mutex lock;
  static std::deque<std::unique_ptr<SinkLog>> logs;
  std::lock_guard<std::mutex> guard(lock);
  logs.push_back(std::make_unique<SinkLog>());
  return *logs.back();
}

template <class Itf, int Version>
class Sink : public Com::SComObjectNoLock<Itf> {
public:
  explicit Sink(SinkLog& log) : log(log) {}
  HRESULT OnEvent(const SClEventRecord* record) override {
    if (int delay = log.delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    log.Add(SSeen{Version, record->type, std::vector<uint32_t>(record->words, record->words + SClEventRecord::Words),
                  std::vector<std::wstring>(record->texts, record->texts + SClEventRecord::Words)});
    return log.answer.load();
  }
  SinkLog& log;
};
using Sink1 = Sink<IClEvent, 1>;
using Sink2 = Sink<ICl2Event, 2>;
using Sink3 = Sink<ICl3Event, 3>;
using Sink7 = Sink<ICl7Event, 7>;

// The firing object's side: what the event object reported back.
class Notifier : public Com::SComObjectNoLock<ICl6EventErrorNotifier> {
public:
  HRESULT EventFailed(const SClEventRecord* record, HRESULT hr) override {
    std::lock_guard<std::mutex> guard(lock);
    failures.push_back({record->type, hr});
    return S_OK;
  }
  HRESULT ProxySecurityLowered(const SClEventRecord*, HRESULT) override {
    ++lowered;
    return S_OK;
  }
  std::vector<std::pair<int32_t, HRESULT>> Failures() {
    std::lock_guard<std::mutex> guard(lock);
    return failures;
  }
  std::atomic<int> lowered{0};

private:
  std::mutex lock;
  std::vector<std::pair<int32_t, HRESULT>> failures;
};

// Waits up to 30 s for a condition.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Waits until the thread pool ran every work item (event deliveries, logons, dead-phone clean-ups), so
// that nothing of a test runs on once it ended.
inline void WaitForIdlePool() {
  Eventually([] {
    const Tools::SThreadPool::Snapshot pool = Tools::SThreadPool::GetSnapshot();
    return !pool.exists || (pool.busyWorkers == 0 && pool.queuedItems == 0);
  });
}

// The fixture: a gatekeeper in the PBX services, the client endpoint, a stopping flag.
class ClientFixture : public ::testing::Test {
protected:
  void SetUp() override {
    PBXCtl::PBXServices().gatekeeper = &gk;
    endpoint = new TestEndpoint();
    ClientCom::SetClientEndpoint(endpoint);
    SClEndpoint::SetForcedLogoffPause(1);
    ClientCom::PinGuard().Clear();
    Srv::SAdminServices services;
    services.isStopping = [this] { return stopping.load(); };
    Srv::RegisterAdminServices(services);
  }
  void TearDown() override {
    WaitForIdlePool();
    Srv::RegisterAdminServices({});
    ClientCom::SetClientEndpoint(nullptr);
    delete endpoint;
    PBXCtl::PBXServices().gatekeeper = nullptr;
  }
  static Com::SComPtr<SClPhone> NewPhone() {
    return Com::MakeObject<SClPhone>();
  }
  // The logon by account of ICl11Phone's form; the user object is let go at once.
  static HRESULT Logon(SClPhone* phone, const std::wstring& name = L"", std::wstring* loginId = nullptr,
                       uint32_t* maxUsers = nullptr, std::vector<std::wstring>* names = nullptr) {
    Com::SComPtr<IUnknown> user;
    uint32_t max = maxUsers ? *maxUsers : 0, count = 0;
    std::vector<std::wstring> found;
    const HRESULT hr = phone->LogonUserFull(1, &name, 0x0100007F, nullptr, 3, 0, IID_IClUser, user.Put(), &max, &found,
                                            &count, nullptr, loginId, nullptr);
    if (maxUsers) *maxUsers = max;
    if (names) *names = found;
    return hr;
  }
  static HRESULT Pin(SClPhone* phone, const std::wstring& pin, const uint8_t mac[6], uint32_t* retry = nullptr) {
    Com::SComPtr<IUnknown> user;
    return phone->LogonUserPinFull(&pin, 0x0100007F, mac, 0, nullptr, 1, IID_IClUser, user.Put(), nullptr, retry);
  }
  static std::wstring ProcessAccount() {
    return Tools::Utf8ToWide(Com::SSid::UnixUser(Com::ProcessIdentity().uid).ToString());
  }

  ClientGatekeeper gk;
  TestEndpoint* endpoint = nullptr;
  std::atomic<bool> stopping{false};
};

}  // namespace ClientTest
