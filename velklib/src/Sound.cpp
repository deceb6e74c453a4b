#include "ChannelPlat.h"
#include "velklib/Sound.h"

#ifdef TARVO_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <chrono>

#include "velklib/Registry.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

unsigned SoundModule() { return Plat::IoTraceModule(); }

// A sound-system error number as a device error.
int DeviceErrorOf(int alsaError) {
  switch (-alsaError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return WaveErrBadDeviceId;
    case EBUSY:
      return WaveErrAllocated;
    case ENOMEM:
      return WaveErrNoMemory;
    case EINVAL:
      return WaveErrBadFormat;
    case EBADFD:
      return WaveErrInvalidHandle;
    case ENOTSUP:
      return WaveErrNotSupported;
    default:
      return WaveErrGeneral;
  }
}

const char* DeviceErrorText(int error) {
  switch (error) {
    case WaveErrGeneral: return "Unspecified device error";
    case WaveErrBadDeviceId: return "The device identifier is out of range or names no device";
    case WaveErrAllocated: return "The device is already in use";
    case WaveErrInvalidHandle: return "The device handle is invalid";
    case WaveErrNoMemory: return "Not enough memory for the device";
    case WaveErrNotSupported: return "No device or buffers for this operation";
    case WaveErrInvalidParam: return "Invalid parameter passed to the device";
    case WaveErrBadFormat: return "The device does not support the wave format";
    case WaveErrStillPlaying: return "The device is still playing";
    case WaveErrUnprepared: return "The buffer is not prepared";
    default: return nullptr;
  }
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace Plat {

#ifdef TARVO_HAVE_ALSA

// One open sound device. Its worker thread stands in for the driver: it plays or fills the queued
// buffers in order, marks each one done and signals the channel's event.
class SWaveDevice {
public:
  SWaveDevice(int direction, SSyncPoint& event) : direction(direction), event(event) {}
  ~SWaveDevice() { Shut(); }

  // 0 or the sound system's (negative) error.
  int Open(const std::string& name, const SWaveFormat& format) {
    int e = snd_pcm_open(&pcm, name.c_str(),
                         direction == SSoundChannel::Player ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                         SND_PCM_NONBLOCK);
    if (e < 0) {
      pcm = nullptr;
      return e;
    }
    snd_pcm_format_t f = SND_PCM_FORMAT_UNKNOWN;
    switch (format.GetBitsPerSample()) {
      case 8: f = SND_PCM_FORMAT_U8; break;
      case 16: f = SND_PCM_FORMAT_S16_LE; break;
      case 24: f = SND_PCM_FORMAT_S24_3LE; break;
      case 32: f = SND_PCM_FORMAT_S32_LE; break;
      default: break;
    }
    if (format.GetFormatTag() != SWaveFormat::TagPcm || f == SND_PCM_FORMAT_UNKNOWN) e = -EINVAL;
    if (e == 0)
      e = snd_pcm_set_params(pcm, f, SND_PCM_ACCESS_RW_INTERLEAVED, format.GetChannels(), format.GetSamplesPerSec(),
                             1, 200000);
    if (e < 0) {
      snd_pcm_close(pcm);
      pcm = nullptr;
      return e;
    }
    frameBytes = format.GetBlockAlign();
    worker = std::thread([this] { Run(); });
    return 0;
  }

  // Hands a prepared buffer to the device (played, or filled when recording runs).
  int Add(SWaveBuffer* buffer) {
    SWaveHeader& h = buffer->GetHeader();
    if (!(h.flags.load() & SWaveBuffer::FlagPrepared)) return WaveErrUnprepared;
    std::lock_guard<std::mutex> g(m);
    h.bytesRecorded = 0;
    h.flags = (h.flags.load() & ~unsigned(SWaveBuffer::FlagDone)) | SWaveBuffer::FlagInQueue;
    queue.push_back(buffer);
    cv.notify_all();
    return WaveErrNone;
  }

  int Start() {
    std::lock_guard<std::mutex> g(m);
    running = true;
    cv.notify_all();
    return WaveErrNone;
  }

  // Stops playing or recording and returns every buffer as done.
  int Reset() {
    std::unique_lock<std::mutex> g(m);
    resetting = true;
    cv.notify_all();
    idle.wait(g, [this] { return !busy; });
    for (SWaveBuffer* b : queue) Complete(b);
    queue.clear();
    if (pcm) snd_pcm_drop(pcm);
    if (pcm) snd_pcm_prepare(pcm);
    running = false;
    resetting = false;
    return WaveErrNone;
  }

  // WaveErrStillPlaying while a buffer is on its way; else ends the device.
  int Close() {
    {
      std::lock_guard<std::mutex> g(m);
      if (busy || !queue.empty()) return WaveErrStillPlaying;
    }
    Shut();
    return WaveErrNone;
  }

  bool Holds(SWaveBuffer* buffer) {
    std::lock_guard<std::mutex> g(m);
    return std::find(queue.begin(), queue.end(), buffer) != queue.end() || current == buffer;
  }

  int LastError() const { return lastError.load(); }

private:
  void Shut() {
    {
      std::lock_guard<std::mutex> g(m);
      quit = true;
      cv.notify_all();
    }
    if (worker.joinable()) worker.join();
    if (pcm) {
      if (direction == SSoundChannel::Player) {
        // Whatever was written reaches the device before it is closed.
        snd_pcm_nonblock(pcm, 0);
        snd_pcm_drain(pcm);
      }
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
  }

  void Complete(SWaveBuffer* b) {
    SWaveHeader& h = b->GetHeader();
    h.flags = (h.flags.load() & ~unsigned(SWaveBuffer::FlagInQueue)) | SWaveBuffer::FlagDone;
    event.Signal();
  }

  void Run() {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [this] {
        return quit || (!resetting && !queue.empty() && (direction == SSoundChannel::Player || running));
      });
      if (quit) return;
      current = queue.front();
      queue.pop_front();
      busy = true;
      g.unlock();
      Transfer(current);
      g.lock();
      busy = false;
      Complete(current);
      current = nullptr;
      idle.notify_all();
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> g(m);
    return quit || resetting;
  }

  // Plays or fills one buffer, waiting on the device in short steps so that a reset is seen.
  void Transfer(SWaveBuffer* b) {
    SWaveHeader& h = b->GetHeader();
    unsigned frames = frameBytes ? h.bufferLength / frameBytes : 0;
    unsigned done = 0;
    bool capture = direction == SSoundChannel::Recorder;
    if (capture && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
    while (done < frames && !Stopping()) {
      snd_pcm_sframes_t n = capture ? snd_pcm_readi(pcm, h.data + done * frameBytes, frames - done)
                                    : snd_pcm_writei(pcm, h.data + done * frameBytes, frames - done);
      if (n == -EAGAIN) {
        snd_pcm_wait(pcm, 50);
      } else if (n < 0) {
        lastError = static_cast<int>(n);
        if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) break;
        if (capture) snd_pcm_start(pcm);
      } else {
        done += static_cast<unsigned>(n);
      }
    }
    h.bytesRecorded = done * frameBytes;
  }

  int direction;
  SSyncPoint& event;
  snd_pcm_t* pcm = nullptr;
  unsigned frameBytes = 0;
  std::thread worker;
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable idle;
  std::deque<SWaveBuffer*> queue;
  SWaveBuffer* current = nullptr;
  bool busy = false;
  bool running = false;
  bool resetting = false;
  bool quit = false;
  std::atomic<int> lastError{0};
};

#else

// Built without the sound system: SSoundChannel::Open fails before it makes a device, so these
// members are never reached; they keep the channel's code the same in both builds.
class SWaveDevice {
public:
  SWaveDevice(int, SSyncPoint&) {}
  int Open(const std::string&, const SWaveFormat&) { return -ENOTSUP; }
  int Add(SWaveBuffer*) { return WaveErrNotSupported; }
  int Start() { return WaveErrNotSupported; }
  int Reset() { return WaveErrNotSupported; }
  int Close() { return WaveErrNone; }
  bool Holds(SWaveBuffer*) { return false; }
  int LastError() const { return -ENOTSUP; }
};

#endif

}  // namespace Plat

// ---------------------------------------------------------------------------------------------------
// SWaveBuffer

SWaveBuffer::SWaveBuffer(int size) : SSimpleArray(size) {
  header.flags = FlagDone;
  header.loops = 0;
}

SWaveBuffer::~SWaveBuffer() { Unprepare(); }

int SWaveBuffer::Prepare(Plat::SWaveDevice* target, unsigned length) {
  int e = Unprepare();
  if (e != WaveErrNone) return e;
  if (target == nullptr) return WaveErrInvalidHandle;
  header.data = data;
  header.bufferLength = length;
  header.user = this;
  header.bytesRecorded = 0;
  header.flags = header.flags.load() | FlagPrepared;
  device = target;
  return WaveErrNone;
}

int SWaveBuffer::PrepareForPlay(Plat::SWaveDevice* outputDevice, int* length) {
  if (length == nullptr) return WaveErrInvalidParam;
  *length = std::clamp(*length, 0, size);
  return Prepare(outputDevice, static_cast<unsigned>(*length));
}

int SWaveBuffer::PrepareForRecord(Plat::SWaveDevice* inputDevice) { return Prepare(inputDevice, static_cast<unsigned>(size)); }

int SWaveBuffer::Unprepare() {
  if (device != nullptr && device->Holds(this)) return WaveErrStillPlaying;
  device = nullptr;
  header.flags = (header.flags.load() & ~unsigned(FlagPrepared | FlagInQueue)) | FlagDone;
  return WaveErrNone;
}

// ---------------------------------------------------------------------------------------------------
// SSoundChannel

SSoundChannel::SSoundChannel(int dir) : direction(dir) { format.SetPcm(1, 8000, 16); }

SSoundChannel::~SSoundChannel() {
  Close();
  for (SWaveBuffer* b : buffers) delete b;
}

bool SSoundChannel::IsOpen() const { return outputDevice != nullptr || inputDevice != nullptr; }

bool SSoundChannel::DeviceError(int code, int deviceError, int alsaError) {
  lastDeviceError = deviceError;
  lastAlsaError = alsaError;
  SetError(code, deviceError, ChannelSlotGeneral);
  return false;
}

std::string SSoundChannel::GetErrorText(int slot) const {
  int os = GetOsError(slot);
  if (os != 0 && os == lastDeviceError) {
    if (const char* text = DeviceErrorText(os)) {
      std::string result = text;
#ifdef TARVO_HAVE_ALSA
      if (lastAlsaError < 0) result += std::string(" (") + snd_strerror(lastAlsaError) + ")";
#else
      if (lastAlsaError == -ENOTSUP) result += " (built without a sound system)";
#endif
      return result.substr(0, 256);
    }
  }
  return SChannel::GetErrorText(slot);
}

std::vector<std::string> SSoundChannel::GetDeviceNames(int dir) {
  std::vector<std::string> names;
#ifdef TARVO_HAVE_ALSA
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return names;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    bool fits = io == nullptr || strcmp(io, dir == Recorder ? "Input" : "Output") == 0;
    if (name != nullptr && fits) names.push_back(name);
    free(name);
    free(io);
  }
  snd_device_name_free_hint(hints);
#else
  (void)dir;
#endif
  return names;
}

