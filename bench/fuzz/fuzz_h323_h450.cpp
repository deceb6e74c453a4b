// libFuzzer target: supplementary-service entries of a received signalling PDU routed by a dispatcher.
#include "FuzzH450.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return H450Fuzz::FuzzSupplementaryService(data, size);
}
