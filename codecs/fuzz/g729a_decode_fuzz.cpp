// libFuzzer target: the G.729 Annex A decoder over arbitrary frame streams.
#include "CodecFuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CodecFuzz::G729ADecodeInput(data, size);
  return 0;
}
