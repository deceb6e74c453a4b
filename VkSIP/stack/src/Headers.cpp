#include "sipstack/Headers.h"

#include <array>

namespace sipstack::Headers {

namespace {
using K = Kind;
const std::array<Info, MAX_HEADERS> kInfo = {{
    {"Via", 'v', K::Via, true},
    {"Route", 0, K::NameAddr, true},
    {"Record-Route", 0, K::NameAddr, true},
    {"Max-Forwards", 0, K::UInt32, false},
    {"From", 'f', K::NameAddr, false},
    {"To", 't', K::NameAddr, false},
    {"Call-ID", 'i', K::CallId, false},
    {"CSeq", 0, K::CSeq, false},
    {"Contact", 'm', K::NameAddr, true},
    {"Expires", 0, K::UInt32, false},
    {"Min-Expires", 0, K::UInt32, false},
    {"Allow", 0, K::Token, true},
    {"Allow-Events", 'u', K::Token, true},
    {"Supported", 'k', K::Token, true},
    {"Require", 0, K::Token, true},
    {"Proxy-Require", 0, K::Token, true},
    {"Unsupported", 0, K::Token, true},
    {"Accept", 0, K::Mime, true},
    {"Accept-Encoding", 0, K::Token, true},
    {"Accept-Language", 0, K::Token, true},
    {"Event", 'o', K::Token, false},
    {"Subscription-State", 0, K::Token, false},
    {"Refer-To", 'r', K::NameAddr, false},
    {"Referred-By", 'b', K::NameAddr, false},
    {"Refer-Sub", 0, K::Token, false},
    {"Replaces", 0, K::CallId, false},
    {"Privacy", 0, K::Token, false},
    {"P-Asserted-Identity", 0, K::NameAddr, true},
    {"P-Preferred-Identity", 0, K::NameAddr, true},
    {"Session-Expires", 'x', K::UInt32, false},
    {"Min-SE", 0, K::UInt32, false},
    {"Retry-After", 0, K::UInt32, false},
    {"User-Agent", 0, K::String, false},
    {"Server", 0, K::String, false},
    {"Subject", 's', K::String, false},
    {"Organization", 0, K::String, false},
    {"Date", 0, K::String, false},
    {"Timestamp", 0, K::String, false},
    {"Warning", 0, K::String, false},
    {"WWW-Authenticate", 0, K::Auth, false},
    {"Proxy-Authenticate", 0, K::Auth, false},
    {"Authorization", 0, K::Auth, false},
    {"Proxy-Authorization", 0, K::Auth, false},
    {"Authentication-Info", 0, K::String, false},
    {"Call-Info", 0, K::String, false},
    {"Alert-Info", 0, K::String, false},
    {"Error-Info", 0, K::String, false},
    {"In-Reply-To", 0, K::String, false},
    {"Reply-To", 0, K::NameAddr, false},
    {"Priority", 0, K::Token, false},
    {"RSeq", 0, K::UInt32, false},
    {"RAck", 0, K::String, false},
    {"Reason", 0, K::String, false},
    {"Path", 0, K::NameAddr, true},
    {"MIME-Version", 0, K::String, false},
    {"Content-Disposition", 0, K::Token, false},
    {"Content-Encoding", 'e', K::Token, true},
    {"Content-Language", 0, K::Token, true},
    {"Content-ID", 0, K::Token, false},
    {"Content-Description", 0, K::String, false},
    {"Content-Transfer-Encoding", 0, K::String, false},
    {"Content-Type", 'c', K::Mime, false},
    {"Content-Length", 'l', K::UInt32, false},
}};
}  // namespace

const Info& info(Type type) { return kInfo[size_t(type)]; }

Type getType(std::string_view name) {
  if (name.size() == 1) {
    char c = char(name[0] | 0x20);
    for (size_t i = 0; i < kInfo.size(); ++i)
      if (kInfo[i].compact == c) return Type(i);
    return UNKNOWN;
  }
  for (size_t i = 0; i < kInfo.size(); ++i)
    if (isEqualNoCase(kInfo[i].name, name)) return Type(i);
  return UNKNOWN;
}

}  // namespace sipstack::Headers
