#include "media/files/RecordFileEndpoint.h"

#include "media/audioproc/AudioProcessing.h"
#include "media/engine/EngineTrace.h"
#include "media/files/RecordFileChannel.h"

#include "velklib/String.h"
#include "velklib/Trace.h"

#include <ostream>

namespace Media {

SRecordFileEndpoint::SRecordFileEndpoint(const std::wstring& name, const SAudioDataFormat& format, bool appendFlag,
                                         int trace)
    : SMediaEndpoint(RoleSink, RecordFile, trace), recordingFormat(format), fileName(name), append(appendFlag) {
  SetProcessing(std::make_unique<SAudioProcessing>(this));
}

SRecordFileEndpoint::~SRecordFileEndpoint() {
  Deactivate();
  DeleteChannel(DirTransmitter);
}

bool SRecordFileEndpoint::CreateChannel(int silenceInterval, bool stopOnDtmf, const std::string& dtmfTones) {
  if (GetTransmitterChannel()) DeleteChannel(DirTransmitter);
  SetTransmitterChannel(new SRecordFileChannel(this, recordingFormat, fileName, append, silenceInterval, stopOnDtmf,
                                               dtmfTones, 15));
  AddSourceBuffers(recordingFormat, nullptr);
  VK_TRACE(Tools::TraceInfo, ControlTraceModule(), this, GetTraceValue(), "SRecordFileEndpoint::CreateChannel",
           "Create RecordFileChannel: " << Tools::ToNarrowString(fileName) << " Append=" << append
                                        << " SilenceInterval=" << silenceInterval << " DtmfTones=" << dtmfTones);
  return true;
}

bool SRecordFileEndpoint::NotifyRecordingEvent(int reason) {
  Tools::SNotifier notifier;
  {
    Tools::SWaitAndSignal guard(notifierLock);
    notifier = stopNotifier;
  }
  if (notifier) notifier.Notify(static_cast<int>(GetId()), reason);
  return true;
}

void SRecordFileEndpoint::SetStopNotifier(const Tools::SNotifier& notifier) {
  Tools::SWaitAndSignal guard(notifierLock);
  stopNotifier = notifier;
}

bool SRecordFileEndpoint::DeleteChannel(int direction) {
  SMediaEndpoint::DeleteChannel(direction);
  return true;
}

void SRecordFileEndpoint::PrintOn(std::ostream& out) const {
  out << "RecordFileEndpoint: " << GetId() << "\n  IsMediaSource=" << (IsMediaSource() ? "true" : "false")
      << "\n  IsMediaSink=" << (IsMediaSink() ? "true" : "false") << "\n";
}

}  // namespace Media
