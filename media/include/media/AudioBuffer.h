// The jitter buffer of an endpoint: orders received frames by their timestamps (ms), drops late and
// stray ones, resets on jumps, keeps each reader between two fill levels by telling it to insert or
// delete silence, adapts those levels to the measured jitter, and wakes the readers on new data.
#pragma once

#include "media/BaseAudioBuffer.h"
#include "velklib/LockGuard.h"

#include <memory>
#include <unordered_map>

namespace Media {

class SAudioBuffer : public SBaseAudioBuffer {
public:
  SAudioBuffer(IAudioBufferEndpoint* endpoint, int capacity, int level0, int level1, bool isFax);
  ~SAudioBuffer() override;

  bool WriteLock(uint8_t** location, uint32_t timestamp, const SSoundDescription& sound, int coded,
                 int codedLength) override;
  bool WriteUnlock() override;
  bool ReadLock(int readerId, const uint8_t** first, int* firstLength, const uint8_t** second, int* secondLength,
                SSoundDescription* sound, int* action) override;
  bool ReadUnlock(int readerId) override;
  bool AttachWriter(const SAudioDataFormat& format) override;
  bool DetachWriter() override;
  int AttachReader(Tools::SSyncPointAck* signalNewData, const SAudioDataFormat& format,
                   IAudioBufferEndpoint* readerEndpoint, bool callTransmitOnce) override;
  bool DetachReader(int readerId) override;
  bool SetSignallingMechanism(int readerId, Tools::SSyncPointAck* signalNewData, bool callTransmitOnce) override;
  bool WaitForNewData(int readerId, int timeoutMs) override;
  bool AckNewData(int readerId) override;
  bool SignalsReader(int readerId) override;
  void SetFaxBuffer(bool isFax, int level0, int level1, int frames, const SAudioDataFormat* format) override;
  void GetFaxBuffer(bool* isFax, int* level0, int* level1, int* frames) override;
  void SignalNewData() override;

  // Level adaptation.
  void SetLevels(int l0, int l1);                 // in frames
  static void ClampLevels(int& l0, int& l1, int& delta);
  void RestartCalibration();
  void CalibrateLevels();

  // Read-only views for tests and tools, taken under the lock.
  void GetLevels(int* l0, int* l1) const;         // in frames
  int GetMinDelta() const;
  int GetWriteIndex() const;
  int GetReaderPos(int readerId) const;           // -2 when the reader is unknown
  uint32_t GetSlotTimestamp(int slot) const;
  uint32_t GetSlotSound(int slot) const;
  // Bytes written and not yet read by the reader; -1 when it is unknown.
  int GetFillLevel(int readerId) const;
  // What the reader met so far: underruns, and silence inserted and deleted on its behalf.
  struct ReaderCounts {
    int underruns = 0;
    int inserted = 0;
    int deleted = 0;
  };
  bool GetReaderCounts(int readerId, ReaderCounts* counts) const;

  static constexpr uint32_t EmptyTimestamp = 0xFFFFFFFFu;

private:
  struct Slot {
    SSoundDescription sound;
    uint32_t timestamp = EmptyTimestamp;
    int bytePos = 0;
    int coded = 0;
    int codedLength = 0;
    uint8_t* codedPtr = nullptr;
  };

  struct SReaderInfo {
    bool locked = false;
    bool skipAdvance = false;
    int frameBytes = 0;
    int m_BytePos = 0;
    int lastAction = PlayData;
    int consecutiveUnderruns = 0;
    SAudioDataFormat format;
    Tools::SSyncPointAck* pSignalNewData = nullptr;
    IAudioBufferEndpoint* readerEndpoint = nullptr;
    bool callTransmitOnce = false;
    // Level statistics of the current window.
    int minLevel = 0;
    int maxLevel = 0;
    int readerMinDelta = 3;
    bool insertedSilence = false;
    bool deletedSilence = false;
    int consecutiveInsertSilences = 0;
    int readMs = 0;
    bool windowDone = false;
    ReaderCounts counts;
  };

  int BytesPerFrame() const { return format.GetBytesPerFrame(); }
  int FrameMs() const { return format.GetFrameLength(); }
  int WriterPos() const { return slots ? slots[writeIndex].bytePos : 0; }
  int FillLevel(const SReaderInfo& r) const;
  bool OwnerIsRtp() const;
  SReaderInfo* FindReader(int readerId);
  const SReaderInfo* FindReader(int readerId) const;
  void WaitOutSignalling(Tools::SLockGuard<Tools::SMutex>& held);
  void AllocateSlots(bool withCodedStore);
  void GiveLocation(int slot, uint8_t** location, const SSoundDescription& sound, int coded, int codedLength);
  void AdjustReaderPos(int slot);
  void ResetBuffer();
  void RestartAt(uint32_t timestamp, uint8_t** location, const SSoundDescription& sound, int coded, int codedLength);
  bool FillFirstFrame(uint32_t timestamp);

  // Level adaptation steps inside the operations.
  void WriterCalibrationStep();
  void ReadStatistics(SReaderInfo& r, int fill);
  void UnderrunReaction();
  void ReadSideAdaptation(SReaderInfo& r, int action);
  void OverrunReaction(SReaderInfo& r);
  void ChangeLevels(int l0, int l1);

  int level0 = 0;
  int level1 = 0;
  std::unique_ptr<uint8_t[]> data;
  int totalBytes = 0;
  int writeIndex = 0;
  std::unique_ptr<uint8_t[]> codedStore;
  int codedBytesPerFrame = 0;
  std::unique_ptr<Slot[]> slots;
  int slotCount = 0;
  bool noSignal = false;
  std::unordered_map<int, SReaderInfo> readers;
  uint32_t newestTimestamp = 0;
  bool signalling = false;
  bool attachWaiting = false;
  bool readSeen = false;
  bool writeSeen = false;
  uint32_t silenceRunMs = 0;
  uint32_t soundRunMs = 0;
  int writeDepth = 0;

  int minDelta = 3;
  bool levelsChanged = true;
  bool calibrationAllowed = true;
  int windowMs = 3000;
  int writerMs = 0;
  bool writerWindowDone = false;
};

}  // namespace Media
