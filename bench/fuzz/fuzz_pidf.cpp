// libFuzzer target: a received Pidf body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/Pidf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::Pidf>(data, size);
}
