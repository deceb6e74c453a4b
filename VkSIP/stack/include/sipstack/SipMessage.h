#pragma once
// A SIP request or response: start line, headers (typed, with extension headers kept as text),
// body, and where it came from. Received messages are split into their header lines once and then
// checked by the validation step (SipMessage::make); header values are parsed into their types on
// first access, so a message that is only forwarded is never parsed twice.
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "sipstack/Auth.h"
#include "sipstack/BaseException.h"
#include "sipstack/CallId.h"
#include "sipstack/Data.h"
#include "sipstack/Headers.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/Mime.h"
#include "sipstack/NameAddr.h"
#include "sipstack/ParserContainer.h"
#include "sipstack/SimpleCategories.h"
#include "sipstack/Token.h"
#include "sipstack/Tuple.h"
#include "sipstack/Uri.h"
#include "sipstack/Via.h"
#include "velklib/Admission.h"

namespace sipstack {

class Contents;
class MessageDecorator;  // the transport layer's outbound hook

// Limits of the validation step.
struct ParseLimits {
  size_t maxMessageSize = 65535;  // whole message, bytes
  size_t maxHeaderLines = 256;    // header lines (a folded line counts once)
  size_t maxValuesPerHeader = 70; // Via/Route/Record-Route/Contact values each
};

class SipMessage {
public:
  // The outcome of reading one message from the wire.
  struct ParseResult {
    std::unique_ptr<SipMessage> message;  // set when the start line and headers could be read
    bool valid = false;                   // message passed the validation step
    Data error;                           // why not, for the trace and the 400's reason
    int errorCode = 400;                  // the status to answer with (505 for another SIP version)
    // A request with a readable top Via: a stateless 400 can be sent (Helper::makeResponse).
    bool canAnswer() const;
  };

  SipMessage();
  SipMessage(const SipMessage& other);
  SipMessage& operator=(const SipMessage& other);
  SipMessage(SipMessage&&) noexcept;
  SipMessage& operator=(SipMessage&&) noexcept;
  ~SipMessage();
  SipMessage* clone() const { return new SipMessage(*this); }
  // A copy with the start line, source and destination and only the headers of `kinds`, as they
  // are: no other header, no body, no received bytes. For what is kept long only to answer or
  // cancel a request later.
  std::unique_ptr<SipMessage> copyHeaders(std::initializer_list<Headers::Type> kinds) const;

  // Parses and validates one message as received (over TCP the framing is the transport's; here
  // `stream` only makes Content-Length mandatory, over UDP it must equal the body length).
  static ParseResult make(std::string_view wire, bool stream = false, const ParseLimits& limits = {});
  // Parses text the server wrote itself (tests, SIP fragments); throws ParseException.
  static SipMessage parse(std::string_view text);

  bool isRequest() const { return mRequest; }
  bool isResponse() const { return mResponse; }
  // The request's method; for a response the CSeq method.
  MethodTypes method() const;
  const Data& methodStr() const;

  RequestLine& header(const RequestLineTag&);
  const RequestLine& header(const RequestLineTag&) const;
  StatusLine& header(const StatusLineTag&);
  const StatusLine& header(const StatusLineTag&) const;

  // Single headers: the first value, created empty when absent. Throws ParseException when the
  // value cannot be read.
  template <class T>
  T& header(const SingleHeader<T>& h) {
    auto& values = typedValues<T>(h.type, nullptr);
    if (values.empty()) values.emplace_back();
    return values.front();
  }
  template <class T>
  const T& header(const SingleHeader<T>& h) const {
    return const_cast<SipMessage*>(this)->header(h);
  }
  template <class T>
  ParserContainer<T>& header(const MultiHeader<T>& h) {
    return typedValues<T>(h.type, nullptr);
  }
  template <class T>
  const ParserContainer<T>& header(const MultiHeader<T>& h) const {
    return const_cast<SipMessage*>(this)->typedValues<T>(h.type, nullptr);
  }
  ParserContainer<StringCategory>& header(const ExtensionHeader& h) {
    return typedValues<StringCategory>(Headers::UNKNOWN, &h.getName());
  }
  const ParserContainer<StringCategory>& header(const ExtensionHeader& h) const {
    return const_cast<SipMessage*>(this)->header(h);
  }

