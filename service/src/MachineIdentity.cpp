#include "service/MachineIdentity.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "service/SettingNames.h"
#include "velklib/Hive.h"
#include "velklib/Trace.h"

namespace Srv::TarvoSecUtil {

namespace {

unsigned ServiceModule() { return Tools::TraceRegisterModule(TraceTag::Service, TraceTag::DefaultLevel); }

void TraceFailure(const char* name, HRESULT hr) {
  VK_TRACE(Tools::TraceError, ServiceModule(), nullptr, 0, name,
           "() error " << Com::FormatHResult(hr) << " " << Com::GetErrorText(hr));
}

bool HostName(std::string& name) {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return false;
  name = buffer;
  return true;
}

// The resolver's canonical name for this host.
bool CanonicalHostName(const std::string& host, std::string& full) {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  bool ok = result->ai_canonname && result->ai_canonname[0];
  if (ok) full = result->ai_canonname;
  freeaddrinfo(result);
  return ok;
}

unsigned Read16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

}  // namespace

bool DomainOfHostName(const std::string& fullName, std::string& domain) {
  std::string name = fullName;
  while (!name.empty() && name.back() == '.') name.pop_back();
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return false;
  domain = name.substr(dot + 1);
  return true;
}

void GetComputerName(std::wstring& name) {
  std::string host;
  if (!HostName(host)) {
    TraceFailure("TarvoSecUtil::GetComputerName", Com::HResultFromErrno(errno));
    return;
  }
  name = Tools::Plat::Utf8ToWide(host.substr(0, host.find('.')));
}

void GetDomainDNSName(std::wstring& name) {
  std::string host, full, domain;
  if (!HostName(host)) {
    TraceFailure("TarvoSecUtil::GetDomainDNSName", Com::HResultFromErrno(errno));
    return;
  }
  if (!DomainOfHostName(host, domain) && !(CanonicalHostName(host, full) && DomainOfHostName(full, domain))) {
    TraceFailure("TarvoSecUtil::GetDomainDNSName", HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
    return;
  }
  name = Tools::Plat::Utf8ToWide(domain);
}

bool BestServiceTarget(const unsigned char* message, int length, std::string& target) {
  if (!message || length < HFIXEDSZ) return false;
  const unsigned char* end = message + length;
  const unsigned questions = Read16(message + 4), answers = Read16(message + 6);
  const unsigned char* p = message + HFIXEDSZ;
  char name[NS_MAXDNAME];
  for (unsigned i = 0; i < questions; ++i) {
    int n = dn_expand(message, end, p, name, sizeof name);
    if (n < 0 || end - (p + n) < QFIXEDSZ) return false;
    p += n + QFIXEDSZ;
  }
  bool found = false;
  unsigned bestPriority = 0, bestWeight = 0;
  for (unsigned i = 0; i < answers; ++i) {
    int n = dn_expand(message, end, p, name, sizeof name);
    if (n < 0 || end - (p + n) < RRFIXEDSZ) return false;
    p += n;
    const unsigned type = Read16(p), dataLength = Read16(p + 8);
    p += RRFIXEDSZ;
    if (end - p < static_cast<long>(dataLength)) return false;
    if (type == ns_t_srv && dataLength >= 7) {
      const unsigned priority = Read16(p), weight = Read16(p + 2);
      char host[NS_MAXDNAME];
      int m = dn_expand(message, end, p + 6, host, sizeof host);
      if (m >= 0 && host[0] && (!found || priority < bestPriority || (priority == bestPriority && weight > bestWeight))) {
        found = true;
        bestPriority = priority;
        bestWeight = weight;
        target = host;
      }
    }
    p += dataLength;
  }
  return found;
}

HRESULT GetAnyDCName(std::wstring& name) {
  std::wstring domain;
  GetDomainDNSName(domain);
  if (domain.empty()) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN);
  const std::string query = "_ldap._tcp.dc._msdcs." + Tools::Plat::WideToUtf8(domain);
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN);
  state.retrans = 2;
  state.retry = 1;
  unsigned char answer[NS_PACKETSZ * 4];
  const int length = res_nquery(&state, query.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  res_nclose(&state);
  std::string target;
  if (length <= 0 || !BestServiceTarget(answer, length, target)) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN);
  name = Tools::Plat::Utf8ToWide(target);
  return S_OK;
}

}  // namespace Srv::TarvoSecUtil
