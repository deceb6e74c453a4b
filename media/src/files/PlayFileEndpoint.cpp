#include "media/files/PlayFileEndpoint.h"

#include "media/audioproc/AudioProcessing.h"
#include "media/audioproc/CachePlayFileAudioBuffer.h"
#include "media/audioproc/PlayFileAudioBuffer.h"
#include "media/files/PlayFileChannel.h"

#include "velklib/String.h"

#include <sys/stat.h>

#include <ostream>

namespace Media {

namespace {
const SAudioDataFormat kLinear20(160, SAudioDataFormat::Linear, 8000, 16);
}  // namespace

SPlayFileEndpoint::SPlayFileEndpoint(const std::wstring& name, const SAudioDataFormat&, int cacheSize, int trace)
    : SMediaEndpoint(RoleSource, PlayFile, trace), fileName(name) {
  SetProcessing(std::make_unique<SAudioProcessing>(this));
  struct stat info {};
  const bool sized = ::stat(Tools::ToNarrowString(name).c_str(), &info) == 0;
  cached = cacheSize != 0 && (!sized || info.st_size > off_t(3) * cacheSize);
  if (cached)
    SetOutputBuffer(new SCachePlayFileAudioBuffer(this, fileName, cacheSize));
  else
    SetOutputBuffer(new SPlayFileAudioBuffer(this, fileName));
}

SPlayFileEndpoint::~SPlayFileEndpoint() {
  Deactivate();
  DeleteChannel(DirReceiver);
  SBaseAudioBuffer* buffer = GetOutputBuffer();
  SetOutputBuffer(nullptr);
  delete buffer;
}

bool SPlayFileEndpoint::CreateChannel(int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  if (GetReceiverChannel()) DeleteChannel(DirReceiver);
  SetReceiverChannel(new SPlayFileChannel(this, kLinear20, p1, p2, p3, p4));
  if (GetOutputBuffer()) GetOutputBuffer()->SetPlayParameters(0, p2, p3, p4);
  return GetProcessing() && GetProcessing()->AddBuffer(GetOutputBuffer(), 0, true, kLinear20);
}

bool SPlayFileEndpoint::DeleteChannel(int direction) {
  SMediaEndpoint::DeleteChannel(direction);
  return true;
}

void SPlayFileEndpoint::PrintOn(std::ostream& out) const {
  out << "PlayFileEndpoint: " << GetId() << "\n  IsMediaSource=" << (IsMediaSource() ? "true" : "false")
      << "\n  IsMediaSink=" << (IsMediaSink() ? "true" : "false") << "\n";
}

}  // namespace Media
