// A conference member's audio written to a file: a media sink (kind 5) without output buffer whose
// transmitter channel records the mix of what it hears.
#pragma once

#include "media/AudioDataFormat.h"
#include "media/engine/MediaEndpoint.h"

#include <string>

namespace Media {

class SRecordFileEndpoint : public SMediaEndpoint {
public:
  SRecordFileEndpoint(const std::wstring& fileName, const SAudioDataFormat& format, bool append, int traceValue);
  ~SRecordFileEndpoint() override;

  // The record-file transmitter: the silence interval in ms (0: none), whether any DTMF key stops
  // the recording, and the keys that stop it.
  virtual bool CreateChannel(int silenceInterval, bool stopOnDtmf, const std::string& dtmfTones);
  // Tells the stop notifier (endpoint id, reason) about a file problem of the recording; the reason
  // codes are SRecordFileChannel's. Always true.
  virtual bool NotifyRecordingEvent(int reason);
  bool DeleteChannel(int direction) override;

  // Called with (endpoint id, reason code) from the saver thread; empty after construction.
  void SetStopNotifier(const Tools::SNotifier& notifier);
  const SAudioDataFormat& GetRecordingFormat() const { return recordingFormat; }
  const std::wstring& GetFileName() const { return fileName; }
  bool GetAppend() const { return append; }
  void PrintOn(std::ostream& out) const override;

private:
  SAudioDataFormat recordingFormat;
  std::wstring fileName;
  Tools::SCriticalSection notifierLock;
  Tools::SNotifier stopNotifier;
  bool append;
};

}  // namespace Media
