// libFuzzer target: a received DialogInfo body, read, written and read back.
#include "FuzzXmlBody.h"
#include "sipstack/DialogInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzXmlBody<sipstack::DialogInfo>(data, size);
}
