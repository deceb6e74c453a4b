// Reading a message from the wire: checks on the raw bytes, the start line and header lines split
// here (folding undone), then the validation step on the typed mandatory headers. This is the
// message's only parse: the transaction layer is given a message built from it.
#include <cstring>
#include <utility>

#include "ParseUtil.h"
#include "sipstack/SipMessage.h"

namespace sipstack {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Header block (start line and header lines, CRLF-terminated) with every folding LWS
// ([WSP] CRLF 1*WSP) replaced by one space.
std::string unfold(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && i + 2 < head.size() && head[i + 1] == '\n' && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += ' ';
      i += 2;
      while (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) ++i;
      continue;
    }
    out += head[i];
  }
  return out;
}

// A NUL may stand in a quoted string as a quoted pair ("\" NUL, RFC 3261 25.1), and nowhere else.
bool nulOnlyAsQuotedPairs(std::string_view head) {
  bool quoted = false;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0') return false;
    if (c == '\n') quoted = false;  // a quoted string ends with its line
    if (!quoted) {
      if (c == '"') quoted = true;
    } else if (c == '\\') {
      ++i;  // the quoted pair, NUL included
    } else if (c == '"') {
      quoted = false;
    }
  }
  return true;
}

bool isVersion(std::string_view v) {
  // "SIP/" 1*DIGIT "." 1*DIGIT
  if (v.size() < 7 || !isEqualNoCase(v.substr(0, 4), "SIP/")) return false;
  size_t dot = v.find('.', 4);
  return dot != std::string_view::npos && isDigits(v.substr(4, dot - 4)) && isDigits(v.substr(dot + 1));
}

}  // namespace

bool SipMessage::read(std::string_view head, SipMessage& message, Data& error, int& code) {
  code = 400;
  Data deferred;
  int deferredCode = 400;
  // Lines end in CRLF; a CR or LF on its own would be read as a line end by some and as part of the
  // value by others, and what we wrote back would differ from what we read.
  for (size_t i = 0; i < head.size(); ++i) {
    if ((head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) ||
        (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))) {
      error = "bare CR or LF in a header line";
      return false;
    }
  }
  std::string text = unfold(head);
  size_t eol = text.find("\r\n");
  std::string_view start(text.data(), eol == std::string::npos ? text.size() : eol);

  // Start line: exactly three parts separated by single spaces (the reason may hold spaces).
  size_t sp1 = start.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) {
    error = "bad start line";
    return false;
  }
  size_t sp2 = start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    error = "bad start line";
    return false;
  }
  std::string_view first = start.substr(0, sp1);
  std::string_view second = start.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view third = start.substr(sp2 + 1);
  if (isEqualNoCase(first.substr(0, std::min<size_t>(4, first.size())), "SIP/")) {
    if (!isVersion(first)) {
      error = "bad SIP version";
      return false;
    }
    if (second.size() != 3 || !isDigits(second)) {
      error = "bad status code";
      return false;
    }
    message.mResponse = true;
    message.mStatusLine.getSipVersion() = Data(first);
    message.mStatusLine.responseCode() = Data(second).convertInt();
    message.mStatusLine.reason() = Data(third);
    if (message.mStatusLine.responseCode() < 100) {
      error = "status code out of range";
      return false;
    }
  } else {
    for (char c : first)
      if (!parse::isTokenChar(c)) {
        error = "bad method";
        return false;
      }
    // From here on the request is known by its method: what is wrong with the rest of its line is
    // answered once its headers (the Via above all) have been read.
    MethodTypes method = getMethodType(first);
    message.mRequest = true;
    message.mRequestLine = RequestLine(method, Data("SIP/2.0"));
    message.mRequestLine.unknownMethodName() = Data(first);
    if (second.empty() || third.find(' ') != std::string_view::npos || !isVersion(third)) {
      deferred = "bad request line";
    } else if (!isEqualNoCase(third, "SIP/2.0")) {
      deferred = "unsupported version " + Data(third);
      deferredCode = 505;
    } else {
      try {
        message.mRequestLine.uri() = Uri(second);
        if (message.mRequestLine.uri().hasEmbedded()) deferred = "headers in the Request-URI";
      } catch (const BaseException& e) {
        deferred = "bad Request-URI: " + e.getMessage();
      }
    }
  }

  size_t pos = eol == std::string::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : parse::trim(line.substr(0, colon));
    // A bad line is skipped so that the others can still be read for the answer; the message fails.
    if (name.empty()) {
      if (deferred.empty()) deferred = "header line without name";
      continue;
    }
    bool token = true;
    for (char c : name) token = token && parse::isTokenChar(c);
    if (!token) {
      if (deferred.empty()) deferred = "bad header name";
      continue;
    }
    message.addHeader(name, line.substr(colon + 1));
  }
  if (!deferred.empty()) {
    error = deferred;
    code = deferredCode;
    return false;
  }
  return true;
}

