// libFuzzer target: a received XPidf body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/XPidf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::XPidf>(data, size);
}
