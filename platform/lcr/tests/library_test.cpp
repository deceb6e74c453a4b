// The vendor library's exports as our fake builds them, and binding them by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "LcrFakeFolder.h"
#include "lcrapi/LcrLibrary.h"

namespace {

using LcrApi::EntryPointNames;
using LcrApi::SLcrEntryPoints;
using LcrApi::SLcrLibrary;

// The defined dynamic symbols of a shared object, as `nm -D` lists them.
std::set<std::string> Exports(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string address, type, name;
    if (in >> address >> type >> name && (type == "T" || type == "t")) names.insert(name);
  }
  pclose(pipe);
  return names;
}

std::set<std::string> Vendor(const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.rfind("TRIUSLCR", 0) == 0) out.insert(n);
  return out;
}

TEST(LcrLibrary, FakeExportsExactlyTheTenFunctionsAndTheVariantLacksThePriceFunction) {
  const std::set<std::string> ten(EntryPointNames.begin(), EntryPointNames.end());
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(Vendor(Exports(lcrtest::FakeLibrary("plain"))), ten);
  // Nothing but the vendor's names leaves the plain fake.
  EXPECT_EQ(Exports(lcrtest::FakeLibrary("plain")), ten);

  std::set<std::string> nine = ten;
  nine.erase("TRIUSLCRGetProviderPrice");
  EXPECT_EQ(Vendor(Exports(lcrtest::FakeLibrary("noprice"))), nine);
}

TEST(LcrLibrary, BindsTheTenByNameThroughTheWindowsName) {
  const std::string folder = lcrtest::MakeFolder("bind", "plain");
  SLcrLibrary library;
  ASSERT_TRUE(library.Open(folder + LcrApi::LibraryFile));
  SLcrEntryPoints entry;
  const char* missing = "unset";
  EXPECT_TRUE(library.Bind(entry, missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(entry.IsComplete());
  EXPECT_EQ(entry.init(folder.c_str()), 0);
  entry.Clear();
  EXPECT_EQ(entry.init, nullptr);
}

TEST(LcrLibrary, FirstMissingFunctionEndsTheBindingAndKeepsThoseBoundBefore) {
  const std::string folder = lcrtest::MakeFolder("missing", "noprice");
  SLcrLibrary library;
  ASSERT_TRUE(library.Open(folder + LcrApi::LibraryFile));
  SLcrEntryPoints entry;
  const char* missing = nullptr;
  EXPECT_FALSE(library.Bind(entry, missing));
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(missing, "TRIUSLCRGetProviderPrice");
  EXPECT_NE(entry.getNextProviderInfo, nullptr);
  EXPECT_EQ(entry.getProviderPrice, nullptr);
  EXPECT_EQ(entry.useProvider, nullptr);
  EXPECT_FALSE(entry.IsComplete());
}

TEST(LcrLibrary, AFolderWithoutTheLibraryOrWithAnUntrustedOneLoadsNothing) {
  const std::string empty = lcrtest::MakeFolder("empty", "plain");
  std::filesystem::remove(empty + "trilcrll.so");
  SLcrLibrary none;
  EXPECT_FALSE(none.Open(empty + LcrApi::LibraryFile));

  const std::string writable = lcrtest::MakeFolder("writable", "plain");
  ::chmod((writable + "trilcrll.so").c_str(), 0777);
  SLcrLibrary refused;
  EXPECT_FALSE(refused.Open(writable + LcrApi::LibraryFile));
}

}  // namespace
