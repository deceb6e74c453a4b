// The stack's transports, filed by their tuple (type, interface, port) and, for a UDP transport that
// knows its NAT mapping, by the mapped port as well.
#pragma once

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "sipstack/Transport.h"

namespace sipstack {

class TransportSelector {
public:
  TransportSelector() = default;
  TransportSelector(const TransportSelector&) = delete;
  TransportSelector& operator=(const TransportSelector&) = delete;

  void addTransport(std::unique_ptr<Transport> transport);

  // The transport filed under type, interface (empty: any) and port; null when none.
  Transport* findTransport(TransportType type, const Data& interfaceAddress, int port) const;
  // The first transport of a type; null when none.
  Transport* findTransport(TransportType type) const;
  bool empty() const { return transports.empty(); }
  const std::vector<std::unique_ptr<Transport>>& getTransports() const { return transports; }

  void buildFdSet(FdSet& fdset);
  void process(FdSet& fdset);
  void holdSends(bool held);
  long timeTillNextProcessMS() const;

private:
  using Key = std::tuple<int, std::string, int>;
  std::vector<std::unique_ptr<Transport>> transports;
  std::map<Key, Transport*> byTuple;
};

}  // namespace sipstack
