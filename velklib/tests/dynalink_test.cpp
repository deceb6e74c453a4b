#include "velklib/Home.h"
#include "velklib/DynaLink.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tools;
namespace fs = std::filesystem;

namespace {

std::string ProgramFolder() {
  char buffer[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? fs::path(buffer).parent_path().string() : std::string();
}

// The C math library, as the loader found it for this program.
std::string MathLibraryPath() {
  Dl_info info{};
  double (*cosine)(double) = &::cos;
  if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || !info.dli_fname) return std::string();
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : std::string();
}

std::string TestFile(const char* name, const char* text, mode_t mode) {
  fs::path folder = fs::path(Tools::Plat::HomeFolder()) / "dynalink";
  fs::create_directories(folder);
  fs::path file = folder / name;
  std::ofstream(file) << text;
  chmod(file.c_str(), mode);
  return file.string();
}

}  // namespace

TEST(DynaLink, WindowsNamesMapToSharedObjectsBesideTheProgram) {
  std::string dir = ProgramFolder();
  struct Case {
    std::string given;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"lcr.dll", {dir + "/liblcr.so", dir + "/lcr.so"}},
      {"LCR.DLL", {dir + "/libLCR.so", dir + "/LCR.so", dir + "/liblcr.so", dir + "/lcr.so"}},
      {"C:\\Program Files\\Vendor\\lcr.dll", {dir + "/liblcr.so", dir + "/lcr.so"}},
      {"/opt/vendor/lcr.dll", {"/opt/vendor/liblcr.so", "/opt/vendor/lcr.so"}},
      {"/usr/lib/libfoo.so.1", {"/usr/lib/libfoo.so.1"}},
      {"plugins/libbar.so", {dir + "/plugins/libbar.so"}},
      {"libbar.so", {dir + "/libbar.so"}},
      {"", {}},
      {"/opt/vendor/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SDynaLink::CandidatePaths(c.given), c.expected) << c.given;
}

TEST(DynaLink, LoadsATrustedLibraryAndBindsItsFunctions) {
  std::string path = MathLibraryPath();
  ASSERT_FALSE(path.empty());
  if (!SDynaLink::IsTrustedFile(path)) GTEST_SKIP() << path << " is not owned by root here";

  SDynaLink lib(path);
  ASSERT_TRUE(lib.IsLoaded());
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(lib.GetFunction("cos", cosine));
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  void* missing = &lib;
  EXPECT_FALSE(lib.GetFunction("no_such_function_here", missing));
  EXPECT_EQ(missing, &lib) << "the out-argument stays unchanged";

  EXPECT_TRUE(lib.Close());
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_FALSE(lib.Close());
  EXPECT_FALSE(lib.GetFunction("cos", missing));

  SDynaLink wide(std::wstring(path.begin(), path.end()));
  EXPECT_TRUE(wide.IsLoaded());
}

TEST(DynaLink, RefusesUntrustedAndUnusableFiles) {
  SDynaLink none;
  EXPECT_FALSE(none.IsLoaded());
  void* out = &none;
  EXPECT_FALSE(none.GetFunction("cos", out));
  EXPECT_EQ(out, &none);

  std::string text = TestFile("notalib.so", "just text\n", 0600);
  SDynaLink notLibrary;
  EXPECT_FALSE(notLibrary.Open(text));
  EXPECT_FALSE(notLibrary.IsLoaded());

  std::string writable = TestFile("shared.so", "x", 0620);
  std::string reason;
  EXPECT_FALSE(SDynaLink::IsTrustedFile(writable, &reason));
  EXPECT_EQ(reason, "writable by group or others");
  EXPECT_FALSE(SDynaLink(writable).IsLoaded());

  EXPECT_FALSE(SDynaLink::IsTrustedFile(fs::path(text).parent_path().string(), &reason));
  EXPECT_EQ(reason, "not a regular file");

  EXPECT_FALSE(SDynaLink("no-such-library.dll").IsLoaded());
  EXPECT_FALSE(SDynaLink(static_cast<const char*>(nullptr)).IsLoaded());
}
