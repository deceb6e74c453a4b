/*
 * Issues digest challenges with nonces of its own, judges the answers to them, and answers the
 * challenges of other servers. SendRegisterChallenge sends a 401 whose nonce comes from the nonce
 * store by way of MakeChallenge. An answer is parsed by FromAuth, Expected computes the response
 * it should carry, and Take decides whether its nonce and count may still be used. The store
 * guards its counter, tracked entries and answered bits with one lock. In the other direction,
 * Read has to accept a response before Answer is called, because Answer uses the challenge and the
 * proxy flag that Read stored.
 */
#include "VkSIP/VkSIPDigest.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "VkSIP/VkSIPEndpoint.h"
#include "sipstack/Helper.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Whole seconds, rounded down: 1999 ms gives 1. A zero or negative time gives 0, so the unsigned
// result cannot wrap.
uint64_t VkSIPNonceStore::NowSeconds() {
  const int64_t ms = Tools::STimeInterval::Now().GetMilliseconds();
  return ms > 0 ? static_cast<uint64_t>(ms) / 1000u : 0u;
}

// "<stamp>.<mac>.<number>": the stack's nonce over the realm, the address it is sent to and the
// nonce's number (16 hex digits), so that two challenges of the same second differ, the number is
// covered by the MAC and a nonce made for one address proves nothing from another. The number goes
// out under a keyed permutation of the process: it counts the challenges made, which is nobody's
// business outside.
namespace {
// Four bits a digit, so 16 digits hold exactly one 64-bit number.
constexpr size_t kNumberDigits = 16;
constexpr int kMaskRounds = 4;

// Round function of the network: hashes key, round and half, and reads the first eight hex digits
// of the MD5 as a 32-bit value. It need not be reversible, because Unmask calls it again with the
// same input.
uint32_t MaskRound(const std::string& key, int round, uint32_t half) {
  char text[16];
  snprintf(text, sizeof text, "%d:%08x", round, half);
  const sipstack::Data digest = sipstack::Data(key + text).md5();
  uint32_t value = 0;
  for (size_t i = 0; i < 8 && i < digest.size(); ++i) {
    const char c = digest[i];
    // Expects lower-case hex digits, where 'a' gives 10.
    value = value * 16 + static_cast<uint32_t>(c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// A Feistel network over the two halves: a permutation of the 64-bit numbers that only the key undoes.
uint64_t Mask(const std::string& key, uint64_t number) {
  // Each round turns (left, right) into (right, left ^ F(right)). The old right half survives
  // unchanged as the new left one, and that is what lets Unmask recompute F.
  uint32_t left = static_cast<uint32_t>(number >> 32), right = static_cast<uint32_t>(number);
  for (int round = 0; round < kMaskRounds; ++round) {
    const uint32_t next = left ^ MaskRound(key, round, right);
    left = right;
    right = next;
  }
  return (uint64_t{left} << 32) | right;
}

// Runs the rounds of Mask backwards. The left half is the earlier right one, so F(left) can be
// formed again and XORed out of the right half. Both functions must use the same key and round
// count.
uint64_t Unmask(const std::string& key, uint64_t masked) {
  uint32_t left = static_cast<uint32_t>(masked >> 32), right = static_cast<uint32_t>(masked);
  for (int round = kMaskRounds - 1; round >= 0; --round) {
    const uint32_t previous = right ^ MaskRound(key, round, left);
    right = left;
    left = previous;
  }
  return (uint64_t{left} << 32) | right;
}

std::string RandomKey() {
  std::random_device random;
  std::string key;
  // Eight hex digits and the terminating zero; four such pieces make a key of 32 characters.
  char text[9];
  for (int i = 0; i < 4; ++i) {
    snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    key += text;
  }
  return key;
}

// The text that a nonce is bound to. MakeNonce and Verify must build it alike, with the number in
// its masked, printed form, or the store would not recognise its own nonces.
sipstack::Data NonceScope(const sipstack::Data& realm, uint32_t address, const sipstack::Data& number) {
  return realm + "/" + sipstack::Data(std::to_string(address)) + "/" + number;
}

uint64_t RandomBelow48Bits() {
  std::random_device random;
  const uint64_t high = random(), low = random();
  // The mask keeps the low 48 bits: all of the low word and 16 bits of the high one.
  return ((high << 32) | low) & ((uint64_t{1} << 48) - 1);
}

// Far beyond any uptime, below what 16 hex digits hold.
uint64_t RandomOrigin() { return (uint64_t{1} << 40) + RandomBelow48Bits(); }

// Accepts exactly 16 lower-case hex digits, the form MakeNonce prints, so each number has a single
// spelling. The length check also keeps the sum within 64 bits.
bool ReadNumber(const sipstack::Data& text, uint64_t& number) {
  if (text.size() != kNumberDigits) return false;
  number = 0;
  for (char c : text) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    number = number * 16 + static_cast<uint64_t>(v);
  }
  return true;
}
}  // namespace

// The window is rounded up to whole 64-bit words, at least one: 100 becomes 128 and needs two
// words, 0 becomes 64. The size of `answered` is read from the member `window`, so the class must
// declare `window` first. At least one nonce is tracked, as otherwise the Purge after an insertion
// in Take would erase the entry just added and leave its iterator dangling.
VkSIPNonceStore::VkSIPNonceStore(size_t maxTracked, uint64_t answeredWindow)
    : origin(RandomOrigin()),
      maskKey(RandomKey()),
      maxTracked(std::max<size_t>(maxTracked, 1)),
      window(std::max<uint64_t>((answeredWindow + 63) / 64 * 64, 64)),
      nextNumber(RandomBelow48Bits()),
      answered(window / 64, 0) {}

sipstack::Data VkSIPNonceStore::MakeNonce(const sipstack::Data& realm, uint32_t address) {
  uint64_t number = 0;
  {
    // Only taking the number and clearing its bit need the lock; the hashing below is done outside
    // it.
    Tools::SWaitAndSignal guard(lock);
    number = nextNumber++;
    SetAnswered(number, false);  // the bit of the nonce `window` numbers before, which is out of reach now
  }
  char text[kNumberDigits + 1];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Mask(maskKey, number)));
  const sipstack::Data digits(text);
  return sipstack::Helper::makeNonce(NonceScope(realm, address, digits), origin + NowSeconds()) + "." + digits;
}

