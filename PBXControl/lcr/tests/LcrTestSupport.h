// An LCR object loaded from the fake library in a folder of the test's own, the "SrvLCR    " trace
// captured at debug level, and the local settings the object reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "LcrFakeFolder.h"
#include "VkTCL/SettingNames.h"
#include "lcr/LcrImpl.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace lcrtest {

inline void SetOptionText(const std::wstring& name, const std::wstring& text) {
  Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(), Tools::Plat::MakeStringValue(name, text)));
}

class STraceCapture {
public:
  STraceCapture() {
    Tools::TraceInit();
    Tools::TraceSetStream(&stream);
    module = Tools::TraceRegisterModule(VkTCL::TraceTag::Lcr, VkTCL::TraceTag::DefaultLevel);
    Tools::TraceSetModuleLevel(Tools::TraceDebug, module);
  }
  ~STraceCapture() { Tools::TraceSetStream(nullptr); }
  std::string Text() const { return stream.str(); }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
  void Clear() { stream.str(""); }

  unsigned module = 0;
  std::stringstream stream;
};

class LcrTest : public ::testing::Test {
protected:
  // A new object with the variant and rates loaded from a folder named after the test (and `suffix`);
  // `result` receives Init's answer.
  std::unique_ptr<LCR::SLcrImpl> Load(const std::string& variant, const char* rates = kRates,
                                      const std::string& suffix = "", int* result = nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = MakeFolder(std::string(info->test_suite_name()) + "." + info->name() + suffix, variant, rates);
    auto lcr = LCR::CreateLcr(trace.module);
    const int r = lcr->Init(Tools::ToWideString(folder));
    if (result) *result = r;
    else EXPECT_EQ(r, 0) << variant;
    return lcr;
  }
  SProbe Probe() const { return SProbe(folder); }

  STraceCapture trace;
  std::string folder;
};

}  // namespace lcrtest
