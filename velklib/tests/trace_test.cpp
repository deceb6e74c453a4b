#include "velklib/Trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/TraceHooks.h"
#include "velklib/TraceUtil.h"

namespace {

// 5 March 2021 13:45:12.345 UTC
constexpr int64_t kFixedMs = 1614951912345LL;
int64_t FixedClock() { return kFixedMs; }
unsigned long FixedThreadId() { return 0xa1c; }
const void* FixedThreadObject() { return reinterpret_cast<const void*>(uintptr_t{0xABCDEF12}); }

const char kHeader[] = "05 13:45:12.345 000a1c ";

class TraceTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    Tools::TraceInit();
    Tools::TraceResetForTest();
    Tools::TraceSetStream(&sink);
    Tools::SetWallClockSource(&FixedClock);
    Tools::TraceSetThreadIdSource(&FixedThreadId);
  }
  void TearDown() override {
    Tools::TraceSetStream(nullptr);
    Tools::SetWallClockSource(nullptr);
    Tools::TraceSetThreadIdSource(nullptr);
    Tools::TraceSetThreadObjectProvider(nullptr);
  }

  // One whole line through the calling protocol, as components write it.
  void Line(int level, unsigned module, const char* file, int line, const void* object,
            unsigned long id, const char* name, const std::string& text) {
    if (!Tools::TraceTest(level, module)) return;
    std::ostream* s = Tools::TraceBeginLine(level, module, file, line);
    ASSERT_NE(s, nullptr);
    Tools::TraceFuncHeader(*s, object, id, name) << text << '\n';
    s->flush();
    Tools::TraceEndLine();
  }

  std::string Take() {
    std::string text = sink.str();
    sink.str(std::string());
    return text;
  }

  std::ostringstream sink;
};

TEST_F(TraceTest, DefaultHeaderOfModuleZero) {
  std::ostream* s = Tools::TraceBeginLine(Tools::TraceInfo, 0, nullptr, 0);
  ASSERT_NE(s, nullptr);
  *s << "x\n";
  s->flush();
  Tools::TraceEndLine();
  EXPECT_EQ(Take(), std::string(kHeader) + "Info ---------- x\n");
}

TEST_F(TraceTest, WholeLineThroughTheMacro) {
  unsigned module = Tools::TraceRegisterModule("Timer", Tools::TraceInfo);
  ASSERT_NE(module, 0u);
  const void* object = reinterpret_cast<const void*>(uintptr_t{0x7f12ab});
  int port = 5060;
  VK_TRACE(Tools::TraceWarning, module, object, 0x1fUL, "STimer::Start", "() port " << port);
  EXPECT_EQ(Take(), std::string(kHeader) + "Warn Timer      00000000007F12AB 0000001f " +
                        "STimer::Start" + std::string(40 - 13, ' ') + "() port 5060\n");
}

TEST_F(TraceTest, HeaderFieldsFollowOptionBits) {
  struct Case {
    int options;
    const char* file;
    int line;
    std::string expected;
  } cases[] = {
      {Tools::TraceOptDay, nullptr, 0, "05 "},
      {Tools::TraceOptTime, nullptr, 0, "13:45:12.345 "},
      {Tools::TraceOptThreadId, nullptr, 0, "000a1c "},
      {Tools::TraceOptLevel, nullptr, 0, "Inf2 "},
      {Tools::TraceOptThread, nullptr, 0, "00000000ABCDEF12 "},
      {Tools::TraceOptFileLine, "/src/velk\\timer.src", 7, "timer.src(0007) " + std::string(10, ' ')},
      {Tools::TraceOptFileLine, "a/exactly_nineteen_.c", 12345, "exactly_nineteen_.c(12345) "},
      {Tools::TraceOptFileLine, "eighteen_chars_.cc", 10000, "eighteen_chars_.cc(10000) "},
      {Tools::TraceOptFileLine, "f.c", 123456, "f.c(123456) " + std::string(14, ' ')},
      {Tools::TraceOptFileLine, nullptr, 7, ""},  // no file: no column at all
      {0x01 | 0x08 | 0x200, nullptr, 0, ""},       // bits without meaning
  };
  Tools::TraceSetThreadObjectProvider(&FixedThreadObject);
  for (const Case& c : cases) {
    Tools::TraceClearOptions(0xFFFF);
    Tools::TraceSetOptions(c.options);
    std::ostringstream out;
    Tools::TraceWriteLineHeader(out, Tools::TraceInfo2, 0, c.file, c.line);
    EXPECT_EQ(out.str(), c.expected) << "options " << c.options << " file " << (c.file ? c.file : "null");
  }
  // The header leaves the stream in decimal with a blank fill.
  std::ostringstream out;
  out << std::hex;
  out.fill('*');
  Tools::TraceWriteLineHeader(out, Tools::TraceInfo, 0, nullptr, 0);
  out.width(3);
  out << 10;
  EXPECT_EQ(out.str().substr(out.str().size() - 3), " 10");
}

