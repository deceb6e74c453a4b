// libFuzzer target: a datagram through parse, validation and encoding; a valid message must
// read back from its own encoding, and every typed header of it must be readable or throw.
#include <cstdint>
#include <cstdlib>

#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  for (bool stream : {false, true}) {
    auto r = SipMessage::make(wire, stream);
    if (r.canAnswer()) (void)Helper::makeResponse(*r.message, r.errorCode, r.error)->encode();
    if (!r.valid) continue;
    SipMessage& m = *r.message;
    try {
      (void)m.header(h_Contacts);
      (void)m.header(h_Routes);
      (void)m.header(h_WWWAuthenticates);
      (void)m.header(h_Authorizations);
      (void)m.header(h_Event);
      (void)m.header(h_Allows);
      (void)m.header(h_Expires);
      (void)m.getContents();
    } catch (const BaseException&) {
    }
    Data encoded = m.encode();
    auto again = SipMessage::make(encoded, stream);
    if (!again.valid) abort();  // what we write we must read
    if (again.message->encode() != encoded) abort();
  }
  return 0;
}
