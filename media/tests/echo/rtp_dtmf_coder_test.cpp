// RFC 2833 telephone events: what filters collect from packet sequences, what jobs send, and a filter
// that removes itself from its own notification.
#include "media/dtmf/DTMFCoder.h"
#include "media/dtmf/RtpDataFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Media;

namespace {

constexpr int kEventPt = 101;

// One telephone-event packet: event, end bit, duration, timestamp; `size` cuts the payload.
SRtpDataFrame Event(int event, bool end, uint32_t duration, uint32_t timestamp, size_t size = 4, int pt = kEventPt) {
  SRtpDataFrame f(size);
  f.SetPayloadType(pt);
  f.SetTimestamp(timestamp);
  const uint8_t bytes[4] = {uint8_t(event), uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)};
  for (size_t i = 0; i < size && i < 4; ++i) f.GetPayloadPtr()[i] = bytes[i];
  return f;
}

// The packets of one key as a sender makes them: durations 0, 160, ... and `ends` end packets.
std::vector<SRtpDataFrame> Key(int event, uint32_t timestamp, int packets = 5, int ends = 3) {
  std::vector<SRtpDataFrame> out;
  for (int i = 0; i < packets; ++i) out.push_back(Event(event, false, 160u * i, timestamp));
  for (int i = 0; i < ends; ++i) out.push_back(Event(event, true, 160u * packets, timestamp));
  return out;
}

struct Collector {
  std::vector<std::string> notifications;
  SDTMFCoder::FilterNotifier Notifier() {
    return [this](SDTMFCoder*, SDTMFCoder::SDTMFFilterInfo* f) { notifications.push_back(f->collected); };
  }
};

}  // namespace

