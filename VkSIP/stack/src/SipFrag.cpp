#include "sipstack/SipFrag.h"

namespace sipstack {

const Mime& SipFrag::getStaticType() {
  static const Mime type("message", "sipfrag");
  return type;
}

void SipFrag::encodeParsed(std::string& out) const { mMessage.encodeFragment(out); }

void SipFrag::parse(const Data& raw) { mMessage = SipMessage::parse(raw); }

}  // namespace sipstack
