#include "media/audioproc/AudioRecorder.h"

#include "media/AudioDataFormat.h"
#include "media/engine/EngineTrace.h"
#include "media/engine/MediaControl.h"

#include "velklib/Home.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace Media {

#define REC_TRACE(level, name, message) VK_TRACE(level, ControlTraceModule(), this, endpointId, name, message)

SAudioRecorder::SAudioRecorder(uint32_t id) : endpointId(id) {
  REC_TRACE(Tools::TraceInfo, "SAudioRecorder::SAudioRecorder",
            "Created new AudioRecorder - TempDir=" << Tools::Plat::TempFolder());
}

SAudioRecorder::~SAudioRecorder() {
  REC_TRACE(Tools::TraceInfo, "SAudioRecorder::~SAudioRecorder", "Destroyed AudioRecorder");
  if (open) file->FinishWrite(dataSize / 4);
}

bool SAudioRecorder::Open(const std::string& recordPath, const std::string& target, int recordCodec, bool move) {
  Tools::SWaitAndSignal guard(lock);
  if (open) return false;
  file = std::make_unique<Tools::SWaveFile>();
  Tools::SWaveFormat format;
  format.SetPcm(2, 8000, 16);
  if (!file->Create(Tools::Utf8ToWide(recordPath), format, 0)) {
    REC_TRACE(Tools::TraceWarning, "SAudioRecorder::Open", "Failed to create " << recordPath);
    file.reset();
    return false;
  }
  ::chmod(recordPath.c_str(), 0600);
  open = true;
  path = recordPath;
  destination = target;
  codec = recordCodec;
  compressAndMove = move;
  dataSize = 0;
  frameLength = 0;
  receivePending = false;
  return true;
}

bool SAudioRecorder::WritePairs(const int16_t* left, const int16_t* right, int count) {
  if (!open) return true;
  int16_t pairs[2048];
  for (int i = 0; i < count; ++i) {
    pairs[2 * i] = left[i];
    pairs[2 * i + 1] = right[i];
  }
  dataSize += uint32_t(count) * 4;
  return file->Write(reinterpret_cast<const unsigned char*>(pairs), count * 4);
}

bool SAudioRecorder::ReceiveSide(const int16_t* frame, int count) {
  Tools::SWaitAndSignal guard(lock);
  if (count <= 0 || count > 1024 || !frame) return false;
  if (frameLength == 0) frameLength = count;
  if (count != frameLength) return false;
  if (receivePending) WritePairs(receiveStore, silence, count);
  std::copy(frame, frame + count, receiveStore);
  receivePending = true;
  return true;
}

bool SAudioRecorder::TransmitSide(const int16_t* frame, int count) {
  Tools::SWaitAndSignal guard(lock);
  if (count <= 0 || count > 1024 || !frame) return false;
  if (frameLength == 0) frameLength = count;
  if (count != frameLength) return false;
  WritePairs(receivePending ? receiveStore : silence, frame, count);
  receivePending = false;
  return true;
}

bool SAudioRecorder::CompressAndMove() {
  Tools::SWaitAndSignal guard(lock);
  if (open) {
    REC_TRACE(Tools::TraceInfo2, "SAudioRecorder::CompressAndMove", "Close file " << path << " datasize=" << dataSize);
    file->FinishWrite(dataSize / 4);
    file.reset();
    open = false;
    if (dataSize == 0) {
      if (std::remove(path.c_str()) == 0)
        REC_TRACE(Tools::TraceInfo2, "SAudioRecorder::CompressAndMove", "Removed file " << path << " because of size 0");
      else
        REC_TRACE(Tools::TraceWarning, "SAudioRecorder::CompressAndMove", "Failed to remove 0-size file " << path);
    }
  }
  if (compressAndMove && dataSize != 0) {
    REC_TRACE(Tools::TraceInfo2, "SAudioRecorder::CompressAndMove", "Starting thread to compress and move the recorded file");
    // Made suspended: once resumed it deletes itself when done, possibly before Resume returns, so it
    // is not touched after that. One whose thread could not be made is deleted here.
    auto* thread = new SCompressAndMoveThread(endpointId, path, destination, codec);
    if (thread->HasThread())
      thread->Resume();
    else
      delete thread;
    compressAndMove = false;
  }
  return true;
}

// ---- the thread ------------------------------------------------------------------------------------

SAudioRecorder::SCompressAndMoveThread::SCompressAndMoveThread(uint32_t id, const std::string& from,
                                                               const std::string& to, int recordCodec)
    : Tools::SThread(10000, DeleteWhenEnded, PriorityNormal), endpointId(id), source(from), destination(to),
      codec(recordCodec == 8 ? 3 : recordCodec) {}

