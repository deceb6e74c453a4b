#include "com/Sid.h"

#include <cstdio>

#include "com/HResult.h"

namespace Com {

namespace {

constexpr uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;  // six bytes
constexpr uint64_t kUnixAuthority = 22;

template <class C>
bool SameNoCase(std::basic_string_view<C> text, const char* word) {
  size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= text.size()) return false;
    C c = text[i];
    if (c >= C('a') && c <= C('z')) c = C(c - C('a') + C('A'));
    if (c != C(word[i])) return false;
  }
  return i == text.size();
}

// Digits only; false on overflow beyond `limit`.
template <class C>
bool ParseNumber(std::basic_string_view<C> text, uint64_t limit, uint64_t& value) {
  if (text.empty()) return false;
  bool hex = text.size() > 2 && text[0] == C('0') && (text[1] == C('x') || text[1] == C('X'));
  uint64_t base = hex ? 16 : 10;
  uint64_t result = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    C c = text[i];
    uint64_t digit;
    if (c >= C('0') && c <= C('9'))
      digit = uint64_t(c - C('0'));
    else if (hex && c >= C('a') && c <= C('f'))
      digit = uint64_t(c - C('a')) + 10;
    else if (hex && c >= C('A') && c <= C('F'))
      digit = uint64_t(c - C('A')) + 10;
    else
      return false;
    if (result > (limit - digit) / base) return false;
    result = result * base + digit;
  }
  value = result;
  return true;
}

template <class C>
bool ParseSid(std::basic_string_view<C> text, SSid& out) {
  static const struct {
    const char* name;
    SSid (*make)();
  } abbreviations[] = {{"WD", &SidEveryone},       {"AN", &SidAnonymous},       {"AU", &SidAuthenticatedUsers},
                       {"SY", &SidLocalSystem},    {"LS", &SidLocalService},    {"NS", &SidNetworkService},
                       {"BA", &SidBuiltinAdministrators}};
  for (const auto& entry : abbreviations) {
    if (SameNoCase(text, entry.name)) {
      out = entry.make();
      return true;
    }
  }
  if (text.size() < 2 || (text[0] != C('S') && text[0] != C('s')) || text[1] != C('-')) return false;
  std::vector<std::basic_string_view<C>> parts;
  size_t start = 2;
  while (true) {
    size_t dash = text.find(C('-'), start);
    parts.push_back(text.substr(start, dash == std::basic_string_view<C>::npos ? dash : dash - start));
    if (dash == std::basic_string_view<C>::npos) break;
    start = dash + 1;
  }
  // Revision, authority, then 1 to 15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 2 + SSid::MaxSubAuthorities) return false;
  uint64_t revision = 0, authority = 0;
  if (!ParseNumber(parts[0], 255, revision) || revision != 1) return false;
  if (!ParseNumber(parts[1], kMaxAuthority, authority)) return false;
  std::vector<uint32_t> subs;
  for (size_t i = 2; i < parts.size(); ++i) {
    uint64_t value = 0;
    if (!ParseNumber(parts[i], 0xFFFFFFFFull, value)) return false;
    subs.push_back(static_cast<uint32_t>(value));
  }
  out = SSid(authority, std::move(subs));
  return true;
}

}  // namespace

SSid::SSid(uint64_t authority, std::vector<uint32_t> subs) : authority(authority), subAuthorities(std::move(subs)) {
  if (subAuthorities.size() > MaxSubAuthorities || authority > kMaxAuthority) subAuthorities.clear();
}

bool SSid::Parse(std::string_view text, SSid& out) { return ParseSid(text, out); }

bool SSid::Parse(std::wstring_view text, SSid& out) { return ParseSid(text, out); }

SSid SSid::UnixUser(uid_t uid) { return SSid(kUnixAuthority, {1, static_cast<uint32_t>(uid)}); }

SSid SSid::UnixGroup(gid_t gid) { return SSid(kUnixAuthority, {2, static_cast<uint32_t>(gid)}); }

bool SSid::IsUnixUser(uid_t* uid) const {
  if (authority != kUnixAuthority || subAuthorities.size() != 2 || subAuthorities[0] != 1) return false;
  if (uid) *uid = static_cast<uid_t>(subAuthorities[1]);
  return true;
}

bool SSid::IsUnixGroup(gid_t* gid) const {
  if (authority != kUnixAuthority || subAuthorities.size() != 2 || subAuthorities[0] != 2) return false;
  if (gid) *gid = static_cast<gid_t>(subAuthorities[1]);
  return true;
}

std::string SSid::ToString() const {
  if (!IsValid()) return std::string();
  std::string text = "S-1-";
  if (authority >= (1ull << 32)) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "0x%012llX", static_cast<unsigned long long>(authority));
    text += buffer;
  } else {
    text += std::to_string(authority);
  }
  for (uint32_t sub : subAuthorities) {
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

std::wstring SSid::ToWString() const {
  std::string narrow = ToString();
  return std::wstring(narrow.begin(), narrow.end());
}

SSid SidEveryone() { return SSid(1, {0}); }
SSid SidAnonymous() { return SSid(5, {7}); }
SSid SidAuthenticatedUsers() { return SSid(5, {11}); }
SSid SidLocalSystem() { return SSid(5, {18}); }
SSid SidLocalService() { return SSid(5, {19}); }
SSid SidNetworkService() { return SSid(5, {20}); }
SSid SidBuiltinAdministrators() { return SSid(5, {32, 544}); }

long ConvertStringSidToSid(std::wstring_view text, SSid& sid) {
  return SSid::Parse(text, sid) ? ERROR_SUCCESS : ERROR_INVALID_SID;
}

}  // namespace Com
