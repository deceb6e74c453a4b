// The compression codec setting: read once, then kept, also when the setting changes; every thread
// sees the same value.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "media_settings/CompressionCodec.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace {

void SetCodec(const std::wstring& codec) {
  Tools::SConfig general("General", Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, general.GetSectionKey(),
                                    Tools::Plat::MakeStringValue(L"CompressionCodec", codec)));
}

TEST(CompressionCodec, ReadOnceByConcurrentFirstCallersAndKept) {
  SetCodec(L"gsm");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = VkMedia::GetDefaultCompressionCodec(); });
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "gsm");

  SetCodec(L"speex");
  EXPECT_EQ(VkMedia::GetDefaultCompressionCodec(), "gsm");
}

}  // namespace
