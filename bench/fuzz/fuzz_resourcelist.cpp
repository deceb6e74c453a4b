// libFuzzer target: a received ResourceList body, read, written and read back.
#include "FuzzXmlBody.h"
#include "sipstack/ResourceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzXmlBody<sipstack::ResourceList>(data, size);
}