std::string SSoundChannel::GetPreferredDevice(int dir) {
  auto names = GetDeviceNames(dir);
  std::string preferred;
  SRegistryKey key("HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Sound Mapper", SRegistryKey::AccessRead);
  if (key.IsOpen() && key.ReadString(dir == Player ? "Playback" : "Record", preferred)) {
    for (const auto& n : names)
      if (Lower(n) == Lower(preferred)) return n;
  }
  return names.empty() ? std::string() : names.front();
}

bool SSoundChannel::Open(const std::string& device, int dir, unsigned channels, unsigned rate, unsigned bits) {
  Close();
#ifndef TARVO_HAVE_ALSA
  return DeviceError(ChannelNotOpen, WaveErrNotSupported, -ENOTSUP);
#endif
  if (dir != Recorder && dir != Player) return DeviceError(ChannelNotOpen, WaveErrBadDeviceId);
  auto names = GetDeviceNames(dir);
  std::string name;
  if (!device.empty() && device[0] == '#') {
    const std::string digits = device.substr(1);
    bool number = !digits.empty() && digits.size() < 10 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
    unsigned long index = number ? std::stoul(digits) : names.size();
    if (index >= names.size()) return DeviceError(ChannelNotOpen, WaveErrBadDeviceId);
    name = names[index];
  } else {
    for (const auto& n : names)
      if (Lower(n) == Lower(device)) name = n;
    // Devices that the sound system's configuration defines without listing them (file and plug
    // devices with arguments) are opened by their name as given.
    if (name.empty()) name = device;
  }
  if (name.empty()) return DeviceError(ChannelNotOpen, WaveErrBadDeviceId);
  if (rate < 1000 || bits < 8 || bits % 8 != 0 || channels == 0 || channels > 0xFFFF)
    return DeviceError(ChannelNotOpen, WaveErrBadFormat);

  deviceName = name;
  format.SetPcm(channels, rate, bits);
  direction = dir;
  auto* dev = new Plat::SWaveDevice(dir, bufferEvent);
  int e = dev->Open(name, format);
  if (e < 0) {
    delete dev;
    return DeviceError(ChannelNotOpen, DeviceErrorOf(e), e);
  }
  (dir == Player ? outputDevice : inputDevice) = dev;
  handle = 0;
  current = 0;
  readPosition = NotStarted;
  SetError(ChannelNoError, 0, ChannelSlotGeneral);
  return true;
}

