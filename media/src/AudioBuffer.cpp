#include "media/AudioBuffer.h"

#include "media/AudioBufferEndpoint.h"
#include "media/MediaTrace.h"
#include "media/engine/MediaWorker.h"

#include "velklib/LockGuard.h"
#include "velklib/Trace.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace Media {

#define AB_TRACE(level, name, message) \
  VK_TRACE((level), AudioBufferTraceModule(), this, id, "SAudioBuffer::" name, message)

namespace {
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// A coded writer stores its frames coded; these codings are decoded only when a reader needs them.
bool StoresCoded(int coding) {
  return coding == SAudioDataFormat::Gsm610 || coding == SAudioDataFormat::LowBndw ||
         coding == SAudioDataFormat::G729a || coding == SAudioDataFormat::Speex;
}
}  // namespace

SAudioBuffer::SAudioBuffer(IAudioBufferEndpoint* owner, int slotCapacity, int l0, int l1, bool isFax)
    : SBaseAudioBuffer(owner, slotCapacity > 0 ? slotCapacity : 1) {
  isFaxBuffer = isFax;
  calibrationAllowed = true;
  levelsChanged = true;
  SetLevels(l0, l1);
}

SAudioBuffer::~SAudioBuffer() = default;

bool SAudioBuffer::OwnerIsRtp() const { return endpoint && endpoint->GetEndpointType() == IAudioBufferEndpoint::Rtp; }

int SAudioBuffer::FillLevel(const SReaderInfo& r) const {
  int level = WriterPos() - r.m_BytePos;
  if (level < 0) level += totalBytes;
  return level;
}

SAudioBuffer::SReaderInfo* SAudioBuffer::FindReader(int readerId) {
  auto it = readers.find(readerId);
  return it == readers.end() ? nullptr : &it->second;
}

const SAudioBuffer::SReaderInfo* SAudioBuffer::FindReader(int readerId) const {
  auto it = readers.find(readerId);
  return it == readers.end() ? nullptr : &it->second;
}

// Attach, detach and signalling changes must not change the reader map under a running wake-up pass.
// Called with the lock held once through `held`; returns with it held.
void SAudioBuffer::WaitOutSignalling(Tools::SLockGuard<Tools::SMutex>& held) {
  attachWaiting = true;
  while (signalling) {
    held.Unlock();
    Sleep(10);
    held.Lock();
  }
  attachWaiting = false;
}

void SAudioBuffer::AllocateSlots(bool withCodedStore) {
  slotCount = capacity;
  slots.reset(new Slot[capacity]);
  const int bpf = BytesPerFrame();
  for (int i = 0; i < capacity; ++i) {
    Slot& s = slots[i];
    s.sound = SSoundDescription::ZeroSilence;
    s.timestamp = EmptyTimestamp;
    s.bytePos = i * bpf;
    s.coded = 0;
    s.codedLength = 0;
    s.codedPtr = withCodedStore && codedStore ? codedStore.get() + i * codedBytesPerFrame : nullptr;
  }
}

bool SAudioBuffer::AttachWriter(const SAudioDataFormat& writerFormat) {
  Tools::SWaitAndSignal guard(lock);
  if (writerAttached) return false;
  AB_TRACE(Tools::TraceInfo, "AttachWriter",
           "AB: AttachWriter with framesize (samples)=" << writerFormat.GetSamplesPerFrame() << ", " << Description());
  format = SAudioDataFormat(writerFormat.GetSamplesPerFrame(), SAudioDataFormat::Linear, 8000, 16);
  oldFrameCount = 0;
  totalBytes = BytesPerFrame() * capacity;
  data.reset(new (std::nothrow) uint8_t[totalBytes]());
  if (!data) return false;
  codedStore.reset();
  codedBytesPerFrame = 0;
  if (OwnerIsRtp() && StoresCoded(writerFormat.GetCoding())) {
    codedBytesPerFrame = writerFormat.GetBytesPerFrame();
    codedStore.reset(new (std::nothrow) uint8_t[codedBytesPerFrame * capacity]());
    AB_TRACE(Tools::TraceInfo, "AttachWriter",
             "Allocating Buffers of sizes " << totalBytes << " and " << codedBytesPerFrame * capacity
                                            << " Coding: " << SAudioDataFormat::CodingName(writerFormat.GetCoding()));
    if (!codedStore) return false;
  }
  AllocateSlots(true);
  if (level0 == 0 || level1 == 0) SetLevels(2, 5);
  for (auto& [readerId, r] : readers) r.m_BytePos = 0;
  writeIndex = 0;
  writerAttached = true;
  signalling = false;
  writeSeen = false;
  minDelta = 3;
  silenceRunMs = 0;
  soundRunMs = 0;
  newestTimestamp = 0;
  levelsChanged = true;
  RestartCalibration();
  return true;
}

