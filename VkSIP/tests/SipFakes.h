// The registrar's fakes around the SIP endpoint, free of any test framework so that benchmarks use
// them too: a gatekeeper whose users log on with SIP credentials and whose devices keep the
// endpoint's context, the users' configurations, and the PBX side's endpoint.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeGatekeeper.h"
#include "Gatekeeper/EntityConfigImpl.h"
#include "VkTCL/Config.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "velklib/String.h"

namespace regtest {

// A user the fake gatekeeper knows by SIP user name.
struct User {
  int id;
  std::wstring sipUser, sipPassword, tarvoName, tarvoPassword;
  bool tarvoLogin = false;
  int voicemail = 0;
  bool withoutPassword = false;  // logs in without a digest challenge
};

class SipGatekeeper;

// A registered device as the gatekeeper hands it out: it keeps the endpoint's context, takes a SIP
// login for the users of its gatekeeper and records status registrations.
class SipDevice : public PbxTest::CountingDevice {
public:
  SipDevice(int type, const Tools::SIpAddress& ip, SipGatekeeper* gk) : CountingDevice(type, ip), gk(gk) {}
  void* GetEndpointData() const override { return context; }
  void SetEndpointData(void* data) override { context = data; }
  int SetVersion(const std::wstring& v) override {
    version = v;
    return 0;
  }
  int SetUserAgent(const std::wstring& ua) override {
    userAgent = ua;
    return 0;
  }
  int RegisterSIP(const std::wstring& name, int& type, int& id) override;
  int AuthSucceeded() override {
    if (pendingId == 0) return VkTCL::RegisterResults::Failure;
    if (authResult != VkTCL::RegisterResults::Success) return authResult;
    entityType_ = pendingType;
    entityId_ = pendingId;
    pendingId = pendingType = 0;
    return 0;
  }
  int GetPendingAuth(int& type, int& id) override {
    type = pendingType;
    id = pendingId;
    return pendingId ? 0 : 1;
  }
  int Release(int type, int id) override {
    released = true;
    entityId_ = 0;
    return 0;
  }
  int ReRegistered() override {
    ++renewals;
    return 0;
  }
  // Status registrations answer from the statuses table (number -> user id, status).
  int RegStatusIndReqForNum(std::vector<std::wstring>* numbers, std::vector<VkTCL::SUserStatusPair>* answer) override;
  int RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) override;
  int DeRegStatIndReq(std::set<int>* ids) override {
    for (int id : *ids) deregistered.insert(id);
    return 0;
  }
  int RegTempStatusIndReq(const std::wstring& number, int* userId, unsigned long) override;

  SipGatekeeper* gk;
  void* context = nullptr;
  std::wstring version, userAgent;
  int pendingType = 0, pendingId = 0;
  int authResult = VkTCL::RegisterResults::Success;
  bool released = false;
  int renewals = 0;
  std::set<int> deregistered;
  std::vector<std::wstring> registeredNumbers;
};

class SipGatekeeper : public PbxTest::FakeGatekeeper {
public:
  ~SipGatekeeper() override {
    for (SipDevice* d : made) VK_DECREF(d);
  }
  int RegisterDevice(int type, Tools::SIpAddress address, VkTCL::SDevice** out, bool cti) override {
    if (refuseDevices) return 1;
    auto* device = new SipDevice(type, address, this);
    device->cti = cti;
    VK_INCREF(device);  // ours
    VK_INCREF(device);  // the caller's
    std::lock_guard<std::mutex> guard(books);
    made.push_back(device);
    *out = device;
    return 0;
  }
  int ReleaseDevice(VkTCL::SDevice* device) override {
    std::lock_guard<std::mutex> guard(books);
    releasedDevices.push_back(device);
    return 0;
  }
  int AbortSIPReg(const std::wstring& name) override {
    std::lock_guard<std::mutex> guard(books);
    aborted.push_back(name);
    return 0;
  }
  bool IsDevWithIPLoggedIn(int type, const Tools::SIpAddress& address, VkTCL::SDevice** out) override {
    for (SipDevice* d : gateways)
      if (d->GetDeviceType() == type && d->GetIPAddress().GetRawAddress() == address.GetRawAddress()) {
        VK_INCREF(d);
        *out = d;
        return true;
      }
    *out = nullptr;
    return false;
  }
  int CheckSIPLogin(const std::wstring& name, int, const std::wstring&, const Tools::SIpAddress&, int& type,
                    int& id) override {
    type = id = 0;
    auto it = users.find(name);
    if (it == users.end()) {
      std::lock_guard<std::mutex> guard(books);
      refusedLogins.push_back(name);
      return VkTCL::RegisterResults::AccessDenied;
    }
    if (registerResult >= 0 || it->second.withoutPassword) return VkTCL::RegisterResults::Success;
    type = VkTCL::EntityTypes::Client;
    id = it->second.id;
    return VkTCL::RegisterResults::AuthenticationRequired;
  }
  SipDevice* Last() const { return made.empty() ? nullptr : made.back(); }

