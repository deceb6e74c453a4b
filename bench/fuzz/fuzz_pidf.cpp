// libFuzzer target: a received Pidf body, read, written and read back.
#include "FuzzXmlBody.h"
#include "sipstack/Pidf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzXmlBody<sipstack::Pidf>(data, size);
}
