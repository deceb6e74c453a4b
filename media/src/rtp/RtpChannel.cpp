#include "media/rtp/RtpChannel.h"

#include "media/dtmf/RtpDataFrame.h"
#include "media/dtmf/Scrambler.h"
#include "media/engine/ChannelWaveTrace.h"
#include "media/engine/Codec.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/G7231Codec.h"
#include "media/engine/MediaEndpoint.h"
#include "media/rtp/RtpEndpoint.h"
#include "media/rtp/RtpUdp.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/WaveFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

namespace Media {

namespace {

constexpr int kReceivePayloadCapacity = 2048;
constexpr int kTransmitPayloadCapacity = 1024;
constexpr uint32_t kTaBaseTime = 900;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Tools::SWaveFormat WaveFormat(unsigned tag, const SAudioDataFormat& format, unsigned bits) {
  Tools::SWaveFormat wave;
  wave.Set(tag, 1, static_cast<unsigned>(format.GetSampleRate()), bits);
  return wave;
}

// The coded size of the frame at `bytes`: G.723.1 says it in the frame's type bits.
int FrameSizeAt(SCodec* codec, const uint8_t* bytes, int codecFrameBytes) {
  if (codec->GetPayloadType() == 4)
    if (auto* g723 = dynamic_cast<SG7231Codec*>(codec)) return g723->GetFrameSizeFromHeader(bytes[0]);
  return codecFrameBytes;
}

}  // namespace

SRtpChannel::SRtpChannel(SRtpEndpoint* owner, int direction, const SAudioDataFormat& channelFormat, SRtpUdp* rtpSession)
    : SUnidirectionalChannel(owner, direction, channelFormat),
      rtpEndpoint(owner),
      session(rtpSession),
      dtmfCoder(std::make_unique<SDTMFCoder>(owner ? owner->GetId() : 0)) {
  const unsigned bits = static_cast<unsigned>(format.GetBitsPerSample());
  const std::string coded = direction == 2 ? "RtpLLIn" : "RtpLLOut";
  const std::string linear = direction == 2 ? "RtpULIn" : "RtpULOut";
  codedWaveTrace = std::make_unique<SChannelWaveTrace>(WaveFormat(Tools::SWaveFormat::TagMuLaw, format, bits), coded, owner);
  linearWaveTrace = std::make_unique<SChannelWaveTrace>(WaveFormat(Tools::SWaveFormat::TagPcm, format, 16), linear, owner);
}

SRtpChannel::~SRtpChannel() {
  Stop();
  if (rtpEndpoint && session) rtpEndpoint->ReleaseSession(session->GetSessionId());
  session = nullptr;
  codedWaveTrace.reset();
  linearWaveTrace.reset();
  dtmfCoder.reset();
}

uint32_t SRtpChannel::GetSessionId() const { return session ? session->GetSessionId() : 0; }

std::string SRtpChannel::Name() const { return endpoint ? endpoint->GetDescription() : std::string("(null)"); }

void SRtpChannel::PrintOn(std::ostream& out) const { out << "RtpChannel session=" << GetSessionId(); }

bool SRtpChannel::Start() {
  Tools::SWaitAndSignal guard(lock);
  ownTransmitThread = true;
  if (!session || !session->Open(isReceiver)) return false;
  if (!isReceiver && endpoint) ownTransmitThread = !endpoint->HasSignallingSource();
  if (!Open(ownTransmitThread)) return false;
  if (!isReceiver && !ownTransmitThread) {
    auto* audio = dynamic_cast<SAudioCodec*>(codec.get());
    Tools::SWaitAndSignal channelGuard(endpoint->ChannelMutex());
    pcmBuffer.assign(size_t(std::max(format.GetSamplesPerFrame(), 1)), 0);
    transmitFrame = std::make_unique<SRtpDataFrame>(kTransmitPayloadCapacity);
    samplesPerPacket = audio ? audio->GetFrameSamples() : format.GetSamplesPerFrame();
    packetDuration = samplesPerPacket / 8;
    codecFrameSamples = samplesPerPacket;
    VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, endpoint->GetTraceValue(), "SRtpChannel::Start",
             "Transmit (rtp-channel-transmit-once) started:"
                 << " Coding=" << format.CodingText() << " SamplesPerFrame=" << format.GetSamplesPerFrame()
                 << " rate=" << samplesPerPacket << " time=" << packetDuration
                 << "ms CodecFrameSizeInSamples=" << codecFrameSamples
                 << " CodecFrameSizeInBytes=" << (audio ? audio->GetBytesPerFrame() : 0) << " " << Name());
    timestamp = rtpEndpoint ? rtpEndpoint->GetRtpTimestamp() : 0;
    marker = true;
    payloadBytes = 0;
  }
  return true;
}

