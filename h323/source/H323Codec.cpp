/*
 * Moves audio between a local sound channel and encoded media frames, one fixed-size frame per
 * call. Reading fills a frame of 16-bit samples from the attached channel, runs silence detection
 * over it and passes it to the subclass's encoder; writing decodes a frame into the same sample
 * buffer and plays it out. The G.711 classes supply a per-sample conversion, while the G.723.1 and
 * G.729 classes supply frame sizes and refuse to convert. A codec works in the one direction given
 * at construction, and an audio channel must be attached before frames can pass.
 */
#include "h323/H323Codec.h"

#include "h323/H323Connection.h"
#include "h323/H323Module.h"

#include "asn/H245.h"
#include "codecs/G711.h"
#include "velklib/Channel.h"
#include "velklib/Trace.h"

#include <cstdlib>

namespace {

const char* DirectionText(int direction) { return direction == H323Codec::Decoder ? "de" : "en"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323Codec

H323Codec::H323Codec(int direction) : direction(direction) {}

bool H323Codec::Open(H323Connection& connection) {
  // The size is in bytes, two for a 16-bit sample: a frame of 160 samples asks for 320.
  return connection.OpenAudioChannel(direction == Encoder, GetSamplesPerFrame() * 2, this);
}

bool H323Codec::Close() { return true; }

void H323Codec::OnFlowControl(long bitRate) {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323Codec::OnFlowControl", "(" << bitRate << ")");
}

void H323Codec::OnMiscellaneousCommand(const H245_MiscellaneousCommand_type& type) {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323Codec::OnMiscellaneousCommand",
           "(" << type.GetTagName() << ")");
}

void H323Codec::OnMiscellaneousIndication(const H245_MiscellaneousIndication_type& type) {
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323Codec::OnMiscellaneousIndication",
           "(" << type.GetTagName() << ")");
}

// ---------------------------------------------------------------------------------------------
// H323AudioCodec

H323AudioCodec::H323AudioCodec(int direction, unsigned samplesPerFrame)
    : H323Codec(direction),
      samplesPerFrame(samplesPerFrame),
      signalDeadbandFrames(samplesPerFrame ? (480 + samplesPerFrame - 1) / samplesPerFrame : 0),
      silenceDeadbandFrames(samplesPerFrame ? (4000 + samplesPerFrame - 1) / samplesPerFrame : 0) {}

// Closes the channel even when it is borrowed, but deletes it only if AttachChannel was given
// ownership of it.
H323AudioCodec::~H323AudioCodec() {
  if (rawChannel != nullptr) {
    rawChannel->Close();
    if (autoDeleteChannel) delete rawChannel;
  }
}

bool H323AudioCodec::Close() {
  // The pointer stays set, so the null checks in Read and Write still pass afterwards and the
  // destructor closes the channel a second time.
  if (rawChannel != nullptr) rawChannel->Close();
  return true;
}

void H323AudioCodec::AttachChannel(Tools::SChannel* channel, bool autoDelete) {
  // An owned channel is deleted when another replaces it. Attaching the same channel again must
  // not delete it; that call just changes who owns it.
  if (rawChannel != nullptr && autoDeleteChannel && rawChannel != channel) delete rawChannel;
  rawChannel = channel;
  autoDeleteChannel = autoDelete;
}

// Mean of the absolute sample values: {100, -300} gives 200, and an empty block gives 0. Samples
// are widened to int first because the magnitude of -32768 does not fit in 16 bits.
unsigned H323AudioCodec::GetAverageSignalLevel(const int16_t* samples, unsigned count) const {
  if (count == 0) return 0;
  uint64_t sum = 0;
  for (unsigned i = 0; i < count; ++i) sum += static_cast<unsigned>(std::abs(int(samples[i])));
  return static_cast<unsigned>(sum / count);
}

// Tells whether the frame counts as silence, with a delay before switching either way so that
// short peaks and pauses do not toggle it. A threshold of 0 turns detection off. With 160-sample
// frames the deadbands are 3 and 25 frames, so the 4th loud frame in a row starts a talk burst and
// the 26th quiet one in a row ends it.
bool H323AudioCodec::DetectSilence(const int16_t* samples, unsigned count) {
  if (silenceThreshold == 0) return false;
  const bool loud = int(GetAverageSignalLevel(samples, count)) > silenceThreshold;
  // One frame that agrees with the current state restarts the count, so the frames that cause a
  // switch must be consecutive.
  if (inTalkBurst == loud) {
    deadbandCount = 0;
  } else if (++deadbandCount > (inTalkBurst ? silenceDeadbandFrames : signalDeadbandFrames)) {
    inTalkBurst = loud;
    deadbandCount = 0;
  }
  return !inTalkBurst;
}