SipMessage SipMessage::parse(std::string_view text) {
  size_t end = text.find("\r\n\r\n");
  std::string head(text.substr(0, end == std::string_view::npos ? text.size() : end + 2));
  if (!head.ends_with("\r\n")) head += "\r\n";
  std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
  SipMessage message;
  Data error;
  int code = 0;
  if (!read(head, message, error, code)) parse::fail(error.c_str(), text);
  message.mBody = Data(body);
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
  std::string_view head = wire.substr(0, end + 2);
  // What is wrong before the headers are parsed is noted, and the message still read as far as it
  // can be: a request with a readable Via gets its answer (RFC 3261 21.4.1) instead of silence.
  Data early;
  auto note = [&](Data why) {
    if (early.empty()) early = std::move(why);
  };
  if (std::memchr(head.data(), 0, head.size()) && !nulOnlyAsQuotedPairs(head)) note("NUL byte in the header block");

  // Header lines counted and the single-valued ones checked for repeats before anything is parsed.
  size_t lines = 0;
  int counts[Headers::MAX_HEADERS] = {};
  std::string_view contentLength;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // folded continuation
    if (++lines > limits.maxHeaderLines)
      return refuse("more than " + std::to_string(limits.maxHeaderLines) + " header lines");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      note("header line without colon");
      continue;
    }
    Headers::Type type = Headers::getType(parse::trim(line.substr(0, colon)));
    if (type == Headers::UNKNOWN) continue;
    ++counts[type];
    if (type == Headers::ContentLength) contentLength = parse::trim(line.substr(colon + 1));
  }
  for (Headers::Type t : {Headers::From, Headers::To, Headers::CallID, Headers::CSeq, Headers::ContentLength,
                          Headers::MaxForwards, Headers::ContentType})
    if (counts[t] > 1) note("more than one " + Data(Headers::info(t).name) + " header");

  size_t bodyStart = end + 4;
  size_t available = wire.size() - bodyStart;
  size_t bodyLength = available;
  if (counts[Headers::ContentLength] == 1) {
    if (!isDigits(contentLength)) {
      note("Content-Length not a number");
    } else if (contentLength.size() > 10 || Data(contentLength).convertUInt64() > 0xffffffffu) {
      note("Content-Length too large");
    } else {
      uint64_t length = Data(contentLength).convertUInt64();
      // A body shorter than announced is a broken message; over a datagram, bytes after the
      // announced length are not part of it (RFC 3261 18.3). A stream transport frames exactly.
      if (length > available || (stream && length != available))
        note("Content-Length " + std::to_string(length) + " but body of " + std::to_string(available) + " bytes");
      else
        bodyLength = size_t(length);
    }
  } else if (stream && counts[Headers::ContentLength] == 0) {
    note("Content-Length missing on a stream transport");
  }

  auto message = std::make_unique<SipMessage>();
  Data error;
  int code = 400;
  bool readable = read(head, *message, error, code);
  message->mExternal = true;
  message->mWire = Data(wire);
  message->mBody = Data(wire.substr(bodyStart, bodyLength));
  result.message = std::move(message);
  // Another SIP version is answered 505 whatever else is wrong with it.
  if (!readable && code == 505) return refuse(error, code);
  if (!early.empty()) return refuse(early);
  if (!readable) return refuse(error, code);
  SipMessage& m = *result.message;

  if (!m.mRequest && !isEqualNoCase(m.mStatusLine.getSipVersion(), "SIP/2.0"))
    return refuse("unsupported version " + m.mStatusLine.getSipVersion(), 505);
  if (m.mResponse && m.mStatusLine.responseCode() > 699) return refuse("status code out of range");

  try {
    if (!m.exists(h_Vias) || m.header(h_Vias).empty()) return refuse("Via missing");
    for (auto h : {h_From, h_To})
      if (!m.exists(h)) return refuse(Data(Headers::info(h.type).name) + " missing");
    if (!m.exists(h_CallId)) return refuse("Call-ID missing");
    if (!m.exists(h_CSeq)) return refuse("CSeq missing");
    if (m.header(h_Vias).size() > limits.maxValuesPerHeader)
      return refuse("more than " + std::to_string(limits.maxValuesPerHeader) + " Via values");
    // The address lists are read here too: the registrar and the dialogs rely on them.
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
    if (m.exists(h_MaxForwards)) m.header(h_MaxForwards);
    if (m.exists(h_Expires)) m.header(h_Expires);
    if (m.exists(h_ContentType)) m.header(h_ContentType);
    // RFC 3261 25.1: dates are always GMT.
    if (m.exists(h_Date) && !m.header(h_Date).value().postfix("GMT")) return refuse("Date not in GMT");
  } catch (const BaseException& e) {
    return refuse(e.getMessage());
  }
  result.valid = true;
  return result;
}

}  // namespace sipstack
