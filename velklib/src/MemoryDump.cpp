#include "velklib/MemoryDump.h"

#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

#include "velklib/Process.h"
#include "velklib/String.h"


#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Tools {

namespace {

// Win32 error numbers that the result codes distinguish.
constexpr uint32_t ErrorAccessDenied = 5;
constexpr uint32_t ErrorInvalidHandle = 6;
constexpr uint32_t ErrorFileNotFound = 2;
constexpr uint32_t ErrorPrivilegeNotHeld = 1314;
constexpr uint32_t ErrorInvalidParameter = 87;

uint32_t Win32ErrorFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EACCES:
    case EPERM: return ErrorAccessDenied;
    case ESRCH:
    case EBADF: return ErrorInvalidHandle;
    case ENOENT: return ErrorFileNotFound;
    case EINVAL: return ErrorInvalidParameter;
    default: return 0x20000000u | static_cast<uint32_t>(e);
  }
}

std::mutex lastDumpLock;
std::wstring lastDumpFile;
std::mutex writerLock;
std::string writerProgram;

unsigned VelkLibModule() {
  return TraceRegisterModule("VelkLib   ", TraceError);
}

std::string Narrow(const std::wstring& w) {
  return ToNarrowString(w);
}

std::wstring Wide(const std::string& s) {
  return ToWideString(s);
}

struct DumpSettings {
  std::wstring dumpPath;
  int dumpType = -1;
  int dumpTypeTerminate = -1;
};

// "Options" of the machine-wide local settings.
DumpSettings ReadSettings() {
  DumpSettings values;
  SConfig config(SConfig::SourceMachine);
  values.dumpPath = Wide(config.GetString("DumpPath"));
  values.dumpType = config.GetNumValue("DumpType", -1);
  values.dumpTypeTerminate = config.GetNumValue("DumpTypeTerminate", -1);
  return values;
}

std::string HexText(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(v));
  return buffer;
}

// The program that writes core files: the test seam, else "gcore" found on PATH.
std::string FindWriter() {
  {
    std::lock_guard<std::mutex> guard(writerLock);
    if (!writerProgram.empty()) return access(writerProgram.c_str(), X_OK) == 0 ? writerProgram : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/gcore";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

struct WriterJob {
  uint32_t processId;
  std::wstring processName;
  std::wstring fileName;
  int dumpType;
  const SExceptionPointers* exceptionPointers;
  uint32_t requestingThread;
  uint32_t result = SMemoryDump::GeneralFailure;
};

void* WriterThread(void* arg) {
  auto* job = static_cast<WriterJob*>(arg);
  job->result = SMemoryDump::WriteDump(job->processId, job->processName, job->fileName, job->dumpType,
                                       job->exceptionPointers);
  return nullptr;
}

// The most a core file of `pid` can sensibly hold: its mappings, without those excluded from dumps
// ("dd") and without huge inaccessible reservations (address-space reserves of allocators and
// sanitizers, which the writer would otherwise fill with terabytes of zeros). 0 when unknown.
uint64_t DumpSizeLimit(uint32_t pid) {
  FILE* smaps = std::fopen(("/proc/" + std::to_string(pid) + "/smaps").c_str(), "r");
  if (!smaps) return 0;
  constexpr uint64_t HugeReserve = 1ull << 30;
  uint64_t total = 0;
  uint64_t size = 0;
  bool inaccessible = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long long lo, hi;
    char perms[8];
    if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) == 3) {
      total += size;  // the previous mapping had no VmFlags line
      size = hi - lo;
      inaccessible = perms[0] == '-' && perms[1] == '-' && perms[2] == '-';
      if (inaccessible && size > HugeReserve) size = 0;
    } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
      if (std::strstr(line, " dd")) size = 0;
      total += size;
      size = 0;
    }
  }
  total += size;
  std::fclose(smaps);
  return total + total / 8 + (64ull << 20);
}

