// libFuzzer target: an SDP body read, and when readable written and read again unchanged.
#include <cstdint>
#include <cstdlib>

#include "sipstack/SdpContents.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Data body(reinterpret_cast<const char*>(data), size);
  SdpContents sdp(body, SdpContents::getStaticType());
  try {
    sdp.checkParsed();
  } catch (const BaseException&) {
    return 0;
  }
  std::string encoded;
  sdp.encodeParsed(encoded);
  SdpContents again(encoded, SdpContents::getStaticType());
  try {
    again.checkParsed();
  } catch (const BaseException&) {
    abort();
  }
  std::string twice;
  again.encodeParsed(twice);
  if (twice != encoded) abort();
  return 0;
}