bool SAudioBuffer::DetachWriter() {
  Tools::SWaitAndSignal guard(lock);
  AB_TRACE(Tools::TraceInfo, "DetachWriter", "AB: DetachWriter" << ", " << Description());
  data.reset();
  slots.reset();
  slotCount = 0;
  codedStore.reset();
  totalBytes = 0;
  writeIndex = 0;
  writerAttached = false;
  RestartCalibration();
  return true;
}

int SAudioBuffer::AttachReader(Tools::SSyncPointAck* signalNewData, const SAudioDataFormat& readerFormat,
                               IAudioBufferEndpoint* readerEndpoint, bool callTransmitOnce) {
  Tools::SLockGuard held(lock);
  WaitOutSignalling(held);
  SReaderInfo r;
  r.frameBytes = 2 * readerFormat.GetSamplesPerFrame();
  r.format = readerFormat;
  r.pSignalNewData = signalNewData;
  r.readerEndpoint = readerEndpoint;
  r.callTransmitOnce = callTransmitOnce;
  r.readerMinDelta = 3;
  if (!writerAttached) {
    r.m_BytePos = -1;
  } else {
    r.m_BytePos = WriterPos() - r.frameBytes;
    if (r.m_BytePos < 0) r.m_BytePos += totalBytes;
    if (r.m_BytePos < 0) r.m_BytePos = 0;  // a reader frame longer than the whole ring
  }
  int readerId = 1;
  while (readers.count(readerId)) ++readerId;
  readers.emplace(readerId, r);
  AB_TRACE(Tools::TraceInfo, "AttachReader",
           "AB: AttachReader (Id=" << readerId << ") with framesize (samples)=" << format.GetSamplesPerFrame()
                                   << ", CallTransmitOnce=" << callTransmitOnce << ", attached EP="
                                   << (readerEndpoint ? readerEndpoint->GetDescription() : std::string("NULL"))
                                   << " EP of AB=" << Description());
  readSeen = false;
  levelsChanged = true;
  RestartCalibration();
  return readerId;
}

bool SAudioBuffer::DetachReader(int readerId) {
  Tools::SLockGuard held(lock);
  WaitOutSignalling(held);
  AB_TRACE(Tools::TraceInfo, "DetachReader", "AB: DetachReader (Id=" << readerId << ") " << Description());
  const bool erased = readers.erase(readerId) > 0;
  RestartCalibration();
  return erased;
}

bool SAudioBuffer::SetSignallingMechanism(int readerId, Tools::SSyncPointAck* signalNewData, bool callTransmitOnce) {
  Tools::SLockGuard held(lock);
  if (!FindReader(readerId)) {
    AB_TRACE(Tools::TraceError, "SetSignallingMechanism",
             "SetSignallingMechanism, ReaderId=" << readerId << " not found! " << Description());
    return false;
  }
  WaitOutSignalling(held);
  SReaderInfo* r = FindReader(readerId);
  if (!r) return false;  // detached while we waited
  r->pSignalNewData = signalNewData;
  r->callTransmitOnce = callTransmitOnce;
  AB_TRACE(Tools::TraceInfo, "SetSignallingMechanism",
           "AB: SetSignallingMechanism (Id=" << readerId << ") " << " pSignalNewData=0x" << std::hex
                                             << reinterpret_cast<uintptr_t>(signalNewData) << std::dec
                                             << " CallTransmitOnce=" << callTransmitOnce << " " << Description());
  return true;
}

