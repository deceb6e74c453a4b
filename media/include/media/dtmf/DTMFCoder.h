// DTMF digits as RFC 2833 telephone events in an RTP stream. On the receiving channel the coder holds
// filters that collect the digits of the events of their payload type; on the sending channel it holds
// jobs that turn the outgoing packets into event packets, digit by digit.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Object.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Media {

class SRtpDataFrame;

class SDTMFCoder : public Tools::SObject {
public:
  // The event codes are the positions in this alphabet; 16 is flash.
  static constexpr const char* kEvents = "0123456789*#ABCD!";
  static constexpr int kEventCount = 17;
  // AddDtmfJob's answer when no job was queued; no job ever gets this id.
  static constexpr uint32_t kNoJob = 0xFFFFFFFFu;

  class SDTMFFilterInfo;
  // Called on the receiving thread, with the filter lock held, when a filter's digits are complete.
  // It may add or remove filters, its own too.
  using FilterNotifier = std::function<void(SDTMFCoder* coder, SDTMFFilterInfo* filter)>;
  // Called on the sending thread, with the job lock held, after the last digit of a job was sent.
  using JobNotifier = std::function<void(SDTMFCoder* coder, uint32_t jobId)>;

  class SDTMFFilterInfo : public Tools::SObject {
  public:
    int mode = 0;
    std::string digitsToFind;  // empty: notify after every digit
    std::string collected;     // since the last notification
    FilterNotifier notifier;
    int payloadType = 0;
    char tone = 0;             // the digit whose event is in progress
    bool started = false;      // an event is in progress since startTimestamp
    uint32_t startTimestamp = 0;
    uint32_t lastDuration = 0;  // of the last non-final packet of the event in progress

  private:
    friend class SDTMFCoder;
    bool removed = false;  // taken out while the receiving thread walked the list; deleted after
  };

  class SDTMFJob : public Tools::SObject {
  public:
    uint32_t ownerId = 0;
    std::string digits;
    JobNotifier finished;
    int payloadType = 0;
    uint32_t duration = 0;  // of every digit, in timestamp units
    int volume = 0;
    uint32_t id = 0;
    size_t position = 0;
    bool started = false;   // the current digit began at startTimestamp
    uint32_t startTimestamp = 0;
  };

  explicit SDTMFCoder(uint32_t ownerId);
  SDTMFCoder(const SDTMFCoder&) = delete;
  SDTMFCoder& operator=(const SDTMFCoder&) = delete;
  // Deletes filters and jobs without notifying anyone.
  ~SDTMFCoder() override;

  // True when the frame is a telephone event of some filter's payload type: it must not be played.
  virtual bool OnRxRtpDataFrame(SRtpDataFrame* frame);
  // While a job is active, rewrites the frame into the event packet of its current digit. False for a
  // null frame and when the job was dropped for a character without an event.
  virtual bool OnTxRtpDataFrame(SRtpDataFrame* frame);
  // The filter is the handle for RemoveDtmfFilter.
  virtual SDTMFFilterInfo* AddDtmfFilter(int mode, std::string digitsToFind, FilterNotifier notifier, int payloadType);
  virtual bool RemoveDtmfFilter(SDTMFFilterInfo* filter);
  // The job id, or kNoJob for an empty digit string.
  virtual uint32_t AddDtmfJob(const std::string& digits, JobNotifier finished, int payloadType, uint32_t duration,
                              int volume);

  // The process-wide job counter: the last id given. For tests that cross its wrap.
  static void SetLastJobId(uint32_t id);

private:
  void OnTelephoneEvent(SRtpDataFrame* frame, SDTMFFilterInfo* filter);

  uint32_t ownerId;
  Tools::SMutex jobLock;
  Tools::SMutex filterLock;
  std::unique_ptr<SDTMFJob> currentJob;
  std::deque<std::unique_ptr<SDTMFJob>> jobs;
  std::vector<std::unique_ptr<SDTMFFilterInfo>> filters;
  int receiving = 0;  // depth of OnRxRtpDataFrame on this coder (its notifiers may come back in)
};

}  // namespace Media
