// libFuzzer target: a received message-summary body, read, written and read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sipstack/MessageWaitingContents.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageWaitingContents body(Data(reinterpret_cast<const char*>(data), size), MessageWaitingContents::getStaticType());
  try {
    body.checkParsed();
  } catch (const BaseException&) {
    return 0;
  }
  std::string first;
  body.encodeParsed(first);
  MessageWaitingContents again{Data(first), MessageWaitingContents::getStaticType()};
  try {
    again.checkParsed();
  } catch (const BaseException&) {
    abort();
  }
  std::string second;
  again.encodeParsed(second);
  if (second != first) abort();
  return 0;
}