void SAudioBuffer::GiveLocation(int slot, uint8_t** location, const SSoundDescription& sound, int coded,
                                int codedLength) {
  Slot& s = slots[slot];
  if (coded == 1) {
    *location = s.codedPtr;
  } else {
    *location = data.get() + s.bytePos;
    // The decoded form of an announced coded frame: it wakes nobody a second time.
    if (s.coded == 1) noSignal = true;
  }
  s.sound = sound;
  s.coded = coded;
  s.codedLength = codedLength;
}

void SAudioBuffer::AdjustReaderPos(int slot) {
  const int bpf = BytesPerFrame();
  const int start = slot * bpf;
  int end = start + bpf;
  if (end >= totalBytes) end = 0;
  for (auto& [readerId, r] : readers) {
    auto inside = [&](int pos) { return end > start ? (pos > start && pos <= end) : (pos > start || pos <= end); };
    int guardSteps = capacity * 4 + 4;  // a reader frame cannot need more pushes than that
    while (inside(r.m_BytePos) && guardSteps-- > 0) {
      AB_TRACE(Tools::TraceInfo3, "AdjustReaderPos",
               "Adjusting Reader WriterStartPos=" << start << " rReaderInfo.m_BytePos=" << r.m_BytePos << " Reader="
                                                  << (r.readerEndpoint ? r.readerEndpoint->GetDescription()
                                                                       : std::string("NULL"))
                                                  << " " << Description());
      r.m_BytePos += r.frameBytes;
      if (r.m_BytePos >= totalBytes) r.m_BytePos -= totalBytes;
      if (r.locked) r.skipAdvance = true;
      if (r.insertedSilence) OverrunReaction(r);
    }
  }
}

void SAudioBuffer::ResetBuffer() {
  if (data) std::memset(data.get(), 0, totalBytes);
  for (int i = 0; i < slotCount; ++i) {
    slots[i].sound = SSoundDescription::ZeroSilence;
    slots[i].timestamp = EmptyTimestamp;
    slots[i].coded = 0;
    slots[i].codedLength = 0;
  }
  if (!isFaxBuffer) SetLevels(2, 5);
  for (auto& [readerId, r] : readers) r.m_BytePos = 0;
  writeIndex = 0;
  newestTimestamp = 0;
  RestartCalibration();
}

// The stream went on far from where the buffer stands: everything buffered is dropped and the buffer
// starts over with this frame, which is kept. Called with the lock held, as WriteLock returns.
void SAudioBuffer::RestartAt(uint32_t t, uint8_t** location, const SSoundDescription& sound, int coded,
                             int codedLength) {
  ResetBuffer();
  FillFirstFrame(t);
  // Every reader stands at the start of the ring now; the frame goes into the slot stamped with it.
  int slot = 0;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].timestamp == t) {
      slot = i;
      break;
    }
  }
  GiveLocation(slot, location, sound, coded, codedLength);
  for (auto& [readerId, r] : readers) r.m_BytePos = slots[slot].bytePos;
  writeIndex = slot;
  newestTimestamp = t;
  ++writeDepth;
}

// The first frame of an empty buffer stamps every slot in advance.
bool SAudioBuffer::FillFirstFrame(uint32_t t) {
  const uint32_t d = static_cast<uint32_t>(FrameMs());
  if (!isFaxBuffer) {
    for (int i = 0; i < slotCount; ++i) {
      slots[i].timestamp = t + static_cast<uint32_t>(i) * d;
      slots[i].sound = SSoundDescription::ZeroSilence;
      slots[i].coded = 0;
      slots[i].codedLength = 0;
    }
    newestTimestamp = 0;
    return true;
  }
  const int bpf = BytesPerFrame();
  int middle = bpf > 0 ? (level0 / bpf + level1 / bpf) / 2 : 0;
  if (middle >= slotCount) middle = slotCount - 1;
  if (middle < 0) middle = 0;
  // Downwards from the middle while the stamps stay non-negative.
  int lowest = middle;
  int64_t value = t;
  for (int slot = middle; slot >= 0 && value >= 0; --slot, value -= d) {
    slots[slot].timestamp = static_cast<uint32_t>(value);
    lowest = slot;
  }
  // Upwards from the middle, then on from slot 0 up to the lowest slot stamped.
  uint32_t next = t;
  for (int slot = middle; slot < slotCount; ++slot, next += d) slots[slot].timestamp = next;
  for (int slot = 0; slot < lowest; ++slot, next += d) slots[slot].timestamp = next;
  for (int i = 0; i < slotCount; ++i) {
    slots[i].sound = SSoundDescription::ZeroSilence;
    slots[i].coded = 0;
    slots[i].codedLength = 0;
  }
  AB_TRACE(Tools::TraceInfo, "WriteLock",
           "Filling up buffer to: " << "TimeStamp=" << t << ", FrameDuration=" << d << ", MyLevel=" << middle);
  return true;
}

