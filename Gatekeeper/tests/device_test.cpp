// A registered device: channel counting against a trunk's limits, default codecs, result mapping.
#include <set>
#include <thread>

#include "GkFixture.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

class DeviceTest : public GkTest {
protected:
  SDeviceImpl* TrunkDevice() {
    ExecOther("UPDATE Port SET SIPAuthMode = 0 WHERE PortID = 1;");
    StartGk();
    SDeviceImpl* trunk = Register(DeviceType::SIPClient);
    int type = 0, id = 0;
    EXPECT_EQ(trunk->RegisterSIP(L"tarvo-trunk", type, id), 0) << Trace();
    EXPECT_EQ(type, 2);
    return trunk;
  }
};

TEST_F(DeviceTest, TrunkChannelsStopAtTheDirectionAndTheTotalLimit) {
  ExecOther("UPDATE Port SET MaxIncommingCalls = 2, MaxOutgoingCalls = 2, MaxCalls = 3 WHERE PortID = 1;");
  SDeviceImpl* trunk = TrunkDevice();
  int count = 0;
  EXPECT_EQ(trunk->IncrChannelCount(count, true, 0), 0);
  EXPECT_EQ(trunk->IncrChannelCount(count, true, 0), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(trunk->IncrChannelCount(count, false, 0), 0);
  EXPECT_EQ(trunk->CouldIncrChannelCount(false, 0), 1);
  EXPECT_EQ(trunk->IncrChannelCount(count, false, 0), 1);
  EXPECT_NE(Trace().find("(out) cannot increment -> max count for both directions reached, current: "
                         "(used/max) in=2/2, out=1/2, both=3/3"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(trunk->IncrChannelCount(count, true, 0), 1);
  EXPECT_NE(Trace().find("(in ) cannot increment -> max count for in bound reached"), std::string::npos);
  EXPECT_NE(trunk->GetTrunkPerfObject(), nullptr) << "the trunk's counters exist";

  for (int i = 0; i < 2; ++i) EXPECT_EQ(trunk->DecrChannelCount(count, true, 0), 0);
  EXPECT_EQ(trunk->DecrChannelCount(count, true, 0), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(trunk->GetChannelCount(false), 1);
}

TEST_F(DeviceTest, UnregisteredDeviceCountsNothing) {
  StartGk();
  SDeviceImpl* phone = Register(DeviceType::Phone);
  int count = 0;
  EXPECT_EQ(phone->IncrChannelCount(count, true, 0), 3);
  EXPECT_EQ(phone->DecrChannelCount(count, false, 0), 3);
  EXPECT_EQ(phone->ReRegistered(), 0);
  EXPECT_EQ(phone->Release(1, 1), 3);
}

TEST_F(DeviceTest, DefaultCodecsOfTrunksAndUsers) {
  const struct {
    const char* update;
    std::vector<int> codecs;
  } trunkCases[] = {
      {"PortBundleType = 16, LinkType = 0, CodecG711 = 1, CodecG729 = 0, CodecT38 = 0", {2, 4}},
      {"PortBundleType = 16, LinkType = 0, CodecG711 = 0, CodecG729 = 1, CodecT38 = 1", {4, 2, 6}},
      {"PortBundleType = 4, LinkType = 0, CodecG711 = 1, CodecG729 = 1, CodecT38 = 0", {2, 4}},
  };
  for (const auto& c : trunkCases) {
    SCOPED_TRACE(c.update);
    TearDown();
    held.clear();
    gk = nullptr;
    SetUp();
    ExecOther(std::string("UPDATE Port SET ") + c.update + " WHERE PortID = 1;");
    SDeviceImpl* trunk = TrunkDevice();
    std::vector<int> codecs;
    for (const auto& channel : trunk->GetSupportedMIList().GetChannels()) codecs.push_back(channel.codec);
    EXPECT_EQ(codecs, c.codecs);
  }

  // A user with G.729 and a device that asks for it to be left out, unless the server compresses.
  SDeviceImpl* phone = Register(DeviceType::Phone, "10.0.0.6");
  phone->SetVersion(L"fw 2.1 #M688#");
  int id = 0;
  ASSERT_EQ(phone->RegisterUserPIN(L"4711", L"4711", id), 0);
  VkTCL::SMediaChannelInfo found;
  EXPECT_FALSE(phone->GetSupportedMIList().FindCodec(4, found));
  EXPECT_TRUE(phone->GetSupportedMIList().FindCodec(2, found));
}

TEST(RegisterResult, FoundResultsAreSuccessUnknownOnesFailure) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {9, 7}, {20, 7}, {10, 0},
                                       {11, 0}, {12, 0}, {18, 0}, {7, 1}, {14, 1}, {19, 1}, {21, 1}, {99, 1}};
  for (auto [in, out] : cases) EXPECT_EQ(ToRegisterResult(in), out) << in;
}

// A device's two status sets read empty before the first id and after the last one went; two first
// additions at once share one set.
TEST(StatusSets, EmptyBeforeTheFirstIdAndAfterTheLastOneWent) {
  using Consumer = SConsumer<SDeviceImpl*, int>;
  struct {
    const char* what;
    std::set<int> (Consumer::*get)();
    bool (Consumer::*add)(int);
    bool (Consumer::*remove)(int);
  } const sets[] = {
      {"watched", &Consumer::GetStatusIndications, &Consumer::AddStatusIndication, &Consumer::RemoveStatusIndication},
      {"watched once", &Consumer::GetTempStatusIndications, &Consumer::AddTempStatusIndication,
       &Consumer::RemoveTempStatusIndication}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    Consumer consumer;
    EXPECT_TRUE((consumer.*set.get)().empty());
    EXPECT_FALSE((consumer.*set.remove)(3));
    EXPECT_TRUE((consumer.*set.add)(3));
    EXPECT_FALSE((consumer.*set.add)(3));
    EXPECT_EQ((consumer.*set.get)(), std::set<int>{3});
    EXPECT_TRUE((consumer.*set.remove)(3));
    EXPECT_TRUE((consumer.*set.get)().empty());

    for (int round = 0; round < 20; ++round) {
      Consumer fresh;
      std::thread other([&] { (fresh.*set.add)(1); });
      (fresh.*set.add)(2);
      other.join();
      EXPECT_EQ((fresh.*set.get)(), (std::set<int>{1, 2}));
    }
  }
}

}  // namespace
}  // namespace gktest
