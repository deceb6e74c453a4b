// A subsystem library linked the way the server links its subsystems keeps its static registration.
#include <gtest/gtest.h>

#include "seam/StartupSeam.h"

namespace {

TEST(WholeLink, StaticRegistrationOfAnUnreferencedObjectFileReachesTheRegistry) {
  ASSERT_TRUE(Srv::IsComponentPresent(Srv::SComponentGroup::Standby))
      << "the linker dropped the subsystem's registration: the server would start without it";
  EXPECT_EQ(Srv::GetComponentHooks(Srv::SComponentGroup::Standby).describe(), L"probe linked whole");
}

}  // namespace
