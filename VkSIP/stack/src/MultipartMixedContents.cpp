#include "sipstack/MultipartMixedContents.h"

#include <utility>

#include "ParseUtil.h"
#include "sipstack/Helper.h"

namespace sipstack {

const Mime& MultipartMixedContents::getStaticType() {
  static const Mime type("multipart", "mixed");
  return type;
}

const Mime& MultipartRelatedContents::getStaticType() {
  static const Mime type("multipart", "related");
  return type;
}

MultipartMixedContents::MultipartMixedContents() : MultipartMixedContents(getStaticType()) {}

MultipartMixedContents::MultipartMixedContents(const Mime& type) : Contents(type) {
  // Set now: the message copies the Content-Type before the body is encoded.
  if (std::as_const(getType()).param(p_boundary).empty()) getType().param(p_boundary) = Helper::getRandomHex(8);
}
MultipartMixedContents::MultipartMixedContents(const Data& body, const Mime& type) : Contents(type, body) {}

MultipartMixedContents::MultipartMixedContents(const MultipartMixedContents& other) : Contents(other) {
  for (auto& p : other.mParts) mParts.emplace_back(p->clone());
}

MultipartMixedContents& MultipartMixedContents::operator=(const MultipartMixedContents& other) {
  if (this != &other) {
    Contents::operator=(other);
    mParts.clear();
    for (auto& p : other.mParts) mParts.emplace_back(p->clone());
  }
  return *this;
}

void MultipartMixedContents::encodeParsed(std::string& out) const {
  const Data& b = getType().param(p_boundary);
  for (auto& part : mParts) {
    out += "--";
    out += b;
    out += "\r\nContent-Type: ";
    part->getType().encode(out);
    out += "\r\n";
    part->encodePartHeaders(out);
    out += "\r\n";
    out += part->getBodyData();
    out += "\r\n";
  }
  out += "--";
  out += b;
  out += "--\r\n";
}

void MultipartMixedContents::parse(const Data& raw) {
  const Data& b = std::as_const(getType()).param(p_boundary);
  if (b.empty()) parse::fail("multipart body without boundary", raw.substr(0, 40));
  const std::string delimiter = "--" + b;
  std::vector<std::unique_ptr<Contents>> parts;

  // The first delimiter starts the body or a line.
  size_t pos = raw.starts_with(delimiter) ? 0 : raw.find("\r\n" + delimiter);
  if (pos == std::string::npos) parse::fail("multipart boundary not found", raw.substr(0, 40));
  if (pos != 0) pos += 2;
  while (true) {
    pos += delimiter.size();
    if (raw.compare(pos, 2, "--") == 0) break;  // close delimiter
    size_t lineEnd = raw.find("\r\n", pos);
    if (lineEnd == std::string::npos) parse::fail("unterminated multipart body", raw.substr(0, 40));
    size_t partStart = lineEnd + 2;
    size_t next = raw.find("\r\n" + delimiter, partStart);
    if (next == std::string::npos) parse::fail("multipart close delimiter missing", raw.substr(0, 40));
    std::string_view part(raw.data() + partStart, next - partStart);

    size_t headerEnd = part.find("\r\n\r\n");
    std::string_view headers, body;
    if (part.starts_with("\r\n")) {
      body = part.substr(2);
    } else if (headerEnd != std::string_view::npos) {
      headers = part.substr(0, headerEnd + 2);
      body = part.substr(headerEnd + 4);
    } else {
      parse::fail("multipart part without empty line", part.substr(0, 40));
    }
    Mime type("text", "plain");  // RFC 2046 5.1 default
    std::vector<std::pair<Data, Data>> partHeaders;
    size_t hp = 0;
    while (hp < headers.size()) {
      size_t eol = headers.find("\r\n", hp);
      std::string_view line = headers.substr(hp, eol - hp);
      hp = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) parse::fail("bad part header", line);
      Data name(parse::trim(line.substr(0, colon)));
      std::string_view value = parse::trim(line.substr(colon + 1));
      if (name.isEqualNoCase("Content-Type")) type = Mime::parse(value);
      else partHeaders.emplace_back(name, Data(value));
    }
    auto contents = Contents::createContents(type, Data(body));
    for (auto& [name, value] : partHeaders) {
      if (name.isEqualNoCase("Content-ID")) contents->header(h_ContentID) = Token::parse(value);
      else if (name.isEqualNoCase("Content-Disposition")) contents->header(h_ContentDisposition) = Token::parse(value);
      else if (name.isEqualNoCase("Content-Transfer-Encoding"))
        contents->header(h_ContentTransferEncoding) = StringCategory(value);
      else if (name.isEqualNoCase("Content-Description")) contents->header(h_ContentDescription) = StringCategory(value);
    }
    contents->checkParsed();
    parts.push_back(std::move(contents));
    pos = next + 2;
  }
  mParts = std::move(parts);
}

}  // namespace sipstack