bool SAudioBuffer::WriteLock(uint8_t** location, uint32_t t, const SSoundDescription& sound, int coded,
                             int codedLength) {
  if (location) *location = nullptr;
  if (!writerAttached || !location) return false;
  // Held on from a frame placed until WriteUnlock; given back on every refusal.
  Tools::SLockGuard held(lock);
  if (!slots || slotCount == 0) return false;
  // A coded frame needs a place for it; without a coded store it cannot be kept.
  if (coded == 1 && (!codedStore || codedLength < 0 || codedLength > codedBytesPerFrame)) {
    held.Unlock();
    AB_TRACE(Tools::TraceWarning, "WriteLock", "WriteLock: coded frame refused, Length=" << codedLength << ", " << Description());
    return false;
  }
  writeSeen = true;
  noSignal = false;
  const uint32_t d = static_cast<uint32_t>(FrameMs());
  if (coded == 0) {
    if (sound.IsSilence()) {
      silenceRunMs += d;
      soundRunMs = 0;
    } else {
      soundRunMs += d;
      silenceRunMs = 0;
    }
    WriterCalibrationStep();
  }

  const bool first = slots[0].timestamp == EmptyTimestamp;
  if (first) FillFirstFrame(t);

  int minSlot = 0, maxSlot = 0, exactSlot = -1;
  for (int i = 0; i < slotCount; ++i) {
    if (slots[i].timestamp < slots[minSlot].timestamp) minSlot = i;
    if (slots[i].timestamp > slots[maxSlot].timestamp) maxSlot = i;
    if (exactSlot < 0 && slots[i].timestamp == t) exactSlot = i;
  }
  const uint32_t lowest = slots[minSlot].timestamp;
  const uint32_t highest = slots[maxSlot].timestamp;

  if (t < d && !first) {
    // The sender's clock restarted near zero (or wrapped): continue after the newest slot.
    const int target = maxSlot + 1 < slotCount ? maxSlot + 1 : 0;
    newestTimestamp = t;
    oldFrameCount = 0;
    AdjustReaderPos(target);
    GiveLocation(target, location, sound, coded, codedLength);
    slots[target].timestamp = t;
    writeIndex = target;
    ++writeDepth;
    AB_TRACE(Tools::TraceInfo, "WriteLock", "AB: WrapAround (start), Pos=" << target << ", TimeStamp=" << t);
    held.Keep();
    return true;
  }

  auto placeWithin = [&](int slot) {
    GiveLocation(slot, location, sound, coded, codedLength);
    if (t > newestTimestamp) {
      AdjustReaderPos(slot);
      newestTimestamp = t;
      writeIndex = slot;
    } else {
      // WriteUnlock advances the write index; an older frame must leave it where it was.
      writeIndex = writeIndex > 0 ? writeIndex - 1 : slotCount - 1;
    }
    ++writeDepth;
  };

  if (exactSlot >= 0) {
    oldFrameCount = 0;
    placeWithin(exactSlot);
    held.Keep();
    return true;
  }

  if (t > highest) {
    oldFrameCount = 0;
    const uint32_t k = (t - highest) / d;
    if (k >= static_cast<uint32_t>(slotCount)) {
      AB_TRACE(Tools::TraceInfo, "WriteLock",
               "Received very new timestamped frame, therefore reset whole buffer!" << " MinTimeStamp=" << lowest
                   << " MaxTimeStamp=" << highest << " TimeStamp=" << t << " EPName=" << Description());
      RestartAt(t, location, sound, coded, codedLength);
      held.Keep();
      return true;
    }
    int slot = maxSlot;
    for (uint32_t n = 1; n <= k; ++n) {
      slot = slot + 1 < slotCount ? slot + 1 : 0;
      AdjustReaderPos(slot);
      std::memset(data.get() + slots[slot].bytePos, 0, BytesPerFrame());
      slots[slot].sound = SSoundDescription::ZeroSilence;
      slots[slot].timestamp = highest + n * d;
      slots[slot].coded = 0;
      slots[slot].codedLength = 0;
    }
    GiveLocation(slot, location, sound, coded, codedLength);
    writeIndex = slot;
    newestTimestamp = t;
    ++writeDepth;
    held.Keep();
    return true;
  }

  if (t < lowest) {
    if (++oldFrameCount >= 5) {
      oldFrameCount = 0;
      AB_TRACE(Tools::TraceInfo, "WriteLock",
               "Received too many old frames, resetting audio buffer!" << " MinTimeStamp=" << lowest << " MaxTimeStamp="
                   << highest << " TimeStamp=" << t << " EPName=" << Description());
      RestartAt(t, location, sound, coded, codedLength);
      held.Keep();
      return true;
    }
    held.Unlock();
    AB_TRACE(Tools::TraceInfo2, "WriteLock",
             "WriteLock: old frame deleted, Timestamp=" << t << ", MinTimeStamp=" << lowest << ", MaxTimeStamp="
                                                        << highest << ", EPName=" << Description());
    return false;
  }

  oldFrameCount = 0;
  const uint32_t k = (t - lowest) / d;
  uint64_t target = static_cast<uint64_t>(minSlot) + k;
  if (target >= static_cast<uint64_t>(slotCount)) target -= slotCount;
  if (target >= static_cast<uint64_t>(slotCount)) {
    held.Unlock();
    AB_TRACE(Tools::TraceInfo2, "WriteLock",
             "WriteLock: out of sequence, Timestamp=" << t << ", MinTimeStamp=" << lowest << ", MaxTimeStamp="
                                                      << highest << ", EPName=" << Description());
    return false;
  }
  const int slot = static_cast<int>(target);
  placeWithin(slot);
  slots[slot].timestamp = lowest + k * d;
  held.Keep();
  return true;
}