// The bits form a ring over the last `window` numbers. With a window of 128, number 200 falls on
// slot 72, which is bit 8 of word 1; 200 % 64 gives the same bit 8 because the window is a
// multiple of 64. The caller holds the lock.
void VkSIPNonceStore::SetAnswered(uint64_t number, bool set) {
  const uint64_t bit = uint64_t{1} << (number % 64);
  uint64_t& word = answered[(number % window) / 64];
  word = set ? word | bit : word & ~bit;
}

void VkSIPNonceStore::Purge(uint64_t now) {
  // Drops entries from the front, the nonce first answered longest ago, until the front one is
  // within its lifetime and the total within the bound. An expired entry behind a live one waits
  // its turn. The caller holds the lock.
  while (!usedOrder.empty()) {
    auto it = used.find(usedOrder.front());
    if (it != used.end() && it->second.madeAt + kLifetimeSeconds >= now && used.size() <= maxTracked) break;
    // Its answered bit stays: an answer with a higher count is now stale, not new.
    if (it != used.end()) used.erase(it);
    usedOrder.pop_front();
  }
}

VkSIPNonceStore::Verdict VkSIPNonceStore::Verify(const sipstack::Data& nonce, const sipstack::Data& realm,
                                                 uint32_t address, uint64_t now, uint64_t& madeAt,
                                                 uint64_t& number) const {
  // The number follows the last dot; the stamp and MAC before it contain a dot of their own.
  const size_t dot = nonce.rfind('.');
  if (dot == std::string::npos) return Foreign;
  const sipstack::Data digits = nonce.substr(dot + 1);
  uint64_t masked = 0;
  if (!ReadNumber(digits, masked)) return Foreign;
  uint64_t age = 0;
  if (!sipstack::Helper::isNonceValid(nonce.substr(0, dot), NonceScope(realm, address, digits), origin + now, &age))
    return Foreign;
  // Reached only when the MAC matched, so the number is one this store issued. Too old is told
  // apart from foreign here, after that check.
  number = Unmask(maskKey, masked);
  if (age > kLifetimeSeconds) return Expired;
  // The age is capped at `now`, so the subtraction cannot wrap: an age of 7 at second 5 gives 0.
  madeAt = now - std::min(age, now);
  return Accepted;
}

