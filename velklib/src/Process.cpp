/*
 * Sets up the process object, which also stands for the main thread, and runs a housekeeping
 * thread beside it. That thread fires timers, deletes ended threads and their trace streams,
 * follows changes of the trace settings and returns free memory to the system. Timer changes and
 * ending threads wake it through hooks that find the process by its global instance pointer. The
 * constructor sets these hooks before it starts the thread, and the destructor stops the thread
 * before it clears what the thread works on.
 */
#include "velklib/Process.h"

#include <cerrno>
#include <climits>
#include <cxxabi.h>
#include <malloc.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "ThreadPlat.h"
#include "velklib/Config.h"
#include "velklib/Exception.h"
#include "velklib/Hive.h"
#include "velklib/MemoryDump.h"
#include "velklib/MemoryTrim.h"
#include "velklib/PoolItems.h"
#include "velklib/String.h"
#include "velklib/SystemInfo.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"
#include "velklib/TraceFile.h"
#include "velklib/TraceHooks.h"

namespace Tools {

namespace {

// Set early in the constructor and cleared at the end of the destructor. The hooks test it for
// null, as they can be called outside that time.
std::atomic<SProcess*> g_instance{nullptr};

// Holds what SetCommandLine was given until the SProcess constructor reads it, so that call has to
// come first. The argv pointer is kept as it is, not copied.
struct HandedCommandLine {
  bool handed = false;
  int argc = 0;
  char** argv = nullptr;
  int extra = 0;
} g_commandLine;

// Nice values that stand for the process priority classes idle .. realtime.
constexpr int kClassNice[6] = {19, 10, 0, -5, -10, -20};

const void* ThreadObjectOfCaller() { return SProcess::GetCurrentThread(); }

std::wstring ProgramFilePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink does not end the text with a zero, so its length n is used. A failure gives an empty
  // path.
  if (n <= 0) return std::wstring();
  return ToWideString(std::string(buffer.data(), static_cast<size_t>(n)));
}

// The file name of a path without its folder and extension.
std::wstring FileStem(const std::wstring& path) {
  size_t slash = path.find_last_of(L"/\\");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of(L'.');
  // A leading dot is no extension: ".profile" stays whole, while "/opt/app.v2.bin" becomes
  // "app.v2".
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return name;
}

// The "00000000 00000000 " line of the housekeeping thread's exception traces.
std::ostream* BeginAnonymousLine(int level) {
  unsigned module = Plat::LibTraceModule();
  // Null means that nothing is to be written. A caller that gets a stream must finish with
  // TraceEndLine.
  if (!TraceTest(level, module)) return nullptr;
  std::ostream* s = TraceBeginLine(level, module, nullptr, 0);
  if (s) *s << "00000000 00000000 ";
  return s;
}

}  // namespace

