// The in-band detector and generator against an independent DTMF generator and receiver.
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#if TARVO_HAVE_SPANDSP
#include <spandsp/telephony.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
#endif

using namespace Media;

namespace {

const std::string kAll = "0123456789*#ABCD";

#if TARVO_HAVE_SPANDSP
// The reference generator: every digit `onMs`/`offMs`, both tones at `level` dBm0.
std::vector<int16_t> ReferenceTones(const std::string& digits, int level, int onMs = 80, int offMs = 80) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, level, 0);
  dtmf_tx_set_timing(tx, onMs, offMs);
  std::vector<int16_t> out(1600, 0);  // 200 ms of silence first
  for (size_t i = 0; i < digits.size(); i += 100) {
    const size_t queued = std::min<size_t>(100, digits.size() - i);
    dtmf_tx_put(tx, digits.c_str() + i, int(queued));
    const size_t before = out.size();
    int16_t frame[160];
    int n;
    while ((n = dtmf_tx(tx, frame, 160)) > 0) out.insert(out.end(), frame, frame + n);
    EXPECT_EQ(out.size() - before, queued * size_t(onMs + offMs) * 8);
  }
  dtmf_tx_free(tx);
  out.insert(out.end(), 1600, 0);
  return out;
}

std::string ReferenceReceive(const std::vector<int16_t>& s) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::string digits;
  for (size_t i = 0; i < s.size(); i += 160) {
    dtmf_rx(rx, s.data() + i, int(std::min<size_t>(160, s.size() - i)));
    char got[129];
    const size_t n = dtmf_rx_get(rx, got, 128);
    digits.append(got, n);
  }
  dtmf_rx_free(rx);
  return digits;
}
#endif

std::string Ours(const std::vector<int16_t>& s) {
  SDTMFDecoder decoder;
  std::string digits;
  for (size_t i = 0; i < s.size(); i += 160) digits += decoder.Decode(s.data() + i, std::min<size_t>(160, s.size() - i));
  return digits;
}

// The digits of `sent` found in order in `got` (longest common subsequence).
size_t Matched(const std::string& sent, const std::string& got) {
  std::vector<std::vector<size_t>> t(sent.size() + 1, std::vector<size_t>(got.size() + 1, 0));
  for (size_t i = 1; i <= sent.size(); ++i)
    for (size_t j = 1; j <= got.size(); ++j)
      t[i][j] = sent[i - 1] == got[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[sent.size()][got.size()];
}

}  // namespace

#if TARVO_HAVE_SPANDSP

TEST(DtmfReference, ReferenceTonesAtThreeLevels) {
  for (int level : {-10, -15, -20}) EXPECT_EQ(Ours(ReferenceTones(kAll, level)), kAll) << level << " dBm0 per tone";
}

// White noise 12 dB below the tones' power, over 160 digits and three noise seeds.
TEST(DtmfReference, ReferenceTonesInNoise) {
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += kAll;
  const auto clean = ReferenceTones(digits, -10);
  double power = 0;
  size_t loud = 0;
  for (int16_t v : clean) {
    if (v != 0) power += double(v) * v, ++loud;
  }
  power /= double(loud);
  const double sigma = std::sqrt(power / std::pow(10.0, 12.0 / 10));
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    std::vector<int16_t> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) noisy[i] = int16_t(std::clamp(std::lround(clean[i] + noise(rng)), -32768L, 32767L));
    const std::string got = Ours(noisy);
    const size_t matched = Matched(digits, got);
    EXPECT_GE(matched * 100, digits.size() * 99) << "seed " << seed << ": " << got;
    EXPECT_LE(got.size() - matched, 1u) << "false digits, seed " << seed << ": " << got;
  }
}

TEST(DtmfReference, ReferenceReceiverReadsOurTones) {
  for (int volume : {10, 20, 50, 75, 100}) {
    SDTMFEncoder encoder;
    size_t count = 0;
    encoder.GenerateDigits(nullptr, &count, kAll, 80, 80, uint16_t(volume));
    std::vector<int16_t> s(1600 + count + 1600, 0);
    ASSERT_TRUE(encoder.GenerateDigits(s.data() + 1600, &count, kAll, 80, 80, uint16_t(volume)));
    EXPECT_EQ(ReferenceReceive(s), kAll) << "volume " << volume;
    if (volume >= 20) {
      EXPECT_EQ(Ours(s), kAll) << "volume " << volume;
    }
  }
}

#else

TEST(DtmfReference, ReferenceMissing) {
  ADD_FAILURE() << "the reference DTMF generator and receiver are missing: install libspandsp-dev (scripts/setup.sh) "
                   "and configure again";
}

#endif
