#include <arpa/inet.h>

#include "standby/KeepAliveHandler.h"
#include "velklib/Trace.h"

namespace Standby {

bool SKeepAliveHandlerServer::PreferredElsewhere(const CClient& c) const {
  const bool bit0 = c.affinity & 1, bit1 = c.affinity & 2;
  return IsMaster() ? (!bit0 && bit1) : (bit0 && !bit1);
}

std::string SKeepAliveHandlerServer::ClientPrefix(const CClient& c) const {
  return std::string(Tag()) + " Client " + GetPeerTypeName(c.type) + "/" + c.displayName;
}

void SKeepAliveHandlerServer::ClientTrace(const CClient& c, const std::string& text) const {
  VK_TRACE(Tools::TraceInfo, KeepAliveTraceModule(), this, 0, "SKAHdlSrv::Client", "() " << ClientPrefix(c) << text);
}

void SKeepAliveHandlerServer::DetermineActInstance(uint32_t type, const std::string& group) {
  if (!IsActiveState() || type >= clients.size()) return;
  CClient* kept = nullptr;
  CClient* candidate = nullptr;
  for (auto& p : clients[type]) {
    CClient& c = *p;
    if (!c.up || c.groupName != group) continue;
    if (PreferredElsewhere(c)) {
      c.active = false;
      c.confirmationPending = true;
      ClientTrace(c, " becomes PASSIVE.");
      continue;
    }
    if (c.active) {
      if (!kept) {
        kept = &c;
        continue;
      }
      c.active = false;
      c.confirmationPending = true;
      ClientTrace(c, " becomes PASSIVE.");
    }
    if (!candidate || c.instanceName == c.groupName) candidate = &c;
  }
  if (!kept && candidate) {
    candidate->active = true;
    candidate->confirmationPending = true;
    ClientTrace(*candidate, " becomes ACTIVE.");
  }
}

void SKeepAliveHandlerServer::CheckClientStates() {
  for (uint32_t type = 1; type < clients.size(); ++type) {
    std::vector<std::pair<std::string, CClient*>> representatives;
    for (auto& p : clients[type]) {
      CClient& c = *p;
      CClient** rep = nullptr;
      for (auto& r : representatives)
        if (r.first == c.groupName) rep = &r.second;
      if (!rep) {
        representatives.emplace_back(c.groupName, &c);
        continue;
      }
      CClient& r = **rep;
      if (!r.up) {
        *rep = &c;
      } else if (r.active) {
        if (!c.active) continue;
        if (c.instanceName == c.groupName) {
          *rep = &c;
        } else {
          c.active = false;
          c.confirmationPending = true;
          ClientTrace(c, " becomes PASSIVE.");
        }
      } else if (c.active || (c.up && c.instanceName == c.groupName)) {
        *rep = &c;
      }
    }
    for (auto& r : representatives) {
      if (r.second->up && !r.second->active) {
        r.second->active = true;
        r.second->confirmationPending = true;
        ClientTrace(*r.second, " becomes ACTIVE.");
      }
    }
  }
}

std::vector<std::string> SKeepAliveHandlerServer::GetPhoneManagerList() const {
  std::vector<std::string> out;
  for (const auto& p : clients[PeerPhoneMgr]) {
    const CClient& c = *p;
    if (!c.up || !c.active || !c.connection || !c.connection->peerAddress) continue;
    const std::string text = DottedAddress(c.connection->peerAddress);
    if (text != "127.0.0.1") {
      out.push_back(text);
    } else {
      VK_TRACE(Tools::TraceInfo2, KeepAliveTraceModule(), this, 0, "SKAHdlSrv::GetPhoneManagerList",
               "() Can not map 127.0.0.1 to usable IP address.");
    }
  }
  return out;
}

}  // namespace Standby
