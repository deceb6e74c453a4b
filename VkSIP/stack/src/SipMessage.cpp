#include "sipstack/SipMessage.h"

#include <algorithm>
#include <ostream>

#include "ParseUtil.h"
#include "sipstack/Contents.h"

namespace sipstack {

namespace {

// The typed values of one header.
struct ContainerBase {
  virtual ~ContainerBase() = default;
  virtual std::unique_ptr<ContainerBase> clone() const = 0;
  virtual void encodeValues(std::string_view name, std::string& out) const = 0;
  virtual void values(std::vector<Data>& out) const = 0;
  virtual size_t size() const = 0;
};

template <class T>
T parseValue(std::string_view text);
template <>
NameAddr parseValue<NameAddr>(std::string_view t) { return NameAddr(t); }
template <>
Via parseValue<Via>(std::string_view t) { return Via(t); }
template <>
Token parseValue<Token>(std::string_view t) { return Token::parse(t); }
template <>
CallId parseValue<CallId>(std::string_view t) { return CallId::parse(t); }
template <>
Auth parseValue<Auth>(std::string_view t) { return Auth::parse(t); }
template <>
Mime parseValue<Mime>(std::string_view t) { return Mime::parse(t); }
template <>
CSeqCategory parseValue<CSeqCategory>(std::string_view t) { return CSeqCategory::parse(t); }
template <>
UInt32Category parseValue<UInt32Category>(std::string_view t) { return UInt32Category::parse(t); }
template <>
StringCategory parseValue<StringCategory>(std::string_view t) { return StringCategory::parse(parse::trim(t)); }

template <class T>
struct TypedContainer : ContainerBase {
  ParserContainer<T> items;
  std::unique_ptr<ContainerBase> clone() const override { return std::make_unique<TypedContainer<T>>(*this); }
  void encodeValues(std::string_view name, std::string& out) const override {
    for (auto& v : items) {
      out += name;
      out += ": ";
      v.encode(out);
      out += "\r\n";
    }
  }
  void values(std::vector<Data>& out) const override {
    for (auto& v : items) out.push_back(v.toData());
  }
  size_t size() const override { return items.size(); }
};

}  // namespace

// One header kind. The slots of a message lie in one block (SipMessage::mHeaders), and a slot holds
// its first text value in place, so that a received header costs no allocation of its own beyond its
// text, in the received message and in every copy of it. The typed values stay in a block of their
// own: callers hold references to a header's container while they add other headers, which may move
// the slots.
struct SipMessage::HeaderSlot {
  Headers::Type type = Headers::UNKNOWN;
  Data name;  // an extension header's name as written; empty for the known kinds
  // Text values until they are read through their type: the first in place, any more after it.
  Data first;
  std::vector<Data> more;
  size_t rawCount = 0;
  std::unique_ptr<ContainerBase> parsed;  // typed values, once read

  HeaderSlot(Headers::Type t, std::string_view n) : type(t), name(t == Headers::UNKNOWN ? Data(n) : Data()) {}
  HeaderSlot(const HeaderSlot& o)
      : type(o.type), name(o.name), first(o.first), more(o.more), rawCount(o.rawCount),
        parsed(o.parsed ? o.parsed->clone() : nullptr) {}
  HeaderSlot(HeaderSlot&&) noexcept = default;
  HeaderSlot& operator=(HeaderSlot&&) noexcept = default;
  HeaderSlot& operator=(const HeaderSlot&) = delete;

