#include "EarlyRefusal.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include "ParseUtil.h"
#include "StackLog.h"
#include "TupleUtil.h"

namespace sipstack {

namespace {

constexpr std::string_view kTagPrefix = "sr";  // never in a tag of ours made elsewhere: those are hex
constexpr size_t kTagDigits = 16;
constexpr int kMostVias = 16;

using parse::trim;

// The header lines a refusal needs. False for anything the full parser should judge: a folded line,
// one of these headers twice or missing, more Vias than kept, a header section without its end.
struct Fields {
  std::string_view to, from, callId, cseq;
  std::string_view vias[kMostVias];
  int viaCount = 0;
};

bool scan(std::string_view message, size_t headersStart, bool toOnly, Fields& f) {
  size_t at = headersStart;
  for (;;) {
    const size_t end = message.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = message.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the headers
    if (line.front() == ' ' || line.front() == '\t') return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    auto once = [&](std::string_view& slot) {
      if (!slot.empty() || value.empty()) return false;
      slot = value;
      return true;
    };
    if (isEqualNoCase(name, "to") || isEqualNoCase(name, "t")) {
      if (!once(f.to)) return false;
    } else if (toOnly) {
      continue;
    } else if (isEqualNoCase(name, "via") || isEqualNoCase(name, "v")) {
      if (f.viaCount == kMostVias || value.empty()) return false;
      f.vias[f.viaCount++] = value;
    } else if (isEqualNoCase(name, "from") || isEqualNoCase(name, "f")) {
      if (!once(f.from)) return false;
    } else if (isEqualNoCase(name, "call-id") || isEqualNoCase(name, "i")) {
      if (!once(f.callId)) return false;
    } else if (isEqualNoCase(name, "cseq")) {
      if (!once(f.cseq)) return false;
    }
  }
  return !f.to.empty() && (toOnly || (!f.from.empty() && !f.callId.empty() && !f.cseq.empty() && f.viaCount > 0));
}

// The tag parameter of a To value (empty when it has none); false when the value cannot be read here.
// The parameters follow the URI's closing angle bracket, or (a bare URI) its first semicolon.
bool toTag(std::string_view value, std::string_view& tag) {
  tag = {};
  bool quoted = false;
  size_t params = std::string_view::npos;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      const size_t close = value.find('>', i);
      if (close == std::string_view::npos) return false;
      params = close + 1;
      break;
    } else if (c == ';') {
      params = i;
      break;
    }
  }
  if (quoted) return false;
  if (params == std::string_view::npos) return true;
  std::string_view rest = value.substr(params);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    const size_t next = rest.find(';');
    const std::string_view param = trim(rest.substr(0, next));
    const size_t eq = param.find('=');
    if (isEqualNoCase(trim(param.substr(0, eq)), "tag")) {
      tag = eq == std::string_view::npos ? std::string_view() : trim(param.substr(eq + 1));
      return !tag.empty();
    }
  }
  return true;
}

uint64_t fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= '|';
  return h * 1099511628211ull;
}

// The top Via of a refused INVITE as the answer carries it: the source's address as received, the
// source's port as rport when asked for (as the stack stamps a received request's). Also where the
// answer goes: the source's address, at the rport or the sent-by port. False for a Via not read here.
bool stampTopVia(std::string_view top, const sockaddr_in& from, std::string& out, sockaddr_in& to) {
  if (top.find('"') != std::string_view::npos) return false;
  const size_t semi = top.find(';');
  const std::string_view head = trim(top.substr(0, semi));
  // SIP/2.0/UDP host[:port]
  const size_t space = head.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  const std::string_view protocol = trim(head.substr(0, space));
  if (!isEqualNoCase(protocol, "SIP/2.0/UDP")) return false;
  const std::string_view sentBy = trim(head.substr(space));
  int port = 5060;
  const size_t colon = sentBy.rfind(':');
  if (colon != std::string_view::npos && sentBy.find(']', colon) == std::string_view::npos) {
    port = 0;
    for (char c : sentBy.substr(colon + 1)) {
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return false;
  }
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  const int sourcePort = ntohs(from.sin_port);
  out.append(head);
  bool rport = false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : top.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the semicolon
    const size_t next = rest.find(';');
    const std::string_view param = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    const size_t eq = param.find('=');
    const std::string_view name = trim(param.substr(0, eq));
    if (name.empty()) continue;
    if (isEqualNoCase(name, "received")) continue;  // ours replaces what the client wrote
    out += ';';
    if (isEqualNoCase(name, "rport")) {
      rport = true;
      out += "rport=";
      out += std::to_string(sourcePort);
    } else {
      out.append(param);
    }
  }
  out += ";received=";
  out += address;
  to = from;
  if (!rport) to.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

}  // namespace

// ---- the screen ---------------------------------------------------------------------------------------------

