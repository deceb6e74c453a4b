#include "velklib/Exception.h"

#include "velklib/Trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace Tools {

// ---- descriptions -------------------------------------------------------------------------------

SStructuredException::SStructuredException(const SExceptionPointers& pointers)
    : record(pointers.record), context(pointers.context) {
  if (pointers.record) {
    address = pointers.record->address;
    code = pointers.record->code;
  }
}

SStructuredException::SStructuredException(uint32_t code, const void* address) : address(address), code(code) {}

std::string SStructuredException::CodeText() const {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(code));
  return buffer;
}

std::string SStructuredException::GetDescription() const {
  return "SStructuredException " + CodeText();
}

SAccessViolation::SAccessViolation(const SExceptionPointers& pointers) : SStructuredException(pointers) {
  const SExceptionRecord* r = pointers.record;
  if (r && r->numberParameters >= 2) {
    accessAddress = reinterpret_cast<const void*>(r->information[1]);
    uintptr_t kind = r->information[0];
    accessKind = kind <= Execute ? static_cast<int>(kind) : Read;
  }
}

std::string SAccessViolation::GetDescription() const {
  return "SAccessViolation 0x" + CodeText();
}

std::string SDivideByZero::GetDescription() const {
  return "SDivideByZero 0x" + CodeText();
}

std::string SStackOverflow::GetDescription() const {
  return "SStackOverflow " + CodeText();
}

std::string SInvalidHandle::GetDescription() const {
  return "SInvalidHandle " + CodeText();
}

std::string SNoMemory::GetDescription() const {
  return "SNoMemory " + CodeText();
}

namespace {
const SDelayLoadInfo* DelayLoadInfo(const SExceptionPointers& pointers) {
  const SExceptionRecord* r = pointers.record;
  if (!r || r->numberParameters < 1) return nullptr;
  return reinterpret_cast<const SDelayLoadInfo*>(r->information[0]);
}
}  // namespace

SModuleNotFoundException::SModuleNotFoundException(const SExceptionPointers& pointers)
    : SStructuredException(pointers) {
  if (const SDelayLoadInfo* info = DelayLoadInfo(pointers); info && info->dllName) moduleName = info->dllName;
}

std::string SModuleNotFoundException::GetDescription() const {
  return "SModuleNotFoundException " + moduleName;
}

SProcNotFoundException::SProcNotFoundException(const SExceptionPointers& pointers)
    : SModuleNotFoundException(pointers) {
  if (const SDelayLoadInfo* info = DelayLoadInfo(pointers)) {
    if (info->importByName)
      procName = info->procName ? info->procName : "";
    else
      procName = "Ordinal " + std::to_string(info->ordinal);
  }
}

std::string SProcNotFoundException::GetDescription() const {
  return "SProcNotFoundException " + moduleName + procName;
}

// ---- trace helpers ------------------------------------------------------------------------------

std::string PointerText(const void* p) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

std::ostream& PrintAccessViolation(std::ostream& out, const SAccessViolation& e) {
  static const char* const kinds[] = {"read", "write", "execute"};
  int kind = e.GetAccessKind();
  out << "() ###### " << e.GetDescription() << " ######\n"
      << (kind >= 0 && kind <= 2 ? kinds[kind] : "???") << " access to: " << PointerText(e.GetAccessAddress())
      << "\nthrown from: " << PointerText(e.GetAddress()) << '\n';
  return out;
}

std::ostream& PrintStructuredException(std::ostream& out, const SStructuredException& e) {
  out << "() ###### " << e.GetDescription() << " ######\nthrown from: " << PointerText(e.GetAddress()) << '\n';
  return out;
}

// ---- translation --------------------------------------------------------------------------------

