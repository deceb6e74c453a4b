// libFuzzer target: a multipart body. The first line is the Content-Type value, the rest the body.
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "sipstack/MultipartMixedContents.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  Mime type;
  try {
    type = Mime::parse(input.substr(0, eol));
  } catch (const BaseException&) {
    return 0;
  }
  auto contents = Contents::createContents(type, Data(input.substr(eol + 1)));
  try {
    contents->checkParsed();
  } catch (const BaseException&) {
    return 0;
  }
  if (auto* multipart = dynamic_cast<MultipartMixedContents*>(contents.get())) {
    // Written out after a change and read back: the same number of parts.
    size_t parts = multipart->parts().size();
    Data written = multipart->getBodyData();
    MultipartMixedContents again(written, multipart->getType());
    try {
      again.checkParsed();
    } catch (const BaseException&) {
      abort();
    }
    if (std::as_const(again).parts().size() != parts) abort();
  }
  return 0;
}
