// Security identifiers in their string form "S-1-<authority>-<sub>...". Unix users and groups are
// S-1-22-1-<uid> and S-1-22-2-<gid>; the well-known SIDs the server names map to Unix identities in
// the access checks (see AccessCheck.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/HResult.h"

namespace Com {

class SSid {
public:
  static constexpr size_t MaxSubAuthorities = 15;

  SSid() = default;  // not valid
  SSid(uint64_t authority, std::vector<uint32_t> subAuthorities);

  // "S-1-..." (the "S" in either case; the authority in decimal, or hexadecimal "0x" form) with 1 to
  // 15 sub-authorities, or one of the abbreviations "WD", "AN", "AU", "SY", "LS", "NS", "BA".
  // False for anything else; `out` is then unchanged.
  static bool Parse(std::string_view text, SSid& out);
  static bool Parse(std::wstring_view text, SSid& out);

  static SSid UnixUser(uid_t uid);
  static SSid UnixGroup(gid_t gid);

  bool IsValid() const { return !subAuthorities.empty(); }
  uint64_t GetAuthority() const { return authority; }
  const std::vector<uint32_t>& GetSubAuthorities() const { return subAuthorities; }
  bool IsUnixUser(uid_t* uid = nullptr) const;
  bool IsUnixGroup(gid_t* gid = nullptr) const;

  std::string ToString() const;  // empty for an invalid SID
  std::wstring ToWString() const;

  friend bool operator==(const SSid& a, const SSid& b) {
    return a.authority == b.authority && a.subAuthorities == b.subAuthorities;
  }
  friend bool operator!=(const SSid& a, const SSid& b) { return !(a == b); }
  friend bool operator<(const SSid& a, const SSid& b) {
    return a.authority != b.authority ? a.authority < b.authority : a.subAuthorities < b.subAuthorities;
  }

private:
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;
};

// The well-known SIDs.
SSid SidEveryone();               // S-1-1-0
SSid SidAnonymous();              // S-1-5-7
SSid SidAuthenticatedUsers();     // S-1-5-11
SSid SidLocalSystem();            // S-1-5-18
SSid SidLocalService();           // S-1-5-19
SSid SidNetworkService();         // S-1-5-20
SSid SidBuiltinAdministrators();  // S-1-5-32-544

// The string conversion of the platform: 0 or ERROR_INVALID_SID.
long ConvertStringSidToSid(std::wstring_view text, SSid& sid);

}  // namespace Com
