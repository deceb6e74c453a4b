// A library loaded at run time. Libraries are opened by absolute path: a bare name is looked for
// beside the program, and a Windows name "x.dll" stands for "libx.so", else "x.so". Only files owned
// by root or by the account the process runs under, and writable by neither group nor others, are
// loaded.
#pragma once

#include "velklib/Object.h"

#include <string>
#include <vector>

namespace Tools {

class SDynaLink : public SObject {
public:
  SDynaLink() = default;
  explicit SDynaLink(const std::wstring& path);
  explicit SDynaLink(const std::string& path);
  explicit SDynaLink(const wchar_t* path) : SDynaLink(std::wstring(path ? path : L"")) {}
  explicit SDynaLink(const char* path) : SDynaLink(std::string(path ? path : "")) {}
  SDynaLink(const SDynaLink&) = delete;
  SDynaLink& operator=(const SDynaLink&) = delete;
  ~SDynaLink() override;

  // Loads the library; does not free one loaded before. True when a library is loaded afterwards.
  bool Open(const std::wstring& path);
  bool Open(const std::string& path);
  bool Open(const wchar_t* path) { return Open(std::wstring(path ? path : L"")); }
  bool Open(const char* path) { return Open(std::string(path ? path : "")); }
  // Frees the library; false when none was loaded or freeing failed.
  bool Close();
  virtual bool IsLoaded() const { return module != nullptr; }

  // The export `name`; false (and `function` unchanged) when no library is loaded or it lacks it.
  bool GetFunction(const char* name, void*& function) const;
  template <class Pointer>
  bool GetFunction(const char* name, Pointer& function) const {
    void* address = nullptr;
    if (!GetFunction(name, address)) return false;
    function = reinterpret_cast<Pointer>(address);
    return true;
  }
  bool GetFunction(const std::string& name, void*& function) const { return GetFunction(name.c_str(), function); }
  template <class Pointer>
  bool GetFunction(const std::string& name, Pointer& function) const {
    return GetFunction(name.c_str(), function);
  }

  // The candidate files for `path`, in the order they are tried (absolute paths).
  static std::vector<std::string> CandidatePaths(const std::string& path);
  // Whether a file may be loaded: a regular file owned by root or the process's account and not
  // writable by group or others. `reason` tells why not.
  static bool IsTrustedFile(const std::string& path, std::string* reason = nullptr);

protected:
  void* module = nullptr;
};

}  // namespace Tools
