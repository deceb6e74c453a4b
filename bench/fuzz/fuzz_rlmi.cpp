// libFuzzer target: a received Rlmi body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/Rlmi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::Rlmi>(data, size);
}
