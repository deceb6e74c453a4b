#pragma once
// Base of the header values that carry ";name=value" parameters (URIs, name-addresses, Vias,
// tokens, Call-IDs) and the parameter names the server uses.
#include <string_view>
#include <vector>

#include "sipstack/BaseException.h"
#include "sipstack/Data.h"

namespace sipstack {

struct Parameter {
  Data name;
  Data value;
  bool hasValue = false;
  bool quoted = false;  // written as a quoted string
  bool implicit = false;  // made by a non-const read; absent until given a value
};

inline constexpr std::string_view p_tag = "tag";
inline constexpr std::string_view p_branch = "branch";
inline constexpr std::string_view p_received = "received";
inline constexpr std::string_view p_rport = "rport";
inline constexpr std::string_view p_maddr = "maddr";
inline constexpr std::string_view p_ttl = "ttl";
inline constexpr std::string_view p_transport = "transport";
inline constexpr std::string_view p_user = "user";
inline constexpr std::string_view p_lr = "lr";
inline constexpr std::string_view p_expires = "expires";
inline constexpr std::string_view p_q = "q";
inline constexpr std::string_view p_toTag = "to-tag";
inline constexpr std::string_view p_fromTag = "from-tag";
inline constexpr std::string_view p_earlyOnly = "early-only";
inline constexpr std::string_view p_refresher = "refresher";
inline constexpr std::string_view p_method = "method";
inline constexpr std::string_view p_charset = "charset";
inline constexpr std::string_view p_boundary = "boundary";
inline constexpr std::string_view p_type = "type";
inline constexpr std::string_view p_start = "start";
inline constexpr std::string_view p_id = "id";
inline constexpr std::string_view p_reason = "reason";
inline constexpr std::string_view p_retryAfter = "retry-after";
inline constexpr std::string_view p_handling = "handling";

class ParserCategory {
public:
  virtual ~ParserCategory() = default;

  // Parameter names compare without regard to case.
  bool exists(std::string_view name) const;
  // The value for reading or assigning. A parameter that is absent is made on first use but stays
  // absent (not written, not `exists`) until given a non-empty value; a flag parameter stays a
  // flag until given a value.
  Data& param(std::string_view name);
  // The value, or an empty text when absent.
  const Data& param(std::string_view name) const;
  // A parameter without value (";lr", ";rport").
  void setFlag(std::string_view name);
  void remove(std::string_view name);
  void clearParameters() { mParams.clear(); }
  const std::vector<Parameter>& parameters() const { return mParams; }

  virtual void encode(std::string& out) const = 0;
  Data toData() const;

protected:
  void encodeParameters(std::string& out, char separator = ';') const;
  // Reads "name[=value]" items, each introduced by `separator`, from the start of `text`
  // (blanks around separators and '=' allowed; values may be quoted). Throws ParseException.
  void parseParameters(std::string_view text, char separator = ';', bool allowQuoted = true);
  Parameter* find(std::string_view name);
  const Parameter* find(std::string_view name) const;

  std::vector<Parameter> mParams;
};

std::ostream& operator<<(std::ostream& os, const ParserCategory& value);

}  // namespace sipstack
