#include "standby/KeepAliveMsg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Standby {

namespace {

void PutU16(uint8_t* at, size_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

void StartHeader(Bytes& out, size_t fixed) {
  out.assign(fixed, 0);
  out[0] = 3;
  out[1] = 0;
}

void Append(Bytes& out, const Bytes& data) { out.insert(out.end(), data.begin(), data.end()); }

void AppendString(Bytes& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// The zero-terminated string at `from`; false when no zero byte ends it before `end`.
bool ReadString(const uint8_t* data, size_t from, size_t end, std::string& out) {
  if (from >= end) return false;
  const void* zero = std::memchr(data + from, 0, end - from);
  if (!zero) return false;
  out.assign(reinterpret_cast<const char*>(data + from), static_cast<const uint8_t*>(zero) - (data + from));
  return true;
}

bool Hmac(const EVP_MD* md, const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t* out,
          unsigned expected) {
  unsigned n = 0;
  return HMAC(md, key, static_cast<int>(keyLength), data, length, out, &n) != nullptr && n == expected;
}

SPairKey Derive(const SPairKey& pairKey, const std::string& label, const Bytes& a, const Bytes& b) {
  Bytes input(label.begin(), label.end());
  input.push_back(0);
  uint8_t lengths[8];
  PutU32(lengths, static_cast<uint32_t>(a.size()));
  PutU32(lengths + 4, static_cast<uint32_t>(b.size()));
  input.insert(input.end(), lengths, lengths + 8);
  Append(input, a);
  Append(input, b);
  SPairKey out{};
  Hmac(EVP_sha256(), pairKey.data(), pairKey.size(), input.data(), input.size(), out.data(), 32);
  return out;
}

}  // namespace

uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

void PutU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

const char* GetPeerTypeName(uint32_t type) {
  static const char* const names[] = {"Unknown", "Server", "LinkMgr", "PhoneMgr", "Gateway",
                                      "PhoneCtrl", "ConferenceMgr", "FaxServer", "Mem"};
  return type <= PeerMem ? names[type] : "Illegal";
}

std::string GetServerStateName(uint32_t state) {
  switch (state) {
    case StateFallback: return "FALLBACK";
    case StateActive: return "ACTIVE";
    case StateFallbackDem: return "FALLBACK_DEM";
    case StateChecking: return "CHECKING";
  }
  return std::string("(").append(std::to_string(static_cast<int>(state))).append(")");
}

std::string GetEventName(uint32_t event) {
  static const char* const names[] = {"PEER_ACTIVE", "PEER_FALLBACK", "PEER_FALLBACK_DEM",
                                      "TIMEOUT",     "ADMIN_ACTIVE",  "ADMIN_FALLBACK",
                                      "CONNECTION_LOST", "CHECK_ERROR", "CHECK_TIMEOUT"};
  if (event <= EvCheckTimeout) return names[event];
  return std::string("(").append(std::to_string(static_cast<int>(event))).append(")");
}

std::string VersionText(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(v >> 48 & 0xFFFF), unsigned(v >> 32 & 0xFFFF),
                unsigned(v >> 16 & 0xFFFF), unsigned(v & 0xFFFF));
  return text;
}

bool VersionsAgree(uint64_t own, uint64_t peer) { return (own >> 16) == (peer >> 16); }

std::optional<Bytes> BuildServerMsg(const SKeepAliveMsgServer& m) {
  size_t length = kServerFixed + m.challenge.size() + m.response.size() + m.hostName.size() + 1;
  if (length + kSealSize > kMaxMessage) return std::nullopt;
  Bytes out;
  StartHeader(out, kServerFixed);
  PutU16(out.data() + 2, length);
  PutU32(out.data() + 4, PeerServer);
  PutU32(out.data() + 8, m.fromMaster ? 1 : 0);
  PutU32(out.data() + 12, m.state == StateChecking ? StateFallback : m.state);
  PutU32(out.data() + 16, static_cast<uint32_t>(m.version >> 32));
  PutU32(out.data() + 20, static_cast<uint32_t>(m.version));
  PutU32(out.data() + 24, m.secondsActive);
  PutU32(out.data() + 28, m.listenPort);
  PutU32(out.data() + 32, static_cast<uint32_t>(m.challenge.size()));
  PutU32(out.data() + 36, static_cast<uint32_t>(m.response.size()));
  PutU32(out.data() + 40, static_cast<uint32_t>(m.hostName.size()));
  Append(out, m.challenge);
  Append(out, m.response);
  AppendString(out, m.hostName);
  return out;
}

std::optional<SKeepAliveMsgServer> ParseServerMsg(const uint8_t* data, size_t length) {
  if (length < kServerFixed || SenderType(data) != PeerServer) return std::nullopt;
  SKeepAliveMsgServer m;
  m.fromMaster = GetU32(data + 8) != 0;
  m.state = GetU32(data + 12);
  m.version = uint64_t(GetU32(data + 16)) << 32 | GetU32(data + 20);
  m.secondsActive = GetU32(data + 24);
  m.listenPort = GetU32(data + 28);
  uint64_t challenge = GetU32(data + 32), response = GetU32(data + 36);
  if (challenge > length - kServerFixed || response > length - kServerFixed - challenge) return std::nullopt;
  size_t at = kServerFixed;
  m.challenge.assign(data + at, data + at + challenge);
  at += challenge;
  m.response.assign(data + at, data + at + response);
  at += response;
  if (!ReadString(data, at, length, m.hostName)) return std::nullopt;
  return m;
}

size_t ToClientMsgLength(const SKeepAliveMsgToClient& m) {
  size_t length = kToClientFixed + m.masterName.size() + 1 + m.standbyName.size() + 1;
  if (m.phoneController)
    for (const auto& e : m.phoneManagers) length += e.size() + 1;
  return length;
}

Bytes BuildToClientMsg(const SKeepAliveMsgToClient& m) {
  Bytes out;
  StartHeader(out, kToClientFixed);
  PutU16(out.data() + 2, ToClientMsgLength(m));
  PutU32(out.data() + 4, PeerServer);
  PutU32(out.data() + 8, m.fromStandby ? 1 : 0);
  PutU32(out.data() + 12, m.serverActive ? 1 : 0);
  PutU32(out.data() + 16, m.clientActive ? 1 : 0);
  PutU32(out.data() + 20, 0);
  PutU32(out.data() + 24, m.startScan ? 1 : 0);
  PutU32(out.data() + 28, m.port);
  PutU32(out.data() + 32, static_cast<uint32_t>(m.masterName.size()));
  PutU32(out.data() + 36, static_cast<uint32_t>(m.standbyName.size()));
  PutU32(out.data() + 40, m.phoneController ? 0x80000000u | static_cast<uint32_t>(m.phoneManagers.size()) : 0);
  AppendString(out, m.masterName);
  AppendString(out, m.standbyName);
  if (m.phoneController)
    for (const auto& e : m.phoneManagers) AppendString(out, e);
  return out;
}

std::optional<SKeepAliveMsgClient> ParseClientMsg(const uint8_t* data, size_t length) {
  if (length < kClientFixed) return std::nullopt;
  SKeepAliveMsgClient m;
  m.senderType = SenderType(data);
  m.active = GetU32(data + 8) != 0;
  m.affinity = GetU32(data + 12) & 3;
  m.intervalMs = GetU32(data + 16);
  uint64_t instance = GetU32(data + 20);
  if (instance >= length - kClientFixed) return std::nullopt;
  if (!ReadString(data, kClientFixed, length, m.instanceName) || m.instanceName.size() != instance) return std::nullopt;
  if (!ReadString(data, kClientFixed + instance + 1, length, m.groupName)) return std::nullopt;
  return m;
}

Bytes BuildClientMsg(const SKeepAliveMsgClient& m) {
  Bytes out;
  StartHeader(out, kClientFixed);
  PutU32(out.data() + 4, m.senderType);
  PutU32(out.data() + 8, m.active ? 1 : 0);
  PutU32(out.data() + 12, m.affinity);
  PutU32(out.data() + 16, m.intervalMs);
  PutU32(out.data() + 20, static_cast<uint32_t>(m.instanceName.size()));
  AppendString(out, m.instanceName);
  AppendString(out, m.groupName);
  PutU16(out.data() + 2, out.size());
  return out;
}

Bytes CreateChallenge(const std::string& hostName) {
  Bytes out(hostName.begin(), hostName.end());
  uint8_t random[32];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  out.insert(out.end(), random, random + sizeof random);
  OPENSSL_cleanse(random, sizeof random);
  return out;
}

bool CreateResponse(const SPairKey& key, const uint8_t* challenge, size_t length, SResponse& out) {
  return Hmac(EVP_sha1(), key.data(), key.size(), challenge, length, out.data(), kResponseSize);
}

bool ResponseMatches(const SResponse& expected, const uint8_t* received, size_t length) {
  return length == kResponseSize && CRYPTO_memcmp(expected.data(), received, kResponseSize) == 0;
}

SPairKey SessionKey(const SPairKey& pairKey, const Bytes& masterChallenge, const Bytes& standbyChallenge) {
  return Derive(pairKey, "tarvo keep-alive session", masterChallenge, standbyChallenge);
}

SPairKey InitialKey(const SPairKey& pairKey) { return Derive(pairKey, "tarvo keep-alive initial", {}, {}); }

bool SealServerMsg(Bytes& message, uint64_t sequence, const SPairKey& key) {
  if (message.size() < kMinMessage || message.size() + kSealSize > kMaxMessage) return false;
  PutU16(message.data() + 2, message.size() + kSealSize);
  uint8_t seq[8];
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  message.insert(message.end(), seq, seq + 8);
  uint8_t mac[32];
  if (!Hmac(EVP_sha256(), key.data(), key.size(), message.data(), message.size(), mac, 32)) return false;
  message.insert(message.end(), mac, mac + 32);
  return true;
}

size_t OpenServerMsg(const uint8_t* data, size_t length, const SPairKey& key, uint64_t& lastSequence) {
  if (length < kMinMessage + kSealSize || MessageLength(data) != length) return 0;
  uint8_t mac[32];
  if (!Hmac(EVP_sha256(), key.data(), key.size(), data, length - 32, mac, 32)) return 0;
  if (CRYPTO_memcmp(mac, data + length - 32, 32) != 0) return 0;
  uint64_t sequence = 0;
  for (int i = 0; i < 8; ++i) sequence = sequence << 8 | data[length - kSealSize + i];
  if (sequence <= lastSequence) return 0;
  lastSequence = sequence;
  return length - kSealSize;
}

}  // namespace Standby
