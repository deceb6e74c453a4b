#include "media/dtmf/DTMFCoder.h"

#include "media/MediaTrace.h"
#include "media/dtmf/RtpDataFrame.h"

#include "velklib/Trace.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#define RTP_TRACE(level, name, message) \
  VK_TRACE((level), RtpTraceModule(), this, ownerId, "SDTMFCoder::" name, message)

namespace Media {

namespace {

// " 0x%08x" of an address.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, " 0x%08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

std::mutex& JobIdLock() {
  static std::mutex lock;
  return lock;
}
uint32_t g_lastJobId = 0;

uint32_t NextJobId() {
  std::lock_guard<std::mutex> guard(JobIdLock());
  g_lastJobId = g_lastJobId + 1 >= SDTMFCoder::kNoJob ? 1 : g_lastJobId + 1;
  return g_lastJobId;
}

int EventCode(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* hit = upper ? std::strchr(SDTMFCoder::kEvents, upper) : nullptr;
  return hit ? static_cast<int>(hit - SDTMFCoder::kEvents) : -1;
}

}  // namespace

SDTMFCoder::SDTMFCoder(uint32_t owner) : ownerId(owner) {}

SDTMFCoder::~SDTMFCoder() = default;

void SDTMFCoder::SetLastJobId(uint32_t id) {
  std::lock_guard<std::mutex> guard(JobIdLock());
  g_lastJobId = id;
}

SDTMFCoder::SDTMFFilterInfo* SDTMFCoder::AddDtmfFilter(int mode, std::string digitsToFind, FilterNotifier notifier,
                                                       int payloadType) {
  std::unique_ptr<SDTMFFilterInfo> filter(new (std::nothrow) SDTMFFilterInfo);
  if (!filter) return nullptr;
  filter->mode = mode;
  filter->digitsToFind = std::move(digitsToFind);
  filter->notifier = std::move(notifier);
  filter->payloadType = payloadType;
  SDTMFFilterInfo* handle = filter.get();
  Tools::SWaitAndSignal guard(filterLock);
  RTP_TRACE(Tools::TraceInfo, "AddDtmfFilter",
            "Added DTMF filter - Mode=" << mode << " DTMF2Find=" << handle->digitsToFind << " callback="
                                        << Hex(handle->notifier ? &handle->notifier : nullptr)
                                        << " RTP payloadtype=" << payloadType << " pFilter=" << Hex(handle));
  filters.push_back(std::move(filter));
  return handle;
}

bool SDTMFCoder::RemoveDtmfFilter(SDTMFFilterInfo* filter) {
  if (!filter) {
    RTP_TRACE(Tools::TraceWarning, "RemoveDtmfFilter", "tried to remove NULL filter!");
    return false;
  }
  Tools::SWaitAndSignal guard(filterLock);
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    if (it->get() != filter || filter->removed) continue;
    RTP_TRACE(Tools::TraceInfo, "RemoveDtmfFilter", "Found filter=" << Hex(filter) << " and remove it");
    // Inside a notification (the lock is recursive, so only the receiving thread itself gets here
    // then) the walk still holds the filter: it is deleted when the walk ends.
    if (receiving > 0) {
      filter->removed = true;
    } else {
      filters.erase(it);
    }
    return true;
  }
  return false;
}

bool SDTMFCoder::OnRxRtpDataFrame(SRtpDataFrame* frame) {
  if (!frame) return false;
  bool consumed = false;
  Tools::SWaitAndSignal guard(filterLock);
  ++receiving;
  // By index and up to the filters present now: a notifier may append filters, which wait for the
  // next packet.
  const size_t count = filters.size();
  for (size_t i = 0; i < count; ++i) {
    SDTMFFilterInfo* filter = filters[i].get();
    if (filter->removed || filter->payloadType != frame->GetPayloadType()) continue;
    consumed = true;
    OnTelephoneEvent(frame, filter);
  }
  if (--receiving == 0) {
    std::erase_if(filters, [](const std::unique_ptr<SDTMFFilterInfo>& f) { return f->removed; });
  }
  return consumed;
}

