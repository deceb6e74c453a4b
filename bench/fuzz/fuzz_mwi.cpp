// libFuzzer target: a received message-summary body, read, written and read back.
#include "FuzzBody.h"
#include "sipstack/MessageWaitingContents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBody<sipstack::MessageWaitingContents>(data, size);
}
