/*
 * Prints SUInt16BE values as plain numbers and instantiates SSimpleArray for bytes.
 */
#include "velklib/Array.h"

#include <ostream>

namespace Tools {

std::ostream& operator<<(std::ostream& out, const SUInt16BE& value) {
  return out << static_cast<unsigned>(ReadUInt16BE(value.field));
}

template class SSimpleArray<unsigned char>;

}  // namespace Tools