SAudioRecorder::SCompressAndMoveThread::~SCompressAndMoveThread() {
  WaitForTermination(Tools::STimeInterval(30000));
}

void SAudioRecorder::SCompressAndMoveThread::MakeMono() {
  static const char* const kName = "SAudioRec::SCmprAndMvThrd::Main";
  Tools::SWaveFile in;
  Tools::SWaveFormat format;
  unsigned dataSize = 0, dataOffset = 0;
  if (!in.OpenRead(Tools::Utf8ToWide(source), format, &dataSize, &dataOffset)) {
    REC_TRACE(Tools::TraceWarning, kName, "Failed to open srcfile " << source);
    return;
  }
  const std::string mono = source + ".mono";
  Tools::SWaveFile out;
  Tools::SWaveFormat monoFormat;
  monoFormat.SetPcm(1, 8000, 16);
  if (!out.Create(Tools::Utf8ToWide(mono), monoFormat, 0)) {
    in.Close();
    REC_TRACE(Tools::TraceWarning, kName, "Failed to create temp dest file " << mono);
    return;
  }
  ::chmod(mono.c_str(), 0600);
  REC_TRACE(Tools::TraceInfo2, kName, "Opened SrcFile " << source << " and convert from stereo to mono file " << mono);
  std::vector<unsigned char> data((dataSize + 3) / 4 * 4, 0);
  in.Read(data.data(), int(dataSize));
  in.Close();
  std::vector<int16_t> samples(data.size() / 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t l, r;
    std::memcpy(&l, &data[4 * i], 2);
    std::memcpy(&r, &data[4 * i + 2], 2);
    samples[i] = int16_t(std::clamp(int(l) + int(r), -32768, 32767));
  }
  out.Write(reinterpret_cast<const unsigned char*>(samples.data()), int(samples.size() * 2));
  out.FinishWrite(unsigned(samples.size()));
  REC_TRACE(Tools::TraceInfo2, kName, "Mono file of size " << samples.size() * 2 << " created");
  if (std::remove(source.c_str()) == 0)
    REC_TRACE(Tools::TraceInfo2, kName, "Removed file " << source);
  else
    REC_TRACE(Tools::TraceWarning, kName, "Failed to remove file " << source);
  if (std::rename(mono.c_str(), source.c_str()) == 0)
    REC_TRACE(Tools::TraceInfo2, kName, "Renamed file " << mono << " to " << source);
  else
    REC_TRACE(Tools::TraceWarning, kName, "Failed to rename file " << mono << " to " << source);
  if (SMediaControl* control = SMediaControl::Instance()) {
    std::string target = source;
    const int r = control->TranscodeFile(source, target, SAudioDataFormat(160, codec, 8000, 16));
    REC_TRACE(Tools::TraceInfo2, kName, "Transcode of file returned " << r << " m_DestCodec=" << codec);
  }
}

void SAudioRecorder::SCompressAndMoveThread::Main() {
  static const char* const kName = "SAudioRec::SCmprAndMvThrd::Main";
  namespace fs = std::filesystem;
  std::string target = destination + ".wav";
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec); ++n) {
    if (n > 49) {
      REC_TRACE(Tools::TraceWarning, kName, "Too much existing wavefiles '" << target << "' -> recording aborted");
      const bool removed = std::remove(source.c_str()) == 0;
      REC_TRACE(Tools::TraceInfo2, kName, "Remove file " << source << " success=" << removed);
      return;
    }
    REC_TRACE(Tools::TraceInfo2, kName, "Ups, file " << target << " already exists, try new name with suffix");
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%02d.wav", n);
    target = destination + suffix;
  }
  if (codec == 1 || codec == 2 || codec == 3) MakeMono();
  const bool copied = fs::copy_file(source, target, fs::copy_options::none, ec);
  REC_TRACE(Tools::TraceInfo2, kName, "Copy file " << source << " to " << target << " success=" << copied);
  if (!copied) {
    // The recording is kept where it is rather than lost with the failed copy.
    REC_TRACE(Tools::TraceWarning, kName, "Kept recorded file " << source << " after the failed copy to " << target);
    return;
  }
  ::chmod(target.c_str(), 0600);
  const bool removed = std::remove(source.c_str()) == 0;
  REC_TRACE(Tools::TraceInfo2, kName, "Remove file " << source << " success=" << removed);
}

}  // namespace Media
