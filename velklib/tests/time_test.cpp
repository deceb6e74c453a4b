#include "velklib/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Friday 5 March 2021 13:45:12 UTC
constexpr int64_t kNow = 1614951912;

class TimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    Tools::SetTickSource(nullptr);
    Tools::SetLocaleDateOrder(-1);
  }
};

std::string Print(const Tools::STimeInterval& interval, int precision, int width) {
  std::ostringstream out;
  out.precision(precision);
  out.width(width);
  out << interval;
  return out.str();
}

TEST_F(TimeTest, IntervalText) {
  const Tools::STimeInterval full(1, 1, 1, 1, 1);
  struct Case {
    Tools::STimeInterval value;
    int precision, width;
    const char* expected;
  } cases[] = {
      {full, 3, 0, "25:01:01.001"},
      {full, -3, 0, "1:01:01:01.001"},
      {full, 0, 0, "25:01:01"},
      {full, 2, 0, "25:01:01.00"},
      {Tools::STimeInterval(0, 61), 0, 0, "1:01"},
      {Tools::STimeInterval(250, 5), 3, 0, "5.250"},
      {Tools::STimeInterval(250, 5), 9, 0, "5.250"},  // at most three decimals
      {Tools::STimeInterval(0, 5), 0, 7, "0:00:05"},  // the width asks for the leading fields
      {Tools::STimeInterval(0, 5), 0, 4, "0:05"},
      {Tools::STimeInterval(0), 3, 0, "0.000"},
      {Tools::STimeInterval(0, 0, 0, 0, 2), -1, 0, "2:00:00:00.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Print(c.value, c.precision, c.width), c.expected)
        << c.value.GetMilliseconds() << " precision " << c.precision << " width " << c.width;
}

TEST_F(TimeTest, IntervalReading) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1:30", 90000},
      {"2:00:00:01.5", 2 * 86400000LL + 1500},
      {"45", 45000},
      {"0.25", 250},
      {"1:00:00", 3600000},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    Tools::STimeInterval value(7);
    in >> value;
    EXPECT_EQ(value.GetMilliseconds(), c.ms) << c.text;
  }
}

TEST_F(TimeTest, IntervalArithmeticAndComparisons) {
  EXPECT_EQ(Tools::STimeInterval(1, 2, 3, 4, 5).GetMilliseconds(), ((((5 * 24 + 4) * 60 + 3) * 60 + 2) * 1000LL + 1));
  EXPECT_EQ(Tools::STimeInterval(-1).GetMilliseconds(), -1);  // an int is sign-extended
  EXPECT_FALSE(Tools::STimeInterval(-1) != -1);
  EXPECT_TRUE(Tools::STimeInterval(4294967295LL) != -1);
  EXPECT_TRUE(Tools::STimeInterval(5) > 4);
  EXPECT_TRUE(Tools::STimeInterval(-5) < 0);
  EXPECT_EQ((Tools::STimeInterval(1500) + Tools::STimeInterval(0, 1)).GetMilliseconds(), 2500);
  EXPECT_EQ((Tools::STimeInterval(1500) - 2000).GetMilliseconds(), -500);
  EXPECT_EQ(Tools::STimeInterval(3).Compare(Tools::STimeInterval(4)), -1);
  EXPECT_EQ(Tools::STimeInterval(4).Compare(Tools::STimeInterval(4)), 0);
  // A day's worth of milliseconds beyond 32 bits stays exact.
  EXPECT_EQ(Tools::STimeInterval(0, 0, 0, 0, 100).GetMilliseconds(), 8640000000LL);
}

uint32_t g_tick = 0;
uint32_t TestTicks() { return g_tick; }

TEST_F(TimeTest, MonotonicClockRunsOnPastTheTickWrap) {
  Tools::SetTickSource(&TestTicks);
  g_tick = 0xFFFFFFFFu - 15;
  Tools::STimeInterval before = Tools::STimeInterval::Now();
  g_tick = 16;
  Tools::STimeInterval after = Tools::STimeInterval::Now();
  EXPECT_EQ((after - before).GetMilliseconds(), 32);
  g_tick = 20;
  EXPECT_EQ((Tools::STimeInterval::Now() - after).GetMilliseconds(), 4);
}

TEST_F(TimeTest, FormatPatterns) {
  const Tools::STime t = Tools::STime::FromSeconds(kNow);
  struct Case {
    const char* pattern;
    int zone;
    const char* expected;
  } cases[] = {
      {"yyyy-MM-dd hh:mm:ss", 0, "2021-03-05 13:45:12"},
      {"yy y M d h m s", 0, "21 21 3 5 13 45 12"},
      {"MMME wwwe", 0, "Mar Fri"},
      {"MMM MMMM www wwww", 0, "Mar March Fri Friday"},
      {"h:mm a", 0, "1:45 PM"},
      {"hh", 0, "13"},
      {"z", 0, "GMT"},
      {"z", 60, "+0000"},
      {"z", Tools::STime::Local, "+0000"},
      {"-yyyyMMdd-hhmmss", Tools::STime::Local, "-20210305-134512"},
      {"[x]", 0, "[x]"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.pattern, c.zone), c.expected) << c.pattern;
  EXPECT_EQ(t.Format(nullptr, 0), "<invalidarg>");
  EXPECT_EQ(Tools::STime::FromSeconds(0).Format("yyyy-MM-dd hh:mm:ss", 0), "1970-01-01 00:00:00");
  EXPECT_EQ(t.AsString(0, 0), "Fri, 05 Mar 2021 13:45:12 GMT");
  EXPECT_EQ(t.AsString(99, 0), "");
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "Fri, 05 Mar 2021 13:45:12 +0000");

  setenv("TZ", "XYZ-5:30", 1);  // 5 h 30 min east of UTC, no daylight time
  tzset();
  EXPECT_EQ(t.Format("hh:mm z"), "19:15 +0530");
  setenv("TZ", "XYZ3", 1);
  tzset();
  EXPECT_EQ(t.Format("hh:mm z"), "10:45 -0300");
  EXPECT_EQ(t.Format("hh:mm z", 0), "13:45 GMT");
}