// ---------------------------------------------------------------------------------------------
// H323FramedAudioCodec

H323FramedAudioCodec::H323FramedAudioCodec(int direction, unsigned samplesPerFrame, unsigned bytesPerFrame)
    : H323AudioCodec(direction, samplesPerFrame), bytesPerFrame(bytesPerFrame) {}

// Grows the buffer on first use. Later calls with the same frame size return the same memory,
// which lets Read fill it and EncodeFrame pick it up through a second call.
int16_t* H323FramedAudioCodec::Samples() {
  if (sampleBuffer.size() < samplesPerFrame) sampleBuffer.resize(samplesPerFrame);
  return sampleBuffer.data();
}

unsigned H323FramedAudioCodec::GetBandwidth() const {
  // The result is in units of 100 bit/s; 80 is 8 bits times 10. At 8 samples per millisecond, 160
  // bytes per 160 samples give 640, or 64 kbit/s. Multiplying before dividing keeps the precision,
  // and a zero frame size yields 0 instead of a division by zero.
  return samplesPerFrame ? GetSamplesPerMillisecond() * bytesPerFrame * 80 / samplesPerFrame : 0;
}

bool H323FramedAudioCodec::Read(unsigned char* buffer, unsigned& length) {
  if (rawChannel == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323FramedAudioCodec::Read", "() No audio channel for read");
    return false;
  }
  if (direction != Encoder) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323FramedAudioCodec::Read",
             "() Attempt to decode from encoder");
    return false;
  }
  // The audio channel may hand out less than a frame per read (a sound device's buffer edge).
  auto* bytes = reinterpret_cast<unsigned char*>(Samples());
  const int want = int(samplesPerFrame * 2);
  for (int got = 0; got < want;) {
    // A successful read of no bytes counts as a failure too, otherwise the loop would spin without
    // progress. For 320 wanted bytes, reads of 200 and 120 complete the frame.
    if (!rawChannel->Read(bytes + got, want - got) || rawChannel->GetLastReadCount() <= 0) {
      VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323FramedAudioCodec::Read",
               "() Audio read failed: " << rawChannel->GetErrorText());
      return false;
    }
    got += rawChannel->GetLastReadCount();
  }
  // A length of 0 tells the caller that the frame is silent. The frame is encoded all the same, so
  // the buffer needs room for bytesPerFrame in that case as well.
  length = DetectSilence(Samples(), samplesPerFrame) ? 0 : bytesPerFrame;
  return EncodeFrame(buffer, length);
}

bool H323FramedAudioCodec::Write(const unsigned char* buffer, unsigned length, unsigned& written) {
  written = 0;
  if (rawChannel == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323FramedAudioCodec::Write",
             "() No audio channel for write");
    return false;
  }
  if (direction != Decoder) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323FramedAudioCodec::Write",
             "() Attempt to encode from decoder");
    return false;
  }
  // An empty packet is accepted without playing anything, and written stays 0.
  if (length == 0) return true;
  // A partial frame is refused. Of a longer input one frame is consumed and reported: 320 bytes at
  // 160 per frame set written to 160, leaving the rest to the caller.
  if (length < bytesPerFrame || !DecodeFrame(buffer, length)) return false;
  written = bytesPerFrame;
  return rawChannel->Write(Samples(), int(samplesPerFrame * 2));
}

// ---------------------------------------------------------------------------------------------
// H323StreamedAudioCodec

H323StreamedAudioCodec::H323StreamedAudioCodec(int direction, unsigned samplesPerFrame, unsigned bitsPerSample)
    : H323FramedAudioCodec(direction, samplesPerFrame, (samplesPerFrame * bitsPerSample + 7) / 8),
      bitsPerSample(bitsPerSample) {}

// Converts sample by sample, one byte each, which holds for 8-bit codes; other widths are refused.
// The length argument is left as Read set it, so a silent frame keeps its 0.
bool H323StreamedAudioCodec::EncodeFrame(unsigned char* buffer, unsigned&) {
  if (bitsPerSample != 8) return false;
  const int16_t* samples = Samples();
  for (unsigned i = 0; i < samplesPerFrame; ++i) buffer[i] = static_cast<unsigned char>(Encode(samples[i]));
  return true;
}

