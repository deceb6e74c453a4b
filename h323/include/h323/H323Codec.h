// The codec object of a logical channel: its bandwidth, codec type and frame size, the H.245 flow
// control and miscellaneous commands of its channel, and, when the stack carries media itself, the
// frame conversion between the channel's RTP payload and the 16-bit samples of its audio channel.
#pragma once

#include "velklib/Object.h"

#include <cstdint>
#include <vector>

namespace Tools {
class SChannel;
}
class H245_MiscellaneousCommand_type;
class H245_MiscellaneousIndication_type;
class H323Connection;

// The codec types traced and mapped by the integration layer.
enum H323CodecType { Undefined = 0, G711a = 1, G711u = 2, G723 = 3, G729 = 4, GSM_FullRate = 5, T38 = 6 };

class H323Codec : public Tools::SObject {
public:
  enum Direction { Encoder = 0, Decoder = 1 };

  explicit H323Codec(int direction);

  // Asks the connection to attach the audio channel this codec reads from or writes to.
  virtual bool Open(H323Connection& connection);
  virtual bool Close();
  // Encoder: one frame of samples from the audio channel into `buffer`; `length` is 0 for silence.
  virtual bool Read(unsigned char* buffer, unsigned& length) = 0;
  // Decoder: one frame of `buffer` to the audio channel; `written` is what was consumed.
  virtual bool Write(const unsigned char* buffer, unsigned length, unsigned& written) = 0;
  virtual int GetCodecType() const { return Undefined; }
  virtual unsigned GetFrameSize() const { return 0; }
  virtual unsigned GetSamplesPerFrame() const { return 0; }
  virtual unsigned GetSamplesPerMillisecond() const { return 8; }
  // In units of 100 bit/s.
  virtual unsigned GetBandwidth() const { return 0; }
  virtual bool IsAudio() const { return false; }
  virtual void OnFlowControl(long bitRate);
  virtual void OnMiscellaneousCommand(const H245_MiscellaneousCommand_type& type);
  virtual void OnMiscellaneousIndication(const H245_MiscellaneousIndication_type& type);

  int GetDirection() const { return direction; }
  int GetPayloadType() const { return payloadType; }

protected:
  int direction;
  int payloadType = 96;
};

class H323AudioCodec : public H323Codec {
public:
  H323AudioCodec(int direction, unsigned samplesPerFrame);
  ~H323AudioCodec() override;

  bool Close() override;
  unsigned GetSamplesPerFrame() const override { return samplesPerFrame; }
  bool IsAudio() const override { return true; }
  // Mean absolute value of the samples.
  virtual unsigned GetAverageSignalLevel(const int16_t* samples, unsigned count) const;

  // Takes the raw audio channel (deleted with the codec when `autoDelete`).
  void AttachChannel(Tools::SChannel* channel, bool autoDelete);
  Tools::SChannel* GetRawChannel() const { return rawChannel; }
  // A frame is silent once the level stayed at or below the threshold for the deadband; a threshold
  // of 0 never detects silence.
  bool DetectSilence(const int16_t* samples, unsigned count);
  void SetSilenceThreshold(int level) { silenceThreshold = level; }
  unsigned GetSignalDeadband() const { return signalDeadbandFrames; }
  unsigned GetSilenceDeadband() const { return silenceDeadbandFrames; }

protected:
  unsigned samplesPerFrame;
  Tools::SChannel* rawChannel = nullptr;
  bool autoDeleteChannel = false;
  int silenceThreshold = 100;
  unsigned signalDeadbandFrames;
  unsigned silenceDeadbandFrames;
  unsigned deadbandCount = 0;
  bool inTalkBurst = false;
};

class H323FramedAudioCodec : public H323AudioCodec {
public:
  H323FramedAudioCodec(int direction, unsigned samplesPerFrame, unsigned bytesPerFrame);

  bool Read(unsigned char* buffer, unsigned& length) override;
  bool Write(const unsigned char* buffer, unsigned length, unsigned& written) override;
  // samples per millisecond x bytes per frame x 80 / samples per frame.
  unsigned GetBandwidth() const override;
  // Samples of the sample buffer into `buffer` (bytes per frame); false when it cannot be coded.
  virtual bool EncodeFrame(unsigned char* buffer, unsigned& length) = 0;
  // One frame of `buffer` into the sample buffer.
  virtual bool DecodeFrame(const unsigned char* buffer, unsigned length) = 0;

  unsigned GetBytesPerFrame() const { return bytesPerFrame; }

protected:
  // The samples of one frame, made on the first frame coded: the codec of a channel whose media pass
  // through codes none.
  int16_t* Samples();

  std::vector<int16_t> sampleBuffer;
  unsigned bytesPerFrame;
};

class H323StreamedAudioCodec : public H323FramedAudioCodec {
public:
  H323StreamedAudioCodec(int direction, unsigned samplesPerFrame, unsigned bitsPerSample);

  bool EncodeFrame(unsigned char* buffer, unsigned& length) override;
  bool DecodeFrame(const unsigned char* buffer, unsigned length) override;
  virtual int Encode(int16_t sample) const = 0;
  virtual int16_t Decode(int code) const = 0;

protected:
  unsigned bitsPerSample;
};

class H323_ALawCodec : public H323StreamedAudioCodec {
public:
  H323_ALawCodec(int direction, bool at56kbps, unsigned samplesPerFrame);
  int GetCodecType() const override { return G711a; }
  unsigned GetFrameSize() const override { return samplesPerFrame / 8; }
  int Encode(int16_t sample) const override;
  int16_t Decode(int code) const override;

protected:
  bool sevenBit;
};

class H323_muLawCodec : public H323StreamedAudioCodec {
public:
  H323_muLawCodec(int direction, bool at56kbps, unsigned samplesPerFrame);
  int GetCodecType() const override { return G711u; }
  unsigned GetFrameSize() const override { return samplesPerFrame / 8; }
  int Encode(int16_t sample) const override;
  int16_t Decode(int code) const override;

protected:
  bool sevenBit;
};

// G.723.1 and G.729 give the channel its sizes only: the stack does not code them.
class H323_G7231Codec : public H323FramedAudioCodec {
public:
  explicit H323_G7231Codec(int direction);
  int GetCodecType() const override { return G723; }
  unsigned GetFrameSize() const override { return 30; }
  bool EncodeFrame(unsigned char* buffer, unsigned& length) override;
  bool DecodeFrame(const unsigned char* buffer, unsigned length) override;
};

class H323_G729Codec : public H323FramedAudioCodec {
public:
  explicit H323_G729Codec(int direction);
  int GetCodecType() const override { return G729; }
  unsigned GetFrameSize() const override { return 20; }
  bool EncodeFrame(unsigned char* buffer, unsigned& length) override;
  bool DecodeFrame(const unsigned char* buffer, unsigned length) override;
};