bool SAudioBuffer::WriteUnlock() {
  Tools::SLockGuard own(lock);
  if (writeDepth == 0) return false;
  --writeDepth;
  writeIndex = writeIndex + 1 < slotCount ? writeIndex + 1 : 0;
  CalibrateLevels();
  const bool wake = !noSignal;
  own.Unlock();
  lock.Signal();  // WriteLock's
  if (wake) SignalNewData();
  return true;
}

bool SAudioBuffer::ReadLock(int readerId, const uint8_t** first, int* firstLength, const uint8_t** second,
                            int* secondLength, SSoundDescription* sound, int* action) {
  auto nothing = [&](int reported) {
    if (first) *first = nullptr;
    if (second) *second = nullptr;
    if (firstLength) *firstLength = 0;
    if (secondLength) *secondLength = 0;
    if (sound) *sound = SSoundDescription::ZeroSilence;
    if (action) *action = reported;
  };
  // Held on from a frame handed out until ReadUnlock; given back on every refusal.
  Tools::SLockGuard held(lock);
  SReaderInfo* r = FindReader(readerId);
  if (!writerAttached || !r || !slots || r->m_BytePos < 0 || r->frameBytes <= 0 || r->frameBytes > totalBytes) {
    nothing(InsertSilence);
    return false;
  }
  readSeen = true;
  r->locked = true;
  r->skipAdvance = false;
  const int fill = FillLevel(*r);
  ReadStatistics(*r, fill);

  int readEnd = r->m_BytePos + r->frameBytes;
  if (readEnd >= totalBytes) readEnd -= totalBytes;
  const int writerPos = WriterPos();
  bool underrun = false;
  if (r->m_BytePos < readEnd) {
    underrun = r->m_BytePos <= writerPos && writerPos < readEnd;
  } else if (r->m_BytePos > readEnd) {
    underrun = writerPos >= r->m_BytePos || writerPos < readEnd;
  }
  if (underrun) {
    nothing(InsertSilence);
    r->lastAction = InsertSilence;
    ++r->consecutiveUnderruns;
    ++r->counts.underruns;
    if (writeSeen) {
      AB_TRACE(Tools::TraceInfo2, "ReadLock",
               "Stop! Otherwise overtaking writer! ReaderPos=" << r->m_BytePos << " WriterPos=" << writerPos << " "
                   << " MinLevel=" << r->minLevel << " MaxLevel=" << r->maxLevel
                   << " ConsecutiveUnderruns=" << r->consecutiveUnderruns << Description());
      if (action) *action = InsertNoise;
    }
    UnderrunReaction();
    held.Keep();
    return true;
  }
  r->consecutiveUnderruns = 0;

  const int bpf = BytesPerFrame();
  const int firstSlot = r->m_BytePos / bpf;
  const int frameEnd = r->m_BytePos + r->frameBytes;
  const int lastSlot = frameEnd > totalBytes ? slotCount - 1 : (frameEnd + bpf - 1) / bpf - 1;
  SSoundDescription description = SSoundDescription::ZeroSilence;
  for (int i = firstSlot; i <= lastSlot && i < slotCount; ++i) {
    Slot& s = slots[i];
    if (s.coded == 1) {
      if (!endpoint ||
          !endpoint->ReadTransmitFrame(s.codedPtr, reinterpret_cast<int16_t*>(data.get() + s.bytePos), s.codedLength,
                                       s.timestamp)) {
        r = FindReader(readerId);
        if (r) r->locked = false;
        nothing(InsertSilence);
        return false;
      }
      r = FindReader(readerId);  // the decode wrote through this buffer; the map is unchanged, look again anyway
      if (!r) {
        nothing(InsertSilence);
        return false;
      }
    }
    if (description.Has(SSoundDescription::ZeroSilence)) description = s.sound;
    if (!s.sound.IsSilence()) description = SSoundDescription::NoSilence;
  }

  int decided = PlayData;
  const bool silent = description.IsSilence();
  if (!r->pSignalNewData && !r->callTransmitOnce) {
    if (fill <= level0 && silent) {
      decided = InsertSilence;
    } else if (fill > level1 && silent) {
      decided = DeleteSilence;
    }
  }
  if (decided != PlayData && Tools::TraceTest(Tools::TraceDebug, AudioBufferTraceModule())) {
    AB_TRACE(Tools::TraceInfo3, "ReadLock",
             ReadActionName(decided) << ",ReaderPos=" << r->m_BytePos << ", WriterPos=" << writerPos
                                     << ", CurrentLevel=" << fill / bpf << ", Level0=" << level0 / bpf
                                     << ", Level1=" << level1 / bpf << ", Sound (IsSilence)=" << (silent ? 1 : 0)
                                     << ", IsFaxBuffer=" << isFaxBuffer << ", Time=" << Tools::GetTickCount32() << ", "
                                     << Description());
  }
  r->lastAction = decided;
  if (decided == InsertSilence) ++r->counts.inserted;
  if (decided == DeleteSilence) ++r->counts.deleted;
  ReadSideAdaptation(*r, decided);

  if (decided == InsertSilence || decided == InsertNoise) {
    nothing(InsertNoise);
    if (sound) *sound = description;
    held.Keep();
    return true;
  }
  const int reported = description.Has(SSoundDescription::ZeroSilence) && decided == PlayData ? InsertNoise : decided;
  const int bytesPerSample = format.GetBitsPerSample() / 8 > 0 ? format.GetBitsPerSample() / 8 : 2;
  const int firstBytes = frameEnd > totalBytes ? totalBytes - r->m_BytePos : r->frameBytes;
  if (first) *first = data.get() + r->m_BytePos;
  if (firstLength) *firstLength = firstBytes / bytesPerSample;
  if (second) *second = frameEnd > totalBytes ? data.get() : nullptr;
  if (secondLength) *secondLength = frameEnd > totalBytes ? (r->frameBytes - firstBytes) / bytesPerSample : 0;
  if (sound) *sound = description;
  if (action) *action = reported;
  held.Keep();
  return true;
}