namespace {

// Read from the fault handler: a lock-free atomic, never a lock.
std::atomic<SFaultDumpWriter> g_dumpWriter{nullptr};

void OfferToDumpWriter(bool terminate, const SExceptionPointers* pointers) {
  if (SFaultDumpWriter writer = g_dumpWriter.load(std::memory_order_acquire)) writer(terminate, 0, pointers);
}

[[noreturn]] void ThrowFor(uint32_t code, SExceptionPointers* pointers) {
  SExceptionPointers p = pointers ? *pointers : SExceptionPointers{};
  SExceptionRecord local;
  if (!p.record) {
    local.code = code;
    p.record = &local;
  }
  switch (code) {
    case StatusAccessViolation: throw SAccessViolation(p);
    case StatusIntegerDivideByZero:
    case StatusFloatDivideByZero: throw SDivideByZero(p);
    case StatusStackOverflow: throw SStackOverflow(p);
    case StatusInvalidHandle: throw SInvalidHandle(p);
    case StatusNoMemory: throw SNoMemory(p);
    case StatusDelayLoadModuleNotFound: throw SModuleNotFoundException(p);
    case StatusDelayLoadProcNotFound: throw SProcNotFoundException(p);
    default: throw SStructuredException(p);
  }
}

constexpr std::size_t AltStackSize = 512 * 1024;
const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct ThreadTranslator {
  bool installed = false;
  bool inHandler = false;
  void* altStack = nullptr;
  uintptr_t stackLow = 0;  // lowest address of the thread's stack

  ~ThreadTranslator() { Remove(); }

  void Remove() {
    if (!installed) return;
    installed = false;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    if (altStack) munmap(altStack, AltStackSize + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    altStack = nullptr;
  }
};

thread_local ThreadTranslator translator;

std::once_flag handlersOnce;
struct sigaction previousActions[4];

int SignalIndex(int sig) {
  for (int i = 0; i < 4; ++i)
    if (FaultSignals[i] == sig) return i;
  return -1;
}

// A fault this thread does not translate: the previous handler, else the default action.
void DefaultAction(int sig, siginfo_t* info, void* uc) {
  int i = SignalIndex(sig);
  if (i >= 0) {
    const struct sigaction& prev = previousActions[i];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, uc);
      return;
    }
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
      return;
    }
  }
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // A fault repeats when the instruction runs again; a signal sent by someone is raised again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

const void* InstructionPointer(void* uc, siginfo_t* info) {
  auto* context = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(context->uc_mcontext.pc);
#else
  (void)context;
  return info->si_addr;
#endif
}

int AccessKindOf(void* uc) {
#if defined(__x86_64__)
  auto* context = static_cast<ucontext_t*>(uc);
  greg_t error = context->uc_mcontext.gregs[REG_ERR];
  if (error & 0x10) return SAccessViolation::Execute;
  if (error & 0x2) return SAccessViolation::Write;
#else
  (void)uc;
#endif
  return SAccessViolation::Read;
}

void FillRecord(int sig, siginfo_t* info, void* uc, SExceptionRecord& record) {
  record.address = InstructionPointer(uc, info);
  switch (sig) {
    case SIGSEGV:
      record.code = StatusAccessViolation;
      record.numberParameters = 2;
      record.information[0] = static_cast<uintptr_t>(AccessKindOf(uc));
      record.information[1] = reinterpret_cast<uintptr_t>(info->si_addr);
      break;
    case SIGBUS:
      record.code = info->si_code == BUS_ADRALN ? StatusDatatypeMisalignment : StatusInPageError;
      record.numberParameters = 2;
      record.information[0] = static_cast<uintptr_t>(AccessKindOf(uc));
      record.information[1] = reinterpret_cast<uintptr_t>(info->si_addr);
      break;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: record.code = StatusIntegerDivideByZero; break;
        case FPE_INTOVF: record.code = StatusIntegerOverflow; break;
        case FPE_FLTDIV: record.code = StatusFloatDivideByZero; break;
        case FPE_FLTOVF: record.code = StatusFloatOverflow; break;
        case FPE_FLTUND: record.code = StatusFloatUnderflow; break;
        case FPE_FLTRES: record.code = StatusFloatInexactResult; break;
        default: record.code = StatusFloatInvalidOperation; break;
      }
      break;
    default:  // SIGILL
      record.code = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? StatusPrivilegedInstruction
                                                                                 : StatusIllegalInstruction;
      break;
  }
}

bool IsStackOverflow(int sig, siginfo_t* info) {
  if (sig != SIGSEGV || translator.stackLow == 0) return false;
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The guard area below the stack, and the last page of the stack itself.
  return addr < translator.stackLow + page && addr + 1024 * 1024 >= translator.stackLow;
}

[[noreturn]] void StackOverflowExit(SExceptionPointers& pointers) {
  SStackOverflow e(SExceptionPointers{pointers.record, pointers.context});
  unsigned module = TraceRegisterModule("VelkLib   ", TraceError);
  if (TraceTest(TraceFatal, module)) {
    if (std::ostream* s = TraceBeginLine(TraceFatal, module, __FILE__, __LINE__)) {
      PrintStructuredException(TraceFuncHeader(*s, nullptr, 0, "SStructuredException::Translate"), e);
      s->flush();
      TraceEndLine();
    }
  }
  OfferToDumpWriter(true, &pointers);
  _exit(1);
}