// The thread that fires the timers, deletes ended auto-delete threads and re-reads the trace
// settings when their key changes.
class SProcess::HouseKeepingThread : public SThread {
public:
  explicit HouseKeepingThread(SProcess& process)
      : SThread(1000, OwnerDeletes, PriorityBelowNormal), process(process) {
    // The descriptor has to exist before Resume, because Main puts it into its wait list.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Resume();
  }
  ~HouseKeepingThread() override {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Adds one to the event's counter. A wake that comes before the thread waits is therefore not
  // lost, and several wakes merge into one pass.
  void Wake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  void Main() override;

  // Tested at several points of a pass. Setting it does not end a wait that has begun; that takes
  // a Wake as well.
  std::atomic<bool> stop{false};

private:
  void Drain(int fd) {
    uint64_t value;
    // The first read takes the whole counter and sets it to 0; the next one fails because the
    // descriptor does not block, which ends the loop. An undrained event would make each following
    // poll return at once.
    while (::read(fd, &value, sizeof value) > 0) {
    }
  }

  SProcess& process;
  int wakeFd = -1;  // the wake event: an eventfd, so that it can be waited on beside the settings'
};

void SProcess::HouseKeepingThread::Main() {
  constexpr int64_t kTrimPeriodMs = 10000;
  STimeInterval lastTrim = STimeInterval::Now();
  SMemoryTrimPolicy trimPolicy;
  uint64_t workAtLastLook = PoolItemsQueued();
  bool watched = false;
  bool readPending = false;
  int settingsFd = -1;
  bool first = true;
  while (!stop.load()) {
    // The try block is inside the loop, so an exception costs the rest of one pass and not the
    // thread.
    try {
      // 1. The wait list: the wake event, then the trace settings' change event.
      std::vector<pollfd> fds;
      fds.push_back(pollfd{wakeFd, POLLIN, 0});
      bool armFailed = false;
      if (!watched) {
        // A section that does not exist yet cannot be watched: try again at the next pass, which
        // comes within the 10 s that also bound a timer wait.
        SConfig* settings = process.traceSettings.get();
        if (settings && settings->EnableNotification(std::string()) && settings->GetNotificationEvent() >= 0) {
          settingsFd = settings->GetNotificationEvent();
          watched = true;
        } else {
          armFailed = settings != nullptr;
        }
      }
      if (watched) fds.push_back(pollfd{settingsFd, POLLIN, 0});
      // The settings are read again only once the notification is armed anew, so that a change
      // made meanwhile is not lost.
      if (readPending) {
        readPending = false;
        TraceReadConfig(TraceAllModules);
      }

      // 2. Ended auto-delete threads go; the others are to wake this thread when they end.
      process.DeleteEndedThreads(64, fds.size());

      // 3. The timers.
      int64_t waitMs = -1;
      STimerList& timers = process.timers;
      // With manual processing the timers are not fired here, and the wait is bounded by the trim
      // period alone.
      if (!timers.IsManualProcessing()) {
        STimeInterval next;
        timers.Process(next);
        int64_t ms = next.GetMilliseconds();
        // 0x7FFFFFFF means that no timer sets a limit. Otherwise the time is held between 0 and
        // 10000: 300 stays 300, 25000 becomes 10000, and an overdue -5 becomes 0.
        if (ms == 0x7FFFFFFF)
          waitMs = -1;
        else if (ms > 10000)
          waitMs = 10000;
        else
          waitMs = ms < 0 ? 0 : ms;
      }
      if (armFailed && (waitMs < 0 || waitMs > 10000)) waitMs = 10000;
      // From here on the wait is between 0 and 10000 ms, so memory is looked at even when no timer
      // runs and nothing wakes the thread.
      if (waitMs < 0 || waitMs > kTrimPeriodMs) waitMs = kTrimPeriodMs;

      // 4. The first pass is done.
      if (first) {
        // The event is signalled after the first pass over threads and timers; Run waits for it
        // before it returns.
        first = false;
        process.houseKeepingStarted.Signal();
      }

      // 5. Wait for any of the events, or for the next timer.
      bool settingsChanged = false;
      if (!stop.load()) {
        int timeout = waitMs < 0 ? -1 : static_cast<int>(waitMs);
        int rc = -1;
        // poll can fail when a signal interrupts it. It is repeated with the full timeout, 102
        // attempts at most, after which the pass goes on as if nothing had happened.
        for (int attempt = 0; attempt <= 101; ++attempt) {
          for (pollfd& p : fds) p.revents = 0;
          rc = ::poll(fds.data(), fds.size(), timeout);
          if (rc >= 0) break;
        }
        if (rc > 0) {
          if (fds[0].revents & POLLIN) Drain(wakeFd);
          // The second entry exists just while the settings are watched. An error or hang-up
          // counts as a change too, so the notification is set up again rather than polled in a
          // tight loop.
          if (watched && fds.size() > 1 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            Plat::WaitNotifyEvent(settingsFd, 0);
            settingsChanged = true;
          }
        }
      }

      // 6. A change of the trace settings: arm the notification anew, then read all of them again.
      if (stop.load()) break;
      if (settingsChanged) {
        watched = false;
        readPending = true;
        continue;
      }

      // 7. Trace buffers of threads that have ended.
      process.DeleteEndedThreadStreams();

      // 8. Memory freed since the last pass goes back to the system: the allocator keeps the free
      // pages of its per-thread arenas otherwise, and the resident size never falls after a peak of
      // calls. Not while the work holds up (see SMemoryTrimPolicy).
      const STimeInterval now = STimeInterval::Now();
      // Passes can follow each other quickly when timers or wakes come in, so the time since the
      // last look is checked here.
      if (now - lastTrim >= kTrimPeriodMs) {
        lastTrim = now;
        const uint64_t work = PoolItemsQueued();
        // The policy gets the number of pool items queued since the last look: a counter that went
        // from 5000 to 5200 gives 200.
        if (trimPolicy.TrimAfter(work - workAtLastLook)) ::malloc_trim(0);
        workAtLastLook = work;
      }
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds with this exception. It has to be passed on, since
      // the catch-all below would swallow it and the runtime would then abort the process.
      throw;
    } catch (const SAccessViolation& e) {
      if (std::ostream* s = BeginAnonymousLine(TraceError)) {
        // May be null when the thread is not in the thread map; the id is then printed as 0.
        SThread* self = SProcess::GetCurrentThread();
        *s << "###### SProcess::HouseKeepingThread::Main function threw " << e.GetDescription() << "######\n"
           << (e.GetAccessKind() == SAccessViolation::Write ? " read/write" : " read") << "access to: "
           << PointerText(e.GetAccessAddress()) << '\n'
           << "thrown from: " << PointerText(e.GetAddress()) << '\n'
           << "thread:      " << PointerText(self) << '\n'
           << "threadid:    " << (self ? self->GetThreadId() : 0u) << '\n';
        s->flush();
        TraceEndLine();
      }
    } catch (const SStructuredException& e) {
      if (std::ostream* s = BeginAnonymousLine(TraceError)) {
        SThread* self = SProcess::GetCurrentThread();
        *s << "###### SProcess::HouseKeepingThread::Main function threw " << e.GetDescription() << "######\n"
           << "thrown from " << PointerText(e.GetAddress()) << '\n'
           << "thread:      " << PointerText(self) << '\n'
           << "threadid:    " << (self ? self->GetThreadId() : 0u) << '\n';
        s->flush();
        TraceEndLine();
      }
    } catch (...) {
      if (std::ostream* s = BeginAnonymousLine(TraceError)) {
        *s << "###### SProcess::HouseKeepingThread::Main function threw unknown exception ######\n";
        s->flush();
        TraceEndLine();
      }
    }
  }
}

namespace {
void WakeHouseKeeping() {
  // Has the plain function form that the timer list and the thread-end hook take. The call starts
  // the thread or, if it exists, wakes it.
  if (SProcess* process = SProcess::Instance()) process->StartHouseKeeping();
}

SConfig* TraceSettingsOfProcess() {
  SProcess* process = SProcess::Instance();
  return process ? process->GetTraceSettings() : nullptr;
}
}  // namespace

void SProcess::SetCommandLine(int argc, char** argv, int extra) {
  g_commandLine.handed = true;
  g_commandLine.argc = argc;
  g_commandLine.argv = argv;
  g_commandLine.extra = extra;
}

SProcess::SProcess(const char* companyName, const char* programName, unsigned short major,
                   unsigned short minor, int status, unsigned short build, int priorityIndex,
                   bool machineSettings, const char* /*reserved*/)
    : companyName(companyName ? companyName : ""),
      programName(programName ? programName : ""),
      machineSettings(machineSettings) {
  InstallTranslator();

  versionMajor = major;
  versionMinor = minor;
  versionStatus = status;
  versionBuild = build;
  exitCode = 0;
  // Published before the hook below is set, because WakeHouseKeeping reaches the process through
  // this pointer.
  g_instance.store(this, std::memory_order_release);
  // Before Construct: the thread pool it creates arms its timer at once.
  STimerList::SetCurrent(&timers, &WakeHouseKeeping);
  SetFaultDumpWriter(&SMemoryDump::CreateDump);
  std::setlocale(LC_ALL, "");

  if (g_commandLine.handed && g_commandLine.argc > 0 && g_commandLine.argv) {
    // argv[0] is the program itself and no argument. The test for argc > 0 keeps the count from
    // becoming negative.
    arguments.Assign(g_commandLine.argc - 1, g_commandLine.argv + 1);
    modulePath = ToWideString(g_commandLine.argv[0] ? g_commandLine.argv[0] : "");
  } else {
    modulePath = ProgramFilePath();
  }
  // The parameter of the same name hides the member, hence this->. Without a given name the
  // executable's is used, such as "server" for "/usr/bin/server".
  if (this->programName.empty()) this->programName = ToNarrowString(FileStem(modulePath));

  TraceInit();
  // Index 2 is the normal class with nice value 0; as the default it leaves the priority the
  // process was started with.
  if (priorityIndex != 2) SetProcessPriority(priorityIndex);

  // The main thread.
  sizeHint = 0;
  autoDelete = false;
  // No thread is started: the one that runs this constructor becomes the main thread and is
  // entered in the map, so GetCurrentThread returns the process object on it.
  handle = Plat::AdoptCurrentThread();
  threadId = handle->tid;
  {
    SWaitAndSignal guard(threadMapLock);
    threadMap[threadId] = this;
  }
  TraceSetThreadObjectProvider(&ThreadObjectOfCaller);
  TraceSetSettingsSource(&TraceSettingsOfProcess);
  Plat::SetThreadEndHook(&WakeHouseKeeping);

  // Comes last because it starts the housekeeping thread, which uses the handle and the hooks set
  // above.
  Construct();
}

void SProcess::Construct() {
  SetMessageStream(nullptr);
  houseKeeping = nullptr;
  Plat::LibTraceModule();

  // The settings object must exist before the thread starts, as its first pass tries to watch it.
  if (!traceSettings) {
    traceSettings = std::make_unique<SConfig>("Tracing", machineSettings ? 4 : 2);
    StartHouseKeeping();
  }

  timers.SetThreadPool(new SThreadPool(1, 3));

  usePerformanceCounter = false;
  // Two stalled measurements of eight are enough to switch to the monotonic clock, which counts
  // 1000000 ticks per millisecond. The switch is undone if that clock reports no usable
  // resolution.
  int hits = CheckTickCount();
  if (hits >= 2) {
    VK_TRACE(TraceInfo, Plat::LibTraceModule(), this, 0, "SProcess::Construct",
             "Inaccurate GetTickCount detected - use PerformanceCounter! (Hits=" << hits);
    usePerformanceCounter = true;
    timespec resolution{};
    if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0 || resolution.tv_nsec <= 0) {
      VK_TRACE(TraceError, Plat::LibTraceModule(), this, 0, "SProcess::Construct",
               "No performance counter support! Error=" << errno);
      usePerformanceCounter = false;
    }
    // The monotonic counter counts nanoseconds.
    counterTicksPerMs = 1000000000LL / 1000;
  }
}

