// The bodies of the H.323 fuzz targets over their seeds, and over every seed cut at each octet and
// damaged (a hundred times), so what the fuzzer starts from stays clean between fuzzing runs.
#include "FuzzH323.h"
#include "FuzzH450.h"
#include "FuzzRas.h"
#include "FuzzTpkt.h"
#include "H323TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Loads each file of the target's seed directory as raw octets. The order is whatever the
// directory iterator yields, and a missing directory throws instead of returning an empty list.
std::vector<std::vector<unsigned char>> Seeds(const std::string& target) {
  std::vector<std::vector<unsigned char>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TARVO_FUZZ_SEEDS) + "/" + target)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Ignores what the body returns, so a run fails only through a crash or a check made inside the
// body.
void RunDamaged(const std::vector<std::vector<unsigned char>>& seeds, int (*body)(const uint8_t*, size_t)) {
  // Without this, an empty seed directory would pass having tested nothing.
  ASSERT_FALSE(seeds.empty());
  // The fixed seed repeats the same random sequence in each run; which seed gets which damage
  // still depends on the order of the list.
  std::mt19937 random(61);
  for (const auto& seed : seeds) {
    body(seed.data(), seed.size());
    for (size_t cut = 0; cut < seed.size(); ++cut) {
      // A copy of exactly the cut length, so a read past the cut leaves the buffer instead of
      // landing in the rest of the seed.
      std::vector<unsigned char> prefix(seed.begin(), seed.begin() + std::ptrdiff_t(cut));
      body(prefix.data(), prefix.size());
    }
    for (int round = 0; round < 100; ++round) {
      std::vector<unsigned char> damaged = seed;
      // The limit is drawn again at each check: the first flip always happens, a second follows in
      // two cases of three, and a third needs a draw of 2. Flips may hit the same bit and cancel
      // out.
      for (int k = 0; k < 1 + int(random() % 3); ++k)
        damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
      body(damaged.data(), damaged.size());
    }
  }
}

TEST(H323FuzzSeeds, Q931MessagesCutAndDamaged) { RunDamaged(Seeds("h323_q931"), H323Fuzz::FuzzQ931); }

TEST(H323FuzzSeeds, SignallingStreamsCutAndDamaged) {
  RunDamaged(Seeds("h323_signal"), H323Fuzz::FuzzSignalStream);
}

TEST(H323FuzzSeeds, TpktStreamsCutAndDamaged) { RunDamaged(Seeds("h323_tpkt"), TpktFuzz::ReadStream); }

TEST(H323FuzzSeeds, SupplementaryServicesCutAndDamaged) {
  const auto seeds = Seeds("h323_h450");
  // Each seed's entries are supplementary-service APDUs as they arrive.
  for (const auto& seed : seeds) {
    // Needed before the next line, which reads the first octet and subtracts one from an unsigned
    // size.
    ASSERT_GT(seed.size(), 1u);
    // The first octet picks one to four equal entries: a value of 2 with 31 octets in all gives 3
    // entries of 10. Any remainder is left over.
    const size_t entries = seed[0] % 4 + 1, length = (seed.size() - 1) / entries;
    SAsnOctetString first;
    first = std::vector<unsigned char>(seed.begin() + 1, seed.begin() + 1 + std::ptrdiff_t(length));
    H4501_SupplementaryService service(16, 0);
    EXPECT_TRUE(first.DecodeSubType(service));
  }
  RunDamaged(seeds, H450Fuzz::FuzzSupplementaryService);
}

TEST(H323FuzzSeeds, RasDatagramsCutAndDamagedDispatched) {
  RunDamaged(Seeds("h323_ras"), RasFuzz::FuzzRasDispatch);
}

TEST(H323FuzzSeeds, ControlDataOnALiveConnectionCutAndDamaged) {
  RunDamaged(Seeds("h323_control"), H323Fuzz::FuzzControlData);
}

// The seeds are what they claim: the messages read.
TEST(H323FuzzSeeds, EverySeedMessageReads) {
  for (const auto& seed : Seeds("h323_q931")) {
    Q931 q931;
    EXPECT_TRUE(q931.Decode(seed.data(), seed.size()));
    H323SignalPDU pdu;
    EXPECT_TRUE(pdu.ProcessReadData(H323Test::Bytes(seed)));
  }
  std::ifstream in(std::string(TARVO_FUZZ_SEEDS) + "/h323_signal/call", std::ios::binary);
  const std::vector<unsigned char> call{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that cannot be opened also ends up here as empty, before begin() + 1 is formed below.
  ASSERT_FALSE(call.empty());
  H323EndPoint endpoint;
  H323Fuzz::MemoryTransport transport(&endpoint);
  ASSERT_TRUE(transport.Open(new AsnTest::MemoryChannel(std::vector<unsigned char>(call.begin() + 1, call.end()), 3)));
  std::vector<unsigned> types;
  // One read more than the five messages expected, so an extra message in the stream would show up
  // in the comparison.
  for (int i = 0; i < 6; ++i) {
    H323SignalPDU pdu;
    if (pdu.Read(transport)) types.push_back(pdu.GetQ931().GetMessageType());
  }
  EXPECT_EQ(types, (std::vector<unsigned>{Q931::SetupMsg, Q931::CallProceedingMsg, Q931::AlertingMsg,
                                          Q931::ConnectMsg, Q931::ReleaseCompleteMsg}));
}

}  // namespace