void FaultHandler(int sig, siginfo_t* info, void* uc) {
  int savedErrno = errno;
  bool fault = info != nullptr && info->si_code > 0;
  if (!translator.installed || translator.inHandler || !fault) {
    DefaultAction(sig, info, uc);
    errno = savedErrno;
    return;
  }
  SExceptionRecord record;
  FillRecord(sig, info, uc, record);
  SExceptionPointers pointers{&record, uc};
  if (IsStackOverflow(sig, info)) {
    record.code = StatusStackOverflow;
    record.numberParameters = 0;
    StackOverflowExit(pointers);
  }
  translator.inHandler = true;
  OfferToDumpWriter(false, &pointers);
  translator.inHandler = false;
  errno = savedErrno;
  ThrowFor(record.code, &pointers);
}

void InstallHandlers() {
  for (int i = 0; i < 4; ++i) {
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER: the handler leaves by an exception, never by a return that would unblock the
    // signal again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(FaultSignals[i], &action, &previousActions[i]);
  }
}

}  // namespace

void SetFaultDumpWriter(SFaultDumpWriter writer) { g_dumpWriter.store(writer, std::memory_order_release); }

[[noreturn]] void TranslateStructuredException(uint32_t code, SExceptionPointers* pointers) {
  OfferToDumpWriter(false, pointers);
  ThrowFor(code, pointers);
}

void InstallTranslator() {
  ThreadTranslator& t = translator;
  if (t.installed) return;
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, AltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  mprotect(mem, page, PROT_NONE);  // guard page below the signal stack
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mem) + page;
  stack.ss_size = AltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mem, AltStackSize + page);
    return;
  }
  t.altStack = mem;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) t.stackLow = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  std::call_once(handlersOnce, InstallHandlers);
  t.installed = true;
}

void UninstallTranslator() {
  translator.Remove();
}

bool IsTranslatorInstalled() {
  return translator.installed;
}

// ---- memory tests -------------------------------------------------------------------------------

namespace {

// The process id, asked of the kernel once per process: every lock hand-over probes a pointer, and a
// getpid system call per probe cost as much as the probe itself. A forked child asks again.
std::atomic<pid_t> ownPid{0};

pid_t OwnPid() {
  pid_t pid = ownPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, [] { ownPid.store(0, std::memory_order_relaxed); }); });
  pid = getpid();
  ownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

// One byte through the kernel: EFAULT instead of a fault when it is not readable.
bool ProbeRead(const void* p) {
  char byte;
  iovec local{&byte, 1};
  iovec remote{const_cast<void*>(p), 1};
  ssize_t n = process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0);
  if (n == 1) return true;
  if (errno == EFAULT) return false;
  // process_vm_readv not permitted here: a pipe write reports EFAULT the same way.
  static std::mutex pipeLock;
  static int fds[2] = {-1, -1};
  std::lock_guard<std::mutex> guard(pipeLock);
  if (fds[0] < 0 && pipe(fds) != 0) return true;
  if (write(fds[1], p, 1) != 1) return false;
  ssize_t drained = read(fds[0], &byte, 1);
  (void)drained;
  return true;
}

}  // namespace

bool IsBadReadPtr(const void* p, std::size_t size) {
  if (size == 0) return false;
  if (p == nullptr) return true;
  auto begin = reinterpret_cast<uintptr_t>(p);
  uintptr_t last = begin + size - 1;
  if (last < begin) return true;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (uintptr_t a = begin; a <= last; a = (a | (page - 1)) + 1) {
    if (!ProbeRead(reinterpret_cast<const void*>(a))) return true;
    if ((a | (page - 1)) >= last) break;
  }
  return !ProbeRead(reinterpret_cast<const void*>(last));
}

bool IsBadWritePtr(void* p, std::size_t size) {
  if (size == 0) return false;
  if (p == nullptr) return true;
  auto begin = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = begin + size;
  if (end < begin) return true;
  // Every byte must lie in writable mappings; the maps are sorted by address.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t covered = begin;
  while (covered < end && std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
    if (hi <= covered) continue;
    if (lo > covered || perms[1] != 'w') return true;
    covered = static_cast<uintptr_t>(hi);
  }
  return covered < end;
}

}  // namespace Tools
