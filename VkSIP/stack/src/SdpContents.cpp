#include "sipstack/SdpContents.h"

#include <cctype>

#include "ParseUtil.h"

namespace sipstack {

const Mime& SdpContents::getStaticType() {
  static const Mime type("application", "sdp");
  return type;
}

bool SdpContents::AttributeHelper::exists(std::string_view key) const {
  for (auto& a : mAttributes)
    if (a.first == key) return true;
  return false;
}

std::list<Data> SdpContents::AttributeHelper::getValues(std::string_view key) const {
  std::list<Data> values;
  for (auto& a : mAttributes)
    if (a.first == key) values.push_back(a.second);
  return values;
}

void SdpContents::AttributeHelper::addAttribute(const Data& key, const Data& value) {
  mAttributes.emplace_back(key, value);
}

void SdpContents::AttributeHelper::clearAttribute(std::string_view key) {
  std::erase_if(mAttributes, [&](const auto& a) { return a.first == key; });
}

void SdpContents::AttributeHelper::encode(std::string& out) const {
  for (auto& [key, value] : mAttributes) {
    out += "a=";
    out += key;
    if (!value.empty()) {
      out += ':';
      out += value;
    }
    out += "\r\n";
  }
}

namespace {
const char* addrTypeName(SdpContents::AddrType type) { return type == SdpContents::IP6 ? "IP6" : "IP4"; }

SdpContents::AddrType readAddrType(std::string_view text, std::string_view line) {
  if (text == "IP4") return SdpContents::IP4;
  if (text == "IP6") return SdpContents::IP6;
  parse::fail("unknown SDP address type", line);
}

std::vector<std::string_view> fields(std::string_view value) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && value[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < value.size() && value[pos] != ' ') ++pos;
    if (pos > start) out.push_back(value.substr(start, pos - start));
  }
  return out;
}

uint64_t number(std::string_view text, std::string_view line) {
  if (text.empty() || text.size() > 20) parse::fail("bad SDP number", line);
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') parse::fail("bad SDP number", line);
    uint64_t next = v * 10 + unsigned(c - '0');
    if (next / 10 != v) parse::fail("SDP number too large", line);
    v = next;
  }
  return v;
}

SdpContents::Session::Connection readConnection(std::string_view value, std::string_view line) {
  auto f = fields(value);
  if (f.size() != 3 || f[0] != "IN") parse::fail("bad SDP connection", line);
  std::string_view address = f[2];
  unsigned long ttl = 0;
  size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    std::string_view rest = address.substr(slash + 1);
    ttl = static_cast<unsigned long>(number(rest.substr(0, rest.find('/')), line));
    address = address.substr(0, slash);
  }
  return SdpContents::Session::Connection(readAddrType(f[1], line), Data(address), ttl);
}
}  // namespace

void SdpContents::Session::Connection::encode(std::string& out) const {
  out += "c=IN ";
  out += addrTypeName(mAddrType);
  out += ' ';
  out += mAddress;
  if (mTtl) {
    out += '/';
    out += std::to_string(mTtl);
  }
  out += "\r\n";
}

std::list<SdpContents::Session::Connection> SdpContents::Session::Medium::getConnections() const {
  if (!mConnections.empty() || !mSession || mSession->mConnection.empty()) return mConnections;
  return {mSession->mConnection};
}

void SdpContents::Session::Medium::encode(std::string& out) const {
  out += "m=";
  out += mName;
  out += ' ';
  out += std::to_string(mPort);
  if (mMulticast > 1) {
    out += '/';
    out += std::to_string(mMulticast);
  }
  out += ' ';
  out += mProtocol;
  for (auto& f : mFormats) {
    out += ' ';
    out += f;
  }
  out += "\r\n";
  if (!mInformation.empty()) out += "i=" + mInformation + "\r\n";
  for (auto& c : mConnections) c.encode(out);
  for (auto& b : mBandwidths) out += "b=" + b + "\r\n";
  mAttributes.encode(out);
}

SdpContents::Session::Session(const Session& other)
    : mVersion(other.mVersion),
      mOrigin(other.mOrigin),
      mName(other.mName),
      mInformation(other.mInformation),
      mUri(other.mUri),
      mEmails(other.mEmails),
      mPhones(other.mPhones),
      mConnection(other.mConnection),
      mBandwidths(other.mBandwidths),
      mTimings(other.mTimings),
      mOtherLines(other.mOtherLines),
      mAttributes(other.mAttributes),
      mMedia(other.mMedia) {
  relink();
}

SdpContents::Session& SdpContents::Session::operator=(const Session& other) {
  if (this != &other) {
    Session copy(other);
    mVersion = copy.mVersion;
    mOrigin = copy.mOrigin;
    mName = copy.mName;
    mInformation = copy.mInformation;
    mUri = copy.mUri;
    mEmails = copy.mEmails;
    mPhones = copy.mPhones;
    mConnection = copy.mConnection;
    mBandwidths = copy.mBandwidths;
    mTimings = copy.mTimings;
    mOtherLines = copy.mOtherLines;
    mAttributes = copy.mAttributes;
    mMedia = std::move(copy.mMedia);
    relink();
  }
  return *this;
}