bool SRtpChannel::Stop() {
  Tools::SWaitAndSignal guard(lock);
  if (!HasThread() && !running.load()) return false;
  running.store(false);
  if (isReceiver && session) session->Close();
  SMediaChannel::Stop();  // waits for the thread and tells the endpoint
  if (!isReceiver && !ownTransmitThread && endpoint) {
    // The endpoint's trigger runs TransmitOnce under its channel mutex: free the buffers under it.
    Tools::SWaitAndSignal channelGuard(endpoint->ChannelMutex());
    if (transmitFrame) {
      if (rtpEndpoint) rtpEndpoint->SetRtpTimestamp(timestamp);
      transmitFrame.reset();
      pcmBuffer.clear();
      VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, endpoint->GetTraceValue(), "SRtpChannel::Stop",
               "Transmit (rtp-channel-transmit-once) ended, " << Name());
    }
  }
  return true;
}

// ---- receiving ------------------------------------------------------------------------------------

void SRtpChannel::Receive() {
  static const char* const kName = "SRtpChannel::Receive";
  auto* audio = dynamic_cast<SAudioCodec*>(codec.get());
  if (!audio || !session || !endpoint) return;
  const int traceValue = endpoint->GetTraceValue();
  const unsigned module = ControlTraceModule();
  int codecFrameBytes = audio->GetBytesPerFrame();
  int frameSamples = audio->GetFrameSamples();
  int duration = frameSamples / 8;
  SRtpDataFrame frame(kReceivePayloadCapacity);
  const bool ta = endpoint->IsFax();
  uint32_t taBase = kTaBaseTime;
  VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
           "Receive thread (rtp-channel) started" << ", Coding=" << format.CodingText() << ", SamplesPerFrame="
                                                  << format.GetSamplesPerFrame() << ", " << Name());
  if (ta)
    VK_TRACE(Tools::TraceInfo2, module, this, traceValue, kName,
             "Manipulate timestamps, because of Siemens terminal adapter, IsSiemensTA=" << ta);
  uint32_t mediaTime = 0, previousMediaTime = 0, lastTimestamp = 0;
  uint32_t missing = 0, mismatches = 0, differentSize = 0;
  int lastPayloadSize = 0;
  bool previousFailed = false, detected = false;
  std::vector<uint32_t> taStamps;
  uint32_t start = Tools::GetMilliseconds();
  uint16_t lastSequence = 0;
  const int codecPayloadType = audio->GetPayloadType();

  while (running.load()) {
    waveTracingOn = Tools::TraceTest(Tools::TraceInfo, ChannelWaveTraceModule());
    uint32_t gap = mediaTime - previousMediaTime;
    if (gap < 5 || gap > 90) gap = static_cast<uint32_t>(std::max(format.GetFrameLength(), 1));
    previousMediaTime = mediaTime;
    const int timeout = static_cast<int>(previousFailed ? gap : gap + gap / 2);
    if (missing == 0) start = Tools::GetMilliseconds();

    if (!session->ReadData(frame, timeout)) {
      int code = 0, osError = 0;
      session->GetDataError(code, osError);
      if (osError == SRtpUdp::ErrnoBit + ECONNREFUSED) {
        SleepMs(static_cast<int>(gap));
      } else {
        SleepMs(1);
        if (formatConfirmed) ++missing;
        const uint32_t limit = frameSamples < 160 ? 6 : 3;
        if (missing > limit && (missing < 40 || missing % 1000 == 0)) {
          const uint32_t now = Tools::GetMilliseconds();
          VK_TRACE(Tools::TraceInfo3, module, this, traceValue, kName,
                   "!### missing more than " << limit << " succeeding rtp-packets" << ", MissingPacketsCount=" << missing
                                             << ", Start=" << start << ", Now=" << now << ", elapsed time="
                                             << now - start << ", LastRtpSequenceNo=" << lastSequence << ", "
                                             << Name());
        }
      }
      previousFailed = true;
      continue;
    }
    previousFailed = false;
    missing = 0;
    lastSequence = frame.GetSequenceNumber();
    const int payloadType = frame.GetPayloadType();
    if (payloadType != codecPayloadType && payloadType != SScrambler::ScrambledPayloadType) {
      if (dtmfCoder && dtmfCoder->OnRxRtpDataFrame(&frame)) continue;
      if (mismatches % 200 == 0)
        VK_TRACE(Tools::TraceInfo3, module, this, traceValue, kName,
                 "Payload type mismatch: " << payloadType << " != " << codecPayloadType << ", Count=" << mismatches);
      ++mismatches;
      continue;
    }
    mismatches = 0;
    const int size = static_cast<int>(frame.GetPayloadSize());
    const bool exempt = size == 4 && payloadType == 4;
    const int F = format.GetBytesPerFrame();
    int frames = codecFrameBytes > 0 ? std::max(1, size / codecFrameBytes) : 1;
    int remainder = codecFrameBytes > 0 ? size % codecFrameBytes : 0;

    if (!exempt && (!formatConfirmed || differentSize >= 5)) {
      lastPayloadSize = size;
      if (codecFrameBytes == 0 || F == 0) {
        VK_TRACE(Tools::TraceInfo3, module, this, traceValue, kName,
                 "Ups -> ZeroCheck failed! BytesPerCodedFrame=" << codecFrameBytes << " GetFrameSizeInBytes()=" << F);
        formatConfirmed = true;
      } else if (size % codecFrameBytes == 0 && size % F == 0 && size >= F) {
        formatConfirmed = true;
        differentSize = 0;
      } else if (!audio->IsFramed() && size % 8 != 0) {
        // No frame size fits a packet of a fraction of a millisecond (a sender that cuts its stream by
        // bytes, not by time): the samples are re-framed into the channel's frames instead.
        formatConfirmed = true;
        differentSize = 0;
        VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                 "Payload size " << size << " is no whole number of milliseconds, re-framed into frames of "
                                 << format.GetSamplesPerFrame() << " samples");
      } else {
        ++differentSize;
        VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                 "Payload size " << size << " different from expected one (multiple of)=" << codecFrameBytes
                                 << " DifferentPayloadSizeCount=" << differentSize);
        if (differentSize >= 2 && size > 0) {
          switch (payloadType) {
            case 0:
            case 8:
              duration = size / 8;
              frameSamples = size;
              codecFrameBytes = size;
              audio->SetSamplesPerFrame(size);
              break;
            case 4:
            case 12:
              duration = 30;
              frameSamples = 240;
              codecFrameBytes = audio->GetBytesPerFrame();
              break;
            case 18:
              duration = 10;
              frameSamples = 80;
              codecFrameBytes = audio->GetBytesPerFrame();
              break;
            case 121:
              duration = 20;
              frameSamples = 160;
              codecFrameBytes = audio->GetBytesPerFrame();
              break;
            default:
              VK_TRACE(Tools::TraceWarning, module, this, traceValue, kName,
                       "Received unsupported payload type (" << payloadType << ")!");
              duration = size / 8;
              frameSamples = size;
              codecFrameBytes = size;
              break;
          }
          VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                   "Receive thread (rtp-channel) changed frame duration to " << duration << "ms - payloadsize was " << size);
          if (duration > 60)
            VK_TRACE(Tools::TraceError, module, this, traceValue, kName,
                     "Warning: RTP framesize bigger 60ms - this means high delays - check if it's possible to "
                     "reconfigure the client");
          if (duration >= 5 && codecFrameBytes > 0) {
            SAudioDataFormat changed(size / codecFrameBytes * frameSamples, format.GetCoding(), 8000, 8);
            format = changed;
            VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                     "ChangeBuffer PayloadSize=" << size << " FrameDuration=" << duration << " FrameSizeInSamples="
                                                 << frameSamples << " BytesPerCodedFrame=" << codecFrameBytes
                                                 << " DataFormat.FrameSizeInSamples=" << format.GetSamplesPerFrame());
            endpoint->ChangeReceiveFormat(format);
          } else {
            VK_TRACE(Tools::TraceError, module, this, traceValue, kName,
                     "calculated Frameduration < 5ms - skip buffer modification");
          }
          formatConfirmed = true;
          differentSize = 0;
          frames = codecFrameBytes > 0 ? std::max(1, size / codecFrameBytes) : 1;
          remainder = codecFrameBytes > 0 ? size % codecFrameBytes : 0;
        }
      }
    }
    if (!formatConfirmed) continue;
    const int frameBytes = format.GetBytesPerFrame();

    if (!ta && !detected && taStamps.size() < 5 && duration == 30 && (payloadType == 0 || payloadType == 8)) {
      taStamps.push_back(frame.GetTimestamp());
      if (taStamps.size() == 5) {
        const uint32_t step = 2 * static_cast<uint32_t>(format.GetSamplesPerFrame());
        detected = true;
        for (size_t i = 1; i < taStamps.size(); ++i)
          if (taStamps[i] != taStamps[i - 1] + step) detected = false;
        if (detected) taBase = mediaTime;
        VK_TRACE(Tools::TraceInfo2, module, this, traceValue, kName, "Detection of siemens phone: " << detected);
      }
    }
    if (size == 0) VK_TRACE(Tools::TraceInfo3, module, this, traceValue, kName, "got rtp-data of size=0 ?!");
    if (!exempt && size != 0) {
      if (codecFrameBytes == 0 || frameBytes == 0 || size % codecFrameBytes != 0 || size % frameBytes != 0 ||
          size < frameBytes) {
        ++differentSize;
        VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                 "Wrong Payloadsize=" << size << " BytesPerCodedFrame=" << codecFrameBytes
                                      << " m_DataFormat.GetFrameSizeInBytes()=" << frameBytes
                                      << " DifferentPayloadSizeCount=" << differentSize << " NoOfFramesInPacket=" << frames
                                      << " Remainder=" << remainder);
      } else if (differentSize > 0 && frames * codecFrameBytes == size) {
        VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
                 "Resetting DifferentPayloadSizeCount (" << differentSize << ") as we did receive a correct frame!");
        differentSize = 0;
      }
    }
    if (size != lastPayloadSize) {
      VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
               "Payloadsize changed from " << lastPayloadSize << " to " << size << ", Timestamp=" << frame.GetTimestamp());
      lastPayloadSize = size;
    }
    const uint32_t stamp = frame.GetTimestamp();
    if (lastTimestamp != 0 && stamp != lastTimestamp + uint32_t(frames * frameSamples) && !detected)
      VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName,
               "Jittered frame! LastTimeStamp=" << lastTimestamp << ", TimeStamp=" << stamp << ", FramesizeInSamples="
                                                << frameSamples << ", NoOfFramesInPacket=" << frames
                                                << ", IsSiemensTA=" << ta);
    lastTimestamp = stamp;

    uint32_t m;
    if (ta || detected) {
      taBase += uint32_t(frames * duration);
      m = taBase;
    } else {
      m = frameSamples > 0 ? stamp / uint32_t(frameSamples) * uint32_t(duration) : 0;
    }
    mediaTime = m;
    if (suspended.load()) continue;

    const uint8_t* payload = frame.GetPayloadPtr();
    const int frameLength = std::max(format.GetFrameLength(), 1);
    if (audio->IsFramed()) {
      // Whole frames only: a frame size of 0 or a short tail ends the packet.
      int offset = 0;
      for (uint32_t k = 0; offset < size; ++k) {
        const int length = payloadType == 4 ? FrameSizeAt(codec.get(), payload + offset, frameBytes) : frameBytes;
        if (length <= 0 || size - offset < length) break;
        endpoint->WriteFrame(payload + offset, length, m + k * uint32_t(frameLength));
        offset += length;
      }
    } else {
      // A sample codec's packet may hold any number of samples: all of them are decoded, whole frames
      // of the channel's size go on, and the rest waits for the next packet when that one continues
      // the stream without a gap (a lost or reordered packet drops it). Nothing a sender cuts
      // unevenly is lost, and every frame keeps the media time of its first sample.
      const int S = format.GetSamplesPerFrame();
      if (!carry.empty() && stamp != carryStamp + uint32_t(carry.size())) {
        VK_TRACE(Tools::TraceInfo3, module, this, traceValue, kName,
                 "Stream not continued at " << stamp << ", " << carry.size() << " samples of an unfinished frame dropped");
        carry.clear();
      }
      if (carry.empty()) carryStamp = stamp;
      const size_t held = carry.size();
      carry.resize(held + size_t(size));
      int samples = 0;
      if (size > 0 && codec->DecodeBuffer(payload, size, carry.data() + held, &samples)) {
        if (waveTracingOn && codedWaveTrace) codedWaveTrace->Write(payload, size);
        if (waveTracingOn && linearWaveTrace) linearWaveTrace->Write(carry.data() + held, samples * 2);
      }
      carry.resize(held + size_t(std::max(samples, 0)));
      size_t used = 0;
      for (uint32_t k = 0; S > 0 && carry.size() - used >= size_t(S); ++k) {
        const uint32_t first = carryStamp + uint32_t(used);
        const uint32_t time = (ta || detected) ? m + k * uint32_t(frameLength) : first / uint32_t(S) * uint32_t(frameLength);
        endpoint->ReceiveFrame(carry.data() + used, S, time, SSoundDescription(SSoundDescription::NoSilence));
        used += size_t(S);
      }
      carry.erase(carry.begin(), carry.begin() + long(used));
      carryStamp += uint32_t(used);
    }
  }
  VK_TRACE(Tools::TraceInfo, module, this, traceValue, kName, "Receive thread (rtp-channel) ended, " << Name());
}

