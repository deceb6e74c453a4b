#include "velklib/EventLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace Tools;

namespace {

class EventLogTest : public testing::Test {
protected:
  void SetUp() override {
    SetEventLogSink([this](const SEventLogRecord& r) { records.push_back(r); });
  }
  void TearDown() override { SetEventLogSink(nullptr); }
  std::vector<SEventLogRecord> records;
};

}  // namespace

TEST_F(EventLogTest, ReportsTheRecordInOrderAndThenClearsIt) {
  SEventLog log(L"TarvoSrv");
  log.NewEvent(0xC1020208u, EventLogErrorType, 1);
  log << std::wstring(L"first") << L"second";
  log.AddString(L"third");
  log.Report();
  log.Report();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, L"TarvoSrv");
  EXPECT_EQ(records[0].eventId, 0xC1020208u);
  EXPECT_EQ(records[0].type, EventLogErrorType);
  EXPECT_EQ(records[0].category, 1);
  EXPECT_EQ(records[0].strings, (std::vector<std::wstring>{L"first", L"second", L"third"}));

  EXPECT_EQ(records[1].eventId, 0u);
  EXPECT_EQ(records[1].type, 0);
  EXPECT_EQ(records[1].category, 0);
  EXPECT_TRUE(records[1].strings.empty());
}

TEST_F(EventLogTest, NewEventDiscardsStringsNotReported) {
  SEventLog log;
  log.NewEvent(1, EventLogWarningType, 1);
  log << L"stale";
  log.NewEvent(0x41022200u, EventLogInformationType, 1);
  log << L"fresh";
  log.Report();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].eventId, 0x41022200u);
  EXPECT_EQ(records[0].strings, std::vector<std::wstring>{L"fresh"});
}

TEST_F(EventLogTest, NarrowFormNumbersAndConversion) {
  SEventLogA log;
  log.NewEvent(0x41012000u, EventLogWarningType, 1);
  log << 255 << -255 << 0 << INT_MIN << std::string("gr\xC3\xBC\xC3\x9F") << "\xFF\xFE";
  log.Report();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings,
            (std::vector<std::wstring>{L"FF", L"-FF", L"0", L"-80000000", L"gr\u00FC\u00DF", L""}));
}

TEST_F(EventLogTest, EmptySourceNameMeansTheProgramName) {
  SEventLog byDefault;
  SEventLog byEmptyName(L"");
  SEventLogA narrow;
  EXPECT_FALSE(byDefault.GetSourceName().empty());
  EXPECT_EQ(byEmptyName.GetSourceName(), byDefault.GetSourceName());
  EXPECT_EQ(narrow.GetSourceName(), byDefault.GetSourceName());
}

TEST(EventLog, WithoutSinkAReportGoesToTheSystemLogQuietly) {
  SEventLog log(L"tarvo-eventlog-test");
  log.NewEvent(0x41022200u, EventLogInformationType, 1);
  log << L"line one\nforged line";
  EXPECT_NO_THROW(log.Report());
  EXPECT_EQ(log.GetEventId(), 0u);
}
