// The CDR database writer over the gatekeeper fixture's demo store: a CDR manager writing CSV into a
// folder of its own (where handed-back records land), records made as the call hub makes them, the
// writer's trace lines and event-log entries caught.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/CdrWriterImpl.h"
#include "GkFixture.h"
#include "ThreadTestSupport.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Hive.h"
#include "velklib/Home.h"

namespace writertest {

using namespace VkGk;
using VkTCL::EntityTypes::Client;
using VkTCL::EntityTypes::Trunk;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The local date and time text a row holds for `seconds`.
inline std::string LocalText(int64_t seconds) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

class WriterTest : public gktest::GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    capture.Attach();
    Srv::Res::CdrState0 = L"new";
    Srv::Res::CdrState2 = L"connected";
    Srv::Res::CdrState1 = L"alerting";
    Srv::Res::CdrConferenceText = L"Conference";
    SCDRManagerImpl::ResetLastCallIdForTests(0);
    SCDR::ResetCostsDelimiter();
    SCDR::SetDigitsToHide(0);
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, CdrWriterTraceModule());
    folder = Tools::Plat::HomeFolder() + "/cdr/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    SetTable(L"");
  }

  void TearDown() override {
    writer.reset();
    for (SCDR* cdr : records) VK_DECREF(cdr);
    records.clear();
    delete manager;
    manager = nullptr;
    capture.Detach();
    GkTest::TearDown();
  }

  // "CDRDBTable" of the local settings.
  static void SetTable(const std::wstring& table) {
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                                      Tools::Plat::MakeStringValue(L"CDRDBTable", table)));
  }

  // The gatekeeper and a manager in `mode`, whose CSV file (and that of records handed back) lies in
  // the test's folder; `connection` is "CDRDBConn".
  void StartManager(int mode = 1, const std::string& connection = {}) {
    ExecOther("UPDATE GlobalConfig SET LogCDRMode = " + std::to_string(mode) + ", CDRFileFolder = '" + folder +
              "/calls.txt', LastCDRFileId = 0, MaxCDRFileSize = 0, CDRDBConn = " +
              (connection.empty() ? "NULL" : "'" + connection + "'") + " WHERE GlobalConfigID = 1");
    StartGk();
    manager = new SCDRManagerImpl(L"Tarvo 1.0", gk);
  }

  SCDRWriterImpl* NewWriter() {
    writer.reset(static_cast<SCDRWriterImpl*>(CreateCDRWriter()));
    return writer.get();
  }

  // A record as the call hub makes it (its reference dropped at the end).
  SCDR* NewCdr(const std::wstring& origNumber, int origType = Client, int origId = 1) {
    SCDR* cdr = nullptr;
    EXPECT_EQ(manager->CreateCDR(origType, origId, &cdr, 0, nullptr), 0);
    if (!cdr) return nullptr;
    VK_INCREF(cdr);
    records.push_back(cdr);
    cdr->SetOrigNumber(origNumber);
    cdr->SetStartTime(Tools::STime::FromSeconds(kStart));
    cdr->SetEndTime(Tools::STime::FromSeconds(kStart + 60));
    return cdr;
  }

  // Waits until the writer's queue is empty.
  bool Drained(int seconds = 10) {
    return ThreadTest::WaitUntil([this] { return writer->QueuedCount() == 0; }, seconds);
  }

  std::vector<Tools::SEventLogRecord> EventsOf(unsigned id) {
    std::vector<Tools::SEventLogRecord> out;
    for (auto& e : Events())
      if (e.eventId == id) out.push_back(e);
    return out;
  }
  bool WaitEvents(unsigned id, size_t count) {
    return ThreadTest::WaitUntil([&] { return EventsOf(id).size() >= count; }, 20);
  }

  std::string Csv() { return ReadAll(folder + "/calls0.txt"); }

  static constexpr int64_t kStart = 1774746000;  // 2026-03-29, the day clocks go forward in Europe

  SCDRManagerImpl* manager = nullptr;
  std::unique_ptr<SCDRWriterImpl> writer;
  std::vector<SCDR*> records;
  std::string folder;
  ThreadTest::TraceCapture capture;
};

}  // namespace writertest