TEST(RtpDtmfFilter, PacketSequences) {
  struct Case {
    const char* name;
    std::string find;
    std::vector<SRtpDataFrame> packets;
    std::vector<std::string> expected;
  };
  auto join = [](std::initializer_list<std::vector<SRtpDataFrame>> parts) {
    std::vector<SRtpDataFrame> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // A new key without the end packet of the one before: the duration drops.
  std::vector<SRtpDataFrame> dropped = {Event(4, false, 0, 1000), Event(4, false, 160, 1000),
                                        Event(4, false, 320, 1000), Event(7, false, 0, 2000),
                                        Event(7, false, 160, 2000), Event(7, true, 480, 2000)};
  const std::vector<Case> cases = {
      {"waits for #", "#", join({Key(1, 100), Key(2, 2000), Key(11, 4000)}), {"12#"}},
      {"every digit", "", join({Key(1, 100), Key(10, 2000), Key(16, 4000)}), {"1", "*", "!"}},
      {"digits found in the middle", "23", join({Key(1, 100), Key(2, 2000), Key(3, 4000), Key(4, 6000)}), {"123"}},
      {"triple end packets, one digit", "", Key(12, 100, 5, 3), {"A"}},
      {"end packets without a start", "", {Event(5, true, 800, 100), Event(5, true, 800, 100)}, {}},
      {"duration drop ends the tone", "", dropped, {"4", "7"}},
      {"short payloads and unknown events", "",
       {Event(1, false, 0, 1, 3), Event(1, false, 0, 1, 0), Event(17, false, 0, 1), Event(255, true, 0, 1)}, {}},
  };
  for (const auto& c : cases) {
    SDTMFCoder coder(1);
    Collector got;
    ASSERT_NE(coder.AddDtmfFilter(1, c.find, got.Notifier(), kEventPt), nullptr);
    for (auto packet : c.packets) EXPECT_TRUE(coder.OnRxRtpDataFrame(&packet)) << c.name;
    EXPECT_EQ(got.notifications, c.expected) << c.name;
  }
}

TEST(RtpDtmfFilter, ConsumesOnlyItsPayloadType) {
  SDTMFCoder coder(1);
  Collector a, b;
  coder.AddDtmfFilter(1, "", a.Notifier(), 101);
  auto* second = coder.AddDtmfFilter(1, "", b.Notifier(), 96);
  auto audio = Event(1, false, 0, 1, 160, 0);
  EXPECT_FALSE(coder.OnRxRtpDataFrame(&audio));
  EXPECT_FALSE(coder.OnRxRtpDataFrame(nullptr));
  for (auto p : Key(3, 10)) EXPECT_TRUE(coder.OnRxRtpDataFrame(&p));
  for (auto p : Key(9, 10)) {
    p.SetPayloadType(96);
    EXPECT_TRUE(coder.OnRxRtpDataFrame(&p));
  }
  EXPECT_EQ(a.notifications, std::vector<std::string>{"3"});
  EXPECT_EQ(b.notifications, std::vector<std::string>{"9"});

  EXPECT_FALSE(coder.RemoveDtmfFilter(nullptr));
  EXPECT_TRUE(coder.RemoveDtmfFilter(second));
  EXPECT_FALSE(coder.RemoveDtmfFilter(second));
  auto p = Event(1, false, 0, 1, 4, 96);
  EXPECT_FALSE(coder.OnRxRtpDataFrame(&p));
}

// The notifier removes its own filter, another one, and adds one, on the receiving thread with the
// filter lock held. Under AddressSanitizer any touch of a deleted filter fails here.
TEST(RtpDtmfFilter, NotifierRemovesFilters) {
  SDTMFCoder coder(1);
  SDTMFCoder::SDTMFFilterInfo* self = nullptr;
  SDTMFCoder::SDTMFFilterInfo* other = nullptr;
  SDTMFCoder::SDTMFFilterInfo* added = nullptr;
  int selfCalls = 0, otherCalls = 0, addedCalls = 0;
  self = coder.AddDtmfFilter(1, "", [&](SDTMFCoder* c, SDTMFCoder::SDTMFFilterInfo* f) {
    ++selfCalls;
    EXPECT_EQ(f, self);
    EXPECT_TRUE(c->RemoveDtmfFilter(f));
    EXPECT_FALSE(c->RemoveDtmfFilter(f));  // gone already, even though its deletion waits
    EXPECT_TRUE(c->RemoveDtmfFilter(other));
    added = c->AddDtmfFilter(1, "", [&](SDTMFCoder*, SDTMFCoder::SDTMFFilterInfo*) { ++addedCalls; }, kEventPt);
  }, kEventPt);
  other = coder.AddDtmfFilter(1, "", [&](SDTMFCoder*, SDTMFCoder::SDTMFFilterInfo*) { ++otherCalls; }, kEventPt);
  for (auto p : Key(1, 100)) coder.OnRxRtpDataFrame(&p);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 0);
  EXPECT_EQ(addedCalls, 0);  // it waits for the packets after the one that added it
  for (auto p : Key(2, 2000)) EXPECT_TRUE(coder.OnRxRtpDataFrame(&p));
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(addedCalls, 1);
  EXPECT_TRUE(coder.RemoveDtmfFilter(added));
}

