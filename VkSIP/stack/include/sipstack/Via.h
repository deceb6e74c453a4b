#pragma once
// One Via value: "SIP/2.0/UDP host:port;branch=...".
#include "sipstack/ParserCategory.h"

namespace sipstack {

// Branches of RFC 3261 transactions start with this.
inline constexpr std::string_view RFC3261_BRANCH_MAGIC = "z9hG4bK";

class Via : public ParserCategory {
public:
  Via();
  explicit Via(std::string_view text);  // throws ParseException

  Data& protocolName() { return mProtocolName; }
  const Data& protocolName() const { return mProtocolName; }
  Data& protocolVersion() { return mProtocolVersion; }
  const Data& protocolVersion() const { return mProtocolVersion; }
  // Upper case ("UDP", "TCP").
  Data& transport() { return mTransport; }
  const Data& transport() const { return mTransport; }
  Data& sentHost() { return mSentHost; }
  const Data& sentHost() const { return mSentHost; }
  // 0 when the Via names no port.
  int& sentPort() { return mSentPort; }
  int sentPort() const { return mSentPort; }

  bool hasBranch() const { return exists(p_branch); }
  Data& branch() { return param(p_branch); }
  const Data& branch() const { return param(p_branch); }

  void encode(std::string& out) const override;

private:
  Data mProtocolName;
  Data mProtocolVersion;
  Data mTransport;
  Data mSentHost;
  int mSentPort = 0;
};

}  // namespace sipstack
