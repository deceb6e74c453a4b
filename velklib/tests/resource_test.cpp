/*
 * Checks the loading of text catalogues, the lookup of their strings and the names reported for
 * languages and the system. Write puts small catalogue files below the home folder, and
 * LoadResourceLibrary answers with a code that tells a wrong version, a wrong language and an
 * unreadable file apart. Loaded catalogues stay registered for the process, so the lookups depend
 * on the order of the loads before them.
 */
#include "velklib/Home.h"
#include "velklib/Resource.h"
#include "velklib/String.h"
#include "velklib/SystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tools;

namespace {

// Can be called for each file, since "mkdir -p" accepts a folder that exists. The result ends in a
// slash, ready for a file name.
std::string Folder() {
  std::string dir = Tools::Plat::HomeFolder() + "/res";
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir + "/";
}

std::wstring Write(const std::string& name, const std::string& content) {
  std::string path = Folder() + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // loader opens it.
  std::ofstream(path, std::ios::binary) << content;
  return ToWideString(path);
}

// The results in one process: the module table is process-wide, so the cases run in order.
TEST(ResourceCatalogue, LoadCheckAndRegister) {
  // The program's own catalogue is looked for beside it.
  std::wstring path;
  // The empty path is filled in even though the load fails: the program's full path followed by
  // "Res.txt".
  EXPECT_EQ(LoadResourceLibrary("1.0", path, "", false), ResourceNotLoaded);
  char exe[4096] = {};
  // readlink writes no terminator; the zero fill and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(ToNarrowString(path), std::string(exe) + "Res.txt");

  struct Case {
    const char* file;
    const char* content;
    const char* version;
    const char* language;
    int result;
  };
  const Case cases[] = {
      {"noversion.txt", "Language=de-DE\n101=x\n", "1.0", "", ResourceVersionMismatch},
      {"other.txt", "ResourceVersion=6.20.73\n", "6.20.74", "", ResourceVersionMismatch},
      {"malformed.txt", "ResourceVersion=1\nthis line has no equals sign\n", "1", "", ResourceUnreadable},
      {"badescape.txt", "ResourceVersion=1\n5=broken \\q escape\n", "1", "", ResourceUnreadable},
      {"badutf8.txt", "ResourceVersion=1\n5=\xC3\x28\n", "1", "", ResourceUnreadable},
      {"nolang.txt", "ResourceVersion=1\n", "1", "de", ResourceUnreadable},
      {"english.txt", "ResourceVersion=1\nLanguage=en-US\n", "1", "de-DE", ResourceLanguageMismatch},
      {"numeric.txt", "ResourceVersion=1\nLanguage=0x0409\n", "1", "de", ResourceLanguageMismatch},
  };
  // A missing version line counts as a mismatch, but a missing language line makes the file
  // unreadable once a language is asked for. The language may also be a number: 0x0409 is en-US
  // and does not satisfy "de".
  for (const auto& c : cases) {
    std::wstring p = Write(c.file, c.content);
    std::wstring given = p;
    EXPECT_EQ(LoadResourceLibrary(c.version, given, c.language, false), c.result) << c.file;
    EXPECT_EQ(given, p);
  }

  // The first catalogue registered becomes the default; versions compare without regard to case.
  std::wstring swiss = Write("swiss.txt",
                             "\xEF\xBB\xBF# texts\r\nResourceVersion = 6.20.73-RC\r\nLanguage=de-CH\r\n"
                             "\r\n101=Gr\xC3\xBC\xC3\x9F" "e\\nzweite Zeile\r\n102=" + std::string(3000, 'a') + "\r\n");
  // Asking for "de" accepts de-CH. The refused files above registered nothing, so this catalogue
  // is the first.
  EXPECT_EQ(LoadResourceLibrary("6.20.73-rc", swiss, "de", false), ResourceLoaded);
  std::string text = "unchanged";
  EXPECT_TRUE(LoadResourceString(101, text, ""));
  EXPECT_EQ(text, "Gr\xC3\xBC\xC3\x9F" "e\nzweite Zeile");
  EXPECT_TRUE(LoadResourceString(101, text, "de"));
  EXPECT_TRUE(LoadResourceString(102, text, ""));
  // The 3000 characters are cut to 2047.
  EXPECT_EQ(text.size(), 2047u);
  text = "unchanged";
  // An unknown number and a language without a catalogue both fail and leave the caller's text
  // alone.
  EXPECT_FALSE(LoadResourceString(103, text, ""));
  EXPECT_FALSE(LoadResourceString(101, text, "fr"));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(GetResourceStringW(101), L"Gr\u00fc\u00dfe\nzweite Zeile");

  // The language can be part of the file name; a second catalogue does not change the default.
  Write("namedfr.txt", "ResourceVersion=1\nLanguage=1036\n101=Bonjour\n");
  // Only "namedfr.txt" exists; the loader gets there by putting "fr" before the extension. The
  // 1036 inside it is the number for French.
  std::wstring named = ToWideString(Folder() + "named.txt");
  EXPECT_EQ(LoadResourceLibrary("1", named, "fr", true), ResourceLoaded);
  EXPECT_EQ(LoadResourceString(101, "fr"), "Bonjour");
  EXPECT_EQ(LoadResourceString(101, ""), "Gr\xC3\xBC\xC3\x9F" "e\nzweite Zeile");
}

TEST(SystemInfo, NamesAndVersions) {
  std::string name;
  EXPECT_TRUE(GetLanguageName(0x0407, name));
  EXPECT_EQ(name, "de-DE");
  // 0x0407 and 0x0807 share the language bits, 0x07, and differ only in the region bits above
  // them.
  EXPECT_TRUE(GetLanguageName(0x0807, name));
  EXPECT_EQ(name, "de-CH");
  EXPECT_FALSE(GetLanguageName(0x7777, name));

  std::string os = GetOSNameNarrow();
  ASSERT_FALSE(os.empty());
  size_t open = os.rfind('(');
  ASSERT_NE(open, std::string::npos);
  EXPECT_NE(os[open - 1], ' ');
  EXPECT_EQ(os.back(), ')');
  EXPECT_EQ(GetOSName(), ToWideString(os));

  OSVersion version;
  ASSERT_TRUE(GetOSVersion(version));
  EXPECT_GE(version.majorVersion, 3u);
  EXPECT_EQ(GetLibraryVersion(), "VelkLib Version: v1.50 (#0)");
}

}  // namespace
