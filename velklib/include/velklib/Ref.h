// SRef<T>: the typed holder of one reference on an intrusively counted object (SRefCnt or any class
// with IncRef/DecRef(file, line)). The holder remembers the source position it was given when it
// took or adopted the reference and hands it to DecRef when it lets go, so the count's trace lines
// name the code that holds the reference:
//   Tools::SRef<Device> device(found, VK_HERE);             // takes a reference of its own
//   auto device = Tools::SRef<Device>::Adopt(Find(...), VK_HERE);  // takes over one it was given
//   return device.Detach();                                 // hands the reference on to the caller
#pragma once

#include <cstddef>
#include <utility>

// The source position the counts' trace lines show, as the two arguments IncRef/DecRef take.
#define VK_HERE __FILE__, __LINE__

namespace Tools {

template <class T>
class SRef {
public:
  SRef() = default;
  SRef(std::nullptr_t) {}
  // Takes one more reference on `object` (nothing when it is null).
  SRef(T* object, const char* file, int line) : object(object), file(file), line(line) {
    if (object) object->IncRef(file, line);
  }
  // Takes over a reference the caller holds already.
  static SRef Adopt(T* object, const char* file, int line) {
    SRef ref;
    ref.object = object;
    ref.file = file;
    ref.line = line;
    return ref;
  }
  SRef(SRef&& other) noexcept
      : object(std::exchange(other.object, nullptr)), file(other.file), line(other.line) {}
  SRef& operator=(SRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object = std::exchange(other.object, nullptr);
      file = other.file;
      line = other.line;
    }
    return *this;
  }
  // A copy would need a position of its own: SRef(other.Get(), VK_HERE).
  SRef(const SRef&) = delete;
  SRef& operator=(const SRef&) = delete;
  ~SRef() { Reset(); }

  // Gives the reference back now, with the position it was taken at.
  void Reset() {
    if (T* held = std::exchange(object, nullptr)) held->DecRef(file, line);
  }
  // Gives the reference back now, naming this position.
  void Reset(const char* atFile, int atLine) {
    if (T* held = std::exchange(object, nullptr)) held->DecRef(atFile, atLine);
  }
  // Gives the reference back, then adopts `other`'s.
  void ResetAdopt(T* other, const char* atFile, int atLine) {
    Reset();
    object = other;
    file = atFile;
    line = atLine;
  }
  // Hands the reference on without counting: the caller (or the thread it passes the pointer to)
  // now owes the DecRef.
  [[nodiscard]] T* Detach() { return std::exchange(object, nullptr); }

  T* Get() const { return object; }
  T* operator->() const { return object; }
  T& operator*() const { return *object; }
  explicit operator bool() const { return object != nullptr; }
  bool operator==(const T* other) const { return object == other; }

private:
  T* object = nullptr;
  const char* file = nullptr;
  int line = 0;
};

}  // namespace Tools
