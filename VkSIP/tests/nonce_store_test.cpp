// The server's nonces and what it keeps of their answers: however many answers come within a
// nonce's lifetime, a first answer to a nonce of ours is taken, a repeated count is not, and a nonce
// whose answer was forgotten or that has grown old earns a stale challenge, not a refusal.
#include <gtest/gtest.h>

#include <cstdio>

#include "SipTestSupport.h"
#include "VkSIP/VkSIPAuthGuard.h"
#include "VkSIP/VkSIPDigest.h"
#include "VkSIP/VkSIPDigestCheck.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Helper.h"

namespace {

using namespace siptest;
using VkSIP::VkSIPNonceStore;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ManualEnvironment);

constexpr uint32_t kPhone = 0x0100007f;  // 127.0.0.1, network order
const sipstack::Data kRealm = "tarvo.test";

// alice's answer to `nonce` with count `nc` (qop "auth"), made with `password`.
VkSIP::VkSIPDigestCredentials Answer(const sipstack::Data& nonce, uint32_t nc, const std::string& password) {
  VkSIP::VkSIPDigestCredentials c;
  c.username = "alice";
  c.realm = kRealm;
  c.uri = "sip:tarvo.test";
  c.nonce = nonce;
  c.qop = "auth";
  c.cnonce = "c1";
  char count[9];
  std::snprintf(count, sizeof count, "%08x", nc);
  c.nc = count;
  c.count = nc;
  c.complete = true;
  c.response = sipstack::Helper::makeResponseMD5(c.username, password.c_str(), c.realm, "REGISTER", c.uri, nonce,
                                                 c.qop, c.cnonce, c.nc);
  return c;
}

VkSIP::VkSIPDigestCheck::Result Check(VkSIPNonceStore& nonces, const VkSIP::VkSIPDigestCredentials& answer,
                                      const std::wstring& password = L"alice-pw") {
  VkSIP::VkSIPAuthGuard guard;
  const sipstack::Tuple from(kPhone, 5062, sipstack::UDP);
  return VkSIP::VkSIPDigestCheck::Run(guard, nonces, kRealm, answer, "REGISTER", "alice", {password}, from,
                                      VkSIP::VkSIPRegTraceModule(), nullptr, "test");
}

// More answers than the table holds, all within one second: a fresh nonce is still taken, its count
// once only; the nonce answered first, its count forgotten, and any nonce of ours that has grown old
// are answered with a stale challenge when the password is right.
TEST(NonceStore, AFullTableStillTakesEveryFirstAnswer) {
  using VkSIP::VkSIPDigestCheck;
  constexpr size_t kBound = 1000;  // the server's is larger; the rule is the same
  VkSIPNonceStore nonces(kBound);
  const sipstack::Data first = nonces.MakeNonce(kRealm, kPhone);
  ASSERT_EQ(Check(nonces, Answer(first, 1, "alice-pw")), VkSIPDigestCheck::Valid);
  sipstack::Data last;
  for (size_t i = 0; i < kBound; ++i) {
    last = nonces.MakeNonce(kRealm, kPhone);
    ASSERT_EQ(nonces.Consume(last, kRealm, kPhone, 1, false), VkSIPNonceStore::Accepted) << "answer " << i;
  }
  EXPECT_EQ(nonces.TrackedForTest(), kBound);

  const sipstack::Data fresh = nonces.MakeNonce(kRealm, kPhone);
  EXPECT_EQ(Check(nonces, Answer(fresh, 1, "alice-pw")), VkSIPDigestCheck::Valid);
  EXPECT_EQ(Check(nonces, Answer(fresh, 1, "alice-pw")), VkSIPDigestCheck::Stale) << "the same count again";
  EXPECT_EQ(Check(nonces, Answer(fresh, 2, "alice-pw")), VkSIPDigestCheck::Valid) << "the next count";
  EXPECT_EQ(nonces.Consume(last, kRealm, kPhone, 2, false), VkSIPNonceStore::Accepted) << "still tracked";

  EXPECT_EQ(nonces.Check(first, kRealm, kPhone, 2), VkSIPNonceStore::Forgotten);
  EXPECT_EQ(Check(nonces, Answer(first, 2, "alice-pw")), VkSIPDigestCheck::Stale);
  EXPECT_EQ(Check(nonces, Answer(first, 2, "wrong")), VkSIPDigestCheck::NonceRefused)
      << "a forgotten nonce gives no guess";

  const sipstack::Data old = nonces.MakeNonce(kRealm, kPhone);
  ThreadTest::ManualTicks::Advance((VkSIPNonceStore::kLifetimeSeconds + 2) * 1000);
  EXPECT_EQ(nonces.Check(old, kRealm, kPhone, 1), VkSIPNonceStore::Expired);
  EXPECT_EQ(Check(nonces, Answer(old, 1, "alice-pw")), VkSIPDigestCheck::Stale);
  EXPECT_EQ(Check(nonces, Answer(nonces.MakeNonce(kRealm, kPhone), 1, "alice-pw")), VkSIPDigestCheck::Valid);
  EXPECT_EQ(nonces.TrackedForTest(), 1u) << "old answers leave the table with their nonces' lifetime";
}

