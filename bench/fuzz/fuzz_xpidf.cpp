// libFuzzer target: a received XPidf body, read, written and read back.
#include "FuzzXmlBody.h"
#include "sipstack/XPidf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzXmlBody<sipstack::XPidf>(data, size);
}
