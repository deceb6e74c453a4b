// The external encoder and decoder programs: command lines, program lookup and the run itself.
#include "media/files/AudiofileCompressorImpl.h"

#include "AudiofileCompressorTrace.h"

#include "velklib/EventLog.h"
#include "velklib/File.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>

extern char** environ;

namespace Media {

namespace {

bool EndsWithExe(const std::wstring& name) {
  if (name.size() < 4) return false;
  std::wstring tail = name.substr(name.size() - 4);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L".exe";
}

// A program that the store hands out must not be replaceable by anyone but root or this service.
bool TrustedFile(const std::string& path, std::string& why) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    why = "owned by another user";
    return false;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by group or others";
    return false;
  }
  return true;
}

std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", unsigned(value));
  return text;
}

}  // namespace

std::vector<std::wstring> SAudiofileCompressorImpl::SplitCommandLine(const std::wstring& commandLine) {
  std::vector<std::wstring> parts;
  std::wstring current;
  bool quoted = false, any = false;
  for (wchar_t c : commandLine) {
    if (c == L'"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      if (any) parts.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) parts.push_back(current);
  // Programs of the platform the list was written for end in ".exe"; ours do not.
  if (!parts.empty() && EndsWithExe(parts.front())) parts.front().resize(parts.front().size() - 4);
  return parts;
}

std::vector<std::wstring> SAudiofileCompressorImpl::FillPlaceholders(
    const std::vector<std::wstring>& arguments, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
  // Where each placeholder occurs first, in the template as written.
  struct Hit {
    size_t argument, offset, length;
    const std::wstring* value;
  };
  std::vector<Hit> hits;
  for (const auto& [placeholder, value] : values) {
    for (size_t a = 0; a < arguments.size(); ++a) {
      const size_t at = arguments[a].find(placeholder);
      if (at == std::wstring::npos) continue;
      // Not inside an earlier hit of another placeholder ("%%s" style overlaps cannot occur: two
      // characters each, so hits never overlap unless identical).
      bool taken = false;
      for (const Hit& h : hits) taken = taken || (h.argument == a && h.offset == at);
      if (!taken) hits.push_back({a, at, placeholder.size(), &value});
      break;
    }
  }
  std::vector<std::wstring> out = arguments;
  // Back to front within an argument, so the offsets stay valid and no value is read again.
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    return x.argument != y.argument ? x.argument < y.argument : x.offset > y.offset;
  });
  for (const Hit& h : hits) out[h.argument].replace(h.offset, h.length, *h.value);
  return out;
}

bool SAudiofileCompressorImpl::ResolveProgram(const std::wstring& program, const char* role, std::wstring& path) {
  const std::string name = Narrow(program);
  if (program.empty()) {
    CMP_TRACE(Tools::TraceError, "ResolveProgram", "() " << role << " " << name << " not found");
    return false;
  }
  if (program.find(L'/') != std::wstring::npos) {
    path = program;  // named with its folder by whoever wrote the codec list
    return true;
  }
  const SStoreAccess access = StoreAccess();
  std::wstring found;
  if (access.findProgram && access.findProgram(program, found) && !found.empty()) {
    std::string why;
    if (!TrustedFile(Narrow(found), why)) {
      CMP_TRACE(Tools::TraceError, "ResolveProgram",
                "() " << role << " " << Narrow(found) << " is not run: " << why);
      return false;
    }
    path = found;
    return true;
  }
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = Tools::ToWideString(candidate);
      return true;
    }
  }
  CMP_TRACE(Tools::TraceError, "ResolveProgram", "() " << role << " " << name << " not found");
  return false;
}

int SAudiofileCompressorImpl::Run(const std::wstring& program, const std::vector<std::wstring>& arguments,
                                  std::wstring& failure) {
  const std::string file = Narrow(program);
  std::vector<std::string> narrow;
  narrow.push_back(file);
  for (const auto& a : arguments) narrow.push_back(Narrow(a));
  std::vector<char*> argv;
  for (auto& a : narrow) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sched_param priority{};
  priority.sched_priority = 0;
  posix_spawnattr_setschedpolicy(&attributes, SCHED_IDLE);
  posix_spawnattr_setschedparam(&attributes, &priority);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // No window here means no terminal: the program reads nothing and its talk goes nowhere.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int error = ::posix_spawn(&child, file.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    failure = Tools::ToWideString(Hex(error) + " (" + std::strerror(error) + ")");
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      failure = Tools::ToWideString("waitpid: " + std::string(std::strerror(errno)));
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by a signal: a crash is a failure with a code of its own.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace Media
