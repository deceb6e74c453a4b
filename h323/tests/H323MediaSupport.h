// The stack carrying media itself, for tests and benchmarks: a memory audio channel whose reads give a
// continuous tone and whose writes are kept (or only counted), the correlation of received samples
// with that tone, an endpoint that gives every codec such a channel, connections that only name their
// local address, and the OpenLogicalChannel exchange of a channel pair as the negotiators make it.
#pragma once

#include "asn/H245.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323GSM0610.h"
#include "h323/H323T38.h"
#include "h323/H323Transport.h"
#include "velklib/Channel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace H323Test {

class ToneChannel : public Tools::SChannel {
public:
  // Without `keep` written samples are only counted.
  explicit ToneChannel(double frequency = 1000.0, double amplitude = 8000.0, bool keep = true)
      : frequency(frequency), amplitude(amplitude), keep(keep) {}

  static int16_t ToneSample(double frequency, double amplitude, uint64_t index) {
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * double(index) / 8000.0)));
  }

  bool Read(void* buffer, int length) override {
    if (closed) return false;
    if (oneSecond.empty())  // one second of the tone, repeated (whole periods for whole-hertz tones)
      for (uint64_t i = 0; i < 8000; ++i) oneSecond.push_back(ToneSample(frequency, amplitude, i));
    auto* samples = static_cast<int16_t*>(buffer);
    const int count = length / 2;
    for (int i = 0; i < count; ++i) samples[i] = oneSecond[produced++ % 8000];
    lastReadCount = count * 2;
    return true;
  }
  bool Write(const void* data, int length) override {
    if (closed) return false;
    const auto* samples = static_cast<const int16_t*>(data);
    std::lock_guard<std::mutex> guard(lock);
    if (keep) received.insert(received.end(), samples, samples + length / 2);
    count += size_t(length / 2);
    lastWriteCount = length;
    return true;
  }
  bool Close() override {
    closed = true;
    return true;
  }
  bool IsOpen() const override { return !closed; }

  std::vector<int16_t> Received() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }

private:
  double frequency, amplitude;
  bool keep;
  size_t count = 0;
  std::atomic<bool> closed{false};
  uint64_t produced = 0;
  std::vector<int16_t> oneSecond;
  std::mutex lock;
  std::vector<int16_t> received;
};

// The best normalised correlation of `samples[from, from + length)` with the tone at any phase.
inline double ToneCorrelation(const std::vector<int16_t>& samples, size_t from, size_t length,
                              double frequency = 1000.0) {
  if (samples.size() < from + length || length == 0) return 0;
  double best = 0;
  const int period = int(8000.0 / frequency);
  for (int shift = 0; shift < period; ++shift) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < length; ++i) {
      const double x = samples[from + i];
      const double y = std::sin(2 * M_PI * frequency * double(i + size_t(shift)) / 8000.0);
      xy += x * y, xx += x * x, yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// Every codec gets a tone channel: a tone for encoders, a sink for decoders (the last of each kept for
// the caller to read). RTP sessions bind from `base` over `span` ports.
class MediaEndPoint : public H323EndPoint {
public:
  MediaEndPoint(unsigned short base, unsigned short span, bool keepSamples = true) : keepSamples(keepSamples) {
    rtpBasePort = base;
    rtpLastPort = static_cast<unsigned short>(base + span);
  }
  // Deletions on pool threads call our overrides: they end before this object goes.
  ~MediaEndPoint() override {
    ClearAllCalls(H323Connection::LocalTermination);
    while (GetPendingDeletions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool OpenAudioChannel(H323Connection&, bool isEncoding, unsigned, H323Codec* codec) override {
    auto* audio = dynamic_cast<H323AudioCodec*>(codec);
    if (audio == nullptr) return false;
    auto* channel = new ToneChannel(1000.0, 8000.0, keepSamples);
    audio->SetSilenceThreshold(0);
    audio->AttachChannel(channel, true);
    (isEncoding ? tone : sink) = channel;
    return true;
  }
  std::atomic<ToneChannel*> tone{nullptr};
  std::atomic<ToneChannel*> sink{nullptr};

private:
  bool keepSamples;
};

// A connection whose signalling transport only names its local address (which its RTP sessions bind).
inline std::unique_ptr<H323Connection> MakeConnection(H323EndPoint& endpoint, const Tools::SInAddr& local,
                                                      const std::string& token) {
  auto connection = std::make_unique<H323Connection>(endpoint, 1, token);
  auto* transport = new H323TransportTCP(&endpoint, local, 1720);
  transport->SetLocalAddress(local);
  connection->AttachSignalChannel(transport);
  return connection;
}

// The transmitter proposes with its capability's data type, the receiver takes the proposal and
// acknowledges it, and the transmitter takes the Ack.
inline bool OpenChannelPair(H323Channel& tx, H323Channel& rx, unsigned number) {
  tx.SetNumber(H323ChannelNumber(number, false));
  H245_OpenLogicalChannel olc(0, 0);
  unsigned cause = 0;
  if (!tx.GetCapability().OnSendingPDU(olc.forwardLogicalChannelParameters.dataType) || !tx.OnSendingPDU(olc) ||
      !rx.OnReceivedPDU(olc, cause))
    return false;
  H245_OpenLogicalChannelAck ack(0, 0);
  rx.OnSendOpenAck(olc, ack);
  return tx.OnReceivedAckPDU(ack);
}

// What the calls between two endpoints offer: six audio formats, T.38 over UDP and user input.
inline void SetCallCapabilities(H323EndPoint& endpoint) {
  endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
  endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
  endpoint.SetCapability(0, 0, new H323_G729Capability);
  endpoint.SetCapability(0, 0, new H323_G729ACapability);
  endpoint.SetCapability(0, 0, new H323_G7231Capability);
  endpoint.SetCapability(0, 0, new H323_GSM0610Capability);
  endpoint.SetCapability(0, 1, new H323_T38Capability(H323_T38Capability::e_UDP));
  endpoint.SetCapability(0, 2, new H323_UserInputCapability(1));
}

// An answer to fast start as the integration layer gives it: the first proposal of each session and
// direction is kept, the others are deleted.
inline void KeepFirstProposals(std::vector<H323Channel*>& proposals) {
  std::vector<H323Channel*> chosen;
  std::set<std::pair<unsigned, int>> taken;
  for (H323Channel* channel : proposals) {
    if (taken.insert({channel->GetSessionID(), int(channel->GetDirection())}).second)
      chosen.push_back(channel);
    else
      delete channel;
  }
  proposals.swap(chosen);
}

}  // namespace H323Test