  void clearParsed() { parsed.reset(); }
  std::string_view headerName() const { return type == Headers::UNKNOWN ? std::string_view(name) : Headers::info(type).name; }
  const Data& raw(size_t i) const { return i == 0 ? first : more[i - 1]; }
  void addRaw(std::string_view text) {
    if (rawCount == 0)
      first.assign(text);
    else
      more.emplace_back(text);
    ++rawCount;
  }
  void clearRaw() {
    first.clear();
    first.shrink_to_fit();
    more.clear();
    more.shrink_to_fit();
    rawCount = 0;
  }
  size_t count() const { return parsed ? parsed->size() : rawCount; }
  // Text values, comma lists split for the kinds that allow them.
  std::vector<Data> textValues() const {
    std::vector<Data> out;
    if (parsed) {
      parsed->values(out);
      return out;
    }
    bool split = type != Headers::UNKNOWN && Headers::info(type).commaList;
    for (size_t i = 0; i < rawCount; ++i) {
      const Data& r = raw(i);
      if (!split) {
        out.push_back(r);
        continue;
      }
      for (auto part : parse::splitCommas(r))
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
  }
};

bool SipMessage::ParseResult::canAnswer() const {
  if (!message || !message->isRequest() || message->method() == ACK) return false;
  try {
    return message->exists(h_Vias) && !message->header(h_Vias).empty();
  } catch (const BaseException&) {
    return false;
  }
}

SipMessage::SipMessage() = default;
SipMessage::~SipMessage() = default;
SipMessage::SipMessage(SipMessage&&) noexcept = default;
SipMessage& SipMessage::operator=(SipMessage&&) noexcept = default;

SipMessage::SipMessage(const SipMessage& other)
    : mRequest(other.mRequest),
      mResponse(other.mResponse),
      mRequestLine(other.mRequestLine),
      mStatusLine(other.mStatusLine),
      mBody(other.mBody),
      mContents(other.mContents ? other.mContents->clone() : nullptr),
      mSource(other.mSource),
      mDestination(other.mDestination),
      mExternal(other.mExternal),
      mWire(other.mWire),
      mDecorators(other.mDecorators) {
  mHeaders.reserve(other.mHeaders.size());
  for (auto& h : other.mHeaders) mHeaders.push_back(h);
}

std::unique_ptr<SipMessage> SipMessage::copyHeaders(std::initializer_list<Headers::Type> kinds) const {
  auto copy = std::make_unique<SipMessage>();
  copy->mRequest = mRequest;
  copy->mResponse = mResponse;
  copy->mRequestLine = mRequestLine;
  copy->mStatusLine = mStatusLine;
  copy->mSource = mSource;
  copy->mDestination = mDestination;
  copy->mExternal = mExternal;
  size_t kept = 0;
  for (auto& h : mHeaders)
    if (h.type != Headers::UNKNOWN && std::find(kinds.begin(), kinds.end(), h.type) != kinds.end()) ++kept;
  copy->mHeaders.reserve(kept);
  for (auto& h : mHeaders)
    if (h.type != Headers::UNKNOWN && std::find(kinds.begin(), kinds.end(), h.type) != kinds.end())
      copy->mHeaders.push_back(h);
  return copy;
}

SipMessage& SipMessage::operator=(const SipMessage& other) {
  if (this != &other) {
    SipMessage copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MethodTypes SipMessage::method() const {
  if (mRequest) return mRequestLine.method();
  try {
    if (exists(h_CSeq)) return header(h_CSeq).method();
  } catch (const BaseException&) {
  }
  return UNKNOWN;
}

const Data& SipMessage::methodStr() const {
  if (mRequest) return mRequestLine.unknownMethodName();
  try {
    if (exists(h_CSeq)) return header(h_CSeq).unknownMethodName();
  } catch (const BaseException&) {
  }
  return Data::Empty;
}

RequestLine& SipMessage::header(const RequestLineTag&) { return mRequestLine; }
const RequestLine& SipMessage::header(const RequestLineTag&) const { return mRequestLine; }
StatusLine& SipMessage::header(const StatusLineTag&) { return mStatusLine; }
const StatusLine& SipMessage::header(const StatusLineTag&) const { return mStatusLine; }

SipMessage::HeaderSlot* SipMessage::findSlot(Headers::Type type, std::string_view name) const {
  for (auto& h : mHeaders) {
    if (h.type != type) continue;
    if (type != Headers::UNKNOWN || h.name.isEqualNoCase(name)) return const_cast<HeaderSlot*>(&h);
  }
  return nullptr;
}

SipMessage::HeaderSlot& SipMessage::slot(Headers::Type type, std::string_view name) {
  if (HeaderSlot* s = findSlot(type, name)) return *s;
  // Room for the headers of a usual message at once, rather than growing through 1, 2, 4 and 8.
  if (mHeaders.empty()) mHeaders.reserve(16);
  mHeaders.emplace_back(type, name);
  return mHeaders.back();
}

template <class T>
ParserContainer<T>& SipMessage::typedValues(Headers::Type type, const Data* name) {
  HeaderSlot& s = slot(type, name != nullptr ? std::string_view(*name) : std::string_view());
  if (!s.parsed) {
    ParserContainer<T> items;
    // Read straight from the received texts (comma lists split in place), without copies of them.
    if (type != Headers::UNKNOWN && Headers::info(type).commaList) {
      for (size_t i = 0; i < s.rawCount; ++i)
        for (std::string_view part : parse::splitCommas(s.raw(i)))
          if (!part.empty()) items.push_back(parseValue<T>(part));
    } else {
      items.reserve(s.rawCount);
      for (size_t i = 0; i < s.rawCount; ++i) items.push_back(parseValue<T>(s.raw(i)));
    }
    auto container = std::make_unique<TypedContainer<T>>();
    container->items = std::move(items);
    s.parsed = std::move(container);
    s.clearRaw();
  }
  return static_cast<TypedContainer<T>*>(s.parsed.get())->items;
}

template ParserContainer<NameAddr>& SipMessage::typedValues<NameAddr>(Headers::Type, const Data*);
template ParserContainer<Via>& SipMessage::typedValues<Via>(Headers::Type, const Data*);
template ParserContainer<Token>& SipMessage::typedValues<Token>(Headers::Type, const Data*);
template ParserContainer<CallId>& SipMessage::typedValues<CallId>(Headers::Type, const Data*);
template ParserContainer<Auth>& SipMessage::typedValues<Auth>(Headers::Type, const Data*);
template ParserContainer<Mime>& SipMessage::typedValues<Mime>(Headers::Type, const Data*);
template ParserContainer<CSeqCategory>& SipMessage::typedValues<CSeqCategory>(Headers::Type, const Data*);
template ParserContainer<UInt32Category>& SipMessage::typedValues<UInt32Category>(Headers::Type, const Data*);
template ParserContainer<StringCategory>& SipMessage::typedValues<StringCategory>(Headers::Type, const Data*);

bool SipMessage::exists(Headers::Type type, const Data* name) const {
  HeaderSlot* s = findSlot(type, name != nullptr ? std::string_view(*name) : std::string_view());
  return s && s->count() > 0;
}

void SipMessage::remove(Headers::Type type, const Data* name) {
  for (auto it = mHeaders.begin(); it != mHeaders.end(); ++it) {
    if (it->type == type && (type != Headers::UNKNOWN || it->name.isEqualNoCase(*name))) {
      mHeaders.erase(it);
      return;
    }
  }
}

void SipMessage::addHeader(std::string_view name, std::string_view value) {
  Headers::Type type = Headers::getType(name);
  HeaderSlot& s = slot(type, name);
  if (s.parsed) {
    // Keep one representation: back to text, then add.
    std::vector<Data> texts = s.textValues();
    s.clearParsed();
    for (const Data& t : texts) s.addRaw(t);
  }
  s.addRaw(parse::trim(value));
}

std::vector<Data> SipMessage::headerNames() const {
  std::vector<Data> out;
  for (auto& h : mHeaders)
    if (h.count() > 0) out.emplace_back(h.headerName());
  return out;
}

std::vector<Data> SipMessage::rawValues(std::string_view name) const {
  Headers::Type type = Headers::getType(name);
  HeaderSlot* s = findSlot(type, name);
  return s ? s->textValues() : std::vector<Data>{};
}

Contents* SipMessage::getContents() const {
  if (mContents) return mContents.get();
  if (mBody.empty()) return nullptr;
  Mime type("application", "octet-stream");
  if (exists(h_ContentType)) type = header(h_ContentType);
  mContents = Contents::createContents(type, mBody);
  mContents->checkParsed();
  return mContents.get();
}

void SipMessage::setContents(const Contents* contents) {
  setContents(contents ? std::unique_ptr<Contents>(contents->clone()) : nullptr);
}

void SipMessage::setContents(std::unique_ptr<Contents> contents) {
  mContents = std::move(contents);
  mBody.clear();
  remove(h_ContentType);
  remove(h_ContentLength);
  remove(h_ContentID);
  remove(h_ContentTransferEncoding);
  remove(h_ContentDisposition);
  remove(h_ContentDescription);
  if (!mContents) return;
  header(h_ContentType) = mContents->getType();
  if (mContents->exists(h_ContentID)) header(h_ContentID) = mContents->header(h_ContentID);
  if (mContents->exists(h_ContentDisposition)) header(h_ContentDisposition) = mContents->header(h_ContentDisposition);
  if (mContents->exists(h_ContentTransferEncoding))
    header(h_ContentTransferEncoding) = mContents->header(h_ContentTransferEncoding);
  if (mContents->exists(h_ContentDescription)) header(h_ContentDescription) = mContents->header(h_ContentDescription);
  syncContentLength();
}

void SipMessage::syncContentLength() {
  // A Content-Length read from the wire would otherwise describe the old body; the wire form
  // always carries the computed length.
  if (exists(h_ContentLength) || mContents || !mBody.empty())
    header(h_ContentLength).value() = static_cast<uint32_t>(getBody().size());
}

std::unique_ptr<Contents> SipMessage::releaseContents() {
  getContents();
  mBody.clear();
  return std::move(mContents);
}

Data SipMessage::getBody() const { return mContents ? mContents->getBodyData() : mBody; }

void SipMessage::setBody(const Data& body) {
  mContents.reset();
  mBody = body;
  syncContentLength();
}

void SipMessage::encodeHeaders(std::string& out, bool computedLength) const {
  if (mRequest) mRequestLine.encode(out);
  else mStatusLine.encode(out);
  out += "\r\n";
  for (auto& h : mHeaders) {
    if (h.type == Headers::ContentLength && computedLength) continue;
    const std::string_view name = h.headerName();
    if (h.parsed) {
      h.parsed->encodeValues(name, out);
    } else {
      for (size_t i = 0; i < h.rawCount; ++i) {
        out += name;
        out += ": ";
        out += h.raw(i);
        out += "\r\n";
      }
    }
  }
}

void SipMessage::encodeFragment(std::string& out) const {
  encodeHeaders(out, false);
  Data body = getBody();
  if (!body.empty()) {
    out += "\r\n";
    out += body;
  }
}

void SipMessage::encode(std::string& out) const {
  encodeHeaders(out, true);
  Data body = getBody();
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

Data SipMessage::encode() const {
  std::string out;
  out.reserve(mBody.size() + 512);
  encode(out);
  return Data(std::move(out));
}

Data SipMessage::brief() const {
  std::string out;
  if (mRequest) {
    out += mRequestLine.unknownMethodName();
    out += ' ';
    mRequestLine.uri().encode(out);
  } else {
    out += "SIP/2.0 ";
    out += std::to_string(mStatusLine.responseCode());
    out += ' ';
    out += mStatusLine.reason();
  }
  try {
    if (exists(h_Vias) && header(h_Vias).front().hasBranch()) {
      out += " tid=";
      out += header(h_Vias).front().branch();
    }
    if (exists(h_CSeq)) {
      out += " cseq=";
      header(h_CSeq).encode(out);
    }
  } catch (const BaseException&) {
  }
  return Data(std::move(out));
}

void SipMessage::addOutboundDecorator(std::shared_ptr<MessageDecorator> decorator) {
  mDecorators.push_back(std::move(decorator));
}

void SipMessage::makeRequest(MethodTypes method, const Uri& requestUri) {
  mRequest = true;
  mResponse = false;
  mRequestLine = RequestLine(method);
  mRequestLine.uri() = requestUri;
}

void SipMessage::makeResponse(int code, const Data& reason) {
  mRequest = false;
  mResponse = true;
  mStatusLine.responseCode() = code;
  mStatusLine.reason() = reason;
}

std::ostream& operator<<(std::ostream& os, const SipMessage& message) { return os << message.brief(); }

}  // namespace sipstack
