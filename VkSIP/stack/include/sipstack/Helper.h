#pragma once
// Builders and identifiers: responses (RFC 3261 8.2.6), CANCEL (9.1), Call-ID, tags, branches,
// digest responses (RFC 2617) and nonces the registrar can check for origin and age.
#include <cstdint>
#include <memory>

#include "sipstack/Data.h"
#include "sipstack/SipMessage.h"

namespace sipstack {

class Helper {
public:
  // A response to `request`: Via list, From, To, Call-ID and CSeq copied; a To tag added when the
  // request had none (not for 100); Timestamp copied into a 100; Record-Route copied into 101-299.
  // An empty reason gives the standard phrase. Never throws: headers missing from a malformed
  // request are left out.
  static std::unique_ptr<SipMessage> makeResponse(const SipMessage& request, int code, const Data& reason = Data::Empty,
                                                  const Data& hostname = Data::Empty,
                                                  const Data& warning = Data::Empty);
  static void makeResponse(SipMessage& response, const SipMessage& request, int code,
                           const Data& reason = Data::Empty, const Data& hostname = Data::Empty,
                           const Data& warning = Data::Empty);

  // The RFC 3261 phrase (plus 422, 428, 429, 494); "UNKNOWN" otherwise.
  static Data getResponseCodeReason(int code);

  // CANCEL for a sent INVITE: same Request-URI, top Via (branch included), To, From, Call-ID,
  // CSeq number and Route headers; Max-Forwards 70.
  static std::unique_ptr<SipMessage> makeCancel(const SipMessage& request);

  // A request with the headers every request needs, a fresh Call-ID, From tag and branch.
  static std::unique_ptr<SipMessage> makeRequest(const NameAddr& target, const NameAddr& from, MethodTypes method);

  static Data computeCallId();
  static Data computeTag(int numBytes = 4);
  // "z9hG4bK" followed by random hex.
  static Data computeUniqueBranch();
  // Lower-case hex of `numBytes` random bytes from getrandom().
  static Data getRandomHex(int numBytes);

  // Nonce for digest challenges: "<timestamp hex>" "." HMAC-SHA-256 of it and the realm under a
  // random per-process secret. `isNonceValid` checks it and gives its age in seconds.
  static Data makeNonce(const Data& realm, uint64_t timestampSeconds);
  static bool isNonceValid(const Data& nonce, const Data& realm, uint64_t nowSeconds, uint64_t* ageSeconds = nullptr);

  // RFC 2617 digest response (MD5). Without qop: MD5(HA1:nonce:HA2); with qop "auth":
  // MD5(HA1:nonce:nc:cnonce:qop:HA2).
  static Data makeResponseMD5(const Data& username, const Data& password, const Data& realm, const Data& method,
                              const Data& digestUri, const Data& nonce, const Data& qop = Data::Empty,
                              const Data& cnonce = Data::Empty, const Data& cnonceCount = Data::Empty);
};

}  // namespace sipstack
