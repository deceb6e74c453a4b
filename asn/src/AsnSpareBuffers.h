// The storage of freed values' octets, characters and element arrays, kept per thread for the next
// values of the same kind: a message decodes into a fresh value tree, whose strings and lists need
// room of the sizes the last message's had. A kept buffer holds 16 << c octets or more in list c
// (up to 16 KiB); each list keeps at most a few (SSpareLists in the source).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class SAsnObject;

namespace AsnInternal {

// The kept lists' side of ReserveSpare and KeepSpare.
template <class Buffer>
void TakeSpare(Buffer& buffer, std::size_t n);
template <class Buffer>
void GiveSpare(Buffer& buffer);
// The calling thread's kept buffers and their lists go back to the allocator.
void ReleaseSpares();

// Gives the empty `buffer` room for at least n units, from a kept buffer when one is large enough
// (else it allocates room rounded up to its list's size). A buffer that holds units, or has the room
// already, is left as it is.
template <class Buffer>
inline void ReserveSpare(Buffer& buffer, std::size_t n) {
  if (buffer.empty() && buffer.capacity() < n) TakeSpare(buffer, n);
}

// Takes the storage of `buffer` (which ends empty) into the thread's lists, unless they are full or
// the storage is too large or inside the buffer itself.
template <class Buffer>
inline void KeepSpare(Buffer& buffer) {
  if (buffer.capacity() > Buffer().capacity()) GiveSpare(buffer);
}

extern template void TakeSpare(std::vector<unsigned char>&, std::size_t);
extern template void GiveSpare(std::vector<unsigned char>&);
extern template void TakeSpare(std::vector<SAsnObject*>&, std::size_t);
extern template void GiveSpare(std::vector<SAsnObject*>&);
extern template void TakeSpare(std::string&, std::size_t);
extern template void GiveSpare(std::string&);
extern template void TakeSpare(std::u16string&, std::size_t);
extern template void GiveSpare(std::u16string&);

}  // namespace AsnInternal
