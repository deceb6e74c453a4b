#include "RoutePlat.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tools::Plat {

namespace {

class NetlinkSocket {
public:
  NetlinkSocket() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd >= 0) {
      timeval tv {2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~NetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  int fd;
};

struct Request {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

void AddAttribute(Request& request, unsigned short type, const void* data, size_t length) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), data, length);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

struct ParsedRoute {
  rtmsg header {};
  unsigned table = 0;
  unsigned priority = 0;
  unsigned outputInterface = 0;
  bool hasGateway = false;
  uint32_t gateway = 0;
  bool hasSource = false;
  uint32_t source = 0;
};

ParsedRoute Parse(const nlmsghdr* message) {
  ParsedRoute parsed;
  auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  parsed.header = *route;
  parsed.table = route->rtm_table;
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    size_t size = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case RTA_TABLE:
        if (size >= 4) std::memcpy(&parsed.table, RTA_DATA(a), 4);
        break;
      case RTA_PRIORITY:
        if (size >= 4) std::memcpy(&parsed.priority, RTA_DATA(a), 4);
        break;
      case RTA_OIF:
        if (size >= 4) std::memcpy(&parsed.outputInterface, RTA_DATA(a), 4);
        break;
      case RTA_GATEWAY:
        if (size >= 4) {
          std::memcpy(&parsed.gateway, RTA_DATA(a), 4);
          parsed.hasGateway = true;
        }
        break;
      case RTA_PREFSRC:
        if (size >= 4) {
          std::memcpy(&parsed.source, RTA_DATA(a), 4);
          parsed.hasSource = true;
        }
        break;
      case RTA_MULTIPATH: {
        // The first next hop stands for the route.
        if (size < sizeof(rtnexthop)) break;
        auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
        if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > size) break;
        if (!parsed.outputInterface) parsed.outputInterface = static_cast<unsigned>(hop->rtnh_ifindex);
        int hopLength = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
        for (auto* ha = RTNH_DATA(hop); RTA_OK(ha, hopLength); ha = RTA_NEXT(ha, hopLength)) {
          if (ha->rta_type == RTA_GATEWAY && RTA_PAYLOAD(ha) >= 4 && !parsed.hasGateway) {
            std::memcpy(&parsed.gateway, RTA_DATA(ha), 4);
            parsed.hasGateway = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return parsed;
}

// Sends the request and hands every route message of the answer to `take`; 0 or an errno value.
template <class Take>
int Exchange(Request& request, Take take) {
  NetlinkSocket nl;
  if (nl.fd < 0) return errno;
  sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return errno;
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(nl.fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return EIO;
    int length = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, static_cast<unsigned>(length));
         m = NLMSG_NEXT(m, length)) {
      if (m->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (m->nlmsg_type == NLMSG_DONE) return 0;
      if (m->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(m));
        return error->error == 0 ? 0 : -error->error;
      }
      if (m->nlmsg_type == RTM_NEWROUTE && m->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
        take(Parse(m));
        if (!(request.header.nlmsg_flags & NLM_F_DUMP)) return 0;
      }
    }
  }
}

unsigned sequence() {
  static std::atomic<unsigned> counter{1};
  return counter.fetch_add(1);
}

}  // namespace

int RouteGet(const SInAddr& destination, RouteInfo& route) {
  Request request {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence();
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  uint32_t address = destination.Get();
  AddAttribute(request, RTA_DST, &address, 4);
  bool found = false;
  int error = Exchange(request, [&](const ParsedRoute& parsed) {
    found = true;
    route.outputInterface = parsed.outputInterface;
    route.hasGateway = parsed.hasGateway;
    route.gateway.Set(parsed.gateway);
    route.hasSource = parsed.hasSource;
    route.source.Set(parsed.source);
    route.type = parsed.header.rtm_type;
  });
  if (error) return error;
  return found ? 0 : ENETUNREACH;
}

int DefaultGateway(SInAddr& gateway) {
  Request request {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence();
  request.route.rtm_family = AF_INET;
  bool found = false;
  unsigned best = 0;
  uint32_t bestGateway = 0;
  int error = Exchange(request, [&](const ParsedRoute& parsed) {
    if (parsed.table != RT_TABLE_MAIN || parsed.header.rtm_dst_len != 0 ||
        parsed.header.rtm_type != RTN_UNICAST || !parsed.hasGateway)
      return;
    if (!found || parsed.priority < best) {
      found = true;
      best = parsed.priority;
      bestGateway = parsed.gateway;
    }
  });
  if (error) return error;
  if (!found) return ENOENT;
  gateway.Set(bestGateway);
  return 0;
}

}  // namespace Tools::Plat