bool SSoundChannel::SetBuffers(unsigned length, unsigned count) {
  unsigned perMs = format.GetSamplesPerSec() / 1000;
  unsigned bytesPerSample = format.GetBitsPerSample() / 8;
  if (perMs == 0 || bytesPerSample == 0 || length > 0x7FFFFFFF) {
    SetError(ChannelBadParameter, EINVAL, ChannelSlotGeneral);
    return false;
  }
  if (outputDevice) outputDevice->Reset();
  if (inputDevice) inputDevice->Reset();
  for (SWaveBuffer* b : buffers) delete b;
  buffers.clear();
  for (unsigned i = 0; i < count; ++i) buffers.push_back(new SWaveBuffer(static_cast<int>(length)));
  waitTimeout = static_cast<unsigned>(static_cast<unsigned long long>(length) * count / perMs / bytesPerSample * 20);
  current = 0;
  readPosition = NotStarted;
  return true;
}

bool SSoundChannel::Write(const void* data, int length) {
  lastWriteCount = 0;
  if (outputDevice == nullptr || buffers.empty()) return DeviceError(ChannelMiscellaneous, WaveErrNotSupported);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int remaining = std::max(length, 0);
  while (remaining > 0) {
    SWaveBuffer* b = buffers[current];
    if (b->IsDone()) {
      int n = remaining;
      int e = b->PrepareForPlay(outputDevice, &n);
      if (e != WaveErrNone) return DeviceError(ChannelNotOpen, e);
      if (n <= 0) return DeviceError(ChannelMiscellaneous, WaveErrInvalidParam);
      memcpy(b->GetPointer(0), p, static_cast<size_t>(n));
      e = outputDevice->Add(b);
      if (e != WaveErrNone) return DeviceError(ChannelMiscellaneous, e);
      p += n;
      remaining -= n;
      lastWriteCount += n;
      current = (current + 1) % buffers.size();
    } else if (!bufferEvent.Wait(STimeInterval(waitTimeout))) {
      return DeviceError(ChannelMiscellaneous, WaveErrGeneral);
    }
  }
  return true;
}

