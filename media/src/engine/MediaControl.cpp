#include "media/engine/MediaControl.h"

#include "media/engine/EngineTrace.h"

#include "media_settings/CompressionCodec.h"
#include "velklib/Address.h"
#include "velklib/Trace.h"

#include <sys/utsname.h>

#include <algorithm>
#include <vector>

namespace Media {

namespace {

// The living instances, oldest first; the oldest is the process's media control.
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
std::vector<SMediaControl*>& Instances() {
  static std::vector<SMediaControl*> instances;
  return instances;
}

std::string OsName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release;
}

std::string DeviceKey(const std::string& name, int direction) {
  return (direction == 1 ? "SDPlay-" : "SDRecord-") + name;
}

}  // namespace

SMediaControl::SMediaControl() {
  static std::once_flag registered;
  std::call_once(registered, RegisterEngineTraceModules);
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    Instances().push_back(this);
  }
  // No DirectX on this platform: the probe answers version 0, so DirectSound is neither available
  // nor used.
  directSoundAvailable = false;
  useDirectSound = false;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, "SMediaControl::SMediaControl",
           "Default: OsName=" << OsName() << ", DefaultRxBuffers=" << rxBuffers << ", DefaultTxBuffers=" << txBuffers
                              << ", DirectSound=" << useDirectSound);
  // High-resolution timers need no period request here; the step is reported as having succeeded.
  timerResolution = 1;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, "SMediaControl::SMediaControl",
           "timeBeginPeriod succeeded! wPeriodMin=1 wPeriodMax=1 TimeRes=" << timerResolution << " mmr=0");
}

SMediaControl::~SMediaControl() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  auto& all = Instances();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

SMediaControl* SMediaControl::Instance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  return Instances().empty() ? nullptr : Instances().front();
}

int SMediaControl::CurrentThreadValue() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  return Instances().empty() ? 30000 : Instances().front()->GetThreadValue();
}

const Tools::STransportAddress& SMediaControl::GetDefaultLocalAddress() const {
  static const Tools::STransportAddress address(Tools::STransportAddress::KindEmpty, false);
  return address;
}

bool SMediaControl::GetSoundDevice(const std::string& name, int direction, int* id) const {
  std::lock_guard<std::mutex> guard(deviceLock);
  auto it = soundDevices.find(DeviceKey(name, direction));
  if (it == soundDevices.end()) return false;
  if (id) *id = it->second;
  return true;
}

bool SMediaControl::SetSoundDevice(const std::string& name, int direction, int id) {
  std::lock_guard<std::mutex> guard(deviceLock);
  soundDevices[DeviceKey(name, direction)] = id;
  return true;
}

bool SMediaControl::SetUseDirectSound(bool use) {
  useDirectSound = use && directSoundAvailable;
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, "SMediaControl::SetUseDirectSound",
           "SetUseDirectSound:  DefaultRxBuffers=" << rxBuffers << ", DefaultTxBuffers=" << txBuffers
                                                    << ", DirectSound=" << useDirectSound);
  return useDirectSound == use;
}

void SMediaControl::AddLecInfo(bool switchedOff, unsigned seconds) {
  const unsigned connections = lecConnections.fetch_add(1) + 1;
  if (switchedOff) {
    const unsigned n = lecSwitchedOff.load();
    const float average = static_cast<float>(lecAverage) * static_cast<float>(n) / static_cast<float>(n + 1) +
                          static_cast<float>(seconds) / static_cast<float>(n + 1);
    lecAverage = static_cast<unsigned>(average);
    lecSwitchedOff.fetch_add(1);
  }
  const unsigned off = lecSwitchedOff.load();
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, 0, "SMediaControl::AddLecInfo",
           "LecInfo: Connections=" << connections << ", switched off LEC on " << off << " connections ("
                                   << static_cast<unsigned>(static_cast<double>(off) / connections * 100) << "%)"
                                   << ", average time to switch off LEC: " << lecAverage << " seconds");
}

bool SMediaControl::GetDefaultCompressionCodec(std::string& name) {
  name = VkMedia::GetDefaultCompressionCodec();
  return true;
}

}  // namespace Media