// Reads samplesPerFrame bytes without looking at the length, relying on Write having refused
// shorter input.
bool H323StreamedAudioCodec::DecodeFrame(const unsigned char* buffer, unsigned) {
  if (bitsPerSample != 8) return false;
  int16_t* samples = Samples();
  for (unsigned i = 0; i < samplesPerFrame; ++i) samples[i] = Decode(buffer[i]);
  return true;
}

// ---------------------------------------------------------------------------------------------
// G.711

H323_ALawCodec::H323_ALawCodec(int direction, bool at56kbps, unsigned samplesPerFrame)
    : H323StreamedAudioCodec(direction, samplesPerFrame, 8), sevenBit(at56kbps) {
  // 8 is the static RTP payload type of G.711 A-law.
  payloadType = 8;
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_ALawCodec::H323_ALawCodec",
           "() G711 ALaw " << DirectionText(direction) << "coder created for at " << (at56kbps ? "56k" : "64k")
                           << ", " << samplesPerFrame << "samples");
}

int H323_ALawCodec::Encode(int16_t sample) const { return Codecs::LinearToALaw(sample); }

int16_t H323_ALawCodec::Decode(int code) const {
  return static_cast<int16_t>(Codecs::ALawToLinear(static_cast<uint8_t>(code)));
}

H323_muLawCodec::H323_muLawCodec(int direction, bool at56kbps, unsigned samplesPerFrame)
    : H323StreamedAudioCodec(direction, samplesPerFrame, 8), sevenBit(at56kbps) {
  // 0 is the static RTP payload type of G.711 mu-law.
  payloadType = 0;
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_muLawCodec::H323_muLawCodec",
           "() G711 uLaw " << DirectionText(direction) << "coder created for at " << (at56kbps ? "56k" : "64k")
                           << ", frame of " << samplesPerFrame << " samples");
}

int H323_muLawCodec::Encode(int16_t sample) const { return Codecs::LinearToULawTbl(sample); }

int16_t H323_muLawCodec::Decode(int code) const {
  return static_cast<int16_t>(Codecs::ULawToLinearTbl(static_cast<uint8_t>(code)));
}

// ---------------------------------------------------------------------------------------------
// G.723.1 and G.729: sizes only

H323_G7231Codec::H323_G7231Codec(int direction) : H323FramedAudioCodec(direction, 240, 24) {
  // 24 bytes for 240 samples is 30 ms at 8 kHz, the 6.3 kbit/s frame; GetBandwidth gives 64 for
  // it.
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_G7231Codec::H323_G7231Codec",
           "() G.723.1 dummy " << DirectionText(direction) << "coder created for " << bytesPerFrame
                               << " bytes per frame");
}

// The false result becomes the result of Read, by which time a frame of audio has already been
// taken from the channel.
bool H323_G7231Codec::EncodeFrame(unsigned char*, unsigned&) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_G7231Codec::EncodeFrame",
           "() G.723.1 dummy: No 'EncodeFrame' implemented!");
  return false;
}

bool H323_G7231Codec::DecodeFrame(const unsigned char*, unsigned) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_G7231Codec::DecodeFrame",
           "() G.723.1 dummy: No 'DecodeFrame' implemented!");
  return false;
}

H323_G729Codec::H323_G729Codec(int direction) : H323FramedAudioCodec(direction, 160, 20) {
  // 160 samples in 20 bytes are two 10 ms G.729 frames sent together; GetBandwidth gives 80, or 8
  // kbit/s.
  VK_TRACE(Tools::TraceInfo, H323TraceCodec(), this, 0, "H323_G729Codec::H323_G729Codec",
           "() G.729 dummy " << DirectionText(direction) << "coder created for " << bytesPerFrame
                             << " bytes per frame");
}

bool H323_G729Codec::EncodeFrame(unsigned char*, unsigned&) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_G729Codec::EncodeFrame",
           "() G.729 dummy: No 'EncodeFrame' implemented!");
  return false;
}

bool H323_G729Codec::DecodeFrame(const unsigned char*, unsigned) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_G729Codec::DecodeFrame",
           "() G.729 dummy: No 'DecodeFrame' implemented!");
  return false;
}