VkSIPNonceStore::Verdict VkSIPNonceStore::Take(const sipstack::Data& nonce, const sipstack::Data& realm,
                                               uint32_t address, uint32_t nc, bool use, bool spend) {
  // Decides on one use of a nonce. Verify works without the lock because it changes nothing in the
  // store; the tracked entries are looked up and changed under one lock, so two requests with the
  // same count cannot both be accepted and recorded.
  const uint64_t now = NowSeconds();
  uint64_t madeAt = 0, number = 0;
  const Verdict verdict = Verify(nonce, realm, address, now, madeAt, number);
  if (verdict != Accepted) return verdict;
  Tools::SWaitAndSignal guard(lock);
  Purge(now);
  auto it = used.find(number);
  // For an untracked nonce the answered bit decides, as long as it still belongs to that number.
  // With a window of 64, number 10 shares its bit with 74; once 74 is made, nextNumber is 75 and
  // 75 - 10 = 65 exceeds the window.
  if (it == used.end()) {
    // Made so many nonces ago that its bit went to a newer one: whether it was answered is not known.
    if (nextNumber - number > window) return Forgotten;
    // Answered before but no longer tracked: Purge dropped the entry, and with it the counts
    // already seen.
    if (Answered(number)) return Forgotten;
  } else if (it->second.spent || nc == kNoCount || !it->second.Fresh(nc)) {
    return Replayed;
  }
  // A mere check ends here, with neither the nonce nor the count recorded.
  if (!use) return Accepted;
  if (it == used.end()) {
    it = used.emplace(number, Use{madeAt, 0, false}).first;
    usedOrder.push_back(number);
    SetAnswered(number, true);
    Purge(now);  // the bound holds after the insertion too; the new entry, the last answered, stays
  }
  it->second.Record(nc);
  // An answer without a count can be told from its repetition by nothing else, so it uses up the
  // nonce just as `spend` does.
  it->second.spent = spend || nc == kNoCount;
  return Accepted;
}

// Accepts a count above the highest, or one up to 64 behind it that was not seen, so requests may
// arrive out of order. With highest 10, count 7 is 3 behind and is looked up in bit 2. The highest
// count itself, 0 behind, is refused.
bool VkSIPNonceStore::Use::Fresh(uint32_t nc) const {
  if (nc > highest) return true;
  const uint32_t behind = highest - nc;
  return behind >= 1 && behind <= 64 && !(below >> (behind - 1) & 1u);
}

void VkSIPNonceStore::Use::Record(uint32_t nc) {
  if (nc <= highest) {
    // The same bit that Fresh tests: with highest 10, count 7 sets bit 2.
    below |= uint64_t{1} << (highest - nc - 1);
    return;
  }
  // With highest 10 and a new count of 13, the old highest moves to bit 2, and count 9 goes from
  // bit 0 to bit 3.
  const uint32_t ahead = nc - highest;
  // The old highest count is now `ahead` behind; the counts further behind move along.
  const uint64_t previous = highest != 0 && ahead <= 64 ? uint64_t{1} << (ahead - 1) : 0;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so that case is set to 0
  // explicitly.
  below = (ahead >= 64 ? 0 : below << ahead) | previous;
  highest = nc;
}

size_t VkSIPNonceStore::TrackedForTest() {
  Tools::SWaitAndSignal guard(lock);
  // Includes expired entries that no later Take has purged yet.
  return used.size();
}

