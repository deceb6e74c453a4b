// The fake least-cost-routing library in a folder of a test's own: a copy of one variant's
// "trilcrll.so" and, when given, its rate file "trilcrll.dat"; and the probe variant's reports.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velklib/Home.h"

namespace lcrtest {

namespace fs = std::filesystem;

inline std::string FakeLibrary(const std::string& variant) {
  return std::string(TARVO_LCR_FAKE_DIR) + "/" + variant + "/trilcrll.so";
}

// Rates most tests use. 100 is the usual default rate; 7 needs a registration and is not in use; 9 has
// a six-character prefix; 5 carries no fax.
//   id|prefix|provider|rate name|registration|used|fax|price|first|next|price type|info text|description
inline const char kRates[] =
    "# a comment line\n"
    "100|01033|Telco One|Standard|0|1|1|0.09|60|60|0|info one|The incumbent\n"
    "5|01013|Tele Two|Evening|0|1|0|0.05|30|10|0|info two|Cheap evenings\n"
    "7|01019|Call Three|Day|1|0|1|0.03|60|1|0|info three|Needs registration\n"
    "9|010019|Long Six|Night|0|1|1|0.06|30|10|1|info six|Six-character prefix\n";

// A new folder below the test home named `name`, holding the variant's library and, unless `rates` is
// null, the rate file. The path ends with '/', as the server passes folders to the library.
inline std::string MakeFolder(const std::string& name, const std::string& variant, const char* rates = kRates) {
  const fs::path folder = fs::path(Tools::Plat::HomeFolder()) / "lcr" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path library = folder / "trilcrll.so";
  fs::copy_file(FakeLibrary(variant), library);
  ::chmod(library.c_str(), 0755);
  if (rates) std::ofstream(folder / "trilcrll.dat") << rates;
  return folder.string() + "/";
}

// The probe variant loaded from `folder`: its counters and last inputs, read while the server's object
// holds it loaded.
class SProbe {
public:
  explicit SProbe(std::string folder) : path(std::move(folder) + "trilcrll.so") {}

  int Calls(const char* function) const {
    int result = -1;
    With("FakeLcrCallCount", [&](void* f) { result = reinterpret_cast<int (*)(const char*)>(f)(function); });
    return result;
  }
  // "area", "country", "international", "preselection", "number", "date", "time", "duration", "order",
  // "price number", "price rate", "price duration", "price reserved"; "<none>" when not received.
  std::string Input(const char* what) const {
    char buffer[256] = {};
    int rc = -1;
    With("FakeLcrLastInput",
         [&](void* f) { rc = reinterpret_cast<int (*)(const char*, char*, int)>(f)(what, buffer, sizeof buffer); });
    return rc == 0 ? std::string(buffer) : std::string("<none>");
  }
  // The library's own use flag of a rate (-1 unknown).
  int Used(int rateId) const {
    int result = -2;
    With("FakeLcrUsed", [&](void* f) { result = reinterpret_cast<int (*)(int)>(f)(rateId); });
    return result;
  }
  void Reset() const {
    With("FakeLcrResetCounts", [](void* f) { reinterpret_cast<void (*)()>(f)(); });
  }
  bool IsLoaded() const {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

private:
  template <class F>
  void With(const char* name, F f) const {
    // Only a library the object under test loaded: the probe never loads one of its own.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    if (void* fn = dlsym(h, name)) f(fn);
    dlclose(h);
  }

  std::string path;
};

}  // namespace lcrtest