bool SAudioBuffer::ReadUnlock(int readerId) {
  Tools::SLockGuard own(lock);
  SReaderInfo* r = FindReader(readerId);
  if (!writerAttached || !r || !r->locked) return false;
  r->locked = false;
  if (r->skipAdvance) {
    r->skipAdvance = false;
  } else if (r->lastAction != InsertSilence) {
    r->m_BytePos += r->frameBytes;
    if (r->m_BytePos >= totalBytes) r->m_BytePos -= totalBytes;
  }
  own.Unlock();
  lock.Signal();  // ReadLock's
  return true;
}

void SAudioBuffer::SignalNewData() {
  Tools::SLockGuard held(lock);
  signalling = true;
  const size_t readerCount = readers.size();
  const uint32_t waitMs = static_cast<uint32_t>(3 * FrameMs() / 2);
  // Ids first: the map may not be walked across the releases of the lock below.
  int ids[64];
  int idCount = 0;
  for (const auto& [readerId, r] : readers) {
    if (idCount < 64) ids[idCount++] = readerId;
  }
  for (int n = 0; n < idCount && readers.size() == readerCount && writerAttached; ++n) {
    SReaderInfo* r = FindReader(ids[n]);
    if (!r) continue;
    const int writerPos = WriterPos();
    int level = FillLevel(*r);
    for (int wake = 0; wake < 11 && level >= r->frameBytes; ++wake) {
      if (r->pSignalNewData) {
        Tools::SSyncPointAck* event = r->pSignalNewData;
        IAudioBufferEndpoint* reader = r->readerEndpoint;
        held.Unlock();
        // A reader on a media worker takes its frame here and now; one on a thread of its own is
        // woken and given the frame's time to take it.
        if (!reader || !reader->NewDataArrived()) event->Signal(Tools::STimeInterval(waitMs));
        held.Lock();
      } else if (r->callTransmitOnce && r->readerEndpoint && r->readerEndpoint->HasChannel()) {
        if (isFaxBuffer && r->readerEndpoint->GetEndpointType() == IAudioBufferEndpoint::Isdn) {
          // An ISDN reader of a fax buffer takes the last frame as it is (this server binds no data
          // notifier to it) and follows the writer in the buffer's frame size.
          r->m_BytePos = writerPos;
          if (r->frameBytes != BytesPerFrame()) {
            AB_TRACE(Tools::TraceInfo, "SignalNewData",
                     "changing reader frame size from " << r->frameBytes << " to " << BytesPerFrame());
            r->frameBytes = BytesPerFrame();
          }
        } else {
          IAudioBufferEndpoint* reader = r->readerEndpoint;
          held.Unlock();
          reader->TriggerReceive();
          held.Lock();
        }
      } else {
        break;
      }
      r = FindReader(ids[n]);
      if (!r || readers.size() != readerCount || !writerAttached) break;
      int now = writerPos - r->m_BytePos;
      if (now < 0) now += totalBytes;
      if (now == level) break;  // it read nothing
      level = now;
      if (level >= r->frameBytes) {
        if (r->frameBytes == BytesPerFrame()) {
          AB_TRACE(Tools::TraceInfo2, "SignalNewData", "Repeat Tx for signalled EP, Level=" << level << ", " << Description());
        } else if (level > r->frameBytes + BytesPerFrame()) {
          AB_TRACE(Tools::TraceInfo3, "SignalNewData", "Repeat Tx for signalled EP, Level=" << level << ", " << Description());
        }
      }
    }
  }
  signalling = false;
  const bool waiting = attachWaiting;
  held.Unlock();
  if (waiting) PauseOffWorker(1);
}

