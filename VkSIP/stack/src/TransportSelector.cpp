#include "sipstack/TransportSelector.h"

#include "StackLog.h"

namespace sipstack {

void TransportSelector::addTransport(std::unique_ptr<Transport> transport) {
  Transport* t = transport.get();
  Tuple mapped;
  if (t->transport() == TransportType::UDP && t->GetMappedTuple(mapped)) {
    // Found again by the port the NAT shows to the outside.
    Tuple key(t->interfaceName().empty() ? Data("0.0.0.0") : t->interfaceName(), mapped.getPort(), t->transport());
    SLOG_DEBUG("Adding transport (STUN): " << key);
    byTuple[Key(t->transport(), t->interfaceName(), mapped.getPort())] = t;
  }
  SLOG_DEBUG("Adding transport: " << t->getTuple());
  byTuple[Key(t->transport(), t->interfaceName(), t->port())] = t;
  transports.push_back(std::move(transport));
}

Transport* TransportSelector::findTransport(TransportType type, const Data& interfaceAddress, int port) const {
  auto it = byTuple.find(Key(type, interfaceAddress, port));
  return it == byTuple.end() ? nullptr : it->second;
}

Transport* TransportSelector::findTransport(TransportType type) const {
  for (auto& t : transports)
    if (t->transport() == type) return t.get();
  return nullptr;
}

void TransportSelector::buildFdSet(FdSet& fdset) {
  for (auto& t : transports) t->buildFdSet(fdset);
}

void TransportSelector::process(FdSet& fdset) {
  for (auto& t : transports) t->process(fdset);
}

void TransportSelector::holdSends(bool held) {
  for (auto& t : transports) t->holdSends(held);
}

long TransportSelector::timeTillNextProcessMS() const {
  long best = -1;
  for (auto& t : transports) {
    long ms = t->timeTillNextProcessMS();
    if (ms >= 0 && (best < 0 || ms < best)) best = ms;
  }
  return best;
}

}  // namespace sipstack
