/*
 * Loads a shared library from a path that may be written in Windows style, and looks up functions
 * in it. Open gets possible file names from CandidatePaths, takes the first that exists, has
 * IsTrustedFile check its type, owner and mode, and loads it. The handle in `module` is what
 * GetFunction and Close work on; null means nothing is loaded.
 */
#include "velklib/DynaLink.h"

#include "velklib/String.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tools {

namespace {

unsigned VelkLibModule() {
  return TraceRegisterModule("VelkLib   ", TraceError);
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/";
  buffer[n] = '\0';
  std::string path(buffer);
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool EndsWithDll(const std::string& name) {
  // A bare ".dll" doesn't count, since no base name would be left.
  if (name.size() <= 4) return false;
  std::string tail = ToLower(name.substr(name.size() - 4));
  return tail == ".dll";
}

}  // namespace

// A constructor can't report failure; after a failed load, GetFunction simply returns false.
SDynaLink::SDynaLink(const std::wstring& path) {
  Open(path);
}

SDynaLink::SDynaLink(const std::string& path) {
  Open(path);
}

SDynaLink::~SDynaLink() {
  Close();
}

std::vector<std::string> SDynaLink::CandidatePaths(const std::string& given) {
  std::vector<std::string> result;
  if (given.empty()) return result;
  std::string path = given;
  // A Windows path names a library by its last component, which is looked for beside the program.
  if (path.find('/') == std::string::npos && path.find('\\') != std::string::npos)
    path = path.substr(path.rfind('\\') + 1);
  if (path.empty()) return result;
  std::string folder;
  std::string name;
  size_t slash = path.rfind('/');
  // Bare names and relative folders start from the program's folder, not the working directory.
  if (slash == std::string::npos) {
    folder = ProgramFolder();
    name = path;
  } else {
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    if (path[0] != '/') folder = ProgramFolder() + "/" + folder;
    if (folder.empty()) folder = '/';
  }
  if (name.empty()) return result;
  std::string prefix = folder == "/" ? "/" : folder + "/";
  // "C:\x\Foo.dll" yields libFoo.so, Foo.so, libfoo.so and foo.so, in that order.
  if (EndsWithDll(name)) {
    std::string base = name.substr(0, name.size() - 4);
    result.push_back(prefix + "lib" + base + ".so");
    result.push_back(prefix + base + ".so");
    std::string lower = ToLower(base);
    if (lower != base) {
      result.push_back(prefix + "lib" + lower + ".so");
      result.push_back(prefix + lower + ".so");
    }
  } else {
    result.push_back(prefix + name);
  }
  return result;
}

// Follows links. `reason` may be null and is filled only on refusal.
bool SDynaLink::IsTrustedFile(const std::string& path, std::string* reason) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (reason) *reason = "not a regular file";
    return false;
  }
  // The owner must be root or the account the process runs as.
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    if (reason) *reason = "owned by another account";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (reason) *reason = "writable by group or others";
    return false;
  }
  return true;
}

bool SDynaLink::Open(const std::wstring& path) {
  return Open(ToNarrowString(path));
}

bool SDynaLink::Open(const std::string& path) {
  void* loaded = nullptr;
  for (const std::string& candidate : CandidatePaths(path)) {
    char resolved[PATH_MAX];
    // Links are resolved first, so the check and dlopen get the same final path.
    if (realpath(candidate.c_str(), resolved) == nullptr) continue;  // not there: try the next name
    std::string reason;
    if (!IsTrustedFile(resolved, &reason)) {
      VK_TRACE(TraceError, VelkLibModule(), this, 0, "SDynaLink::Open",
               "() refused " << resolved << ": " << reason);
      break;
    }
    loaded = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
      const char* error = dlerror();
      VK_TRACE(TraceWarning, VelkLibModule(), this, 0, "SDynaLink::Open",
               "() could not load " << resolved << ": " << (error ? error : "unknown error"));
    }
    // The first existing file decides: after a refusal or a failed load, later names aren't tried.
    break;
  }
  module = loaded;
  return module != nullptr;
}

// Returns false if nothing was loaded. Pointers from GetFunction must not be used afterwards.
bool SDynaLink::Close() {
  if (module == nullptr) return false;
  bool ok = dlclose(module) == 0;
  module = nullptr;
  return ok;
}

bool SDynaLink::GetFunction(const char* name, void*& function) const {
  if (module == nullptr || name == nullptr) return false;
  dlerror();
  void* address = dlsym(module, name);
  // A symbol whose address is null counts as missing, and `function` keeps its old value.
  if (address == nullptr) return false;
  function = address;
  return true;
}

}  // namespace Tools
