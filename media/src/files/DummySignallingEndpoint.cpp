#include "media/files/DummySignallingEndpoint.h"

#include "media/AudioBuffer.h"
#include "media/audioproc/AudioProcessing.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaConference.h"
#include "media/files/DummySignallingChannel.h"

#include "velklib/Trace.h"

#include <ostream>

namespace Media {

SDummySignallingEndpoint::SDummySignallingEndpoint(int trace) : SMediaEndpoint(RoleSource, DummySignalling, trace) {
  SetProcessing(std::make_unique<SAudioProcessing>(this));
  SetOutputBuffer(new SAudioBuffer(this, 11, 0, 0, false));
}

SDummySignallingEndpoint::~SDummySignallingEndpoint() {
  Deactivate();
  DeleteChannel(DirTransmitter);
  DeleteChannel(DirReceiver);
  SBaseAudioBuffer* buffer = GetOutputBuffer();
  SetOutputBuffer(nullptr);
  delete buffer;
}

bool SDummySignallingEndpoint::CreateChannel(const SAudioDataFormat& format, int direction) {
  if (format.GetFrameLength() == 0) return false;
  if (direction == DirReceiver) {
    if (GetReceiverChannel()) DeleteChannel(DirReceiver);
    SetReceiverChannel(new SDummySignallingChannel(this, DirReceiver, format));
    GetProcessing()->AddBuffer(GetOutputBuffer(), 0, true, format);
    return true;
  }
  if (direction == DirTransmitter) {
    VK_TRACE(Tools::TraceError, ControlTraceModule(), this, GetTraceValue(), "SDSigEndpoint::CreateChannel",
             "Creation of transmitter not implemented, " << GetDescription());
    return false;
  }
  return true;
}

void SDummySignallingEndpoint::PrintOn(std::ostream& out) const {
  out << "DummySignallingEndpoint: " << GetId() << "\n IsMediaSource: " << (IsMediaSource() ? "true" : "false")
      << "\n IsMediaSink: " << (IsMediaSink() ? "true" : "false") << "\n";
}

void SDummySignallingEndpoint::RegisterAsConferenceClock() {
  SMediaConference::SClockEndpointMaker maker;
  maker.create = [](int traceValue) -> SMediaEndpoint* { return new SDummySignallingEndpoint(traceValue); };
  maker.createChannel = [](SMediaEndpoint* clock, const SAudioDataFormat& format, int direction) {
    auto* dummy = dynamic_cast<SDummySignallingEndpoint*>(clock);
    return dummy && dummy->CreateChannel(format, direction);
  };
  SMediaConference::RegisterClockEndpoint(maker);
}

namespace {
// The library registers its clock itself: a conference made anywhere in the process finds it.
[[maybe_unused]] const bool g_clockRegistered = (SDummySignallingEndpoint::RegisterAsConferenceClock(), true);
}  // namespace

}  // namespace Media

// Named to the linker by every program that links the media library, so this object file, and with
// it the registration above, is part of the program even when nothing names the clock's class.
extern "C" void tarvo_media_clock_registration() {}
