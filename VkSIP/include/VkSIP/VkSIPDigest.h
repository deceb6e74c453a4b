// Digest authentication (RFC 2617, MD5, no qop): of requests that phones send to the server (the
// nonces the server hands out, and the checks an answer must pass before it counts), and the
// server's own answers to the challenges its links meet.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "sipstack/Auth.h"
#include "sipstack/Data.h"
#include "sipstack/SipMessage.h"
#include "velklib/Lock.h"

namespace VkSIP {

class VkSIPEndpoint;

// The nonces of this server. A nonce carries its time of making, its number and a MAC under a secret
// of the process over the realm and the address it was sent to, so an answer can be checked for
// origin, age and sender without storing any challenge. Time counts from a random origin of the
// process, and the number goes out under a keyed permutation, so that a nonce tells nothing of how
// long the server has been running or how many challenges it made between two of them. A nonce may
// be used again while it is fresh by an answer with qop "auth" and a nonce count (nc) not used
// before, so a phone that refreshes its registration, or calls again, need not be challenged each
// time; an answer without qop uses it up.
// What is kept of answers is bounded, whatever the rate: the highest count of the most recently
// answered nonces (a table; once it is full the entry answered longest ago goes), and one bit for each
// of the last nonces made (a ring) saying that it was answered. A nonce answered before whose count is
// no longer in the table, or one too far behind the newest to have its bit, counts as stale: the phone
// is challenged afresh. A nonce never answered is taken however full the table is, so a captured
// answer cannot be offered again and a right first answer is never turned away for want of room.
class VkSIPNonceStore {
public:
  enum Verdict { Accepted = 0, Foreign = 1, Expired = 2, Replayed = 3, Forgotten = 4 };

  // How long a nonce may be answered and reused; a phone refreshing less often is challenged afresh
  // (stale=true).
  static constexpr uint64_t kLifetimeSeconds = 300;
  // Nonces whose highest count is kept.
  static constexpr size_t kMaxTracked = 100000;
  // Nonces, the last made, whose answered bit is kept (a multiple of 64): 1 MiB, some 28,000
  // challenges a second over a whole lifetime.
  static constexpr uint64_t kAnsweredWindow = uint64_t{1} << 23;
  // The count of an answer without qop: accepted once.
  static constexpr uint32_t kNoCount = 0;

  explicit VkSIPNonceStore(size_t maxTracked = kMaxTracked, uint64_t answeredWindow = kAnsweredWindow);

  // `address`: the IPv4 address (network order) the challenge goes to; only an answer from there passes.
  sipstack::Data MakeNonce(const sipstack::Data& realm, uint32_t address);
  // Whether the nonce would be accepted with nonce count `nc`, without using it.
  Verdict Check(const sipstack::Data& nonce, const sipstack::Data& realm, uint32_t address, uint32_t nc) {
    return Take(nonce, realm, address, nc, false, false);
  }
  // Records an answer with count `nc` (accepted once per count, and only above every count before);
  // `spend`: the nonce is used up (a wrong answer: one nonce gives one guess).
  Verdict Consume(const sipstack::Data& nonce, const sipstack::Data& realm, uint32_t address, uint32_t nc,
                  bool spend) {
    return Take(nonce, realm, address, nc, true, spend);
  }
  static const char* VerdictText(Verdict verdict);
  // Seconds of the server's monotonic clock (the base library's, so tests can move it).
  static uint64_t NowSeconds();
  size_t TrackedForTest();

private:
  // The counts a nonce was answered with: the highest, and which of the 64 below it. Requests of one
  // phone may arrive out of the order it counted them in (several at once, several readers), so a
  // count below the highest is taken once as well while it is within reach.
  struct Use {
    uint64_t madeAt = 0;
    uint32_t highest = 0;
    uint64_t below = 0;  // bit i: count highest - 1 - i answered
    bool spent = false;
    bool Fresh(uint32_t nc) const;
    void Record(uint32_t nc);
  };
  void Purge(uint64_t now);
  Verdict Take(const sipstack::Data& nonce, const sipstack::Data& realm, uint32_t address, uint32_t nc, bool use,
               bool spend);
  // Origin and age; `madeAt` and `number` set when the nonce is ours.
  Verdict Verify(const sipstack::Data& nonce, const sipstack::Data& realm, uint32_t address, uint64_t now,
                 uint64_t& madeAt, uint64_t& number) const;
  bool Answered(uint64_t number) const { return answered[(number % window) / 64] >> (number % 64) & 1u; }
  void SetAnswered(uint64_t number, bool set);

