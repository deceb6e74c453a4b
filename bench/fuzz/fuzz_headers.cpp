// libFuzzer target: our header value parsers. The first byte picks the parser; a value that
// reads must read back the same from its own encoding.
#include <cstdint>
#include <cstdlib>

#include "sipstack/Auth.h"
#include "sipstack/CallId.h"
#include "sipstack/Mime.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SimpleCategories.h"
#include "sipstack/Token.h"
#include "sipstack/Via.h"

using namespace sipstack;

namespace {
template <class Parse>
void roundTrip(std::string_view text, Parse parse) {
  Data first;
  try {
    first = parse(text).toData();
  } catch (const BaseException&) {
    return;
  }
  Data second;
  try {
    second = parse(first).toData();
  } catch (const BaseException&) {
    abort();
  }
  if (first != second) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: roundTrip(text, [](std::string_view t) { return Uri(t); }); break;
    case 1: roundTrip(text, [](std::string_view t) { return NameAddr(t); }); break;
    case 2: roundTrip(text, [](std::string_view t) { return Via(t); }); break;
    case 3: roundTrip(text, [](std::string_view t) { return Auth::parse(t); }); break;
    case 4: roundTrip(text, [](std::string_view t) { return Token::parse(t); }); break;
    case 5: roundTrip(text, [](std::string_view t) { return CallId::parse(t); }); break;
    case 6: roundTrip(text, [](std::string_view t) { return Mime::parse(t); }); break;
    case 7: roundTrip(text, [](std::string_view t) { return CSeqCategory::parse(t); }); break;
  }
  return 0;
}