void SdpContents::Session::relink() {
  for (auto& m : mMedia) m.mSession = this;
}

void SdpContents::Session::addMedium(const Medium& medium) {
  mMedia.push_back(medium);
  mMedia.back().mSession = this;
}

void SdpContents::Session::encode(std::string& out) const {
  out += "v=" + std::to_string(mVersion) + "\r\n";
  out += "o=" + mOrigin.mUser + ' ' + std::to_string(mOrigin.mSessionId) + ' ' + std::to_string(mOrigin.mVersion) +
         " IN " + addrTypeName(mOrigin.mAddrType) + ' ' + mOrigin.mAddress + "\r\n";
  out += "s=" + (mName.empty() ? Data("-") : mName) + "\r\n";
  if (!mInformation.empty()) out += "i=" + mInformation + "\r\n";
  if (!mUri.empty()) out += "u=" + mUri + "\r\n";
  for (auto& e : mEmails) out += "e=" + e + "\r\n";
  for (auto& p : mPhones) out += "p=" + p + "\r\n";
  if (!mConnection.empty()) mConnection.encode(out);
  for (auto& b : mBandwidths) out += "b=" + b + "\r\n";
  if (mTimings.empty()) out += "t=0 0\r\n";
  for (auto& t : mTimings) out += "t=" + std::to_string(t.getStart()) + ' ' + std::to_string(t.getStop()) + "\r\n";
  for (auto& o : mOtherLines) out += o + "\r\n";
  mAttributes.encode(out);
  for (auto& m : mMedia) m.encode(out);
}

void SdpContents::parse(const Data& raw) {
  Session session;
  Session::Medium* medium = nullptr;
  bool sawVersion = false, sawOrigin = false;
  parse::forEachLine(raw, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.size() < 2 || line[1] != '=') parse::fail("bad SDP line", line);
    std::string_view value = line.substr(2);
    char kind = line[0];
    if (!sawVersion && kind != 'v') parse::fail("SDP must start with v=", line);
    switch (kind) {
      case 'v':
        if (sawVersion || value != "0") parse::fail("bad SDP version", line);
        sawVersion = true;
        break;
      case 'o': {
        auto f = fields(value);
        if (f.size() != 6 || f[3] != "IN") parse::fail("bad SDP origin", line);
        session.mOrigin = Session::Origin(Data(f[0]), number(f[1], line), number(f[2], line),
                                          readAddrType(f[4], line), Data(f[5]));
        sawOrigin = true;
        break;
      }
      case 's': session.mName = Data(value); break;
      case 'i':
        if (medium) medium->mInformation = Data(value);
        else session.mInformation = Data(value);
        break;
      case 'u': session.mUri = Data(value); break;
      case 'e': session.mEmails.emplace_back(value); break;
      case 'p': session.mPhones.emplace_back(value); break;
      case 'c':
        if (medium) medium->mConnections.push_back(readConnection(value, line));
        else session.mConnection = readConnection(value, line);
        break;
      case 'b':
        if (medium) medium->mBandwidths.emplace_back(value);
        else session.mBandwidths.emplace_back(value);
        break;
      case 't': {
        auto f = fields(value);
        if (f.size() != 2) parse::fail("bad SDP timing", line);
        session.mTimings.emplace_back(number(f[0], line), number(f[1], line));
        break;
      }
      case 'r':
      case 'z':
      case 'k': session.mOtherLines.emplace_back(line); break;
      case 'a': {
        size_t colon = value.find(':');
        Data key(value.substr(0, colon));
        Data v = colon == std::string_view::npos ? Data() : Data(value.substr(colon + 1));
        if (key.empty()) parse::fail("empty SDP attribute", line);
        if (medium) medium->addAttribute(key, v);
        else session.addAttribute(key, v);
        break;
      }
      case 'm': {
        auto f = fields(value);
        if (f.size() < 3) parse::fail("bad SDP media line", line);
        std::string_view port = f[1];
        unsigned long count = 1;
        size_t slash = port.find('/');
        if (slash != std::string_view::npos) {
          count = static_cast<unsigned long>(number(port.substr(slash + 1), line));
          port = port.substr(0, slash);
        }
        uint64_t p = number(port, line);
        if (p > 65535) parse::fail("SDP port out of range", line);
        Session::Medium m(Data(f[0]), static_cast<unsigned long>(p), count, Data(f[2]));
        for (size_t i = 3; i < f.size(); ++i) m.addFormat(Data(f[i]));
        session.addMedium(m);
        medium = &session.mMedia.back();
        break;
      }
      default:
        // Unknown line types are ignored (RFC 4566 5).
        break;
    }
  });
  if (!sawVersion || !sawOrigin) parse::fail("SDP without v= or o=", raw.substr(0, 40));
  mSession = session;
}

}  // namespace sipstack