bool SRtpChannel::DecodeBuffer(const uint8_t* bytes, int length, int16_t* out, int* outSamples) {
  int count = 0;
  auto* audio = dynamic_cast<SAudioCodec*>(codec.get());
  while (audio && bytes && out && length > 0) {
    const int size = FrameSizeAt(codec.get(), bytes, audio->GetBytesPerFrame());
    if (size <= 0 || size > length) break;
    if (waveTracingOn && codedWaveTrace) codedWaveTrace->Write(bytes, size);
    int samples = 0;
    if (!codec->DecodeBuffer(bytes, size, out, &samples)) break;
    if (waveTracingOn && linearWaveTrace) linearWaveTrace->Write(out, samples * 2);
    count += samples;
    bytes += size;
    out += samples;
    length -= size;
  }
  if (outSamples) *outSamples = count;
  return true;
}

// ---- transmitting ---------------------------------------------------------------------------------

bool SRtpChannel::SendPass(SRtpDataFrame& frame, const int16_t* samples, int count, bool throughDtmfCoder) {
  const int frames = codecFrameSamples > 0 ? count / codecFrameSamples : 0;
  if (waveTracingOn && linearWaveTrace && count > 0) linearWaveTrace->Write(samples, count * 2);
  frame.GetBytes()[0] = 0x80;
  frame.ComputeHeaderSize();
  frame.SetPayloadSize(kTransmitPayloadCapacity);
  int payload = 0;
  for (int i = 0; i < frames; ++i) {
    int bytes = 0;
    if (payload + 512 > kTransmitPayloadCapacity) break;
    if (!codec->EncodeBuffer(samples + i * codecFrameSamples, codecFrameSamples, frame.GetPayloadPtr() + payload, &bytes))
      break;
    payload += bytes;
  }
  payloadBytes = payload;
  frame.SetMarker(marker);
  frame.SetTimestamp(timestamp);
  frame.SetPayloadType(codec->GetPayloadType());
  frame.SetPayloadSize(size_t(payload));
  session->NextSequenceNumber(frame);
  if (throughDtmfCoder && dtmfCoder) dtmfCoder->OnTxRtpDataFrame(&frame);
  if (waveTracingOn && codedWaveTrace && frame.GetPayloadSize() > 0)
    codedWaveTrace->Write(frame.GetPayloadPtr(), static_cast<int>(frame.GetPayloadSize()));
  bool sent = false;
  if (!suspended.load() && frame.GetPayloadSize() > 0) sent = session->WriteData(frame);
  marker = suspended.load();
  timestamp += uint32_t(frames * samplesPerPacket);
  return sent;
}

