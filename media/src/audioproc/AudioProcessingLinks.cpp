// The links of an endpoint's audio processing: its output buffer, the input buffers of its sources,
// the input that wakes a record-file endpoint, and the volume of one input.
#include "media/audioproc/AudioProcessing.h"

#include "media/BaseAudioBuffer.h"
#include "media/dsp/Plc.h"
#include "media/dsp/Vad.h"
#include "media/echo/EchoSuppressor.h"
#include "media/engine/MediaChannel.h"
#include "media/engine/MediaEndpoint.h"

#include "velklib/LockGuard.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace Media {

#define AP_TRACE(level, name, message) \
  VK_TRACE(level, ProcessingTraceModule(), this, endpoint->GetTraceValue(), name, message)

namespace {
// Holds the link lock and the processing lock for one link change; the cycles yield while it lives.
// A change made inside one of the processing's own cycles (a filter notifier) holds the processing
// lock already: it takes no link lock, which a control thread may hold while it waits for that
// processing lock.
class LinkChange {
public:
  LinkChange(Tools::SMutex& link, Tools::SMutex& processing, std::atomic<bool>& pending, bool nested)
      : pending(pending) {
    if (!nested) {
      linkHeld.emplace(link);
      pending = true;
    }
    processingHeld.emplace(processing);
  }
  ~LinkChange() {
    processingHeld.reset();
    if (linkHeld) {
      pending = false;
      linkHeld.reset();
    }
  }
  LinkChange(const LinkChange&) = delete;
  LinkChange& operator=(const LinkChange&) = delete;

  // A short step without the processing lock: the link lock stays held, so no other change comes
  // in between, and taking the processing lock again keeps the order link before processing.
  void ReleaseProcessing() { processingHeld->Unlock(); }
  void RetakeProcessing() { processingHeld->Lock(); }

private:
  std::atomic<bool>& pending;
  std::optional<Tools::SLockGuard<Tools::SMutex>> linkHeld;
  std::optional<Tools::SLockGuard<Tools::SMutex>> processingHeld;
};
}  // namespace

bool SAudioProcessing::InOwnCycle() const {
  const std::thread::id self = std::this_thread::get_id();
  return transmitThread.load() == self || receiveThread.load() == self;
}