bool SAudioBuffer::SignalsReader(int readerId) {
  Tools::SWaitAndSignal guard(lock);
  const SReaderInfo* r = FindReader(readerId);
  return r && r->pSignalNewData;
}

bool SAudioBuffer::WaitForNewData(int readerId, int timeoutMs) {
  Tools::SSyncPointAck* event;
  {
    Tools::SWaitAndSignal guard(lock);
    const SReaderInfo* r = FindReader(readerId);
    if (!r) return false;
    event = r->pSignalNewData;
  }
  if (!event) return true;
  if (timeoutMs > 0) return event->Wait(Tools::STimeInterval(timeoutMs));
  event->Wait();
  return true;
}

bool SAudioBuffer::AckNewData(int readerId) {
  Tools::SSyncPointAck* event;
  {
    Tools::SWaitAndSignal guard(lock);
    const SReaderInfo* r = FindReader(readerId);
    if (!r) return false;
    event = r->pSignalNewData;
  }
  if (event) event->Acknowledge();
  return true;
}

void SAudioBuffer::SetFaxBuffer(bool isFax, int l0, int l1, int frames, const SAudioDataFormat* newFormat) {
  Tools::SWaitAndSignal guard(lock);
  AB_TRACE(Tools::TraceInfo, "SetFaxBuffer",
           "AB: SetFaxBuffer: IsFaxBuffer=" << isFax << ", Level0=" << l0 << ", Level1=" << l1
                                            << ", NumberOfFrames=" << frames << ",  SetNewDataFormat="
                                            << (newFormat ? "1" : "0") << ", " << Description());
  oldFrameCount = 0;
  isFaxBuffer = isFax;
  if (!isFax) return;
  if (newFormat) format = *newFormat;
  if (l0 > 0 && l1 > 0) SetLevels(l0, l1);
  if (frames > 0) capacity = frames;
  totalBytes = BytesPerFrame() * capacity;
  data.reset(new (std::nothrow) uint8_t[totalBytes > 0 ? totalBytes : 1]());
  codedStore.reset();
  codedBytesPerFrame = 0;
  AllocateSlots(false);
  // The ring may have shrunk below the write index and the readers' positions: all start over.
  writeIndex = 0;
  for (auto& [readerId, r] : readers) r.m_BytePos = 0;
  if (!data) {
    slots.reset();
    slotCount = 0;
    totalBytes = 0;
  }
  RestartCalibration();
  calibrationAllowed = false;
}

