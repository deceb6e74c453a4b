// The growable, zero-filled buffer under packets and sample buffers, and the big-endian field helpers
// that protocol code uses on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iosfwd>

namespace Tools {

template <class T>
class SSimpleArray {
public:
  explicit SSimpleArray(int size = 0) {
    if (size > 0) {
      data = new T[static_cast<size_t>(size)]();
      this->size = size;
    }
  }

  // Copies own their bytes; a shallow copy would free the same buffer twice.
  SSimpleArray(const SSimpleArray& other) : SSimpleArray(other.size) {
    CopyElements(other.data, data, size);
  }

  SSimpleArray& operator=(const SSimpleArray& other) {
    if (this == &other) return *this;
    T* fresh = other.size > 0 ? new T[static_cast<size_t>(other.size)]() : nullptr;
    if (fresh) CopyElements(other.data, fresh, other.size);
    delete[] data;
    data = fresh;
    size = fresh ? other.size : 0;
    return *this;
  }

  virtual ~SSimpleArray() {
    delete[] data;
    data = nullptr;
    size = 0;
  }

  // Reallocates (also for size 0) and keeps the common prefix; added elements are zero.
  bool SetSize(int newSize) {
    if (newSize == size) return data != nullptr;
    if (newSize < 0) newSize = 0;
    T* fresh = new T[static_cast<size_t>(newSize)]();
    if (newSize > 0 && size > 0) CopyElements(data, fresh, std::min(size, newSize));
    delete[] data;
    data = fresh;
    size = newSize;
    return data != nullptr;
  }

  void SetMinSize(int minSize) {
    if (minSize < 0) minSize = 0;
    if (minSize > size) SetSize(minSize);
  }

  T* GetPointer(int minSize = 0) {
    if (minSize > size) SetSize(minSize);
    return data;
  }
  const T* GetPointer() const { return data; }

  int GetSize() const { return size; }
  bool IsEmpty() const { return size == 0; }

  T& operator[](int index) { return data[index]; }
  const T& operator[](int index) const { return data[index]; }

  // RTCP packets: the payload rounded up to whole 32-bit words behind a 4-byte header whose octets 2-3
  // carry the word count. Never shrinks the buffer.
  void SetSizeAligned(int payloadOctets) {
    static_assert(sizeof(T) == 1, "SetSizeAligned works on byte arrays");
    if (payloadOctets < 0) payloadOctets = 0;
    int words = (payloadOctets + 3) / 4;
    SetMinSize(4 + 4 * words);
    data[2] = static_cast<T>((words >> 8) & 0xFF);
    data[3] = static_cast<T>(words & 0xFF);
  }

protected:
  static void CopyElements(const T* from, T* to, int count) {
    for (int i = 0; i < count; ++i) to[i] = from[i];
  }

  T* data = nullptr;
  int32_t size = 0;
};

using SByteArray = SSimpleArray<unsigned char>;

inline unsigned short ReadUInt16BE(const unsigned char* p) {
  return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

inline void WriteUInt16BE(unsigned char* p, unsigned short value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value & 0xFF);
}

inline uint32_t ReadUInt32BE(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void WriteUInt32BE(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>((value >> 16) & 0xFF);
  p[2] = static_cast<unsigned char>((value >> 8) & 0xFF);
  p[3] = static_cast<unsigned char>(value & 0xFF);
}

// A view of a 16-bit big-endian field, so trace lines can write `<< SUInt16BE(p)` as a decimal number.
struct SUInt16BE {
  explicit SUInt16BE(const unsigned char* field) : field(field) {}
  const unsigned char* field;
};

std::ostream& operator<<(std::ostream& out, const SUInt16BE& value);

}  // namespace Tools
