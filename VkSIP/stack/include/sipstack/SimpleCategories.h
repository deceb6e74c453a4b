#pragma once
// The header values without an inner grammar of their own: CSeq, numbers with parameters
// (Expires, Max-Forwards, Retry-After, Session-Expires, Content-Length), and plain text
// (User-Agent, Server, Subject, extension headers).
#include <cstdint>

#include "sipstack/MethodTypes.h"
#include "sipstack/ParserCategory.h"
#include "sipstack/Uri.h"

namespace sipstack {

class CSeqCategory : public ParserCategory {
public:
  CSeqCategory() = default;
  CSeqCategory(uint32_t sequence, MethodTypes method) : mSequence(sequence), mMethod(method) {}
  // "number method"; the number at most 2^31-1 (RFC 3261 8.1.1.5). Throws ParseException.
  static CSeqCategory parse(std::string_view text);

  uint32_t& sequence() { return mSequence; }
  uint32_t sequence() const { return mSequence; }
  MethodTypes& method() { return mMethod; }
  MethodTypes method() const { return mMethod; }
  // The method's name, also for an UNKNOWN method.
  Data& unknownMethodName() { return mMethodName; }
  const Data& unknownMethodName() const;

  void encode(std::string& out) const override;

private:
  uint32_t mSequence = 0;
  MethodTypes mMethod = UNKNOWN;
  Data mMethodName;
};

class UInt32Category : public ParserCategory {
public:
  UInt32Category() = default;
  explicit UInt32Category(uint32_t value) : mValue(value) {}
  // "number [(comment)] [;params]". Throws ParseException.
  static UInt32Category parse(std::string_view text);

  uint32_t& value() { return mValue; }
  uint32_t value() const { return mValue; }
  Data& comment() { return mComment; }
  const Data& comment() const { return mComment; }

  void encode(std::string& out) const override;

private:
  uint32_t mValue = 0;
  Data mComment;
};

class StringCategory : public ParserCategory {
public:
  StringCategory() = default;
  explicit StringCategory(const Data& value) : mValue(value) {}
  static StringCategory parse(std::string_view text) { return StringCategory(Data(text)); }

  Data& value() { return mValue; }
  const Data& value() const { return mValue; }

  void encode(std::string& out) const override { out += mValue; }

private:
  Data mValue;
};

class RequestLine {
public:
  RequestLine() = default;
  RequestLine(MethodTypes method, const Data& version = "SIP/2.0");
  MethodTypes& method() { return mMethod; }
  MethodTypes method() const { return mMethod; }
  Data& unknownMethodName() { return mMethodName; }
  const Data& unknownMethodName() const;
  Uri& uri() { return mUri; }
  const Uri& uri() const { return mUri; }
  Data& getSipVersion() { return mVersion; }
  const Data& getSipVersion() const { return mVersion; }
  void encode(std::string& out) const;

private:
  MethodTypes mMethod = UNKNOWN;
  Data mMethodName;
  Uri mUri;
  Data mVersion = "SIP/2.0";
};

class StatusLine {
public:
  int& responseCode() { return mCode; }
  int responseCode() const { return mCode; }
  int& statusCode() { return mCode; }
  int statusCode() const { return mCode; }
  Data& reason() { return mReason; }
  const Data& reason() const { return mReason; }
  Data& getSipVersion() { return mVersion; }
  const Data& getSipVersion() const { return mVersion; }
  void encode(std::string& out) const;

private:
  int mCode = 0;
  Data mReason;
  Data mVersion = "SIP/2.0";
};

}  // namespace sipstack