const char* VkSIPNonceStore::VerdictText(Verdict verdict) {
  // There is no default label, so a compiler can warn when a verdict is added without a text.
  switch (verdict) {
    case Accepted: return "accepted";
    case Foreign: return "not made by this server";
    case Expired: return "too old";
    case Replayed: return "already used";
    case Forgotten: return "no longer tracked (answered before, or made too many challenges ago)";
  }
  return "unknown";
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // The length of a digest response is public; its content is not.
  if (a.size() != b.size()) return false;
  // Differences are gathered over the whole length without an early exit, so the time taken does
  // not depend on where the first mismatch lies.
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

VkSIPDigestCredentials VkSIPDigestCredentials::FromAuth(const sipstack::Auth& auth) {
  // Fills in the fields even when something is missing or given twice; callers have to look at
  // `complete` before relying on them.
  VkSIPDigestCredentials c;
  c.complete = auth.exists("username") && auth.exists("realm") && auth.exists("uri") && auth.exists("nonce") &&
               auth.exists("response");
  // A parameter named twice leaves open which one the response was made over.
  const std::vector<sipstack::Parameter>& given = auth.parameters();
  for (size_t i = 0; i < given.size() && c.complete; ++i)
    for (size_t j = i + 1; j < given.size() && c.complete; ++j)
      if (sipstack::isEqualNoCase(given[i].name, given[j].name)) c.complete = false;
  c.username = auth.param("username");
  c.realm = auth.param("realm");
  c.uri = auth.param("uri");
  c.nonce = auth.param("nonce");
  c.response = auth.param("response");
  // Without qop the cnonce and count keep their defaults. With it, nc must be exactly eight hex
  // digits, upper or lower case: "0000000a" gives 10. The nc text is kept beside the number,
  // because the response is computed over the text as sent.
  if (auth.exists("qop")) {
    c.qop = auth.param("qop");
    c.cnonce = auth.param("cnonce");
    c.nc = auth.param("nc");
    bool hex = c.nc.size() == 8;
    uint32_t count = 0;
    for (char ch : c.nc) {
      const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (v < 0) hex = false;
      else count = count * 16 + static_cast<uint32_t>(v);
    }
    c.count = count;
    c.complete = c.complete && c.qop == "auth" && !c.cnonce.empty() && hex && count != VkSIPNonceStore::kNoCount;
  }
  return c;
}

sipstack::Data VkSIPDigestCredentials::Expected(const sipstack::Data& password, const sipstack::Data& method) const {
  // Uses the URI named in the credentials, not the one in the request line. Whether the two belong
  // together is a separate question for NamesRequestUri or NamesRequestDomain.
  return sipstack::Helper::makeResponseMD5(username, password, realm, method, uri, nonce, qop, cnonce, nc);
}

bool VkSIPDigestCredentials::NamesRequestUri(const sipstack::SipMessage& request) const {
  if (!request.isRequest()) return false;
  try {
    // Compared as parsed URIs, not as text; the parser throws on text that is no URI.
    return sipstack::Uri(uri) == request.header(sipstack::h_RequestLine).uri();
  } catch (const sipstack::BaseException&) {
    return false;  // not a URI at all
  }
}

bool VkSIPDigestCredentials::NamesRequestDomain(const sipstack::SipMessage& request) const {
  if (NamesRequestUri(request)) return true;
  try {
    const sipstack::Uri given(uri);
    const sipstack::Uri& target = request.header(sipstack::h_RequestLine).uri();
    // Looser than the check above: a URI of just scheme and host also passes for a request to a
    // user at that host. The host ignores case, and the port is not compared.
    return given.user().empty() && given.scheme() == target.scheme() && given.host().isEqualNoCase(target.host());
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

sipstack::Auth MakeChallenge(VkSIPNonceStore& nonces, const std::string& realm, uint32_t address, bool stale) {
  sipstack::Auth challenge;
  challenge.scheme() = "Digest";
  challenge.set("algorithm", "MD5");
  challenge.set("realm", realm);
  challenge.set("nonce", nonces.MakeNonce(realm, address));
  challenge.set("qop", "auth", true);
  // Tells the client that only the nonce was out of date, so it can retry with the same password.
  // The parameter is left out otherwise.
  if (stale) challenge.set("stale", "true");
  return challenge;
}

bool SendRegisterChallenge(VkSIPEndpoint* endpoint, VkSIPNonceStore& nonces, const sipstack::SipMessage& request,
                           unsigned module, const void* object, const char* name, bool stale) {
  std::wstring wideRealm;
  const std::string realm = Tools::ToNarrowString(endpoint->GetRealm(wideRealm));
  // Checked before the challenge is made, so a failure here uses up no nonce number.
  if (realm.empty()) {
    VK_TRACE(Tools::TraceError, module, object, 0, name, "() Could not get valid realm!");
    return false;
  }
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 401);
  if (!response) {
    VK_TRACE(Tools::TraceError, module, object, 0, name, "() Could not make new SIP response!");
    return false;
  }
  // The nonce is tied to the address the request came from; Take must be given the same address
  // when the answer arrives.
  const sipstack::Auth challenge = MakeChallenge(nonces, realm, request.getSource().getAddress(), stale);
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  response->header(sipstack::h_WWWAuthenticates).push_back(challenge);
  if (!endpoint->SendSipMessage(*response)) {
    VK_TRACE(Tools::TraceError, module, object, 0, name, "() Error sending SIP message!");
    return false;
  }
  VK_TRACE(Tools::TraceInfo, module, object, 0, name,
           (stale ? "() SEND SIP 401 Unauthorized (stale nonce)" : "() SEND SIP 401 Unauthorized"));
  return true;
}

bool VkSIPDigestChallenge::Read(const sipstack::SipMessage& response, unsigned module, const void* object,
                                const char* name) {
  // WWW-Authenticate wins if both headers are present, and only the first entry of the chosen
  // header is considered. `proxy` remembers the choice, so that Answer replies in the matching
  // header.
  if (response.exists(sipstack::h_WWWAuthenticates) && !response.header(sipstack::h_WWWAuthenticates).empty()) {
    auth = response.header(sipstack::h_WWWAuthenticates).front();
    proxy = false;
  } else if (response.exists(sipstack::h_ProxyAuthenticates) && !response.header(sipstack::h_ProxyAuthenticates).empty()) {
    auth = response.header(sipstack::h_ProxyAuthenticates).front();
    proxy = true;
  } else {
    VK_TRACE(Tools::TraceError, module, object, 0, name,
             "() Neither header 'WWW-Authenticate' nor header 'Proxy-Authenticate' found!");
    return false;
  }
  if (auth.scheme().lowercase() != "digest") {
    VK_TRACE(Tools::TraceError, module, object, 0, name,
             "() Authentication scheme '" << auth.scheme() << "' != 'Digest' not supported!");
    return false;
  }
  // A missing algorithm means MD5, and the case does not matter: "md5" passes, while "MD5-sess" is
  // refused.
  const sipstack::Data algorithm = auth.param("algorithm");
  if (algorithm.empty()) {
    VK_TRACE(Tools::TraceWarning, module, object, 0, name,
             "() No authentication algorithm given in the authentication header, we assume MD5 here!");
  } else if (algorithm.uppercase() != "MD5") {
    VK_TRACE(Tools::TraceError, module, object, 0, name,
             "() Authentication algorithm '" << algorithm << "' != 'MD5' not supported!");
    return false;
  }
  return true;
}

void VkSIPDigestChallenge::Answer(sipstack::SipMessage& request, const sipstack::Data& username,
                                  const sipstack::Data& password, const sipstack::Data& method,
                                  const sipstack::Data& uri, bool withOpaque) const {
  // Takes realm and nonce from the stored challenge. The response is computed without qop, cnonce
  // or nc, so there is no count to keep between requests.
  const sipstack::Data realm = auth.param("realm"), nonce = auth.param("nonce"), opaque = auth.param("opaque");
  sipstack::Auth credentials;
  credentials.scheme() = "Digest";
  credentials.set("algorithm", "MD5");
  credentials.set("realm", realm);
  credentials.set("username", username);
  credentials.set("uri", uri);
  credentials.set("nonce", nonce);
  if (withOpaque && !opaque.empty()) credentials.set("opaque", opaque);
  credentials.set("response", sipstack::Helper::makeResponseMD5(username, password, realm, method, uri, nonce));
  if (proxy) request.header(sipstack::h_ProxyAuthorizations).push_back(credentials);
  else request.header(sipstack::h_Authorizations).push_back(credentials);
}

}  // namespace VkSIP
