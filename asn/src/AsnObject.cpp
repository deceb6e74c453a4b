#include "asn/AsnObject.h"

#include "AsnSpareBuffers.h"

#include "asn/AsnStream.h"
#include "AsnPoison.h"
#include "velklib/PoolIdleHook.h"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

#include "velklib/Thread.h"

const char* const AsnObjectPointerTypeName = "class SAsnObject *";

namespace {
// A thread that waits for its next body keeps no freed values of the last one.
[[maybe_unused]] const bool g_releasedBetweenBodies =
    (Tools::SThread::AddBodyEndCleanup(&SAsnObject::ReleaseThreadStorage), true);
}  // namespace

void SAsnObject::SetTag(unsigned newTag, int newClass) {
  tag = newTag;
  if (newClass != AsnDefaultTagClass) tagClass = newClass;
}

int SAsnObject::IdentifierLength(unsigned tag) {
  if (tag < 31) return 1;
  int groups = 1;
  while (tag >>= 7) ++groups;
  return 1 + groups;
}

int SAsnObject::LengthLength(unsigned length) {
  if (length < 128) return 1;
  int octets = 1;
  while (length >>= 8) ++octets;
  return 1 + octets;
}

int SAsnObject::GetEncodedLength() const {
  const int content = GetContentLength();
  return IdentifierLength(tag) + LengthLength(unsigned(content)) + content;
}

// Value objects come and go by the dozen with every message (chosen alternatives, list elements),
// so each thread keeps a few freed blocks of every size for the next ones. A block in a list is a
// block of ::operator new of the list's size; under the address sanitizer it stays poisoned there,
// all but its link to the next one (the leak checker does not look into poisoned memory, and would
// take the blocks further down a list for lost).

namespace {

// Set once the thread's lists are gone (values that outlive them at the thread's end free directly).
thread_local bool t_closed = false;

struct Block {
  Block* next;
};

// Blocks that threads about to wait for long handed over (SAsnObject::HandThreadStorageOver), given
// back to the allocator by the next pool worker that finishes an item. Freed on the waiting thread they
// would stay in its allocator's cache of small blocks for the whole wait (a call's signalling thread:
// the call's length); a worker's cache is used again by its next item. Nothing to destroy at the
// process's end, when workers may still run.
class SHandedBlocks {
public:
  static constexpr unsigned MaxBlocks = 8192;

  // Takes the chain first .. last of `count` blocks of `list`; false (the caller frees them) when full.
  bool Put(std::size_t list, Block* first, Block* last, unsigned count) {
    std::lock_guard<std::mutex> hold(lock);
    if (held + count > MaxBlocks) return false;
    last->next = heads[list];
    heads[list] = first;
    held += count;
    waiting.store(true, std::memory_order_relaxed);
    return true;
  }

  // Gives every block held back to the allocator, outside the lock.
  template <class Free>
  void FreeAll(Free free) {
    if (!waiting.load(std::memory_order_relaxed)) return;
    Block* taken[ListCount] = {};
    {
      std::lock_guard<std::mutex> hold(lock);
      for (std::size_t list = 0; list < ListCount; ++list) {
        taken[list] = heads[list];
        heads[list] = nullptr;
      }
      held = 0;
      waiting.store(false, std::memory_order_relaxed);
    }
    for (std::size_t list = 0; list < ListCount; ++list) free(list, taken[list]);
  }

  static constexpr std::size_t ListCount = 65;

private:
  std::mutex lock;
  Block* heads[ListCount] = {};
  unsigned held = 0;
  std::atomic<bool> waiting{false};
};

constinit SHandedBlocks g_handedBlocks;
static_assert(std::is_trivially_destructible_v<SHandedBlocks>);

SHandedBlocks& HandedBlocks() { return g_handedBlocks; }

class SFreeBlocks {
public:
  // Lists of blocks of 16, 32 ... 512 octets, then of 1024, 1536 ... 15872 octets (the larger
  // messages' values), each holding at most a few blocks.
  static constexpr std::size_t SmallGranule = 16;
  static constexpr std::size_t SmallLists = 33;
  static constexpr std::size_t LargeGranule = 512;
  static constexpr std::size_t Lists = SmallLists + 32;
  static constexpr unsigned KeepSmall = 64;
  static constexpr unsigned KeepLarge = 8;
  static_assert(Lists == SHandedBlocks::ListCount);

  ~SFreeBlocks() {
    t_closed = true;
    for (std::size_t list = 0; list < Lists; ++list)
      while (Block* block = heads[list]) {
        TARVO_ASN_SHOW(block, BlockSize(list));
        heads[list] = block->next;
        ::operator delete(block);
      }
  }

  // The list of blocks that hold `size` octets (Lists when none does), and the size of its blocks.
  static std::size_t ListOf(std::size_t size) {
    if (size <= SmallGranule * (SmallLists - 1)) return (size + SmallGranule - 1) / SmallGranule;
    const std::size_t large = (size + LargeGranule - 1) / LargeGranule;
    return large < Lists - SmallLists ? SmallLists + large : Lists;
  }
  static std::size_t BlockSize(std::size_t list) {
    return list < SmallLists ? list * SmallGranule : (list - SmallLists) * LargeGranule;
  }

  void* Take(std::size_t size) {
    const std::size_t list = ListOf(size);
    if (list >= Lists) return ::operator new(size);
    if (Block* block = heads[list]) {
      TARVO_ASN_SHOW(block, BlockSize(list));
      heads[list] = block->next;
      --counts[list];
      return block;
    }
    return ::operator new(BlockSize(list));
  }