// Blocks for at least 240 ms, eight sleeps of 30 ms, and this is part of each process start.
int SProcess::CheckTickCount() {
  int hits = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t before = GetTickCount32();
    ::usleep(30000);
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x0000000E the
    // difference is 30.
    uint32_t diff = GetTickCount32() - before;
    VK_TRACE(TraceInfo2, Plat::LibTraceModule(), Instance(), 0, "SProcess::Construct",
             "GetTickCount check via Sleep(30) - Diff=" << diff);
    // A working counter shows about 30 here; less than 5 means that it hardly moved during the
    // sleep.
    if (diff < 5) ++hits;
  }
  return hits;
}

SProcess::~SProcess() {
  // The timers go first, and the pause follows while the housekeeping thread still runs.
  timers.Clear();
  ::usleep(100000);
  // Has to come before the lists and the trace settings are cleared, since the housekeeping thread
  // uses them.
  StopHouseKeeping();
  {
    SWaitAndSignal guard(threadMapLock);
    threadMap.clear();
  }
  {
    SWaitAndSignal guard(autoDeleteLock);
    // Drops the entries without deleting the thread objects.
    autoDeleteList.clear();
  }
  Plat::ForgetLibTraceModule();
  traceSettings.reset();
  // These hooks lead back to this object, so they are taken out before it is gone.
  TraceSetThreadObjectProvider(nullptr);
  TraceSetSettingsSource(nullptr);
  Plat::SetThreadEndHook(nullptr);
  TraceThreadExit();
  STimerList::SetCurrent(nullptr, nullptr);
  g_instance.store(nullptr, std::memory_order_release);
}