bool SSoundChannel::IsBufferReady() {
  if (readPosition == NotStarted || buffers.empty()) return true;
  return buffers[current]->IsDone();
}

bool SSoundChannel::WaitForBuffer() {
  if (readPosition == NotStarted || buffers.empty()) return false;
  while (!buffers[current]->IsDone())
    if (!bufferEvent.Wait(STimeInterval(waitTimeout))) return false;
  return true;
}

bool SSoundChannel::Read(void* buffer, int length) {
  lastReadCount = 0;
  if (inputDevice == nullptr || buffers.empty()) return DeviceError(ChannelMiscellaneous, WaveErrNotSupported);
  if (readPosition == NotStarted) {
    for (SWaveBuffer* b : buffers) {
      int e = b->PrepareForRecord(inputDevice);
      if (e == WaveErrNone) e = inputDevice->Add(b);
      if (e != WaveErrNone) return DeviceError(ChannelNotOpen, e);
    }
    readPosition = 0;
    inputDevice->Start();
  }
  if (!WaitForBuffer()) return DeviceError(ChannelMiscellaneous, WaveErrGeneral);
  SWaveBuffer* b = buffers[current];
  int recorded = static_cast<int>(b->GetHeader().bytesRecorded.load());
  int n = std::min(std::max(length, 0), recorded - readPosition);
  if (n <= 0) return false;
  memcpy(buffer, b->GetPointer(0) + readPosition, static_cast<size_t>(n));
  lastReadCount = n;
  readPosition += n;
  if (readPosition >= recorded) {
    int e = b->PrepareForRecord(inputDevice);
    if (e == WaveErrNone) e = inputDevice->Add(b);
    if (e != WaveErrNone) return DeviceError(ChannelMiscellaneous, e);
    current = (current + 1) % buffers.size();
    readPosition = 0;
  }
  return true;
}