void SRtpChannel::Transmit() {
  static const char* const kName = "SRtpChannel::Transmit";
  auto* audio = dynamic_cast<SAudioCodec*>(codec.get());
  if (!audio || !session || !endpoint) return;
  samplesPerPacket = audio->GetFrameSamples();
  packetDuration = samplesPerPacket / 8;
  codecFrameSamples = samplesPerPacket;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, endpoint->GetTraceValue(), kName,
           "Transmit thread (rtp-channel) started: Coding=" << format.CodingText() << " SamplesPerFrame="
                                                            << format.GetSamplesPerFrame() << " rate=" << samplesPerPacket
                                                            << " time=" << packetDuration
                                                            << "ms CodecFrameSizeInSamples=" << codecFrameSamples
                                                            << " CodecFrameSizeInBytes=" << audio->GetBytesPerFrame()
                                                            << " " << Name());
  timestamp = rtpEndpoint ? rtpEndpoint->GetRtpTimestamp() : 0;
  marker = true;
  std::vector<int16_t> buffer(size_t(std::max(format.GetSamplesPerFrame(), 1)) + 1024, 0);
  SRtpDataFrame frame(kTransmitPayloadCapacity);
  while (running.load()) {
    waveTracingOn = Tools::TraceTest(Tools::TraceInfo, ChannelWaveTraceModule());
    int count = 0;
    SSoundDescription description(SSoundDescription::ZeroSilence);
    if (!endpoint->TransmitFrame(buffer.data(), &count, &description, true) || count <= 0) {
      // An inactive processing answers at once: do not spin.
      SleepMs(1);
      continue;
    }
    SendPass(frame, buffer.data(), std::min<int>(count, int(buffer.size())), false);
  }
  if (rtpEndpoint) rtpEndpoint->SetRtpTimestamp(timestamp);
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, endpoint->GetTraceValue(), kName,
           "Transmit thread (rtp-channel) ended, " << Name());
}

