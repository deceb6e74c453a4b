#include "sipstack/Contents.h"

#include <map>
#include <mutex>

#include "sipstack/OctetContents.h"

namespace sipstack {

void LazyParser::checkParsed() const {
  if (mParsed) return;
  const_cast<LazyParser*>(this)->parse(mRaw);
  mParsed = true;
}

Data Contents::getBodyData() const {
  if (!mRaw.empty() || !mParsed) return mRaw;
  std::string out;
  encodeParsed(out);
  return Data(std::move(out));
}

Token& Contents::header(const SingleHeader<Token>& h) {
  auto& slot = h.type == Headers::ContentID ? mContentId : mDisposition;
  if (!slot) slot.emplace();
  return *slot;
}

const Token& Contents::header(const SingleHeader<Token>& h) const {
  return const_cast<Contents*>(this)->header(h);
}

StringCategory& Contents::header(const SingleHeader<StringCategory>& h) {
  auto& slot = h.type == Headers::ContentTransferEncoding ? mTransferEncoding : mDescription;
  if (!slot) slot.emplace();
  return *slot;
}

const StringCategory& Contents::header(const SingleHeader<StringCategory>& h) const {
  return const_cast<Contents*>(this)->header(h);
}

bool Contents::exists(const SingleHeader<Token>& h) const {
  return h.type == Headers::ContentID ? mContentId.has_value() : mDisposition.has_value();
}

bool Contents::exists(const SingleHeader<StringCategory>& h) const {
  return h.type == Headers::ContentTransferEncoding ? mTransferEncoding.has_value() : mDescription.has_value();
}

void Contents::remove(const SingleHeader<Token>& h) {
  (h.type == Headers::ContentID ? mContentId : mDisposition).reset();
}

void Contents::remove(const SingleHeader<StringCategory>& h) {
  (h.type == Headers::ContentTransferEncoding ? mTransferEncoding : mDescription).reset();
}

void Contents::encodePartHeaders(std::string& out) const {
  auto line = [&](std::string_view name, const ParserCategory& value) {
    out += name;
    out += ": ";
    value.encode(out);
    out += "\r\n";
  };
  if (mContentId) line("Content-ID", *mContentId);
  if (mDisposition) line("Content-Disposition", *mDisposition);
  if (mTransferEncoding) line("Content-Transfer-Encoding", *mTransferEncoding);
  if (mDescription) line("Content-Description", *mDescription);
}

namespace {
struct Registry {
  std::mutex lock;
  std::map<Mime, Contents::Factory> factories;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void registerBuiltInContents();

std::unique_ptr<Contents> Contents::createContents(const Mime& type, const Data& body) {
  registerBuiltInContents();
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.factories.find(type);
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory) return factory(type, body);
  return std::make_unique<OctetContents>(body, type);
}

void Contents::registerFactory(const Mime& type, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.factories[Mime(type.type(), type.subType())] = std::move(factory);
}

void Contents::unregisterFactory(const Mime& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.factories.erase(Mime(type.type(), type.subType()));
}

const Mime& OctetContents::getStaticType() {
  static const Mime type("application", "octet-stream");
  return type;
}

}  // namespace sipstack