void SDTMFCoder::OnTelephoneEvent(SRtpDataFrame* frame, SDTMFFilterInfo* filter) {
  if (frame->GetPayloadSize() < 4) {
    RTP_TRACE(Tools::TraceInfo, "OnRxRtpDataFrame", "RFC2833: packet to small - size=" << frame->GetPayloadSize());
    return;
  }
  const uint8_t* payload = frame->GetPayloadPtr();
  const int event = payload[0];
  if (event >= kEventCount) {
    RTP_TRACE(Tools::TraceInfo, "OnRxRtpDataFrame", "RFC2833: unsupported event=" << event);
    return;
  }
  const uint32_t timestamp = frame->GetTimestamp();
  const bool end = (payload[1] & 0x80) != 0;
  const uint32_t duration = uint32_t(payload[2]) << 8 | payload[3];
  // A shorter duration than before: a new event began without the end packet of the last one.
  const bool restart = duration < filter->lastDuration;
  if (!restart && !end) filter->lastDuration = duration;

  if ((end || restart) && filter->tone) {
    RTP_TRACE(Tools::TraceInfo, "OnRxRtpDataFrame",
              "RFC2833: end of tone=" << filter->tone << " duration=" << filter->lastDuration
                                      << " timestamp=" << timestamp);
    filter->collected += filter->tone;
    const bool complete =
        filter->digitsToFind.empty() || filter->collected.find(filter->digitsToFind) != std::string::npos;
    if (complete && filter->notifier) filter->notifier(this, filter);
    // Still alive after its notifier, even when that removed it: deletion waits for the walk's end.
    if (complete) filter->collected.clear();
    filter->tone = 0;
    filter->started = false;
    filter->startTimestamp = 0;
    filter->lastDuration = 0;
    return;
  }
  if (!restart && !end && !filter->started) {
    filter->started = true;
    filter->startTimestamp = timestamp;
    filter->tone = kEvents[event];
    RTP_TRACE(Tools::TraceInfo, "OnRxRtpDataFrame",
              "RFC2833: start of new tone=" << filter->tone << " timestamp=" << timestamp
                                            << " duration=" << filter->lastDuration);
  }
}

uint32_t SDTMFCoder::AddDtmfJob(const std::string& digits, JobNotifier finished, int payloadType, uint32_t duration,
                                int volume) {
  if (digits.empty()) return kNoJob;
  std::unique_ptr<SDTMFJob> job(new (std::nothrow) SDTMFJob);
  if (!job) return kNoJob;
  job->ownerId = ownerId;
  job->digits = digits;
  job->finished = std::move(finished);
  job->payloadType = payloadType;
  job->duration = duration;
  job->volume = volume;
  job->id = NextJobId();
  const uint32_t id = job->id;
  Tools::SWaitAndSignal guard(jobLock);
  jobs.push_back(std::move(job));
  RTP_TRACE(Tools::TraceInfo, "AddDtmfJob",
            "Added DTMF Job via RFC2833, Digits=" << digits << " pt=" << payloadType << " duration=" << duration
                                                  << " volume=" << volume);
  return id;
}

bool SDTMFCoder::OnTxRtpDataFrame(SRtpDataFrame* frame) {
  if (!frame) return false;
  Tools::SWaitAndSignal guard(jobLock);
  if (!currentJob) {
    if (jobs.empty()) return true;
    currentJob = std::move(jobs.front());
    jobs.pop_front();
  }
  SDTMFJob& job = *currentJob;
  const uint32_t ts = frame->GetTimestamp();
  if (!job.started) {
    job.started = true;
    job.startTimestamp = ts;
  }
  const char character = job.digits[job.position];
  const int event = EventCode(character);
  if (event < 0) {
    RTP_TRACE(Tools::TraceWarning, "OnTxRtpDataFrame",
              "Invalid character to transmit via DTMF. Digit="
                  << static_cast<char>(std::toupper(static_cast<unsigned char>(character))));
    currentJob.reset();
    return false;
  }
  frame->SetTimestamp(job.startTimestamp);
  frame->SetPayloadType(job.payloadType);
  frame->SetPayloadSize(4);
  const uint32_t elapsed = ts - job.startTimestamp;
  const bool ending = elapsed >= job.duration;
  uint8_t* payload = frame->GetPayloadPtr();
  payload[0] = static_cast<uint8_t>(event);
  payload[1] = ending ? 0x87 : 0x07;
  payload[2] = static_cast<uint8_t>(elapsed >> 8);
  payload[3] = static_cast<uint8_t>(elapsed);
  RTP_TRACE(Tools::TraceInfo3, "OnTxRtpDataFrame",
            "Transmitting DTMF via RFC2833. Digit=" << kEvents[event] << " pos=" << job.position
                                                    << " current duration=" << elapsed << " total duration="
                                                    << job.duration << (ending ? " ending tone" : " continuing tone"));
  if (ending) {
    if (job.position + 1 < job.digits.size()) {
      ++job.position;  // the next digit begins with the next frame
      job.started = false;
      job.startTimestamp = 0;
    } else {
      if (job.finished) job.finished(this, job.id);
      currentJob.reset();
    }
  }
  return true;
}

}  // namespace Media