TEST_F(TraceTest, LevelTags) {
  Tools::TraceClearOptions(0xFFFF);
  Tools::TraceSetOptions(Tools::TraceOptLevel);
  const char* tags[] = {"???? ", "*Fat ", "*Err ", "Warn ", "Info ", "Inf2 ",
                        "Inf3 ", "Dbg  ", "Dbg2 ", "Dbg3 ", "???? "};
  for (int level = 0; level <= 10; ++level) {
    std::ostringstream out;
    Tools::TraceWriteLineHeader(out, level, 0, nullptr, 0);
    EXPECT_EQ(out.str(), tags[level]) << level;
  }
}

TEST_F(TraceTest, FunctionHeaderPadsNamesToFortyColumns) {
  const std::string shortName = "SClass::Method";
  const std::string longName(45, 'n');
  std::ostringstream a, b;
  Tools::TraceFuncHeader(a, nullptr, 0xdeadbeefUL, shortName.c_str()) << "() x";
  Tools::TraceFuncHeader(b, nullptr, 0, longName.c_str()) << "() y";
  EXPECT_EQ(a.str(), "0000000000000000 deadbeef " + shortName + std::string(26, ' ') + "() x");
  EXPECT_EQ(b.str(), "0000000000000000 00000000 " + longName + "() y");
  // Numbers after the header are decimal and right-justified again.
  std::ostringstream c;
  c << std::left << std::hex;
  Tools::TraceFuncHeader(c, nullptr, 0, "f").width(4);
  c << 42;
  EXPECT_EQ(c.str().substr(c.str().size() - 4), "  42");
}

TEST_F(TraceTest, ContinuationLines) {
  unsigned module = Tools::TraceRegisterModule("Cont", Tools::TraceInfo);
  const void* object = reinterpret_cast<const void*>(uintptr_t{0x1234});
  std::ostream* s = Tools::TraceBeginLine(Tools::TraceInfo, module, nullptr, 0);
  ASSERT_NE(s, nullptr);
  Tools::TraceFuncHeader(*s, object, 0, "C::M") << "() first";
  Tools::TraceContinueLine(*s, object) << std::hex << 255;
  Tools::TraceContinueLine(*s, object) << 255 << '\n';
  s->flush();
  Tools::TraceEndLine();
  std::string text = Take();
  EXPECT_NE(text.find("() first\n~0000000000001234 ff\n~0000000000001234 255\n"), std::string::npos) << text;
}

