// libFuzzer target: a received ResourceList body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/ResourceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::ResourceList>(data, size);
}
