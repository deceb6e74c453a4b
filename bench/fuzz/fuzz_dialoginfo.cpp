// libFuzzer target: a received DialogInfo body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/DialogInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::DialogInfo>(data, size);
}