  void Clear() {
    for (std::size_t list = 0; list < Lists; ++list) {
      FreeChain(list, heads[list]);
      heads[list] = nullptr;
      counts[list] = 0;
    }
  }

  // The lists go to the pool's workers to free (those they do not take are freed here).
  void HandOver() {
    for (std::size_t list = 0; list < Lists; ++list) {
      Block* first = heads[list];
      if (first == nullptr) continue;
      Block* last = first;
      while (last->next != nullptr) last = last->next;
      if (!HandedBlocks().Put(list, first, last, counts[list])) FreeChain(list, first);
      heads[list] = nullptr;
      counts[list] = 0;
    }
  }

  static void FreeChain(std::size_t list, Block* block) {
    while (block != nullptr) {
      TARVO_ASN_SHOW(block, BlockSize(list));
      Block* next = block->next;
      ::operator delete(block);
      block = next;
    }
  }

  void Give(void* p, std::size_t size) {
    const std::size_t list = ListOf(size);
    if (t_closed || list >= Lists || counts[list] >= (list < SmallLists ? KeepSmall : KeepLarge)) {
      ::operator delete(p);
      return;
    }
    auto* block = static_cast<Block*>(p);
    block->next = heads[list];
    heads[list] = block;
    ++counts[list];
    TARVO_ASN_HIDE(reinterpret_cast<char*>(block) + sizeof(Block), BlockSize(list) - sizeof(Block));
  }

private:
  Block* heads[Lists] = {};
  unsigned counts[Lists] = {};
};

thread_local SFreeBlocks t_freeBlocks;

}  // namespace

void* SAsnObject::operator new(std::size_t size) {
  if (SAsnStream* stream = SAsnStream::ChargedStream()) stream->Charge(size);
  return t_freeBlocks.Take(size);
}

void SAsnObject::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  t_freeBlocks.Give(p, size);
}

void SAsnObject::ReleaseThreadStorage() {
  if (!t_closed) t_freeBlocks.Clear();
  AsnInternal::ReleaseSpares();
}

void SAsnObject::HandThreadStorageOver() {
  if (!t_closed) t_freeBlocks.HandOver();
  AsnInternal::ReleaseSpares();
}

namespace {
// A pool worker runs items of many calls in turn and may wait long between them: the values an item
// freed would stay in the worker's lists meanwhile (those of messages decoded on another thread
// would pile up there), so each worker gives them back once its item is done, and with them the
// blocks waiting threads handed over.
void ReleaseWorkerStorage() {
  SAsnObject::ReleaseThreadStorage();
  HandedBlocks().FreeAll(&SFreeBlocks::FreeChain);
}

[[maybe_unused]] const bool g_poolWorkersRelease = (Tools::SetPoolIdleHook(&ReleaseWorkerStorage), true);
}  // namespace

void SAsnConstrainedObject::SetConstraintBounds(int kind, int lower, int upper) { SetBounds(kind, lower, upper); }

int SAsnConstrainedObject::DecodeSizePer(SAsnStream& stream, unsigned& length, SizeForm& form) const {
  unsigned outside = 0;
  if (extendable && !stream.ReadBits(1, outside)) return -1;
  if (outside || constraintKind == AsnUnconstrained) {
    form = SizeUnconstrained;
    return stream.DecodeLength(0, SAsnStream::NoUpperBound, length);
  }
  form = lowerBound == upperBound && unsigned(upperBound) < 65536u ? SizeFixed : SizeRange;
  return stream.DecodeLength(unsigned(lowerBound), unsigned(upperBound), length);
}

void SAsnConstrainedObject::EncodeSizePer(SAsnStream& stream, unsigned length, SizeForm& form) const {
  bool outside = false;
  if (extendable) {
    outside = length > unsigned(upperBound) || length < unsigned(lowerBound);
    stream.WriteBit(outside);
  }
  if (outside || constraintKind == AsnUnconstrained) {
    form = SizeUnconstrained;
    stream.EncodeLength(length, 0, SAsnStream::NoUpperBound);
    return;
  }
  form = lowerBound == upperBound && unsigned(upperBound) < 65536u ? SizeFixed : SizeRange;
  // A size outside a constraint without extension marker fails the encoding here.
  stream.EncodeLength(length, unsigned(lowerBound), unsigned(upperBound));
}

int SAsnConstrainedObject::DecodeLengthPer(SAsnStream& stream, unsigned& length) const {
  SizeForm form;
  return DecodeSizePer(stream, length, form);
}

void SAsnConstrainedObject::EncodeLengthPer(SAsnStream& stream, unsigned length) const {
  SizeForm form;
  EncodeSizePer(stream, length, form);
}

bool SAsnConstrainedObject::EncodeConstraintBit(SAsnStream& stream, unsigned value) const {
  if (!extendable) return constraintKind == AsnUnconstrained || constraintKind == AsnLowerBoundOnly;
  const bool below = lowerBound < 0 ? int(value) < lowerBound : value < unsigned(lowerBound);
  const bool above = lowerBound < 0 ? int(value) > upperBound : value > unsigned(upperBound);
  const bool outside = below || above;
  stream.WriteBit(outside);
  return outside || constraintKind == AsnUnconstrained || constraintKind == AsnLowerBoundOnly;
}
