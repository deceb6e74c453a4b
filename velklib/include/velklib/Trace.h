// Trace lines and trace modules. A line is built in the writing thread's own buffer and appended to
// the one process-wide sink under the trace lock.
#pragma once

#include <atomic>
#include <ostream>
#include <string>

namespace Tools {

enum : int {
  TraceFatal = 1, TraceError = 2, TraceWarning = 3, TraceInfo = 4, TraceInfo2 = 5,
  TraceInfo3 = 6, TraceDebug = 7, TraceDebug2 = 8, TraceDebug3 = 9
};

// Option bits of the line header.
enum : int {
  TraceOptTime = 0x02, TraceOptDay = 0x04, TraceOptThreadId = 0x10, TraceOptLevel = 0x20,
  TraceOptFileLine = 0x40, TraceOptModule = 0x80, TraceOptThread = 0x100,
  TraceOptDefault = 0xB6
};

constexpr unsigned TraceMaxModules = 100;

namespace TraceState {
// Read without the lock by the calling protocol's test; written under the trace lock.
extern std::atomic<bool> traceOn;
extern std::atomic<unsigned> moduleCount;
extern std::atomic<int> moduleLevel[TraceMaxModules];
}  // namespace TraceState

// Step 1 of the calling protocol: four loads and compares.
inline bool TraceTest(int level, unsigned module) {
  return TraceState::traceOn.load(std::memory_order_relaxed) && module != 0 &&
         module < TraceState::moduleCount.load(std::memory_order_acquire) &&
         TraceState::moduleLevel[module].load(std::memory_order_relaxed) >= level;
}

void TraceInit();
bool TraceIsOn();
unsigned TraceRegisterModule(const char* name, int level);
unsigned TraceRegisterModuleStr(const std::string& name, int level);
// A component's module, registered on first use. Registration fails while tracing is off, so a 0
// in the slot is tried again on the next call.
unsigned TraceModuleOnce(std::atomic<unsigned>& slot, const char* name, int level = TraceError);
std::ostream* TraceBeginLine(int level, unsigned module, const char* file, int line);
void TraceWriteLineHeader(std::ostream& s, int level, unsigned module, const char* file, int line);
std::ostream& TraceFuncHeader(std::ostream& s, const void* object, unsigned long id, const char* name);
std::ostream& TraceContinueLine(std::ostream& s, const void* object);
void TraceEndLine();
std::ostream* TraceHexDump(int level, unsigned module, const char* file, int line,
                           const unsigned char* data, int length, const char* title,
                           const void* object, unsigned long id, const char* name);
std::ostream* TraceGetThreadStream();
void TraceThreadExit();

bool TraceCloseModule(unsigned module);
bool TraceEnableModule(unsigned module);
bool TraceDisableModule(unsigned module);
void TraceSetModuleLevel(int level, unsigned module);
int TraceGetModuleLevel(unsigned module);
std::string TraceGetModuleName(unsigned module);
void TraceSetOptions(int bits);
void TraceClearOptions(int bits);
int TraceGetOptions();
void TraceSetStream(std::ostream* stream);

}  // namespace Tools

// One trace line, the calling protocol in one statement:
//   VK_TRACE(Tools::TraceInfo, module, this, callId, "SClass::Method", "() started, port " << port);
#define VK_TRACE(level, module, object, id, name, message)                                        \
  do {                                                                                             \
    if (::Tools::TraceTest((level), (module))) {                                                   \
      if (std::ostream* vk_s_ = ::Tools::TraceBeginLine((level), (module), __FILE__, __LINE__)) {  \
        ::Tools::TraceFuncHeader(*vk_s_, (object), (id), (name)) << message << '\n';               \
        vk_s_->flush();                                                                            \
        ::Tools::TraceEndLine();                                                                   \
      }                                                                                            \
    }                                                                                              \
  } while (0)
