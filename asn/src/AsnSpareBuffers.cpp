#include "AsnSpareBuffers.h"

#include "AsnPoison.h"

#include <memory>
#include <utility>

namespace AsnInternal {
namespace {

// Set once a thread's lists of some kind are gone: from then on buffers free directly.
thread_local bool t_spareClosed = false;

template <class Buffer>
class SSpareLists {
public:
  using Unit = typename Buffer::value_type;
  // Lists of buffers of 16, 32 ... 16384 octets and more; those up to 64 octets (addresses,
  // identifiers, short texts, lists of a few) hold up to 16 buffers, the larger ones 4.
  static constexpr std::size_t Lists = 11;
  static constexpr std::size_t SmallLists = 3;
  static constexpr unsigned KeepSmall = 16;
  static constexpr unsigned KeepLarge = 4;

  ~SSpareLists() {
    for (std::size_t list = 0; list < Lists; ++list)
      for (unsigned i = 0; i < counts[list]; ++i) TARVO_ASN_SHOW(Slot(list, i).data(), Bytes(Slot(list, i)));
  }

  static std::size_t Bytes(const Buffer& buffer) { return buffer.capacity() * sizeof(Unit); }

  // The list whose every buffer holds `bytes` octets (Lists when none does).
  static std::size_t ListFor(std::size_t bytes) {
    std::size_t list = 0;
    while (list < Lists && (std::size_t(16) << list) < bytes) ++list;
    return list;
  }
  // The list a buffer of `bytes` octets goes into (Lists when it is too small or too large).
  static std::size_t ListOf(std::size_t bytes) {
    if (bytes < 16) return Lists;
    std::size_t list = 0;
    while (list + 1 < Lists && (std::size_t(16) << (list + 1)) <= bytes) ++list;
    return (std::size_t(16) << Lists) <= bytes ? Lists : list;
  }

  void Reserve(Buffer& buffer, std::size_t n) {
    const std::size_t list = ListFor(n * sizeof(Unit));
    if (list >= Lists) {
      buffer.reserve(n);
      return;
    }
    if (counts[list] == 0) {
      // Rounded up to the list's size, so that the room serves again when this value is freed.
      buffer.reserve((std::size_t(16) << list) / sizeof(Unit));
      return;
    }
    Buffer& slot = Slot(list, --counts[list]);
    TARVO_ASN_SHOW(slot.data(), Bytes(slot));
    Buffer taken(std::move(slot));  // leaves the slot without storage
    buffer.swap(taken);
  }

  void Clear() {
    for (std::size_t list = 0; list < Lists; ++list) {
      for (unsigned i = 0; i < counts[list]; ++i) {
        TARVO_ASN_SHOW(Slot(list, i).data(), Bytes(Slot(list, i)));
        Buffer().swap(Slot(list, i));
      }
      counts[list] = 0;
    }
  }

  void Take(Buffer& buffer) {
    const std::size_t list = ListOf(Bytes(buffer));
    if (list >= Lists || counts[list] >= (list < SmallLists ? KeepSmall : KeepLarge)) return;
    buffer.clear();
    Buffer& slot = Slot(list, counts[list]++);
    slot.swap(buffer);
    TARVO_ASN_HIDE(slot.data(), Bytes(slot));
  }

private:
  Buffer& Slot(std::size_t list, unsigned i) {
    return list < SmallLists ? smallSlots[list][i] : largeSlots[list - SmallLists][i];
  }

  Buffer smallSlots[SmallLists][KeepSmall];
  Buffer largeSlots[Lists - SmallLists][KeepLarge];
  unsigned counts[Lists] = {};
};

// The lists are made on the first use by a thread that codes values (most threads never do) and
// given back with the buffers, so that a thread waiting between messages keeps none of it.
template <class Buffer>
struct SSpareSlot {
  std::unique_ptr<SSpareLists<Buffer>> lists;
  ~SSpareSlot() { t_spareClosed = true; }  // before the lists go: their buffers free directly
};

template <class Buffer>
std::unique_ptr<SSpareLists<Buffer>>& SpareSlot() {
  static thread_local SSpareSlot<Buffer> slot;
  return slot.lists;
}

template <class Buffer>
SSpareLists<Buffer>& SpareLists() {
  std::unique_ptr<SSpareLists<Buffer>>& lists = SpareSlot<Buffer>();
  if (!lists) lists = std::make_unique<SSpareLists<Buffer>>();
  return *lists;
}

template <class Buffer>
void ClearSpares() {
  if (auto& lists = SpareSlot<Buffer>()) {
    lists->Clear();
    lists.reset();
  }
}

}  // namespace

template <class Buffer>
void TakeSpare(Buffer& buffer, std::size_t n) {
  if (t_spareClosed)
    buffer.reserve(n);
  else
    SpareLists<Buffer>().Reserve(buffer, n);
}

template <class Buffer>
void GiveSpare(Buffer& buffer) {
  if (!t_spareClosed) SpareLists<Buffer>().Take(buffer);
}

void ReleaseSpares() {
  if (t_spareClosed) return;
  ClearSpares<std::vector<unsigned char>>();
  ClearSpares<std::vector<SAsnObject*>>();
  ClearSpares<std::string>();
  ClearSpares<std::u16string>();
}

template void TakeSpare(std::vector<unsigned char>&, std::size_t);
template void GiveSpare(std::vector<unsigned char>&);
template void TakeSpare(std::vector<SAsnObject*>&, std::size_t);
template void GiveSpare(std::vector<SAsnObject*>&);
template void TakeSpare(std::string&, std::size_t);
template void GiveSpare(std::string&);
template void TakeSpare(std::u16string&, std::size_t);
template void GiveSpare(std::u16string&);

}  // namespace AsnInternal