  const uint64_t origin;  // added to the clock in every nonce
  const std::string maskKey;  // of the permutation the nonce's number goes out under
  const size_t maxTracked;
  const uint64_t window;
  Tools::SCriticalSection lock;
  uint64_t nextNumber;  // of the next nonce made; starts at a random origin
  std::unordered_map<uint64_t, Use> used;  // by number
  std::deque<uint64_t> usedOrder;  // numbers, in the order first answered
  std::vector<uint64_t> answered;  // bit (number % window): answered since it was made
};

// Equal texts, compared in time that does not depend on where they differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

// The parameters of a Digest Authorization header; `complete` when username, realm, uri, nonce and
// response are all present and, with qop, qop is "auth" with a cnonce and an 8-digit hex nc.
struct VkSIPDigestCredentials {
  sipstack::Data username, realm, uri, nonce, response, qop, cnonce, nc;
  uint32_t count = VkSIPNonceStore::kNoCount;  // nc read as a number
  bool complete = false;
  // The response expected from `password` for `method`.
  sipstack::Data Expected(const sipstack::Data& password, const sipstack::Data& method) const;
  static VkSIPDigestCredentials FromAuth(const sipstack::Auth& auth);
  // The answer's uri names the resource of the request's Request-URI (RFC 2617 3.2.2.5; compared as
  // SIP URIs): an answer made for another URI proves nothing about this request.
  bool NamesRequestUri(const sipstack::SipMessage& request) const;
  // The same, or the Request-URI's domain alone ("sip:<host>" of the Request-URI's host): what a
  // phone that answers every challenge for the server's domain puts there. Enough for a call or a
  // subscription, whose nonce counts bind the answer to one request.
  bool NamesRequestDomain(const sipstack::SipMessage& request) const;
};

// The 401 that challenges a REGISTER: Digest with algorithm MD5, qop "auth", the endpoint's realm and
// a fresh nonce (`stale`: the answer was right but its nonce too old or used), Allow and User-Agent.
// False (nothing sent) without a realm or when sending fails; `name` and `module` are the caller's
// for its trace lines.
bool SendRegisterChallenge(VkSIPEndpoint* endpoint, VkSIPNonceStore& nonces, const sipstack::SipMessage& request,
                           unsigned module, const void* object, const char* name, bool stale = false);
// The WWW-Authenticate value of such a challenge.
sipstack::Auth MakeChallenge(VkSIPNonceStore& nonces, const std::string& realm, uint32_t address, bool stale);

// A refusal of a REGISTER (`code`) with Allow, User-Agent and, unless empty, a Warning with `warning`;
// `sentText` is the trace line once it is sent.
bool SendRegisterRefusal(VkSIPEndpoint* endpoint, const sipstack::SipMessage& request, int code,
                         const std::string& warning, const void* object, const char* name, const char* sentText);

// A challenge (401 or 407) to a request the server sent, and the credentials that answer it.
struct VkSIPDigestChallenge {
  sipstack::Auth auth;
  bool proxy = false;  // from Proxy-Authenticate: the answer goes into Proxy-Authorization
  // The first WWW-Authenticate, else Proxy-Authenticate, of `response`: Digest with MD5 (no
  // algorithm counts as MD5). False, with a trace line under the caller's name, for anything else.
  bool Read(const sipstack::SipMessage& response, unsigned module, const void* object, const char* name);
  // Adds the header answering the challenge for `method` on `uri` to `request`; the challenge's
  // opaque value goes back only with `withOpaque` (a link's SUBSCRIBE leaves it out).
  void Answer(sipstack::SipMessage& request, const sipstack::Data& username, const sipstack::Data& password,
              const sipstack::Data& method, const sipstack::Data& uri, bool withOpaque) const;
};

}  // namespace VkSIP
