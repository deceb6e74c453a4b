// The sound-card channel: PCM audio played to or recorded from a sound device (ALSA underneath)
// through a ring of buffers whose completion the device signals through an event.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "velklib/Array.h"
#include "velklib/Channel.h"
#include "velklib/DynaLink.h"
#include "velklib/Lock.h"
#include "velklib/WaveFile.h"

namespace Tools {

namespace Plat {
class SWaveDevice;
}

// Device errors, as the multimedia device interface numbers them.
enum : int {
  WaveErrNone = 0,
  WaveErrGeneral = 1,
  WaveErrBadDeviceId = 2,
  WaveErrAllocated = 4,
  WaveErrInvalidHandle = 5,
  WaveErrNoMemory = 7,
  WaveErrNotSupported = 8,
  WaveErrInvalidParam = 11,
  WaveErrBadFormat = 32,
  WaveErrStillPlaying = 33,
  WaveErrUnprepared = 34
};

// The header that travels with a buffer to the device.
struct SWaveHeader {
  unsigned char* data = nullptr;
  unsigned bufferLength = 0;
  std::atomic<unsigned> bytesRecorded{0};
  void* user = nullptr;
  std::atomic<unsigned> flags{0};
  unsigned loops = 0;
};

class SWaveBuffer : public SSimpleArray<unsigned char> {
public:
  enum : unsigned { FlagDone = 0x01, FlagPrepared = 0x02, FlagInQueue = 0x10 };

  explicit SWaveBuffer(int size = 0);
  SWaveBuffer(const SWaveBuffer&) = delete;
  SWaveBuffer& operator=(const SWaveBuffer&) = delete;
  ~SWaveBuffer() override;

  // Limits *length to the buffer's size and prepares the header for the output device.
  int PrepareForPlay(Plat::SWaveDevice* outputDevice, int* length);
  // Prepares the whole buffer for the input device.
  int PrepareForRecord(Plat::SWaveDevice* inputDevice);
  // Undoes the preparation; WaveErrStillPlaying while the device still holds the buffer.
  int Unprepare();

  bool IsDone() const { return (header.flags.load() & FlagDone) != 0; }
  SWaveHeader& GetHeader() { return header; }
  Plat::SWaveDevice* GetDevice() const { return device; }

private:
  int Prepare(Plat::SWaveDevice* device, unsigned length);
  Plat::SWaveDevice* device = nullptr;
  SWaveHeader header;
};

class SSoundChannel : public SChannel {
public:
  enum : int { Recorder = 0, Player = 1 };
  static constexpr int NotStarted = 2147483647;

  explicit SSoundChannel(int direction = Player);
  ~SSoundChannel() override;

  // `device`: a device name (compared without regard to case; any ALSA PCM name is tried as well) or
  // '#' and the device's number in the list of its direction.
  bool Open(const std::string& device, int direction, unsigned channels, unsigned rate, unsigned bits);
  bool SetBuffers(unsigned length, unsigned count);
  bool Write(const void* data, int length) override;
  bool Read(void* buffer, int length) override;
  bool IsBufferReady();
  bool WaitForBuffer();
  bool Abort();
  bool Close() override;
  bool IsOpen() const override;
  std::string GetName() const override { return deviceName; }
  std::string GetErrorText(int slot = -1) const override;

  int GetDirection() const { return direction; }
  unsigned GetWaitTimeout() const { return waitTimeout; }
  const SWaveFormat& GetFormat() const { return format; }

  // Names of the devices that can record (0) or play (1), in device order.
  static std::vector<std::string> GetDeviceNames(int direction);
  // The device that the user's sound settings name for the direction when it exists, else the first.
  static std::string GetPreferredDevice(int direction);

private:
  bool DeviceError(int code, int deviceError, int alsaError = 0);
  bool CloseDevice(Plat::SWaveDevice*& device, const char* text);

  std::string deviceName;
  int direction = Player;
  unsigned waitTimeout = 1000;
  SSyncPoint bufferEvent;
  SWaveFormat format;
  std::vector<SWaveBuffer*> buffers;
  unsigned current = 0;
  int readPosition = NotStarted;
  Plat::SWaveDevice* outputDevice = nullptr;
  Plat::SWaveDevice* inputDevice = nullptr;
  int lastDeviceError = 0;   // device error behind the last failure
  int lastAlsaError = 0;     // the sound system's own error number, for the text
};

// Process-wide handles of optional sound libraries, loaded at start-up and released when a needed
// entry point is missing.
class SDirectSoundDLL : public SDynaLink {
public:
  SDirectSoundDLL();
  static SDirectSoundDLL& Instance();
};

class SWmvCoreDLL : public SDynaLink {
public:
  SWmvCoreDLL();
  static SWmvCoreDLL& Instance();
};

}  // namespace Tools
