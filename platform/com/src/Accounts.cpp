#include "com/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwctype>
#include <vector>

#include "com/HResult.h"
#include "velklib/String.h"

namespace Com {

namespace {

struct WellKnown {
  SSid (*sid)();
  const wchar_t* name;
  const wchar_t* domain;
  SidNameUse use;
};

const WellKnown kWellKnown[] = {
    {&SidEveryone, L"Everyone", L"", SidTypeWellKnownGroup},
    {&SidAnonymous, L"ANONYMOUS LOGON", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {&SidAuthenticatedUsers, L"Authenticated Users", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {&SidLocalSystem, L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {&SidLocalService, L"LOCAL SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {&SidNetworkService, L"NETWORK SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {&SidBuiltinAdministrators, L"Administrators", L"BUILTIN", SidTypeAlias},
};

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

std::string HostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
  return buffer;
}

// The user database calls want a buffer; grow it while they say it is too small.
template <class Entry, class Call>
bool QueryDatabase(Entry& entry, std::vector<char>& buffer, Call call) {
  buffer.resize(16384);
  Entry* found = nullptr;
  int rc;
  while ((rc = call(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return rc == 0 && found != nullptr;
}

bool UserName(uid_t uid, std::wstring& name) {
  struct passwd entry {};
  std::vector<char> buffer;
  if (!QueryDatabase(entry, buffer, [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); }))
    return false;
  name = Tools::ToWideString(entry.pw_name);
  return true;
}

bool GroupName(gid_t gid, std::wstring& name) {
  struct group entry {};
  std::vector<char> buffer;
  if (!QueryDatabase(entry, buffer, [gid](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); }))
    return false;
  name = Tools::ToWideString(entry.gr_name);
  return true;
}

bool UserId(const std::string& name, uid_t& uid) {
  struct passwd entry {};
  std::vector<char> buffer;
  if (!QueryDatabase(entry, buffer, [&name](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  uid = entry.pw_uid;
  return true;
}

bool GroupId(const std::string& name, gid_t& gid) {
  struct group entry {};
  std::vector<char> buffer;
  if (!QueryDatabase(entry, buffer, [&name](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  gid = entry.gr_gid;
  return true;
}

}  // namespace

std::wstring LocalComputerName() {
  std::string host = HostName();
  return Tools::ToWideString(host.substr(0, host.find('.')));
}

bool IsLocalSystemName(const std::wstring& system) {
  if (system.empty() || system == L"." || SameNoCase(system, L"localhost")) return true;
  const std::wstring full = Tools::ToWideString(HostName());
  return !full.empty() && (SameNoCase(system, full) || SameNoCase(system, LocalComputerName()));
}

long LookupAccountSid(const std::wstring& system, const SSid& sid, std::wstring& name, std::wstring& domain,
                      SidNameUse* use) {
  if (!IsLocalSystemName(system)) return RPC_S_SERVER_UNAVAILABLE;
  if (!sid.IsValid()) return ERROR_INVALID_SID;
  for (const WellKnown& entry : kWellKnown) {
    if (entry.sid() == sid) {
      name = entry.name;
      domain = entry.domain;
      if (use) *use = entry.use;
      return ERROR_SUCCESS;
    }
  }
  uid_t uid;
  gid_t gid;
  std::wstring found;
  if (sid.IsUnixUser(&uid) && UserName(uid, found)) {
    name = found;
    domain = LocalComputerName();
    if (use) *use = SidTypeUser;
    return ERROR_SUCCESS;
  }
  if (sid.IsUnixGroup(&gid) && GroupName(gid, found)) {
    name = found;
    domain = LocalComputerName();
    if (use) *use = SidTypeGroup;
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

long LookupAccountName(const std::wstring& system, const std::wstring& account, SSid& sid, std::wstring& domain,
                       SidNameUse* use) {
  if (!IsLocalSystemName(system)) return RPC_S_SERVER_UNAVAILABLE;
  std::wstring accountDomain, name = account;
  const size_t slash = account.find(L'\\');
  if (slash != std::wstring::npos) {
    accountDomain = account.substr(0, slash);
    name = account.substr(slash + 1);
  }
  if (name.empty() || name.find(L'\\') != std::wstring::npos) return ERROR_NONE_MAPPED;
  for (const WellKnown& entry : kWellKnown) {
    if (SameNoCase(name, entry.name) && (slash == std::wstring::npos || SameNoCase(accountDomain, entry.domain))) {
      sid = entry.sid();
      domain = entry.domain;
      if (use) *use = entry.use;
      return ERROR_SUCCESS;
    }
  }
  if (slash != std::wstring::npos && !SameNoCase(accountDomain, LocalComputerName()) && !IsLocalSystemName(accountDomain))
    return ERROR_NONE_MAPPED;
  const std::string narrow = Tools::ToNarrowString(name);
  uid_t uid;
  gid_t gid;
  if (!narrow.empty() && UserId(narrow, uid)) {
    sid = SSid::UnixUser(uid);
    if (use) *use = SidTypeUser;
  } else if (!narrow.empty() && GroupId(narrow, gid)) {
    sid = SSid::UnixGroup(gid);
    if (use) *use = SidTypeGroup;
  } else {
    return ERROR_NONE_MAPPED;
  }
  domain = LocalComputerName();
  return ERROR_SUCCESS;
}

}  // namespace Com