  template <class T>
  bool exists(const SingleHeader<T>& h) const { return exists(h.type, nullptr); }
  template <class T>
  bool exists(const MultiHeader<T>& h) const { return exists(h.type, nullptr); }
  bool exists(const ExtensionHeader& h) const { return exists(Headers::UNKNOWN, &h.getName()); }
  template <class T>
  void remove(const SingleHeader<T>& h) { remove(h.type, nullptr); }
  template <class T>
  void remove(const MultiHeader<T>& h) { remove(h.type, nullptr); }
  void remove(const ExtensionHeader& h) { remove(Headers::UNKNOWN, &h.getName()); }

  // Appends a value given as text to a header named in any case or compact form (parsed when
  // read through its type).
  void addHeader(std::string_view name, std::string_view value);
  // Names of the headers present, in order (canonical case for known ones).
  std::vector<Data> headerNames() const;
  // The values of a header as text (comma lists split), any header by name.
  std::vector<Data> rawValues(std::string_view name) const;

  // The body parsed by the contents factory from Content-Type, owned by the message; null
  // without body. Throws ParseException when the body cannot be read.
  Contents* getContents() const;
  // Copies the body and sets Content-Type, Content-Length and the body-part headers from it; null
  // removes them.
  void setContents(const Contents* contents);
  void setContents(std::unique_ptr<Contents> contents);
  std::unique_ptr<Contents> releaseContents();
  // The body as bytes.
  Data getBody() const;
  void setBody(const Data& body);

  // Wire form: canonical header names, Content-Length from the body.
  Data encode() const;
  void encode(std::string& out) const;
  // As a message/sipfrag body: start line, the headers present, the body after an empty line
  // only when there is one.
  void encodeFragment(std::string& out) const;
  // One line for traces: "INVITE sip:bob@h tid=... cseq=1 INVITE" / "SIP/2.0 200 ...".
  Data brief() const;

  // Where a received message came from (over TCP with its connection id).
  const Tuple& getSource() const { return mSource; }
  void setSource(const Tuple& source) { mSource = source; }
  // Where the transport sent it (set by the transport layer).
  const Tuple& getDestination() const { return mDestination; }
  void setDestination(const Tuple& destination) { mDestination = destination; }
  // Read from the wire rather than built here.
  bool isExternal() const { return mExternal; }
  void setExternal(bool external) { mExternal = external; }
  // The received bytes, for traces.
  const Data& getReceivedWire() const { return mWire; }

  // A new call's place at the server's door, taken where the INVITE was read; the call takes it over
  // (a copy of the message holds none, and the place is given back when the message goes untaken).
  void setAdmission(Tools::SAdmission::STicket&& place) { mAdmission = std::move(place); }
  bool hasAdmission() const { return static_cast<bool>(mAdmission); }
  Tools::SAdmission::STicket takeAdmission() { return std::move(mAdmission); }

  // Hooks the transport layer runs on the copy it sends.
  void addOutboundDecorator(std::shared_ptr<MessageDecorator> decorator);
  const std::vector<std::shared_ptr<MessageDecorator>>& getOutboundDecorators() const { return mDecorators; }
  void clearOutboundDecorators() { mDecorators.clear(); }

  // Build a request or response line (for messages made by the server).
  void makeRequest(MethodTypes method, const Uri& requestUri);
  void makeResponse(int code, const Data& reason);

  struct HeaderSlot;  // one header kind with its text values and typed values

private:
  // Start line and header lines (each ending in CRLF, folding allowed); false with the reason and
  // status when the text cannot be read.
  static bool read(std::string_view head, SipMessage& message, Data& error, int& code);
  template <class T>
  ParserContainer<T>& typedValues(Headers::Type type, const Data* name);
  void syncContentLength();
  // Start line and headers; a stored Content-Length left out when `computedLength` (encode writes its own).
  void encodeHeaders(std::string& out, bool computedLength) const;
  bool exists(Headers::Type type, const Data* name) const;
  void remove(Headers::Type type, const Data* name);
  HeaderSlot* findSlot(Headers::Type type, std::string_view name) const;
  HeaderSlot& slot(Headers::Type type, std::string_view name);

  bool mRequest = false;
  bool mResponse = false;
  RequestLine mRequestLine;
  StatusLine mStatusLine;
  std::vector<HeaderSlot> mHeaders;  // in one block, see HeaderSlot
  Data mBody;
  mutable std::unique_ptr<Contents> mContents;  // parsed body, or the body set by the server
  Tuple mSource;
  Tuple mDestination;
  bool mExternal = false;
  Data mWire;
  std::vector<std::shared_ptr<MessageDecorator>> mDecorators;
  Tools::SAdmission::STicket mAdmission;
};

std::ostream& operator<<(std::ostream& os, const SipMessage& message);

}  // namespace sipstack