EarlyRefusal::EarlyRefusal(Gate g, unsigned retryAfter, std::atomic<uint64_t>* counter, int64_t remember, size_t bound)
    : gate(std::move(g)), retryAfterS(retryAfter), refusals(counter), rememberMs(remember), passed(bound),
      refused(bound) {}

void EarlyRefusal::sweep(int64_t nowMs) {
  passed.sweep(nowMs);
  refused.sweep(nowMs);
}

bool EarlyRefusal::isRefusalTag(std::string_view tag) {
  if (tag.size() != kTagPrefix.size() + kTagDigits || tag.substr(0, kTagPrefix.size()) != kTagPrefix) return false;
  for (char c : tag.substr(kTagPrefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

EarlyRefusal::Verdict EarlyRefusal::screen(std::string_view message, const sockaddr_in& from, int64_t nowMs,
                                           std::string& answer, sockaddr_in& to,
                                           Tools::SAdmission::STicket& place) {
  const bool invite = message.substr(0, 7) == "INVITE ";
  const bool ack = !invite && message.substr(0, 4) == "ACK ";
  if (!invite && !ack) return Verdict::Pass;
  const size_t lineEnd = message.find('\n');
  if (lineEnd == std::string_view::npos) return Verdict::Pass;
  if (std::string_view requestLine = trim(message.substr(0, lineEnd));
      requestLine.size() < 8 || requestLine.substr(requestLine.size() - 8) != " SIP/2.0")
    return Verdict::Pass;

  Fields f;
  if (!scan(message, lineEnd + 1, ack, f)) return Verdict::Pass;
  std::string_view tag;
  if (!toTag(f.to, tag)) return Verdict::Pass;
  if (ack) return isRefusalTag(tag) ? Verdict::Drop : Verdict::Pass;
  if (!tag.empty()) return Verdict::Pass;  // within a dialog

  // The INVITE and its copies: the top Via (branch and sent-by), Call-ID, CSeq, From and the source.
  const std::string_view topVia = trim(f.vias[0].substr(0, f.vias[0].find(',')));
  uint64_t key = 14695981039346656037ull;
  key = fnv(key, topVia);
  key = fnv(key, f.callId);
  key = fnv(key, f.cseq);
  key = fnv(key, f.from);
  key = fnv(key, std::string_view(reinterpret_cast<const char*>(&from.sin_addr), sizeof from.sin_addr));
  key = fnv(key, std::string_view(reinterpret_cast<const char*>(&from.sin_port), sizeof from.sin_port));

  sweep(nowMs);
  if (passed.find(key, nowMs) != nullptr) return Verdict::Pass;
  const unsigned* earlier = refused.find(key, nowMs);
  const bool again = earlier != nullptr;
  unsigned retryAfter = again ? *earlier : retryAfterS;
  if (!again && gate(place, retryAfter, from)) {
    passed.put(key, true, nowMs + rememberMs);
    return Verdict::Pass;
  }

  std::string via;
  via.reserve(topVia.size() + 48);
  if (!stampTopVia(topVia, from, via, to)) return Verdict::Pass;
  if (!again) refused.put(key, retryAfter, nowMs + rememberMs);

  answer.clear();
  answer.reserve(message.size() / 2 + 160);
  answer += "SIP/2.0 503 Service Unavailable\r\nVia: ";
  answer += via;
  if (const size_t comma = f.vias[0].find(','); comma != std::string_view::npos) answer.append(f.vias[0].substr(comma));
  answer += "\r\n";
  for (int i = 1; i < f.viaCount; ++i) {
    answer += "Via: ";
    answer.append(f.vias[i]);
    answer += "\r\n";
  }
  answer += "From: ";
  answer.append(f.from);
  answer += "\r\nTo: ";
  answer.append(f.to);
  char tagText[kTagDigits + 1];
  std::snprintf(tagText, sizeof tagText, "%016llx", static_cast<unsigned long long>(key));
  answer += ";tag=";
  answer += kTagPrefix;
  answer += tagText;
  answer += "\r\nCall-ID: ";
  answer.append(f.callId);
  answer += "\r\nCSeq: ";
  answer.append(f.cseq);
  answer += "\r\nRetry-After: ";
  answer += std::to_string(retryAfter);
  answer += "\r\nContent-Length: 0\r\n\r\n";

  if (!again && refusals != nullptr) {
    const uint64_t count = ++*refusals;
    if ((count & (count - 1)) == 0)  // 1st, 2nd, 4th ...: a flood does not flood the log in turn
      SLOG_WARNING("Overload (calls in set-up at the server's limit): " << count
                                                                         << " requests answered 503 so far, last an INVITE from "
                                                                         << detail::toString(from));
  }
  return Verdict::Answer;
}

}  // namespace sipstack