// What is kept stays bounded whatever the rate of challenges: a nonce made more challenges ago than
// the answered bits reach counts as forgotten, and its bit serves a new nonce that is taken once.
TEST(NonceStore, ANonceBeyondTheAnsweredBitsIsForgotten) {
  VkSIPNonceStore nonces(4, 64);
  const sipstack::Data early = nonces.MakeNonce(kRealm, kPhone), answered = nonces.MakeNonce(kRealm, kPhone);
  ASSERT_EQ(nonces.Consume(answered, kRealm, kPhone, 1, false), VkSIPNonceStore::Accepted);
  for (int i = 0; i < 62; ++i) nonces.MakeNonce(kRealm, kPhone);
  EXPECT_EQ(nonces.Check(early, kRealm, kPhone, 1), VkSIPNonceStore::Accepted) << "64 challenges: still in reach";
  const sipstack::Data reuser = nonces.MakeNonce(kRealm, kPhone);  // takes the bit of `early`
  EXPECT_EQ(nonces.Check(early, kRealm, kPhone, 1), VkSIPNonceStore::Forgotten);
  EXPECT_EQ(nonces.Consume(answered, kRealm, kPhone, 2, false), VkSIPNonceStore::Accepted) << "its count is kept";
  EXPECT_EQ(nonces.Consume(reuser, kRealm, kPhone, 1, false), VkSIPNonceStore::Accepted);
  EXPECT_EQ(nonces.Consume(reuser, kRealm, kPhone, 1, false), VkSIPNonceStore::Replayed);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(nonces.Consume(nonces.MakeNonce(kRealm, kPhone), kRealm, kPhone, 1, false), VkSIPNonceStore::Accepted);
  EXPECT_EQ(nonces.TrackedForTest(), 4u);
  EXPECT_EQ(nonces.Check(reuser, kRealm, kPhone, 2), VkSIPNonceStore::Forgotten) << "answered, count dropped";
}

// A nonce names the address it was sent to and carries no count of the server's challenges.
TEST(NonceStore, ANonceHoldsForItsAddressAndTellsNoCount) {
  VkSIPNonceStore nonces;
  const sipstack::Data nonce = nonces.MakeNonce(kRealm, kPhone), next = nonces.MakeNonce(kRealm, kPhone);
  EXPECT_EQ(nonces.Check(nonce, kRealm, kPhone + 1, 1), VkSIPNonceStore::Foreign) << "another address";
  EXPECT_EQ(nonces.Check(nonce, "other.realm", kPhone, 1), VkSIPNonceStore::Foreign);
  sipstack::Data altered = nonce;
  altered[altered.size() - 1] = altered.back() == '0' ? '1' : '0';
  EXPECT_EQ(nonces.Check(altered, kRealm, kPhone, 1), VkSIPNonceStore::Foreign) << "its number changed";
  // The last field of a nonce and of the ones made 1 and 37 challenges later: no difference that
  // counts them.
  auto last = [](const sipstack::Data& n) { return std::stoull(n.substr(n.rfind('.') + 1), nullptr, 16); };
  sipstack::Data later;
  for (int i = 0; i < 36; ++i) later = nonces.MakeNonce(kRealm, kPhone);
  const uint64_t first = last(nonce), second = last(next), thirtyEighth = last(later);
  for (uint64_t other : {second, thirtyEighth}) {
    EXPECT_NE(other - first, 1u);
    EXPECT_NE(other - first, 37u);
    EXPECT_NE(first - other, 1u);
    EXPECT_NE(first - other, 37u);
  }
  EXPECT_EQ(nonces.Check(later, kRealm, kPhone, 1), VkSIPNonceStore::Accepted) << "its number read back";
}

}  // namespace

namespace {

// One nonce answered with counts out of order, as a phone's requests sent together may arrive: each
// count is taken once, within 64 below the highest; beyond that, and again, it is a replay.
TEST(NonceStore, CountsOutOfOrderAreTakenOnceEach) {
  VkSIPNonceStore nonces;
  const sipstack::Data nonce = nonces.MakeNonce(kRealm, kPhone);
  const struct {
    uint32_t nc;
    VkSIPNonceStore::Verdict verdict;
  } steps[] = {
      {5, VkSIPNonceStore::Accepted},  {3, VkSIPNonceStore::Accepted},  {4, VkSIPNonceStore::Accepted},
      {3, VkSIPNonceStore::Replayed},  {5, VkSIPNonceStore::Replayed},  {1, VkSIPNonceStore::Accepted},
      {100, VkSIPNonceStore::Accepted}, {36, VkSIPNonceStore::Accepted}, {35, VkSIPNonceStore::Replayed},
      {5, VkSIPNonceStore::Replayed},  {99, VkSIPNonceStore::Accepted}, {99, VkSIPNonceStore::Replayed},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.nc);
    EXPECT_EQ(nonces.Check(nonce, kRealm, kPhone, step.nc), step.verdict);
    EXPECT_EQ(nonces.Consume(nonce, kRealm, kPhone, step.nc, false), step.verdict);
  }
}

}  // namespace
