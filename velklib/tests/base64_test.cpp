// The base library's base64: RFC 4648's test vectors both ways, every byte value, and the texts a strict
// decoder refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velklib/Base64.h"

namespace {

TEST(Base64Codec, Rfc4648VectorsAndEveryByteComeBack) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Tools::Base64Encode(plain), encoded);
    // Starting from "stale" shows with the first vector that the output is replaced: decoding ""
    // must succeed and leave "", not the old word.
    std::string back = "stale";
    EXPECT_TRUE(Tools::Base64Decode(encoded, back)) << encoded;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256, 255, 254 and 253 leave remainders 1, 0, 2 and 1 when divided by 3, so endings
  // with "==", without padding and with "=" all occur.
  for (size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = all.substr(cut);
    std::vector<unsigned char> back;
    ASSERT_TRUE(Tools::Base64Decode(Tools::Base64Encode(bytes), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
  }
  // The bits of fb ff split into the 6-bit groups 62, 63 and 60, which are the digits '+', '/' and
  // '8'.
  EXPECT_EQ(Tools::Base64Encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64Codec, StrictDecodingRefusesAndLeavesNothing) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\r\n", " Zm9v", "Zm9v-_==",
                          "Zm9*", "Zg==="}) {
    SCOPED_TRACE(bad);
    std::string out = "stale";
    EXPECT_FALSE(Tools::Base64Decode(bad, out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