bool SSoundChannel::Abort() {
  int e = WaveErrNone;
  if (outputDevice) e = outputDevice->Reset();
  if (inputDevice) e = inputDevice->Reset();
  for (SWaveBuffer* b : buffers) {
    int u = b->Unprepare();
    if (u != WaveErrNone) e = u;
  }
  current = 0;
  readPosition = NotStarted;
  if (e != WaveErrNone) return DeviceError(ChannelMiscellaneous, e);
  return true;
}

bool SSoundChannel::CloseDevice(Plat::SWaveDevice*& device, const char* text) {
  if (device == nullptr) return true;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (device->Close() != WaveErrStillPlaying) {
      delete device;
      device = nullptr;
      return true;
    }
    VK_TRACE(TraceError, SoundModule(), this, 0, "SSncChn::Close", text << attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    device->Reset();
  }
  return false;
}

bool SSoundChannel::Close() {
  if (!IsOpen()) return false;
  Abort();
  bool closedOut = CloseDevice(outputDevice, "Could not close wave-out device, Count=");
  bool closedIn = CloseDevice(inputDevice, "Could not close wave-in device, Count=");
  if (!closedOut || !closedIn) DeviceError(ChannelMiscellaneous, WaveErrStillPlaying);
  // A device that would not close is ended anyway: nothing may keep pointing at this channel, and
  // its worker stops at its next step.
  for (SWaveBuffer* b : buffers) b->Unprepare();
  delete outputDevice;
  delete inputDevice;
  outputDevice = inputDevice = nullptr;
  current = 0;
  readPosition = NotStarted;
  handle = -1;
  return true;
}

// ---------------------------------------------------------------------------------------------------

SDirectSoundDLL::SDirectSoundDLL() : SDynaLink("DSOUND.DLL") {
  void* f = nullptr;
  for (const char* name : {"DirectSoundCreate", "DirectSoundCaptureCreate", "DirectSoundEnumerateA",
                           "DirectSoundCaptureEnumerateA"})
    if (!GetFunction(name, f)) {
      Close();
      break;
    }
}

SDirectSoundDLL& SDirectSoundDLL::Instance() {
  static SDirectSoundDLL instance;
  return instance;
}

SWmvCoreDLL::SWmvCoreDLL() : SDynaLink("WMVCORE.DLL") {
  void* f = nullptr;
  if (!GetFunction("WMCreateReader", f)) Close();
}

SWmvCoreDLL& SWmvCoreDLL::Instance() {
  static SWmvCoreDLL instance;
  return instance;
}

}  // namespace Tools
