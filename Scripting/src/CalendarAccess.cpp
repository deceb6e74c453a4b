/*
 * Answers calendar questions for scripts by running an external program: its exit code is the yes
 * or no, and its output lines carry the mailbox details. CreateInstance takes the program's path
 * from the configuration and hands out the component. The questions go through Answer, which
 * passes a word such as "busy", and the mailbox where there is one, to RunProgram. RunProgram
 * collects the output under a deadline and returns -1 for anything but a normal exit.
 */
#include "Scripting/CalendarAccess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "Scripting/Common.h"
#include "VkTCL/SettingNames.h"
#include "com/ClassTable.h"
#include "velklib/Config.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

extern char** environ;

namespace Scripting::Calendar {

namespace {

#define CAL_TRACE(level, name, message) VK_TRACE(level, ScriptModule(), this, 0, name, message)

// What the program's exit code means for a question.
enum EAnswer { No = 0, Yes = 1 };

class SCalendarAccess final : public Com::SComObjectNoLock<ITarvoCalendarAccess> {
public:
  explicit SCalendarAccess(std::string program) : program(std::move(program)) {}

  HRESULT Logon() override { return Answer("logon", nullptr, nullptr); }
  HRESULT Logoff() override { return Answer("logoff", nullptr, nullptr); }
  HRESULT GetBusyState(BSTR mailbox, int32_t* state) override { return Question("busy", mailbox, state); }
  HRESULT GetOutOfOfficeState(BSTR mailbox, int32_t* state) override { return Question("oof", mailbox, state); }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetMailboxInfo(BSTR mailbox, VARIANT* info1, VARIANT* info2) override {
    if (!info1 || !info2) return E_POINTER;
    std::string box;
    if (!Mailbox(mailbox, box)) return E_INVALIDARG;
    std::vector<std::string> lines;
    const HRESULT hr = Answer("info", &box, &lines);
    if (FAILED(hr)) return hr;
    // A program that printed fewer than two lines leaves empty strings here, so both indexes below
    // exist.
    lines.resize(2);
    // VariantClear looks at the old type, so the caller must pass initialised variants; on the
    // failure paths above they keep their contents.
    VariantClear(info1);
    VariantClear(info2);
    info1->vt = info2->vt = VT_BSTR;
    info1->bstrVal = Com::BstrFromWString(Tools::Utf8ToWide(lines[0]));
    info2->bstrVal = Com::BstrFromWString(Tools::Utf8ToWide(lines[1]));
    return S_OK;
  }

private:
  // The mailbox as the program's argument. A mailbox that could pass for an option, or holds line
  // breaks, is refused: it comes from the store, not from the administrator of the program.
  bool Mailbox(BSTR text, std::string& out) {
    // A null BSTR becomes an empty text, which the next check refuses.
    out = Tools::WideToUtf8(text ? std::wstring(text, SysStringLen(text)) : std::wstring());
    if (out.empty() || out[0] == '-' || out.find_first_of("\r\n") != std::string::npos) {
      CAL_TRACE(Tools::TraceError, "SCalendarAccess::Mailbox", "() refused mailbox '" << out << "'");
      return false;
    }
    return true;
  }

  HRESULT Question(const char* what, BSTR mailbox, int32_t* state) {
    // Once the pointer is checked the state holds No, whatever fails later, and it turns to Yes
    // only on exit code 1.
    if (!state) return E_POINTER;
    *state = No;
    std::string box;
    if (!Mailbox(mailbox, box)) return E_INVALIDARG;
    int code = 0;
    const HRESULT hr = Answer(what, &box, nullptr, &code);
    if (SUCCEEDED(hr)) *state = code == Yes ? Yes : No;
    return hr;
  }

  // Runs the program; S_OK when it answered yes or no (its exit code in `code`).
  HRESULT Answer(const char* what, const std::string* mailbox, std::vector<std::string>* lines, int* code = nullptr) {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    int seconds = options.GetNumValue(VkTCL::Setting::ScriptHost::MaxCalendarAccessTimeout, -1);
    // With 5 seconds the program gets (5 + 1) * 1000 = 6000 ms; a setting of 0 is kept and still
    // leaves it 1000 ms.
    if (seconds < 0) seconds = 5;
    std::vector<std::string> args{what};
    if (mailbox) args.push_back(*mailbox);
    std::vector<std::string> output;
    // A second more than the script waits: a late answer still reaches the host's cache.
    const int exit = RunProgram(program, args, (seconds + 1) * 1000, output, 2);
    CAL_TRACE(Tools::TraceInfo3, "SCalendarAccess::Answer", "(" << what << ") exit " << exit);
    // RunProgram's -1 and exit codes from 2 upwards end here, with code and lines untouched.
    if (exit != No && exit != Yes) return E_FAIL;
    if (code) *code = exit;
    if (lines) *lines = std::move(output);
    return S_OK;
  }

  std::string program;
};

HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  // The whole setting is the path to run. It is not split at blanks, so it cannot carry arguments.
  const std::string command = options.GetString(Setting::CalendarAccessCommand);
  if (command.empty()) {
    VK_TRACE(Tools::TraceWarning, ScriptModule(), nullptr, 0, "SCalendarAccess::CreateInstance",
             "() \"" << Setting::CalendarAccessCommand << "\" is not set: no calendar access");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  Com::SComPtr<SCalendarAccess> component(new (std::nothrow) SCalendarAccess(HomePath(command)));
  if (!component) return E_OUTOFMEMORY;
  return component->QueryInterface(iid, out);
}

}  // namespace

HRESULT RegisterClass() {
  static std::once_flag once;
  static HRESULT result = S_OK;
  // Later callers get the first call's result, a failure included; registration is not tried
  // again.
  std::call_once(once, [] { result = Com::RegisterInprocClass(CLSID_TarvoCalendarAccess, kProgId, &CreateInstance); });
  return result;
}

// Returns the exit code, or -1 when the program could not be started, ran past timeoutMs or was
// ended by a signal.
int RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               std::vector<std::string>& lines, size_t maxLines) {
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of the child; the dup2 below gives it the write end as
  // descriptor 1, without that flag.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed as well, because read reports end of file only when no writer
  // is left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string pending;
  bool open = true;
  int status = 0;
  bool ended = false;
  // Each round waits at most 50 ms for output, or 5 ms once the pipe is at its end, and then looks
  // for the child's exit without blocking.
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (open) {
      pollfd p{pipeEnds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) {
        char buffer[512];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        // Reading goes on past the limit (2 * 1025 = 2050 bytes for two lines) but nothing more is
        // kept, so a talkative child does not block on a full pipe.
        if (n > 0 && pending.size() < maxLines * 1025) pending.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      }
    } else {
      ::usleep(5000);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) ended = true;
  }
  // The blocking waitpid after the kill collects the child, so no zombie process stays behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (open) {
    // The rest of what it wrote before it ended.
    char buffer[512];
    ssize_t n;
    while (pending.size() < maxLines * 1025 && (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
      pending.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeEnds[0]);
  lines.clear();
  // The text "a\r\nb" gives "a" and "b". A line is cut at 1024 bytes, and the rest of it up to the
  // line break is dropped.
  for (size_t at = 0; at < pending.size() && lines.size() < maxLines;) {
    size_t end = pending.find('\n', at);
    if (end == std::string::npos) end = pending.size();
    std::string line = pending.substr(at, std::min<size_t>(end - at, 1024));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace Scripting::Calendar
