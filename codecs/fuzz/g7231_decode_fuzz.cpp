// libFuzzer target: the G.723.1 decoder over arbitrary frame streams.
#include "CodecFuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CodecFuzz::G7231DecodeInput(data, size);
  return 0;
}