bool SAudioProcessing::AddBuffer(SBaseAudioBuffer* buffer, int reserved, int role, const SAudioDataFormat& format) {
  static const char* const kName = "SAudioProcessing::AddBuffer";
  if (role != RoleOutput && role != RoleInput) return false;
  LinkChange change(linkLock, processingLock, linkChangePending, InOwnCycle());
  if (!buffer) {
    AP_TRACE(Tools::TraceWarning, kName, " Tried to add NULL-buffer with AddBuffer " << Label());
    return false;
  }
  if (reserved != 0) return true;
  const auto& settings = endpoint->ProcessingSettings();
  const int type = endpoint->GetKind();
  if (role == RoleOutput) {
    if (output) {
      AP_TRACE(Tools::TraceInfo, kName,
               " AddBuffer: Writer already exists (OldABId=" << output->GetId() << " NewABId=" << buffer->GetId() << ") "
                                                            << Label());
      return true;
    }
    buffer->SetWriterMark(1);
    output = buffer;
    // The buffer's lock is taken without the processing lock: a reader that decodes a coded frame
    // holds the buffer's lock and then takes this processing's lock (a receive cycle without a
    // frame buffer yet refuses its frame meanwhile).
    change.ReleaseProcessing();
    const bool attached = buffer->AttachWriter(format);
    change.RetakeProcessing();
    if (!attached) {
      AP_TRACE(Tools::TraceWarning, kName, " ULO Writer Already Exist, AP: ULI ID=" << buffer->GetId() << " " << Label());
      return false;
    }
    const int frame = std::clamp(format.GetSamplesPerFrame(), 1, kMaxFrame);
    frameCapacity = kMaxFrame;
    frameBuffer.reset(new int16_t[kMaxFrame]());
    silenceVad = std::make_unique<VadState>();
    agcVad = std::make_unique<VadState>();
    VadInit(silenceVad.get(), frame, settings.conferenceMember ? options.agcSilenceLevel : settings.silenceLevel);
    VadInit(agcVad.get(), frame, options.agcSilenceLevel);
    AP_TRACE(Tools::TraceInfo, kName, " AddBuffer ULO=" << buffer->GetId() << " " << Label());
    if (type == SMediaEndpoint::Rtp && settings.conferenceMember) {
      if (!options.disableEs) {
        endpoint->SetEchoMode(5);
        if (!suppressor) suppressor = std::make_unique<ESInstance>();
        ESinit(suppressor.get(), endpoint->GetId() | (1u << 30), 160, 13);
        AP_TRACE(Tools::TraceInfo, kName, "Using ES on RTP endpoint in network direction  EP=" << Label());
      }
      if (!options.disablePlc && !plc) {
        plc.reset(new (std::nothrow) PlcState());
        if (!plc) AP_TRACE(Tools::TraceFatal, kName, "Could not allocate memory for PLC !!!");
      }
    }
    if (plc) {
      if (PlcReset(plc.get(), 0, frame) != 0) {
        AP_TRACE(Tools::TraceFatal, kName, "PLC Reset failed!!! " << Label());
        plc.reset();
      } else {
        AP_TRACE(Tools::TraceInfo, kName, "PLC resetted " << Label());
      }
    }
    return true;
  }

  waitTimeout = std::max(1, format.GetFrameLength()) * 3 / 2;
  if (readers.count(buffer->GetId())) {
    AP_TRACE(Tools::TraceInfo, kName,
             " AddBuffer ULI=" << buffer->GetId() << " already done (additional call is ok) " << Label());
    return true;
  }
  Tools::SSyncPointAck* signal = nullptr;
  bool callTransmitOnce = false;
  if (type == SMediaEndpoint::Rtp) {
    const IAudioBufferEndpoint* owner = buffer->GetEndpoint();
    if (!(owner && owner->GetEndpointType() == SMediaEndpoint::Rtp)) {
      SMediaChannel* channel = endpoint->GetTransmitterChannel();
      if (channel && channel->IsRunning())
        signal = &endpoint->NewDataSyncPoint();
      else
        callTransmitOnce = true;
    }
  } else if (type == SMediaEndpoint::RecordFile) {
    signal = &endpoint->NewDataSyncPoint();
  }
  const int reader = buffer->AttachReader(signal, format, endpoint, callTransmitOnce);
  if (reader >= 0 && !readers.count(buffer->GetId())) {
    readers[buffer->GetId()] = reader;
    inputs.push_back(buffer);
    AP_TRACE(Tools::TraceInfo, kName,
             " AddBuffer ULI=" << buffer->GetId() << " ReaderId=" << reader << " List size=" << inputs.size() << " "
                               << Label());
    if (type == SMediaEndpoint::RecordFile) SelectSignaller(false);
  } else {
    AP_TRACE(Tools::TraceWarning, kName,
             " Wrong ULI AB object ID AP: ULI ID=" << buffer->GetId() << " Reader ID = " << reader
                                                   << ", List size=" << inputs.size() << " " << Label());
    return false;
  }
  return true;
}