// Filters come and go on one thread while another receives.
TEST(RtpDtmfFilter, AddAndRemoveWhileReceiving) {
  SDTMFCoder coder(1);
  std::atomic<int> calls{0};
  std::thread receiver([&] {
    for (int k = 0; k < 300; ++k) {
      for (auto p : Key(k % 16, 1000u * k, 2, 1)) coder.OnRxRtpDataFrame(&p);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto* f = coder.AddDtmfFilter(1, "", [&](SDTMFCoder*, SDTMFCoder::SDTMFFilterInfo*) { ++calls; }, kEventPt);
    std::this_thread::yield();
    EXPECT_TRUE(coder.RemoveDtmfFilter(f));
  }
  receiver.join();
  SUCCEED() << calls.load() << " notifications";
}

namespace {
struct Sent {
  int event;
  bool end;
  int volume;
  uint32_t duration;
  uint32_t timestamp;
  int pt;
  bool marker;
};

Sent Send(SDTMFCoder& coder, uint32_t ts, bool* result = nullptr, bool* rewritten = nullptr) {
  SRtpDataFrame f(160);
  f.SetPayloadType(0);
  f.SetMarker(ts == 1600);
  f.SetTimestamp(ts);
  const bool r = coder.OnTxRtpDataFrame(&f);
  if (result) *result = r;
  if (rewritten) *rewritten = f.GetPayloadSize() == 4;
  const uint8_t* p = f.GetPayloadPtr();
  return {p[0], (p[1] & 0x80) != 0, p[1] & 0x3f, uint32_t(p[2] << 8 | p[3]), f.GetTimestamp(), f.GetPayloadType(), f.GetMarker()};
}
}  // namespace

TEST(RtpDtmfJob, SixPacketsPerDigit) {
  SDTMFCoder coder(1);
  std::vector<uint32_t> finished;
  const uint32_t id = coder.AddDtmfJob("1a", [&](SDTMFCoder*, uint32_t job) { finished.push_back(job); }, 101, 800, 10);
  ASSERT_NE(id, SDTMFCoder::kNoJob);
  uint32_t ts = 1600;
  for (int digit = 0; digit < 2; ++digit) {
    const uint32_t start = ts;
    for (int i = 0; i < 6; ++i, ts += 160) {
      const Sent s = Send(coder, ts);
      SCOPED_TRACE("digit " + std::to_string(digit) + " packet " + std::to_string(i));
      EXPECT_EQ(s.event, digit == 0 ? 1 : 12);
      EXPECT_EQ(s.end, i == 5);
      EXPECT_EQ(s.volume, 7);
      EXPECT_EQ(s.duration, 160u * i);
      EXPECT_EQ(s.timestamp, start);
      EXPECT_EQ(s.pt, 101);
      EXPECT_EQ(s.marker, ts == 1600);
    }
  }
  EXPECT_EQ(finished, std::vector<uint32_t>{id});
  bool result = false, rewritten = true;
  Send(coder, ts, &result, &rewritten);
  EXPECT_TRUE(result);
  EXPECT_FALSE(rewritten);
}

// Jobs in a row, a timestamp wrap inside a digit, a first frame at timestamp 0, and an invalid character.
TEST(RtpDtmfJob, QueueWrapAndInvalidCharacters) {
  SDTMFCoder coder(1);
  int notified = 0;
  auto count = [&](SDTMFCoder*, uint32_t) { ++notified; };
  EXPECT_EQ(coder.AddDtmfJob("", count, 101, 320, 10), SDTMFCoder::kNoJob);
  coder.AddDtmfJob("5x", count, 101, 320, 10);
  coder.AddDtmfJob("#", count, 101, 320, 10);
  coder.AddDtmfJob("9", count, 101, 320, 10);
  bool result = true, rewritten = false;
  std::vector<Sent> sent;
  uint32_t ts = 0u - 160u;  // the first digit crosses the timestamp wrap
  for (int i = 0; i < 3; ++i, ts += 160) sent.push_back(Send(coder, ts));
  EXPECT_EQ(sent[2].event, 5);
  EXPECT_TRUE(sent[2].end);
  EXPECT_EQ(sent[2].duration, 320u);
  EXPECT_EQ(sent[2].timestamp, 0u - 160u);
  Send(coder, ts, &result, &rewritten);  // 'X': the job ends without its notifier
  EXPECT_FALSE(result);
  EXPECT_FALSE(rewritten);
  EXPECT_EQ(notified, 0);
  ts += 160;
  const uint32_t hashStart = ts;
  for (int i = 0; i < 3; ++i, ts += 160) {
    const Sent s = Send(coder, ts);
    EXPECT_EQ(s.event, 11);
    EXPECT_EQ(s.timestamp, hashStart);
  }
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(Send(coder, ts).event, 9);
}

TEST(RtpDtmfJob, IdsSkipZeroAndAllOnes) {
  SDTMFCoder coder(1);
  SDTMFCoder::SetLastJobId(0);
  EXPECT_EQ(coder.AddDtmfJob("1", nullptr, 101, 160, 10), 1u);
  EXPECT_EQ(coder.AddDtmfJob("1", nullptr, 101, 160, 10), 2u);
  SDTMFCoder::SetLastJobId(4294967293u);
  EXPECT_EQ(coder.AddDtmfJob("1", nullptr, 101, 160, 10), 4294967294u);
  EXPECT_EQ(coder.AddDtmfJob("1", nullptr, 101, 160, 10), 1u);
}