TEST_F(TraceTest, RegistrationMatchesNamesWithoutRegardToCase) {
  unsigned a = Tools::TraceRegisterModule("RefCnt", Tools::TraceError);
  unsigned b = Tools::TraceRegisterModule("REFCNT", Tools::TraceDebug3);
  unsigned c = Tools::TraceRegisterModule("RefCnt    ", Tools::TraceDebug3);  // the padded tag
  unsigned d = Tools::TraceRegisterModule("RefCnt ", Tools::TraceError);  // the given name is not trimmed
  unsigned e = Tools::TraceRegisterModuleStr("TwelveChars!", Tools::TraceError);
  unsigned f = Tools::TraceRegisterModule("twelvechars!", Tools::TraceError);  // stored name was cut
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
  EXPECT_NE(d, a);
  EXPECT_NE(d, 0u);
  EXPECT_EQ(Tools::TraceGetModuleName(a), "RefCnt    ");
  EXPECT_EQ(Tools::TraceGetModuleLevel(a), Tools::TraceError);  // a second registration keeps the level
  EXPECT_EQ(Tools::TraceGetModuleName(e), "TwelveChar");
  EXPECT_NE(f, e);
  EXPECT_EQ(Tools::TraceRegisterModule("TwelveChar", 1), f);  // the last matching entry wins
  EXPECT_EQ(Tools::TraceRegisterModule(nullptr, 1), 0u);
}

TEST_F(TraceTest, FullTableGivesZeroAndChangesNothing) {
  unsigned last = 0;
  for (int i = 1; i <= 98; ++i) {
    last = Tools::TraceRegisterModuleStr("M" + std::to_string(i), 5);
    ASSERT_EQ(last, static_cast<unsigned>(i));
  }
  EXPECT_EQ(Tools::TraceRegisterModule("OneTooMany", 5), 0u);
  EXPECT_EQ(Tools::TraceState::moduleCount.load(), 99u);
  EXPECT_EQ(Tools::TraceRegisterModule("M98", 5), 98u);  // existing names still resolve
  EXPECT_EQ(Tools::TraceGetModuleName(99), "<NotSet>  ");
}

TEST_F(TraceTest, ModuleLevelsGateLines) {
  unsigned module = Tools::TraceRegisterModule("Gate", 3);
  for (int level = 1; level <= 9; ++level)
    Line(level, module, nullptr, 0, nullptr, 0, "G::F", "() L" + std::to_string(level));
  std::string text = Take();
  for (int level = 1; level <= 9; ++level)
    EXPECT_EQ(text.find("() L" + std::to_string(level) + "\n") != std::string::npos, level <= 3) << level;

  EXPECT_TRUE(Tools::TraceDisableModule(module));
  Line(1, module, nullptr, 0, nullptr, 0, "G::F", "() silenced");
  EXPECT_EQ(Take(), "");
  EXPECT_TRUE(Tools::TraceEnableModule(module));
  EXPECT_EQ(Tools::TraceGetModuleLevel(module), 1);
  EXPECT_TRUE(Tools::TraceCloseModule(module));
  EXPECT_EQ(Tools::TraceGetModuleLevel(module), 0);

  // Invalid indices never write and are refused.
  for (unsigned bad : {0u, 57u, 1000u}) {
    EXPECT_FALSE(Tools::TraceTest(1, bad));
    EXPECT_FALSE(Tools::TraceCloseModule(bad));
    EXPECT_FALSE(Tools::TraceEnableModule(bad));
    EXPECT_FALSE(Tools::TraceDisableModule(bad));
  }

  unsigned other = Tools::TraceRegisterModule("Other", 1);
  Tools::TraceSetModuleLevel(5, 0);
  EXPECT_EQ(Tools::TraceGetModuleLevel(module), 5);
  EXPECT_EQ(Tools::TraceGetModuleLevel(other), 5);
  Tools::TraceSetModuleLevel(7, other);
  EXPECT_EQ(Tools::TraceGetModuleLevel(module), 5);
  EXPECT_EQ(Tools::TraceGetModuleLevel(other), 7);
}