void SAudioBuffer::GetFaxBuffer(bool* isFax, int* l0, int* l1, int* frames) {
  Tools::SWaitAndSignal guard(lock);
  const int bpf = BytesPerFrame() > 0 ? BytesPerFrame() : 1;
  if (isFax) *isFax = isFaxBuffer;
  if (l0) *l0 = level0 / bpf;
  if (l1) *l1 = level1 / bpf;
  if (frames) *frames = capacity;
  AB_TRACE(Tools::TraceInfo, "GetFaxBuffer",
           "AB: GetFaxBuffer: IsFaxBuffer=" << isFaxBuffer << ", Level0=" << level0 / bpf << ", Level1=" << level1 / bpf
                                            << ", NumberOfFrames=" << capacity << ", " << Description());
}

void SAudioBuffer::GetLevels(int* l0, int* l1) const {
  Tools::SWaitAndSignal guard(lock);
  const int bpf = BytesPerFrame() > 0 ? BytesPerFrame() : 1;
  if (l0) *l0 = level0 / bpf;
  if (l1) *l1 = level1 / bpf;
}

int SAudioBuffer::GetMinDelta() const {
  Tools::SWaitAndSignal guard(lock);
  return minDelta;
}

int SAudioBuffer::GetWriteIndex() const {
  Tools::SWaitAndSignal guard(lock);
  return writeIndex;
}

int SAudioBuffer::GetReaderPos(int readerId) const {
  Tools::SWaitAndSignal guard(lock);
  const SReaderInfo* r = FindReader(readerId);
  return r ? r->m_BytePos : -2;
}

uint32_t SAudioBuffer::GetSlotTimestamp(int slot) const {
  Tools::SWaitAndSignal guard(lock);
  return slot >= 0 && slot < slotCount ? slots[slot].timestamp : EmptyTimestamp;
}

uint32_t SAudioBuffer::GetSlotSound(int slot) const {
  Tools::SWaitAndSignal guard(lock);
  return slot >= 0 && slot < slotCount ? slots[slot].sound.Get() : 0;
}

int SAudioBuffer::GetFillLevel(int readerId) const {
  Tools::SWaitAndSignal guard(lock);
  const SReaderInfo* r = FindReader(readerId);
  return r && slots && r->m_BytePos >= 0 ? FillLevel(*r) : -1;
}

bool SAudioBuffer::GetReaderCounts(int readerId, ReaderCounts* counts) const {
  Tools::SWaitAndSignal guard(lock);
  const SReaderInfo* r = FindReader(readerId);
  if (!r || !counts) return false;
  *counts = r->counts;
  return true;
}

}  // namespace Media