bool SRtpChannel::TransmitOnce() {
  if (!running.load() || !transmitFrame || pcmBuffer.empty() || !codec || !session) return false;
  waveTracingOn = Tools::TraceTest(Tools::TraceInfo, ChannelWaveTraceModule());
  int count = 0;
  SSoundDescription description(SSoundDescription::NoSilence);
  endpoint->TransmitFrame(pcmBuffer.data(), &count, &description, false);
  if (count <= 0) return false;
  return SendPass(*transmitFrame, pcmBuffer.data(), std::min<int>(count, int(pcmBuffer.size())), true);
}

// ---- DTMF -----------------------------------------------------------------------------------------

SDTMFCoder::SDTMFFilterInfo* SRtpChannel::AddDtmfFilter(const std::string& digits, const Tools::SNotifier& notifier,
                                                        int payloadType) {
  if (!dtmfCoder) return nullptr;
  SDTMFCoder::SDTMFFilterInfo* filter = dtmfCoder->AddDtmfFilter(
      1, digits, [this](SDTMFCoder*, SDTMFCoder::SDTMFFilterInfo* record) { OnDtmfTone(0, record); }, payloadType);
  if (filter && notifier) {
    Tools::SWaitAndSignal guard(filterLock);
    filters[filter] = notifier;
  }
  return filter;
}

bool SRtpChannel::RemoveDtmfFilter(SDTMFCoder::SDTMFFilterInfo* filter) {
  {
    Tools::SWaitAndSignal guard(filterLock);
    filters.erase(filter);
  }
  return dtmfCoder && dtmfCoder->RemoveDtmfFilter(filter);
}

void SRtpChannel::OnDtmfTone(int, SDTMFCoder::SDTMFFilterInfo* record) {
  if (!record) return;
  Tools::SNotifier notifier;
  {
    Tools::SWaitAndSignal guard(filterLock);
    auto it = filters.find(record);
    if (it == filters.end()) return;  // an RTP endpoint has no DTMF hook of its own
    notifier = it->second;
  }
  SMediaEndpoint::SFilterInfo info;
  info.kind = SMediaEndpoint::FilterDtmf;
  info.tones = record->collected;
  if (auto* function = dynamic_cast<SMediaEndpoint::SFilterNotifierFunction*>(notifier.GetObject()))
    function->OnFilter(info, endpoint);
  else
    notifier.Notify(SMediaEndpoint::ActionDtmfDetected, endpoint ? static_cast<int>(endpoint->GetId()) : 0);
}

void SRtpChannel::ForwardNotification(int) {}

}  // namespace Media