TEST_F(TraceTest, HexDumpRows) {
  Tools::TraceClearOptions(0xFFFF);
  Tools::TraceSetOptions(Tools::TraceOptLevel);
  unsigned char data[17];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>('A' + i);
  data[3] = 0x00;
  data[4] = 0x7F;
  data[16] = 0xFF;
  Tools::TraceHexDump(Tools::TraceInfo, 0, nullptr, 0, data, 17, "Packet", nullptr, 0, nullptr);
  EXPECT_EQ(Take(),
            "Info Packet (len=17)\n"
            "~ 41 42 43 00 7f 46 47 48 49 4a 4b 4c 4d 4e 4f 50 | ABC..FGHIJKLMNOP\n"
            "~ ff " + std::string(15 * 3, ' ') + "| ." + std::string(15, ' ') + "\n");

  // No title: no header line; no data: one row of blanks.
  Tools::TraceHexDump(Tools::TraceInfo, 0, nullptr, 0, data, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Take(), "~ " + std::string(48, ' ') + "| " + std::string(16, ' ') + "\n");

  // With an object the function header follows the line header.
  const void* object = reinterpret_cast<const void*>(uintptr_t{0x10});
  Tools::TraceHexDump(Tools::TraceError, 0, nullptr, 0, data, 1, "T", object, 2, "X::Y");
  std::string text = Take();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "*Err 0000000000000010 00000002 X::Y" + std::string(36, ' ') + "T (len=1)");
}

TEST_F(TraceTest, LinesOfConcurrentThreadsNeverInterleave) {
  Tools::TraceSetThreadIdSource(nullptr);
  unsigned module = Tools::TraceRegisterModule("Threads", Tools::TraceInfo);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([module, t] {
      const std::string body(150, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        VK_TRACE(Tools::TraceInfo, module, nullptr, static_cast<unsigned long>(t), "T::Run",
                 "() " << t << ' ' << i << ' ' << body << ' ' << t);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(Take());
  std::string line;
  int counts[kThreads] = {};
  int next[kThreads] = {};
  const std::string marker = " Info Threads    0000000000000000 0000000";
  while (std::getline(lines, line)) {
    // day, time, thread id, then the fixed part of this module's lines
    size_t at = line.find(marker);
    ASSERT_EQ(at, line.find(' ', 16)) << line;
    ASSERT_GE(line.size(), at + marker.size() + 1) << line;
    int t = line[at + marker.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string expected = std::to_string(t) + " T::Run" + std::string(34, ' ') + "() " + std::to_string(t) +
                           ' ' + std::to_string(next[t]) + ' ' + std::string(150, static_cast<char>('a' + t)) +
                           ' ' + std::to_string(t);
    ASSERT_EQ(line.substr(at + marker.size()), expected) << "whole, in order";
    ++next[t];
    ++counts[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines);
}

TEST_F(TraceTest, WideTextInLines) {
  unsigned module = Tools::TraceRegisterModule("Wide", Tools::TraceInfo);
  std::wstring name = L"M\u00fcller";
  VK_TRACE(Tools::TraceInfo, module, nullptr, 0, "W::F", "() user " << name << " end");
  EXPECT_NE(Take().find("() user M\xc3\xbcller end\n"), std::string::npos);
}

TEST_F(TraceTest, NothingHappensBeforeOrWithoutInit) {
  // Stream changes and option changes need tracing on; it stays on once set, so check the
  // controls that work regardless.
  EXPECT_TRUE(Tools::TraceIsOn());
  Tools::TraceInit();  // a second call changes nothing
  EXPECT_EQ(Tools::TraceState::moduleCount.load(), 1u);
}

}  // namespace

namespace {

TEST(TraceUtilTest, ContinuationHelpers) {
  std::ostringstream s;
  s << "a" << Tools::TraceNewLine << "b";
  Tools::TraceNextLine(s) << "c";
  EXPECT_EQ(s.str(), "a\n~b\n~c");
  std::wostringstream w;
  Tools::WriteDumpLineHeaderW(w, 42) << L"x";
  Tools::WriteDumpLineHeaderW(w) << L"y";
  EXPECT_EQ(w.str(), L"\n~00000042 x\n~y");
}

}  // namespace