  std::map<std::wstring, User> users;  // by lower-case SIP user name
  // Status registrations: number -> (user id, status).
  std::map<std::wstring, std::pair<int, int>> statuses;
  int registerResult = -1;  // RegisterSIP's answer for a known user; -1 asks for authentication
  bool refuseDevices = false;
  std::vector<SipDevice*> made, gateways;
  std::vector<VkTCL::SDevice*> releasedDevices;
  std::vector<std::wstring> aborted;
  std::vector<std::wstring> refusedLogins;  // names CheckSIPLogin refused (and would have reported)
  // The books above, when the endpoint runs on a real thread pool.
  std::mutex books;
};

inline int SipDevice::RegisterSIP(const std::wstring& name, int& type, int& id) {
  auto it = gk->users.find(name);
  if (it == gk->users.end()) return VkTCL::RegisterResults::AccessDenied;
  type = VkTCL::EntityTypes::Client;
  id = it->second.id;
  if (gk->registerResult >= 0) {
    if (gk->registerResult == 0) {
      entityType_ = type;
      entityId_ = id;
    }
    return gk->registerResult;
  }
  pendingType = type;
  pendingId = id;
  return VkTCL::RegisterResults::AuthenticationRequired;
}

inline int SipDevice::RegStatusIndReqForNum(std::vector<std::wstring>* numbers,
                                            std::vector<VkTCL::SUserStatusPair>* answer) {
  for (const std::wstring& n : *numbers) {
    registeredNumbers.push_back(n);
    auto it = gk->statuses.find(n);
    answer->emplace_back(it == gk->statuses.end() ? 0u : static_cast<uint32_t>(it->second.first),
                         it == gk->statuses.end() ? 0 : it->second.second);
  }
  return 0;
}

inline int SipDevice::RegStatusIndReqRegCont(std::list<SStatusIndReqEntry>* entries) {
  for (SStatusIndReqEntry& e : *entries) {
    registeredNumbers.push_back(e.number);
    auto it = gk->statuses.find(e.number);
    e.userId = it == gk->statuses.end() ? 0 : it->second.first;
    e.status = it == gk->statuses.end() ? 0 : it->second.second;
  }
  return 0;
}

inline int SipDevice::RegTempStatusIndReq(const std::wstring& number, int* userId, unsigned long) {
  auto it = gk->statuses.find(number);
  if (it == gk->statuses.end()) return 1;
  *userId = it->second.first;
  return 0;
}

// The realm and the users' configurations.
class ConfigManager : public VkTCL::SConfigManager {
public:
  explicit ConfigManager(SipGatekeeper& gk) : gk(gk) {}
  int GetSIPRealm(std::wstring& r) override {
    r = realm;
    return 0;
  }
  int GetPublicServerIPAddress(std::wstring& a) override {
    a.clear();
    return 0;
  }
  int GetEntityConfig(int type, int id, VkTCL::SEntityConfig** out) override {
    *out = nullptr;
    for (auto& [name, u] : gk.users) {
      if (u.id != id || type != VkTCL::EntityTypes::Client) continue;
      auto* c = new VkGk::SEntityConfigImpl();
      c->SetSIPUsername(u.sipUser);
      c->SetSIPPassword(u.sipPassword);
      c->SetName(u.tarvoName);
      c->SetTarvoPassword(u.tarvoPassword);
      c->SetTarvoLoginAllowed(u.tarvoLogin);
      c->SetNewVoicemail(u.voicemail);
      VK_INCREF(c);
      *out = c;
      return 0;
    }
    return 1;
  }
  SipGatekeeper& gk;
  std::wstring realm = L"tarvo.test";
};

// The PBX side: what it is told by the SIP side.
class TclEndpoint : public VkTCL::STclEndpoint {
public:
  int CancelCall(VkTCL::SDevice* device) override {
    cancelled.push_back(device);
    return 0;
  }
  // "CTI|IM text from-name from-ip from-id to-name to-ip to-id".
  int InfoMessage(VkTCL::SBaseInfoMessage* m) override {
    std::wstring text;
    std::string kind = "other";
    if (auto* cti = dynamic_cast<VkTCL::SCTIInfoMessage*>(m)) kind = "CTI", text = cti->GetText();
    if (auto* im = dynamic_cast<VkTCL::SIMInfoMessage*>(m)) kind = "IM", text = im->GetText();
    infoMessages.push_back(kind + " " + Tools::ToNarrowString(text) + " " + Tools::ToNarrowString(m->GetFromAddress()) +
                           " " + m->GetFromIP().AsString() + " " + std::to_string(m->GetFromData()) + " " +
                           Tools::ToNarrowString(m->GetToAddress()) + " " + m->GetToIP().AsString() + " " +
                           std::to_string(m->GetToData()));
    return 0;
  }
  std::vector<VkTCL::SDevice*> cancelled;
  std::vector<std::string> infoMessages;
};

}  // namespace regtest
