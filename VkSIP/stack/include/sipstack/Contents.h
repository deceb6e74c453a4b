#pragma once
// Message bodies. A body keeps its received text and is parsed on first access (LazyParser);
// the contents factory picks the class for a Content-Type. Each body carries the MIME headers
// of a body part (Content-ID, Content-Transfer-Encoding, Content-Disposition, Content-Description).
#include <functional>
#include <memory>
#include <optional>

#include "sipstack/Headers.h"
#include "sipstack/Mime.h"
#include "sipstack/SimpleCategories.h"
#include "sipstack/Token.h"

namespace sipstack {

class LazyParser {
public:
  LazyParser() = default;
  explicit LazyParser(const Data& raw) : mRaw(raw), mParsed(false) {}
  LazyParser(const LazyParser&) = default;
  LazyParser& operator=(const LazyParser&) = default;
  virtual ~LazyParser() = default;

  // Parses the received text once; throws ParseException when it cannot be read.
  void checkParsed() const;
  bool isParsed() const { return mParsed; }

protected:
  virtual void parse(const Data& raw) = 0;
  // Text as received; empty once the object was changed.
  const Data& raw() const { return mRaw; }
  void markChanged() const {
    checkParsed();
    mRaw.clear();
  }

  mutable Data mRaw;
  mutable bool mParsed = true;
};

class Contents : public LazyParser {
public:
  using Factory = std::function<std::unique_ptr<Contents>(const Mime& type, const Data& body)>;

  explicit Contents(const Mime& type) : mType(type) {}
  Contents(const Mime& type, const Data& raw) : LazyParser(raw), mType(type) {}
  ~Contents() override = default;

  virtual Contents* clone() const = 0;
  const Mime& getType() const { return mType; }
  Mime& getType() { return mType; }

  // The body's bytes: the received text while unchanged, else the encoded object.
  Data getBodyData() const;
  virtual void encodeParsed(std::string& out) const = 0;

  // Body-part headers.
  Token& header(const SingleHeader<Token>& h);
  const Token& header(const SingleHeader<Token>& h) const;
  StringCategory& header(const SingleHeader<StringCategory>& h);
  const StringCategory& header(const SingleHeader<StringCategory>& h) const;
  bool exists(const SingleHeader<Token>& h) const;
  bool exists(const SingleHeader<StringCategory>& h) const;
  void remove(const SingleHeader<Token>& h);
  void remove(const SingleHeader<StringCategory>& h);
  // "Content-ID: ...\r\n" lines of the part headers that are set (Content-Type not included).
  void encodePartHeaders(std::string& out) const;

  // A body of the registered class for `type`, else OctetContents. Never null.
  static std::unique_ptr<Contents> createContents(const Mime& type, const Data& body);
  static void registerFactory(const Mime& type, Factory factory);
  static void unregisterFactory(const Mime& type);

protected:
  Contents(const Contents&) = default;
  Contents& operator=(const Contents&) = default;

private:
  Mime mType;
  std::optional<Token> mContentId;
  std::optional<Token> mDisposition;
  std::optional<StringCategory> mTransferEncoding;
  std::optional<StringCategory> mDescription;
};

// Registers T (with `static const Mime& getStaticType()` and a (body, type) constructor) for as
// long as the object lives.
template <class T>
class ContentsFactory {
public:
  ContentsFactory() {
    Contents::registerFactory(T::getStaticType(), [](const Mime& type, const Data& body) {
      return std::unique_ptr<Contents>(new T(body, type));
    });
  }
  ~ContentsFactory() { Contents::unregisterFactory(T::getStaticType()); }
  ContentsFactory(const ContentsFactory&) = delete;
  ContentsFactory& operator=(const ContentsFactory&) = delete;
};

}  // namespace sipstack