void SProcess::StopHouseKeeping() {
  HouseKeepingThread* thread = nullptr;
  {
    SWaitAndSignal guard(houseKeepingLock);
    thread = houseKeeping;
    houseKeeping = nullptr;
    // Set in the same locked step that takes the pointer, so a late wake from a timer or an ending
    // thread cannot create a new housekeeping thread.
    houseKeepingClosed = true;
  }
  if (!thread) return;
  // Must be set before Wake. Otherwise the thread could wake, find stop still false and wait again
  // for up to 10 seconds.
  thread->stop.store(true);
  thread->Wake();
  // Takes streamLock itself, so it is called before the block that locks it. That block then
  // deletes the streams of threads that still exist.
  DeleteEndedThreadStreams();
  {
    SWaitAndSignal guard(streamLock);
    for (auto& entry : threadStreams) delete entry.second;
    threadStreams.clear();
  }
  // The thread was made with OwnerDeletes, so it is deleted here, after up to 5 seconds for its
  // current pass to end.
  thread->WaitForTermination(STimeInterval(5000));
  delete thread;
}

SProcess* SProcess::Instance() { return g_instance.load(std::memory_order_acquire); }

// Looks the caller up by its system thread id. The result is null for a thread that is not in the
// map and while there is no process object.
SThread* SProcess::GetCurrentThread() {
  SProcess* process = Instance();
  if (!process) return nullptr;
  unsigned tid = Plat::CurrentThreadId();
  SWaitAndSignal guard(process->threadMapLock);
  auto it = process->threadMap.find(tid);
  return it == process->threadMap.end() ? nullptr : it->second;
}

