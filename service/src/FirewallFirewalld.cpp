// firewalld through its command-line client. Arguments go to the program as a vector (no shell), and
// every address handed over is checked first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "service/Firewall.h"
#include "velklib/Hive.h"

extern char** environ;

namespace Srv {

namespace {

constexpr int kCommandTimeoutMs = 30000;
// firewall-cmd's exit codes for "already there" and "not there": no failure for us.
constexpr int kAlreadyEnabled = 11, kNotEnabled = 12;

struct Result {
  bool ran = false;
  int exitCode = -1;
  std::string output;
};

Result RunFirewallCmd(const std::vector<std::string>& args) {
  Result result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{"firewall-cmd"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "firewall-cmd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandTimeoutMs);
  bool timedOut = false;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p {pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  // The program may outlive its output: wait for it within the same limit, then end it.
  int status = 0;
  pid_t ended = 0;
  while (!timedOut && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    poll(nullptr, 0, 10);
  }
  if (timedOut) {
    kill(pid, SIGKILL);
    ended = 0;
  }
  if (ended <= 0) {
    while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  // A child reaped elsewhere (SIGCHLD ignored) tells nothing about its result.
  result.ran = !timedOut && ended == pid;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

HRESULT ResultOf(const Result& r) {
  if (!r.ran) return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
  if (r.exitCode == 0 || r.exitCode == kAlreadyEnabled || r.exitCode == kNotEnabled) return S_OK;
  return E_FAIL;
}

// Runtime and permanent configuration alike.
HRESULT RunBoth(const std::string& option) {
  HRESULT hr = ResultOf(RunFirewallCmd({option}));
  if (SUCCEEDED(hr)) hr = ResultOf(RunFirewallCmd({"--permanent", option}));
  return hr;
}

std::string ProtocolName(int protocol) { return protocol == FwProtocolUdp ? "udp" : "tcp"; }

std::string PortSpec(long port, int protocol) { return std::to_string(port) + "/" + ProtocolName(protocol); }

std::string RulePortPart(long port, int protocol) {
  return "port port=\"" + std::to_string(port) + "\" protocol=\"" + ProtocolName(protocol) + "\"";
}

// A source in firewalld's form ("family", "address[/prefix]"), from an address with an optional
// prefix length or IPv4 mask.
bool ParseSource(const std::string& text, std::string& family, std::string& source) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  unsigned char bytes[sizeof(struct in6_addr)];
  int maxPrefix;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    family = "ipv4";
    maxPrefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    family = "ipv6";
    maxPrefix = 128;
  } else {
    return false;
  }
  if (slash == std::string::npos) {
    source = address;
    return true;
  }
  const std::string suffix = text.substr(slash + 1);
  struct in_addr mask {};
  int prefix = -1;
  if (!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos && suffix.size() <= 3) {
    prefix = std::stoi(suffix);
  } else if (family == "ipv4" && inet_pton(AF_INET, suffix.c_str(), &mask) == 1) {
    uint32_t m = ntohl(mask.s_addr);
    prefix = 0;
    while (m & 0x80000000u) {
      ++prefix;
      m <<= 1;
    }
    if (m != 0) return false;  // not a contiguous mask
  }
  if (prefix < 0 || prefix > maxPrefix) return false;
  source = address + "/" + std::to_string(prefix);
  return true;
}

// The networks of this machine's interfaces that are up (loopback excepted).
std::vector<std::pair<std::string, std::string>> LocalSubnets() {
  std::vector<std::pair<std::string, std::string>> subnets;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return subnets;
  std::set<std::string> seen;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    unsigned char address[16], mask[16];
    size_t size;
    if (family == AF_INET) {
      size = 4;
      std::memcpy(address, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      std::memcpy(mask, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    } else if (family == AF_INET6) {
      size = 16;
      std::memcpy(address, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      std::memcpy(mask, &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
    } else {
      continue;
    }
    int prefix = 0;
    for (size_t b = 0; b < size; ++b) {
      address[b] &= mask[b];
      for (int bit = 7; bit >= 0 && (mask[b] >> bit) & 1; --bit) ++prefix;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, address, text, sizeof text)) continue;
    const std::string source = std::string(text) + "/" + std::to_string(prefix);
    if (seen.insert(source).second) subnets.emplace_back(family == AF_INET ? "ipv4" : "ipv6", source);
  }
  freeifaddrs(list);
  return subnets;
}

bool SameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The rich rules of this port in the given configuration.
std::vector<std::string> MatchingRichRules(long port, int protocol, bool permanent) {
  std::vector<std::string> args{"--list-rich-rules"};
  if (permanent) args.insert(args.begin(), "--permanent");
  const Result listed = RunFirewallCmd(args);
  std::vector<std::string> rules;
  if (!listed.ran || listed.exitCode != 0) return rules;
  std::istringstream lines(listed.output);
  std::string line;
  const std::string portPart = RulePortPart(port, protocol);
  while (std::getline(lines, line))
    if (line.find(portPart) != std::string::npos && line.find("accept") != std::string::npos) rules.push_back(line);
  return rules;
}

class SFirewalldBackend : public SFirewallBackend {
public:
  bool IsAvailable() override {
    const Result r = RunFirewallCmd({"--state"});
    return r.ran && r.exitCode == 0;
  }

  int CurrentProfileType() override { return FwProfileStandard; }

  // firewalld has no program exceptions: no program is ever blocked as such.
  HRESULT AppIsEnabled(const std::wstring&, bool& enabled) override {
    enabled = true;
    return S_OK;
  }
  HRESULT AddApp(const std::wstring&, int, const std::wstring&) override { return S_OK; }
  HRESULT RemoveApp(const std::wstring&) override { return S_FALSE; }

  HRESULT PortIsEnabled(long port, int protocol, bool& enabled) override {
    const Result r = RunFirewallCmd({"--query-port=" + PortSpec(port, protocol)});
    if (!r.ran) return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    if (r.exitCode != 0 && r.exitCode != 1) return E_FAIL;
    enabled = r.exitCode == 0 || !MatchingRichRules(port, protocol, false).empty();
    return S_OK;
  }

  HRESULT PortAdd(long port, int protocol, int scope, const std::wstring& remoteAddresses, const std::wstring&) override {
    if (port <= 0 || port > 65535) return E_INVALIDARG;
    bool everywhere = false;
    std::vector<std::pair<std::string, std::string>> sources;
    if (remoteAddresses.empty()) {
      if (scope == FwScopeLocalSubnet)
        sources = LocalSubnets();
      else if (scope == FwScopeAll)
        everywhere = true;
      else
        return E_INVALIDARG;  // a custom scope needs its addresses
    } else {
      std::istringstream items(Tools::Plat::WideToUtf8(remoteAddresses));
      std::string item;
      while (std::getline(items, item, ',')) {
        item = Trim(item);
        if (item == "*") {
          everywhere = true;
        } else if (SameNoCase(item, "LocalSubnet")) {
          for (auto& subnet : LocalSubnets()) sources.push_back(subnet);
        } else {
          std::string family, source;
          if (!ParseSource(item, family, source)) return E_INVALIDARG;
          sources.emplace_back(family, source);
        }
      }
    }
    if (everywhere) return RunBoth("--add-port=" + PortSpec(port, protocol));
    if (sources.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);  // no network to open it to
    for (const auto& [family, source] : sources) {
      const std::string rule = "rule family=\"" + family + "\" source address=\"" + source + "\" " +
                               RulePortPart(port, protocol) + " accept";
      const HRESULT hr = RunBoth("--add-rich-rule=" + rule);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT PortRemove(long port, int protocol) override {
    HRESULT hr = RunBoth("--remove-port=" + PortSpec(port, protocol));
    for (bool permanent : {false, true}) {
      for (const std::string& rule : MatchingRichRules(port, protocol, permanent)) {
        std::vector<std::string> args{"--remove-rich-rule=" + rule};
        if (permanent) args.insert(args.begin(), "--permanent");
        const HRESULT removed = ResultOf(RunFirewallCmd(args));
        if (SUCCEEDED(hr)) hr = removed;
      }
    }
    return hr;
  }
};

}  // namespace

std::unique_ptr<SFirewallBackend> CreateFirewalldBackend() { return std::make_unique<SFirewalldBackend>(); }

}  // namespace Srv