// Runs `argv` with stdin/stdout/stderr on /dev/null and lets the child trace this process (a
// debugger that attaches to its own parent needs that permission where ptrace is restricted).
// Files the child writes stay below `fileLimit` bytes (0: no limit). Returns the child's exit
// status, or -1 when it could not run.
int RunWriter(const std::vector<std::string>& args, bool allowTrace, uint64_t fileLimit) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(gate[0]);
    close(gate[1]);
    return -1;
  }
  if (child == 0) {
    close(gate[1]);
    char go;
    while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    umask(077);  // dumps may hold secrets
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (fileLimit > 0) {
      rlimit size{fileLimit, fileLimit};
      setrlimit(RLIMIT_FSIZE, &size);
      signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of killing the writer
    }
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(gate[0]);
  if (allowTrace) prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  char go = 1;
  ssize_t written = write(gate[1], &go, 1);
  (void)written;
  close(gate[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (allowTrace) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::wstring ProcessObjectName() {
  if (SProcess* process = SProcess::Instance()) return Wide(process->GetName());
  return Wide(program_invocation_short_name);
}

void ReportTerminated(const std::wstring& processName, uint32_t processId) {
  try {
    SEventLogA log;
    log.NewEvent(0xC1010100u, EventLogErrorType, 1);
    std::string id = std::to_string(processId);
    log << (processName.empty() ? id : Narrow(processName) + " (" + id + ")");
    log.Report();
  } catch (...) {
  }
}

}  // namespace

uint32_t SMemoryDump::ResultFromError(uint32_t win32Error) {
  switch (win32Error) {
    case 0: return Success;
    case ErrorAccessDenied: return AccessDenied;
    case ErrorInvalidHandle: return InvalidName;
    case ErrorPrivilegeNotHeld: return PrivilegeNotHeld;
    default: return GeneralFailure;
  }
}

void SMemoryDump::SetWriterProgram(const std::string& path) {
  std::lock_guard<std::mutex> guard(writerLock);
  writerProgram = path;
}

std::wstring SMemoryDump::GetLastDumpFile() {
  std::lock_guard<std::mutex> guard(lastDumpLock);
  return lastDumpFile;
}

std::wstring SMemoryDump::MakeFileName(const std::wstring& folder, const std::wstring& processName,
                                       uint32_t processId, int64_t wallClockMs) {
  std::wstring path = folder;
  if (path.empty() || (path.back() != L'/' && path.back() != L'\\')) path += L'/';
  std::wstring name = processName;
  size_t slash = name.find_last_of(L"/\\");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  if (name.empty()) name = L"xxx";
  std::tm tm{};
  int ms = 0;
  char stamp[32] = "00000000_000000";
  if (LocalTimeOf(wallClockMs, tm, ms)) std::strftime(stamp, sizeof stamp, "%d%m%Y_%H%M%S", &tm);
  return path + name + L"_" + std::to_wstring(processId) + L"_" + Wide(stamp) + L".dmp";
}

uint32_t SMemoryDump::GetProcessName(std::wstring& name, uint32_t processId) {
  name.clear();
  uint32_t pid = processId ? processId : static_cast<uint32_t>(getpid());
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (stat(proc.c_str(), &st) != 0) {
    uint32_t error = Win32ErrorFromErrno(errno == ENOENT ? ESRCH : errno);
    VK_TRACE(TraceError, VelkLibModule(), nullptr, 0, "SMemoryDump::GetProcessName",
             "(" << processId << ") could not open process, err " << HexText(error));
    return ResultFromError(error);
  }
  char buffer[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n < 0) {
    uint32_t error = Win32ErrorFromErrno(errno);
    VK_TRACE(TraceError, VelkLibModule(), nullptr, 0, "SMemoryDump::GetProcessName",
             "(" << processId << ") could not get module file name, err " << HexText(error));
    return ResultFromError(error);
  }
  buffer[n] = '\0';
  name = Wide(buffer);
  return Success;
}

uint32_t SMemoryDump::WriteDump(uint32_t processId, const std::wstring& processName, const std::wstring& fileName,
                                int dumpType, const SExceptionPointers* exceptionPointers) {
  (void)exceptionPointers;  // a core file holds every thread's registers, the faulting one included
  if (fileName.empty()) return InvalidName;
  uint32_t pid = processId ? processId : static_cast<uint32_t>(getpid());
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
    return ResultFromError(Win32ErrorFromErrno(ESRCH));
  std::string writer = FindWriter();
  if (writer.empty()) return WriterNotAvailable;

  // The writer appends ".<pid>" to the prefix it is given; the file is then moved to its name.
  std::string target = Narrow(fileName);
  std::string prefix = target + ".part";
  std::string written = prefix + "." + std::to_string(pid);
  unlink(written.c_str());
  uint64_t limit = DumpSizeLimit(pid);
  int status = RunWriter({writer, "-o", prefix, std::to_string(pid)}, processId == 0, limit);
  struct stat st {};
  // A file that reached the limit is cut off, not a dump.
  if (status != 0 || stat(written.c_str(), &st) != 0 || st.st_size == 0 ||
      (limit > 0 && static_cast<uint64_t>(st.st_size) >= limit)) {
    unlink(written.c_str());
    return GeneralFailure;
  }
  chmod(written.c_str(), 0600);
  if (rename(written.c_str(), target.c_str()) != 0) {
    uint32_t error = Win32ErrorFromErrno(errno);
    unlink(written.c_str());
    return error == ErrorAccessDenied ? AccessDenied : GeneralFailure;
  }
  {
    std::lock_guard<std::mutex> guard(lastDumpLock);
    lastDumpFile = fileName;
  }
  try {
    SEventLogA log;
    log.NewEvent(0x41012000u, EventLogWarningType, 1);
    log << Narrow(processName) << target << HexText(static_cast<uint32_t>(dumpType));
    log.Report();
  } catch (...) {
  }
  return Success;
}

uint32_t SMemoryDump::CreateDump(bool terminate, uint32_t processId, const SExceptionPointers* exceptionPointers) {
  DumpSettings settings = ReadSettings();
  std::wstring processName;
  if (processId == 0)
    processName = ProcessObjectName();
  else
    GetProcessName(processName, processId);

  uint32_t result;
  int dumpType = terminate ? settings.dumpTypeTerminate : settings.dumpType;
  if (dumpType < 0 || settings.dumpPath.empty()) {
    result = NotConfigured;
  } else {
    uint32_t pid = processId ? processId : static_cast<uint32_t>(getpid());
    std::wstring fileName = MakeFileName(settings.dumpPath, processName, pid, GetWallClockMs());
    WriterJob job{processId, processName, fileName, dumpType, exceptionPointers,
                  static_cast<uint32_t>(syscall(SYS_gettid))};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WriterThread, &job) != 0) {
      result = GeneralFailure;
    } else {
      pthread_join(thread, nullptr);
      // The writer's own result: a dump that could not be written is not reported as written.
      result = job.result;
    }
  }
  if (!terminate) return result;

  if (processId == 0 || processId == static_cast<uint32_t>(getpid())) {
    try {
      SEventLogA log;  // registers the event source before the process ends
    } catch (...) {
    }
    _exit(1);
  }
  if (kill(static_cast<pid_t>(processId), SIGKILL) != 0) {
    uint32_t error = Win32ErrorFromErrno(errno);
    VK_TRACE(TraceError, VelkLibModule(), nullptr, 0, "SMemoryDump::CreateDump",
             "(" << (terminate ? 1 : 0) << "," << processId << ") could not open process, err " << HexText(error));
    return ResultFromError(error);
  }
  ReportTerminated(processName, processId);
  return result;
}

}  // namespace Tools
