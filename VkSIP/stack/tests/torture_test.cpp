// The SIP torture messages of RFC 4475, all 49 of them as the RFC gives them: the valid ones parse,
// keep their header values through encode and parse again; the invalid ones are refused with the
// status the RFC expects.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TortureCases.h"
#include "sipstack/Contents.h"
#include "sipstack/Helper.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;
using namespace std::string_literals;
using sipstack::test::wire;

namespace {

using namespace sipstack::test;

class TortureValid : public ::testing::TestWithParam<ValidCase> {};
class TortureInvalid : public ::testing::TestWithParam<InvalidCase> {};

}  // namespace

TEST_P(TortureValid, ParsesAndKeepsValuesThroughEncoding) {
  const ValidCase& c = GetParam();
  auto first = SipMessage::make(c.wire);
  ASSERT_TRUE(first.valid) << first.error;
  c.check(*first.message);

  // The encoding reads back to the same values and encodes to the same bytes.
  Data encoded = first.message->encode();
  auto second = SipMessage::make(encoded);
  ASSERT_TRUE(second.valid) << second.error << "\n" << encoded;
  c.check(*second.message);
  EXPECT_EQ(second.message->encode(), encoded);
  EXPECT_EQ(second.message->getBody(), first.message->getBody());
}

TEST_P(TortureInvalid, IsRefused) {
  const InvalidCase& c = GetParam();
  auto result = SipMessage::make(c.wire);
  EXPECT_FALSE(result.valid);
  EXPECT_FALSE(result.error.empty());
  if (c.code == 0) {
    EXPECT_FALSE(result.canAnswer()) << result.error;
  } else {
    EXPECT_EQ(result.errorCode, c.code) << result.error;
    // Refused with an answer, not in silence, whenever its Via can be read.
    if (std::string(c.name) != "badinv01") {
      EXPECT_TRUE(result.canAnswer()) << result.error;
    }
  }
}

// A header given twice where one is allowed is answered with a reason naming it, built from the
// first of the two values.
TEST(TortureAnswers, ARepeatedSingleHeaderIsNamedAndAnswered) {
  for (const InvalidCase& c : kInvalid) {
    const std::string name = c.name;
    if (name != "mcl01" && name != "multi01") continue;
    SCOPED_TRACE(name);
    auto result = SipMessage::make(c.wire);
    ASSERT_TRUE(result.canAnswer()) << result.error;
    EXPECT_NE(result.error.find(name == "mcl01" ? "Content-Length" : "From"), std::string::npos) << result.error;
    auto answer = Helper::makeResponse(*result.message, result.errorCode, result.error);
    const Data text = answer->encode();
    EXPECT_NE(text.find("SIP/2.0 400 more than one"), std::string::npos) << text;
    EXPECT_NE(text.find(name == "mcl01" ? "Call-ID: mcl01." : "Call-ID: multi01.98asdh@192.0.2.1"), std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc4475, TortureValid, ::testing::ValuesIn(kValid),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rfc4475, TortureInvalid, ::testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });
