/*
 * Gives objects a readable class name, an order and stream operators based on their dynamic type,
 * and counts references in two ways. SRefCnt objects count and trace their own references and
 * delete themselves at zero. SSmartPointer shares an SSmartObject, whose count it changes directly
 * and which the last pointer deletes.
 */
#include "velklib/Object.h"

#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

#include "velklib/Check.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

// Trace module index of the reference counting; 0 means not registered yet. No other data depends
// on it, so relaxed access is enough.
std::atomic<unsigned> g_refCntModule{0};

// Demangled names are cached so GetClassName can hand out a stable pointer.
const char* ClassNameOf(const std::type_info& type) {
  static std::mutex lock;
  // Entries are not erased, and an unordered_map does not move its elements when it grows, so the
  // c_str pointers handed out stay valid.
  static std::unordered_map<const std::type_info*, std::string> names;
  std::lock_guard<std::mutex> guard(lock);
  auto it = names.find(&type);
  if (it != names.end()) return it->second.c_str();
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter. If it fails, the raw type name
  // follows the prefix.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = "class ";
  name += (status == 0 && demangled) ? demangled.get() : type.name();
  return names.emplace(&type, std::move(name)).first->second.c_str();
}

// Returns a pointer into the given text, not a copy: "src/Object.cpp" gives its tail "Object.cpp",
// and null gives an empty text.
const char* BaseName(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // namespace

const char* SObject::GetClassName() const { return ClassNameOf(typeid(*this)); }

int SObject::IsKindOf(const std::type_info& type) const {
  const std::type_info& mine = typeid(*this);
  return (type.before(mine) || type == mine) ? 1 : 0;
}

// Objects of the same class count as equal whatever they hold; a class with a value to compare
// must override this. The order between classes comes from type_info::before and may differ from
// run to run.
int SObject::Compare(const SObject& other) const {
  const std::type_info& mine = typeid(*this);
  const std::type_info& theirs = typeid(other);
  if (mine == theirs) return 0;
  return mine.before(theirs) ? -1 : 1;
}

void SObject::PrintOn(std::ostream& out) const { out << GetClassName(); }
void SObject::ReadFrom(std::istream&) {}

std::ostream& operator<<(std::ostream& out, const SObject& object) {
  object.PrintOn(out);
  return out;
}

std::istream& operator>>(std::istream& in, SObject& object) {
  object.ReadFrom(in);
  return in;
}

unsigned RefCntTraceModule() { return g_refCntModule.load(std::memory_order_relaxed); }

SRefCnt::SRefCnt() {
  if (g_refCntModule.load(std::memory_order_relaxed) == 0) {
    // Yields 0 while tracing is off; the next construction tries again.
    unsigned index = TraceRegisterModule("RefCnt    ", TraceError);
    if (index != 0) g_refCntModule.store(index, std::memory_order_relaxed);
  }
}

// The count is passed in because reading it again could show a change made by another thread. File
// and line are added just at debug level.
void SRefCnt::TraceCount(const void* self, const char* function, int newCount, const char* file, int line) {
  unsigned module = g_refCntModule.load(std::memory_order_relaxed);
  if (!TraceTest(TraceInfo3, module)) return;
  std::ostream* s = TraceBeginLine(TraceInfo3, module, nullptr, 0);
  if (!s) return;
  TraceFuncHeader(*s, self, 0, function) << "() " << newCount;
  if (TraceGetModuleLevel(module) >= TraceDebug) *s << ' ' << BaseName(file) << '(' << line << ')';
  *s << '\n';
  s->flush();
  TraceEndLine();
}

int SRefCnt::IncRef(const char* file, int line) {
  int n = count.fetch_add(1, std::memory_order_acq_rel) + 1;
  TraceCount(this, "SRefCnt::IncRef", n, file, line);
  return n;
}

int SRefCnt::DecRef(const char* file, int line) {
  // fetch_sub returns the old count: from 2 it gives n = 1 and the object stays, from 1 it gives n
  // = 0 and it goes.
  int n = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  TraceCount(this, "SRefCnt::DecRef", n, file, line);
  VK_CHECK(n >= 0);  // a reference given back twice, or one never taken
  // The object must come from new. Nothing may touch a member after this, so the result is the
  // local n.
  if (n == 0) delete this;
  return n;
}

// At zero the object stays alive and its deletion is left to the caller.
int SRefCnt::DecRefWithoutDelete(const char* file, int line) {
  int n = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  TraceCount(this, "SRefCnt::DecRefWithoutDelete", n, file, line);
  VK_CHECK(n >= 0);
  return n;
}

SSmartPointer::SSmartPointer(const SSmartPointer& other) : SObject(other), object(nullptr) {
  Acquire(other.object);
}

SSmartPointer& SSmartPointer::operator=(const SSmartPointer& other) {
  // Without this test, assigning a sole pointer to itself would delete the object in Release
  // before Acquire could count it.
  if (object == other.object) return *this;
  Release();
  Acquire(other.object);
  return *this;
}

SSmartPointer::~SSmartPointer() { Release(); }

// Without a portable writable-memory test only null is treated as invalid.
void SSmartPointer::Release() {
  SSmartObject* held = object;
  // Cleared before the delete, so a destructor that reaches this pointer again finds it empty.
  object = nullptr;
  if (held && held->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held;
}

// Does not give back an object held before; the callers start from an empty pointer or call
// Release first.
void SSmartPointer::Acquire(SSmartObject* other) {
  object = other;
  if (object) object->count.fetch_add(1, std::memory_order_acq_rel);
}

int SSmartPointer::GetRefCount() const {
  return object ? object->count.load(std::memory_order_acquire) : 0;
}

int SSmartPointer::Compare(const SObject& other) const {
  const auto* peer = dynamic_cast<const SSmartPointer*>(&other);
  if (!peer) return SObject::Compare(other);
  // Orders pointers by the address of the shared object, not by its content. The cast gives a
  // defined order, which plain comparison of unrelated pointers does not.
  auto a = reinterpret_cast<std::uintptr_t>(object);
  auto b = reinterpret_cast<std::uintptr_t>(peer->object);
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

void SNotifier::Notify(int first, int second) const {
  // An empty notifier does nothing. The cast relies on a notifier holding no other kind of object
  // than SNotifierFunction.
  if (object) static_cast<SNotifierFunction*>(object)->Notify(first, second);
}

}  // namespace Tools
