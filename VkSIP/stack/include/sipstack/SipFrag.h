#pragma once
// message/sipfrag (RFC 3420): a start line with optional headers and body, as in the NOTIFYs of
// a REFER subscription.
#include "sipstack/Contents.h"
#include "sipstack/SipMessage.h"

namespace sipstack {

class SipFrag : public Contents {
public:
  SipFrag() : Contents(getStaticType()) {}
  SipFrag(const Data& body, const Mime& type) : Contents(type, body) {}
  static const Mime& getStaticType();
  Contents* clone() const override { return new SipFrag(*this); }

  SipMessage& message() {
    markChanged();
    return mMessage;
  }
  const SipMessage& message() const {
    checkParsed();
    return mMessage;
  }

  // The start line, the headers present (no Content-Length unless set) and the body if any.
  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  SipMessage mMessage;
};

}  // namespace sipstack
