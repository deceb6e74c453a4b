// Without the setting (or with an empty one) the server compresses in G.729 Annex A. A program of its
// own: the value is read once per process, and CTest runs each test in a process of its own.
#include <gtest/gtest.h>

#include "media_settings/CompressionCodec.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

namespace {

TEST(CompressionCodec, MissingSettingGivesG729a) { EXPECT_EQ(VkMedia::GetDefaultCompressionCodec(), "g729a"); }

TEST(CompressionCodec, EmptySettingGivesG729a) {
  Tools::SConfig general("General", Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, general.GetSectionKey(),
                                    Tools::Plat::MakeStringValue(L"CompressionCodec", L"")));
  EXPECT_EQ(VkMedia::GetDefaultCompressionCodec(), "g729a");
}

}  // namespace