bool SAudioProcessing::RemoveBuffer(SBaseAudioBuffer* buffer) {
  static const char* const kName = "SAudioProcessing::RemoveBuffer";
  LinkChange change(linkLock, processingLock, linkChangePending, InOwnCycle());
  // A filter notifier of this endpoint's own transmit cycle may unlink a source: the cycle is past
  // its mix then, and waiting for it would never end.
  while (transmitBusy.load() && transmitThread.load() != std::this_thread::get_id()) {
    change.ReleaseProcessing();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    change.RetakeProcessing();
  }
  if (!buffer) return false;
  if (buffer == output) {
    AP_TRACE(Tools::TraceInfo, kName, " RemoveBuffer ULO=" << buffer->GetId() << " " << Label());
    frameBuffer.reset();
    frameCapacity = 0;
    silenceVad.reset();
    agcVad.reset();
    if (endpoint->GetKind() == SMediaEndpoint::Rtp && endpoint->ProcessingSettings().conferenceMember)
      suppressor.reset();
    // Without the processing lock, as AddBuffer attaches it.
    change.ReleaseProcessing();
    const bool detached = buffer->DetachWriter();
    change.RetakeProcessing();
    if (detached && output == buffer) output = nullptr;
    return detached;
  }
  if (!FindInput(buffer)) return false;
  AP_TRACE(Tools::TraceInfo, kName,
           " RemoveBuffer ULI=" << buffer->GetId() << ", List size=" << (inputs.size() - 1) << " " << Label());
  if (!buffer->DetachReader(ReaderOf(buffer))) return false;
  readers.erase(buffer->GetId());
  if (lastTaken == buffer) lastTaken = nullptr;
  inputs.erase(std::remove(inputs.begin(), inputs.end(), buffer), inputs.end());
  if (endpoint->GetKind() == SMediaEndpoint::RecordFile) SelectSignaller(false);
  return true;
}

bool SAudioProcessing::SelectSignaller(bool lock) {
  if (endpoint->GetKind() != SMediaEndpoint::RecordFile) {
    AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::SelectSignaller",
             "called SelectSignaller for Endpoint != RecordFileEp " << Label());
    return false;
  }
  std::unique_ptr<LinkChange> change;
  if (lock) change = std::make_unique<LinkChange>(linkLock, processingLock, linkChangePending, InOwnCycle());
  const IAudioBufferEndpoint* preferred = endpoint->GetSignaller();
  SBaseAudioBuffer* chosen = nullptr;
  SBaseAudioBuffer* fallback = nullptr;
  for (SBaseAudioBuffer* b : inputs) {
    b->SetSignallingMechanism(ReaderOf(b), nullptr, false);
    if (!fallback && b->GetEndpoint() && SMediaEndpoint::IsSignallingKind(b->GetEndpoint()->GetEndpointType()))
      fallback = b;
    if (!chosen && preferred && b->GetEndpoint() == preferred) chosen = b;
  }
  if (!chosen) chosen = fallback ? fallback : (inputs.empty() ? nullptr : inputs.front());
  if (chosen) chosen->SetSignallingMechanism(ReaderOf(chosen), &endpoint->NewDataSyncPoint(), false);
  return true;
}

bool SAudioProcessing::ResetSignaller(bool lock) {
  if (endpoint->GetKind() != SMediaEndpoint::RecordFile) {
    AP_TRACE(Tools::TraceInfo3, "SAudioProcessing::ResetSignaller",
             "called ResetSignaller for Endpoint != RecordFileEp " << Label());
    return false;
  }
  std::unique_ptr<LinkChange> change;
  if (lock) change = std::make_unique<LinkChange>(linkLock, processingLock, linkChangePending, InOwnCycle());
  for (SBaseAudioBuffer* b : inputs) b->SetSignallingMechanism(ReaderOf(b), nullptr, false);
  return true;
}

bool SAudioProcessing::SetInputVolume(int volume, SBaseAudioBuffer* buffer) {
  if (!buffer) return false;
  Tools::SWaitAndSignal guard(processingLock);
  const int reader = ReaderOf(buffer);
  if (reader < 0) {
    AP_TRACE(Tools::TraceWarning, "SAudioProcessing::SetInputVolume", "Buffer is not a input buffer " << Label());
    return false;
  }
  return buffer->SetReaderVolume(volume, reader);
}

}  // namespace Media
