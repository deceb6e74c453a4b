// Route queries through netlink.
#pragma once

#include "velklib/Address.h"

namespace Tools::Plat {

struct RouteInfo {
  unsigned outputInterface = 0;
  bool hasGateway = false;
  SInAddr gateway{0, 0, 0, 0};
  bool hasSource = false;
  SInAddr source{0, 0, 0, 0};
  int type = 0;  // RTN_UNICAST, RTN_LOCAL, ...
};

// The route the kernel takes towards `destination`: 0, or the errno value of the failure.
int RouteGet(const SInAddr& destination, RouteInfo& route);
// The gateway of the main table's default route with the lowest metric: 0, ENOENT when there is
// none, or the errno value of the failure.
int DefaultGateway(SInAddr& gateway);

}  // namespace Tools::Plat