TEST_F(TimeTest, ConstructionAndConversion) {
  EXPECT_EQ(Tools::STime(12, 45, 13, 5, 3, 2021, 0).GetTime(), kNow);
  EXPECT_EQ(Tools::STime(12, 45, 13, 5, 3, 2021, 60).GetTime(), kNow - 3600);  // given at UTC+1
  EXPECT_EQ(Tools::STime(12, 45, 13, 5, 3, 2021).GetTime(), kNow);             // local, here UTC
  // Past 2038: time is 64-bit.
  EXPECT_EQ(Tools::STime(0, 0, 0, 1, 1, 2040, 0).GetTime(), 2208988800LL);

  const Tools::STime t = Tools::STime::FromSeconds(kNow);
  uint64_t ft = t.ToFileTime();
  EXPECT_EQ(ft, static_cast<uint64_t>(kNow) * 10000000ULL + 116444736000000000ULL);
  EXPECT_EQ(Tools::STime(static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32), 1).GetTime(), kNow);
  EXPECT_EQ(Tools::STime(static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32), 2).GetTime(), kNow);
  EXPECT_EQ(Tools::STime(1234u, 0u, 0).GetTime(), 1234);
  EXPECT_EQ(Tools::STime::FromFileTime(ft).GetTime(), kNow);

  EXPECT_EQ((t + Tools::STimeInterval(2999)).GetTime(), kNow + 2);
  EXPECT_EQ((t - Tools::STimeInterval(0, 10)).GetTime(), kNow - 10);
  EXPECT_EQ((t - Tools::STime::FromSeconds(kNow - 3)).GetMilliseconds(), 3000);
  EXPECT_EQ(t.TickDiff(Tools::STime::FromSeconds(kNow + 3)).GetMilliseconds(), -3000);
  EXPECT_EQ(t.Compare(Tools::STime::FromSeconds(kNow + 1)), -1);
  EXPECT_EQ(t.Compare(Tools::STime::FromSeconds(kNow)), 0);
  EXPECT_EQ(t.Compare(Tools::STime::FromSeconds(kNow - 1)), 1);
}

TEST_F(TimeTest, DateTexts) {
  const int64_t midnight = kNow - (13 * 3600 + 45 * 60 + 12);
  const int64_t march4 = 1267660800;  // 2010-03-04 00:00 UTC
  const int64_t april3 = 1270252800;  // 2010-04-03 00:00 UTC
  struct Case {
    const char* text;
    int order;
    int64_t expected;
  } cases[] = {
      {"now", 0, kNow},
      {"today", 0, kNow},
      {"tomorrow", 0, kNow + 86400},
      {"2 hours ago", 0, kNow - 7200},
      {"3 days", 0, kNow + 3 * 86400},
      {"3/4/2010", 0, march4},
      {"3/4/2010", 1, april3},
      {"3/4/2010", 2, -1},  // year 3 is out of range in year-month-day order
      {"13/4/2010", 0, 1271116800},
      {"2010/4/3", 1, april3},
      {"2010-04-03", 0, april3},
      {"20100403", 0, april3},
      {"17-Jun-1992 12:00 GMT", 0, 708782400},
      {"Jun 17, 1992", 0, 708739200},
      {"june 17 1992 10:00", 0, -1},  // the year without a comma reads as a second time
      {"10:30pm", 0, midnight + 22 * 3600 + 1800},
      {"10:30:15", 0, midnight + 10 * 3600 + 1800 + 15},
      {"12:00 +0100", 0, midnight + 11 * 3600},
      {"12:00 EST", 0, midnight + 17 * 3600},
      {"12:00 EDT", 0, midnight + 16 * 3600},
      {"noon", 0, -1},
      {"", 0, -1},
      {"   ", 0, -1},
      {"25:00", 0, -1},
      {"2/30/2010", 0, -1},
      {"1:00 2:00", 0, -1},  // two times
      {"friday", 0, midnight},
      {"monday", 0, midnight + 3 * 86400},
      {"next monday", 0, midnight + 3 * 86400},
      {"1 month", 0, kNow + 31 * 86400},
      {"3/4/2040", 0, 2214432000},
  };
  for (const Case& c : cases) {
    Tools::SetLocaleDateOrder(c.order);
    EXPECT_EQ(Tools::STime::ParseDate(c.text, kNow), c.expected) << '"' << c.text << "\" order " << c.order;
  }

  // Reading from a stream stops at a line feed.
  Tools::SetLocaleDateOrder(0);
  std::istringstream in("2010-04-03\nrest");
  Tools::STime t;
  in >> t;
  EXPECT_EQ(t.GetTime(), april3);
}

TEST_F(TimeTest, SafeLocalTimeOfNegativeValuesIsZero) {
  std::tm tm{};
  tm.tm_year = 99;
  EXPECT_FALSE(Tools::SafeLocalTime(-5, &tm));
  EXPECT_EQ(tm.tm_year, 0);
  EXPECT_EQ(tm.tm_mday, 0);
  EXPECT_TRUE(Tools::SafeLocalTime(kNow, &tm));
  EXPECT_EQ(tm.tm_mday, 5);
}

}  // namespace
