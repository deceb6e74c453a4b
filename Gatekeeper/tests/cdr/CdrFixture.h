// A CDR manager over the gatekeeper fixture's demo store: the server's CDR texts, a folder of its own
// for CDR files, the process-wide call id and delimiter reset, records held as the call hub holds them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrFile.h"
#include "Gatekeeper/CdrManager.h"
#include "GkFixture.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Home.h"

namespace cdrtest {

using namespace VkGk;

inline void SetText(const std::wstring& name, const std::wstring& value) {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, options.GetSectionKey(),
                                    Tools::Plat::MakeStringValue(name, value)));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output of a shell command (stderr joined).
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class CdrTest : public gktest::GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    Srv::Res::CdrState0 = L"new";
    Srv::Res::CdrState1 = L"alerting";
    Srv::Res::CdrState2 = L"connected";
    Srv::Res::CdrState3 = L"disconnected";
    Srv::Res::CdrState4 = L"committed";
    Srv::Res::CdrStateUnknown = L"unknown";
    Srv::Res::CdrConferenceText = L"Conference";
    SCDRManagerImpl::ResetLastCallIdForTests(0);
    SCDR::ResetCostsDelimiter();
    SCDR::SetDigitsToHide(0);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = Tools::Plat::HomeFolder() + "/cdrfiles/" + info->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }

  void TearDown() override {
    for (SCDR* cdr : records) VK_DECREF(cdr);
    records.clear();
    delete manager;
    manager = nullptr;
    SCDRManagerImpl::SetWriterFactory(nullptr);
    SetServerRole(nullptr);
    GkTest::TearDown();
  }

  void SetGlobal(const std::string& assignments) {
    ExecOther("UPDATE GlobalConfig SET " + assignments + " WHERE GlobalConfigID = 1");
  }

  // The gatekeeper and a manager over it; the store's values go before.
  void StartManager(const std::wstring& version = L"Tarvo 1.0") {
    StartGk();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, SCDR::TraceModule());
    manager = new SCDRManagerImpl(version, gk);
  }

  // Text mode into `name` of the test's folder, without a size limit.
  void StartWithFile(const std::string& name = "calls.txt", int maxLength = 0) {
    SetGlobal("LogCDRMode = 1, CDRFileFolder = '" + folder + "/" + name + "', LastCDRFileId = 0, MaxCDRFileSize = " +
              std::to_string(maxLength));
    StartManager();
  }

  // A record made as the call hub makes it, holding the hub's reference (dropped at the end).
  SCDR* NewCdr(int origType = VkTCL::EntityTypes::Client, int origId = 1, uint32_t callId = 0) {
    SCDR* cdr = nullptr;
    EXPECT_EQ(manager->CreateCDR(origType, origId, &cdr, callId, nullptr), 0);
    if (cdr) {
      VK_INCREF(cdr);
      records.push_back(cdr);
    }
    return cdr;
  }

  static Tools::STime At(int64_t seconds) { return Tools::STime::FromSeconds(seconds); }

  std::string File(const std::string& name) const { return folder + "/" + name; }

  SCDRManagerImpl* manager = nullptr;
  std::vector<SCDR*> records;
  std::string folder;
};

}  // namespace cdrtest