// std::exit runs the destructors of static objects, but not those of objects on the stacks of
// running functions.
void SProcess::Terminate() { std::exit(exitCode); }

// Index 0 is idle and 5 realtime; 3, for example, sets nice -5. Lowering the nice value needs a
// privilege, so false is an ordinary result there.
bool SProcess::SetProcessPriority(int index) {
  if (index < 0 || index > 5) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), kClassNice[index]) == 0;
}

int SProcess::GetProcessPriority() {
  // -1 is a valid nice value as well as the error result, so errno has to be cleared first to tell
  // them apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (nice == -1 && errno != 0) return 2;
  for (int i = 0; i < 6; ++i)
    if (kClassNice[i] == nice) return i;
  // A nice value between the classes, such as 5, is reported as normal.
  return 2;
}

int SProcess::Run() {
  Main();
  HouseKeepingThread* thread = nullptr;
  {
    SWaitAndSignal guard(houseKeepingLock);
    // Just a copy of the pointer: the thread stays registered, and StopHouseKeeping deletes it
    // when the process object is destroyed.
    thread = houseKeeping;
  }
  if (thread) {
    thread->stop.store(true);
    houseKeepingStarted.Wait(STimeInterval(7000));
  }
  return exitCode;
}

// Processes are ordered by program name; against an object of another kind the order of the
// classes decides.
int SProcess::Compare(const SObject& other) const {
  const auto* peer = dynamic_cast<const SProcess*>(&other);
  if (!peer) return SObject::Compare(other);
  int c = programName.compare(peer->programName);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string SProcess::GetVersionString(bool full) const {
  return FormatVersionString(versionMajor, versionMinor, versionStatus, versionBuild, full);
}

std::string SProcess::FormatVersionString(unsigned short major, unsigned short minor, int status,
                                          unsigned short build, bool full) {
  char buffer[150];
  // Version 3.1 with beta status and build 7 gives "3.1beta7" in full. A build of 0 or the short
  // form gives "3.1", and any status other than alpha or beta is written as "pl".
  if (full && build != 0) {
    const char* word = status == AlphaCode ? "alpha" : status == BetaCode ? "beta" : "pl";
    std::snprintf(buffer, sizeof buffer, "%u.%u%s%u", static_cast<unsigned>(major), static_cast<unsigned>(minor),
                  word, static_cast<unsigned>(build));
  } else {
    std::snprintf(buffer, sizeof buffer, "%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
  }
  return buffer;
}

std::string SProcess::GetUserName() const {
  passwd entry{};
  passwd* result = nullptr;
  // The name in the result points into this buffer, so it is copied to a string before the buffer
  // goes. If the entry does not fit, the lookup fails and the name is empty.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !result->pw_name)
    return std::string();
  std::string name = result->pw_name;
  if (name.size() > 50) name.resize(50);
  return name;
}

std::wstring SProcess::GetNameW() const { return ToWideString(programName); }

std::wstring SProcess::getOSName() { return Tools::GetOSName(); }

std::string SProcess::GetOSNameNarrow() { return Tools::GetOSNameNarrow(); }

// The map takes over the stream and deletes it later. The system can reuse a thread id, so an old
// stream under the same id is deleted first, unless it is the same object.
void SProcess::RegisterThreadStream(unsigned threadId, std::ostream* stream) {
  SWaitAndSignal guard(streamLock);
  auto it = threadStreams.find(threadId);
  if (it != threadStreams.end()) {
    if (it->second != stream) delete it->second;
    it->second = stream;
  } else {
    threadStreams.emplace(threadId, stream);
  }
}

void SProcess::DeleteEndedThreadStreams() {
  SWaitAndSignal guard(streamLock);
  for (auto it = threadStreams.begin(); it != threadStreams.end();) {
    // Goes by thread id alone: if a new thread has got the id of an ended one, the stream stays
    // until that one ends or registers its own.
    if (!Plat::ThreadExists(it->first)) {
      delete it->second;
      it = threadStreams.erase(it);
    } else {
      ++it;
    }
  }
}

// Serves as both start and wake. The lock keeps two callers from creating two threads, and after
// StopHouseKeeping the call does nothing.
void SProcess::StartHouseKeeping() {
  SWaitAndSignal guard(houseKeepingLock);
  if (houseKeepingClosed) return;
  if (houseKeeping)
    houseKeeping->Wake();
  else
    houseKeeping = new HouseKeepingThread(*this);
}

void SProcess::DeleteEndedThreads(size_t handleLimit, size_t handlesUsed) {
  SWaitAndSignal guard(autoDeleteLock);
  for (auto it = autoDeleteList.begin(); it != autoDeleteList.end();) {
    // Counts the threads still running on top of the descriptors the caller waits on. With 2 of
    // those the walk stops after 62 running threads, and the rest of the list is looked at in a
    // later pass.
    if (handlesUsed >= handleLimit) break;
    SThread* thread = *it;
    // Asked before the test, so that a thread ending right after it still wakes the wait.
    bool waitable = thread->handle && thread->handle != handle;
    if (waitable) thread->handle->wakeOnEnd.store(true, std::memory_order_release);
    // Not the virtual call: a thread is listed by its base constructor, while the derived one may
    // still be running on the creating thread.
    if (thread->SThread::IsTerminated()) {
      // erase returns the next entry, so the walk goes on without an increment. The thread is
      // deleted while autoDeleteLock is held.
      it = autoDeleteList.erase(it);
      delete thread;
      continue;
    }
    if (waitable) ++handlesUsed;
    ++it;
  }
}

// The number is that of the moment; it can change as soon as the lock is released.
size_t SProcess::GetAutoDeleteCount() {
  SWaitAndSignal guard(autoDeleteLock);
  return autoDeleteList.size();
}

size_t SProcess::GetThreadMapCount() {
  SWaitAndSignal guard(threadMapLock);
  return threadMap.size();
}

}  // namespace Tools
