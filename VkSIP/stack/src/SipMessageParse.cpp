// Reading a message from the wire: our checks on the raw bytes, oSIP's parse, then the
// validation step on the typed mandatory headers.
#include <cstring>
#include <utility>

#include "OsipParser.h"
#include "ParseUtil.h"
#include "sipstack/SipMessage.h"

namespace sipstack {

namespace {

// What the scan of the raw header block found.
struct RawScan {
  size_t headerLines = 0;
  int counts[Headers::MAX_HEADERS] = {};
  std::string_view contentLength;
};

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// oSIP reports extension header names in lower case; the names as the sender wrote them are
// taken from the header block.
std::vector<std::string_view> extensionNames(std::string_view wire) {
  std::vector<std::string_view> names;
  size_t end = wire.find("\r\n\r\n");
  std::string_view block = wire.substr(0, end == std::string_view::npos ? wire.size() : end + 2);
  size_t pos = block.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < block.size()) {
    pos += 2;
    size_t eol = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    std::string_view name = parse::trim(line.substr(0, line.find(':')));
    if (Headers::getType(name) == Headers::UNKNOWN) names.push_back(name);
  }
  return names;
}

}  // namespace

bool SipMessage::fromOsip(std::string_view wire, bool sipfrag, SipMessage& message) {
  osip::StartLine start;
  std::vector<std::string_view> spelled = extensionNames(wire);
  bool ok = osip::parseMessage(wire, sipfrag, start, [&](std::string_view name, std::string_view value) {
    if (Headers::getType(name) == Headers::UNKNOWN)
      for (auto original : spelled)
        if (isEqualNoCase(original, name)) {
          name = original;
          break;
        }
    message.addHeader(name, value);
  });
  if (!ok) return false;
  if (start.request) {
    MethodTypes method = getMethodType(start.method);
    message.mRequest = true;
    message.mRequestLine = RequestLine(method, start.version);
    if (method == UNKNOWN) message.mRequestLine.unknownMethodName() = start.method;
    message.mRequestLine.uri() = Uri(start.uri);  // may throw; the caller reports it
  } else {
    message.mResponse = true;
    message.mStatusLine.responseCode() = start.code;
    message.mStatusLine.reason() = start.reason;
    message.mStatusLine.getSipVersion() = start.version;
  }
  return true;
}

SipMessage SipMessage::parse(std::string_view text) {
  std::string wire(text);
  bool sipfrag = wire.find("\r\n\r\n") == std::string::npos;
  if (sipfrag && !wire.ends_with("\r\n")) wire += "\r\n";
  SipMessage message;
  if (!fromOsip(wire, sipfrag, message)) parse::fail("not a SIP message", text);
  size_t end = wire.find("\r\n\r\n");
  if (end != std::string::npos) message.mBody = Data(wire.substr(end + 4));
  return message;
}

SipMessage::ParseResult SipMessage::make(std::string_view wire, bool stream, const ParseLimits& limits) {
  ParseResult result;
  auto refuse = [&](Data why, int code = 400) -> ParseResult {
    result.valid = false;
    result.error = std::move(why);
    result.errorCode = code;
    return std::move(result);
  };
  if (wire.empty()) return refuse("empty message");
  if (wire.size() > limits.maxMessageSize)
    return refuse("message of " + std::to_string(wire.size()) + " bytes exceeds " +
                  std::to_string(limits.maxMessageSize));
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos) return refuse("no empty line after the headers");
  std::string_view block = wire.substr(0, end + 2);
  if (std::memchr(block.data(), 0, block.size())) return refuse("NUL byte in the header block");

  RawScan scan;
  size_t pos = block.find("\r\n") + 2;  // after the start line
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') continue;  // folded continuation
    if (++scan.headerLines > limits.maxHeaderLines)
      return refuse("more than " + std::to_string(limits.maxHeaderLines) + " header lines");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("header line without colon");
    Headers::Type type = Headers::getType(parse::trim(line.substr(0, colon)));
    if (type == Headers::UNKNOWN) continue;
    ++scan.counts[type];
    if (type == Headers::ContentLength) {
      // Folded Content-Length values are not expected; the value is the rest of the line.
      scan.contentLength = parse::trim(line.substr(colon + 1));
    }
  }
  for (Headers::Type t : {Headers::From, Headers::To, Headers::CallID, Headers::CSeq, Headers::ContentLength})
    if (scan.counts[t] > 1) return refuse("more than one " + Data(Headers::info(t).name) + " header");

  size_t bodyStart = end + 4;
  size_t available = wire.size() - bodyStart;
  size_t bodyLength = available;
  if (scan.counts[Headers::ContentLength] == 1) {
    if (!isDigits(scan.contentLength)) return refuse("Content-Length not a number");
    if (scan.contentLength.size() > 10) return refuse("Content-Length too large");
    uint64_t length = Data(scan.contentLength).convertUInt64();
    if (length > 0xffffffffu) return refuse("Content-Length too large");
    if (length != available)
      return refuse("Content-Length " + std::to_string(length) + " but body of " + std::to_string(available) +
                    " bytes");
    bodyLength = size_t(length);
  } else if (stream) {
    return refuse("Content-Length missing on a stream transport");
  }

  auto message = std::make_unique<SipMessage>();
  try {
    if (!fromOsip(wire, false, *message)) return refuse("not a SIP message");
  } catch (const BaseException& e) {
    result.message = std::move(message);
    return refuse("bad Request-URI: " + e.getMessage());
  }
  message->mExternal = true;
  message->mWire = Data(wire);
  message->mBody = Data(wire.substr(bodyStart, bodyLength));
  result.message = std::move(message);
  SipMessage& m = *result.message;

  const Data& version = m.mRequest ? m.mRequestLine.getSipVersion() : m.mStatusLine.getSipVersion();
  if (!version.isEqualNoCase("SIP/2.0")) return refuse("unsupported version " + version, 505);
  if (m.mResponse && (m.mStatusLine.responseCode() < 100 || m.mStatusLine.responseCode() > 699))
    return refuse("status code out of range");

  try {
    if (!m.exists(h_Vias) || m.header(h_Vias).empty()) return refuse("Via missing");
    for (auto h : {h_From, h_To})
      if (!m.exists(h)) return refuse(Data(Headers::info(h.type).name) + " missing");
    if (!m.exists(h_CallId)) return refuse("Call-ID missing");
    if (!m.exists(h_CSeq)) return refuse("CSeq missing");
    if (m.header(h_Vias).size() > limits.maxValuesPerHeader)
      return refuse("more than " + std::to_string(limits.maxValuesPerHeader) + " Via values");
    for (auto h : {h_Routes, h_RecordRoutes, h_Contacts}) {
      if (m.exists(h) && m.header(h).size() > limits.maxValuesPerHeader)
        return refuse("more than " + std::to_string(limits.maxValuesPerHeader) + " " +
                      Data(Headers::info(h.type).name) + " values");
    }
    m.header(h_From);
    m.header(h_To);
    m.header(h_CallId);
    const CSeqCategory& cseq = m.header(h_CSeq);
    if (m.mRequest && cseq.unknownMethodName() != std::as_const(m.mRequestLine).unknownMethodName())
      return refuse("CSeq method does not match the request method");
  } catch (const BaseException& e) {
    return refuse(e.getMessage());
  }
  result.valid = true;
  return result;
}

}  // namespace sipstack
