#include "media/echo/EchoCancellation.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/echo/EchoSuppressor.h"
#include "media/echo/Lec.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

using namespace Media;

namespace {

class FakeEndpoint : public IEchoEndpoint {
public:
  FakeEndpoint(int type, int mode) : type(type), mode(mode) {}
  int Type() const override { return type; }
  uint32_t Id() const override { return 0x1234; }
  int EchoMode() const override { return mode; }
  void SetEchoMode(int m) override { mode = m; }
  std::string Label() const override { return "(Fake, 0x1234)"; }
  void ReportLecInfo(bool off, uint32_t seconds) override { reported = true; }
  int type, mode;
  bool reported = false;
};

void SetNumber(const wchar_t* name, uint32_t value) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, options.GetSectionKey(), Tools::Plat::MakeDwordValue(name, value)));
}

class EchoCancellationTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetNumber(L"LecMaxActiveChannels", 30);
    SetNumber(L"LecSwitchOffEchoLevel", 45);
    SEchoCancellation::ForgetSettings();
  }
  // Runs the transmit reference of n frames of silence.
  static void Frames(SEchoCancellation& e, int n) {
    std::vector<int16_t> frame(160, 0);
    for (int i = 0; i < n; ++i) e.TransmitReference(frame.data(), 160);
  }
};

}  // namespace

TEST_F(EchoCancellationTest, WhatEachEndpointTypeGets) {
  for (int type : {1, 4, 5, 7}) {
    FakeEndpoint ep(type, 2);
    const int before = SEchoCancellation::ActiveChannels();
    SEchoCancellation e(ep);
    EXPECT_FALSE(e.HasLineCanceller() || e.HasAcousticCanceller() || e.HasSuppressor() || e.HasNetworkSuppressor()) << type;
    EXPECT_EQ(e.Concealment(), nullptr);
    EXPECT_EQ(SEchoCancellation::ActiveChannels(), before);
    std::vector<int16_t> frame(160, 100);
    EXPECT_FALSE(e.ReceiveCancel(frame.data(), 160));
    EXPECT_FALSE(e.TransmitReference(frame.data(), 160));
    EXPECT_EQ(ep.mode, 2);
  }
  {
    FakeEndpoint wave(3, 1);
    SEchoCancellation e(wave);
    EXPECT_TRUE(e.HasLineCanceller() && e.HasAcousticCanceller() && e.HasSuppressor() && e.HasNetworkSuppressor());
    EXPECT_NE(e.Concealment(), nullptr);
    EXPECT_EQ(SEchoCancellation::ActiveChannels(), 1);
  }
  FakeEndpoint isdn(6, 3);
  {
    SEchoCancellation e(isdn, nullptr, true);
    EXPECT_TRUE(e.HasLineCanceller());
    EXPECT_FALSE(e.HasAcousticCanceller() || e.HasSuppressor() || e.HasNetworkSuppressor());
    EXPECT_EQ(e.Concealment(), nullptr);  // "DisablePLC"
    // Echo mode 3: the receive tone-disable mode is on.
    EXPECT_EQ(e.LineCanceller()->rxToneMode, 3);
    EXPECT_EQ(SEchoCancellation::ActiveChannels(), 1);
  }
  EXPECT_EQ(SEchoCancellation::ActiveChannels(), 0);
  EXPECT_TRUE(isdn.reported);  // an ISDN connection reports its canceller figures
}

TEST_F(EchoCancellationTest, SwitchOffRules) {
  struct Case {
    const char* what;
    uint32_t maxChannels, switchOffLevel;
    bool switchedOff;
  } cases[] = {
      {"channels at the maximum, no echo ever reported", 1, 45, true},
      {"switch-off level 0 never switches off", 1, 0, false},
      {"fewer channels than the maximum", 5, 45, false},
  };
  for (const Case& c : cases) {
    SetNumber(L"LecMaxActiveChannels", c.maxChannels);
    SetNumber(L"LecSwitchOffEchoLevel", c.switchOffLevel);
    SEchoCancellation::ForgetSettings();
    FakeEndpoint ep(6, 2);
    SEchoCancellation e(ep);
    Frames(e, 1800);
    EXPECT_EQ(ep.mode, 2) << c.what;  // not before the 1801st frame
    Frames(e, 1);
    EXPECT_EQ(ep.mode, c.switchedOff ? 0 : 2) << c.what;
    EXPECT_EQ(ep.lecSwitchedOff, c.switchedOff) << c.what;
    // Switched off, the canceller stays in existence and counted; the cycles no longer call it.
    EXPECT_TRUE(e.HasLineCanceller());
    EXPECT_EQ(SEchoCancellation::ActiveChannels(), 1);
    std::vector<int16_t> frame(160, 5);
    EXPECT_EQ(e.TransmitReference(frame.data(), 160), !c.switchedOff);
  }
}

TEST_F(EchoCancellationTest, NetworkDirectionBalancesItsSides) {
  FakeEndpoint wave(3, 0);
  SEchoCancellation e(wave);
  ASSERT_TRUE(e.HasNetworkSuppressor());
  std::vector<int16_t> frame(160, 0);
  // Processed frames without references: silence goes in as reference once they run ahead.
  for (int i = 0; i < 4; ++i) e.TransmitNetwork(frame.data(), 160);
  // References far ahead of the processed side are skipped.
  for (int i = 0; i < 20; ++i) e.ReceiveNetworkReference(frame.data(), 160);
  for (int i = 0; i < 20; ++i) {
    e.TransmitNetwork(frame.data(), 160);
    e.ReceiveNetworkReference(frame.data(), 160);
  }
  EXPECT_EQ(e.LastNetworkResult() & EsSwitchedOff, EsSwitchedOff);  // the first sync reports the mode
}

TEST_F(EchoCancellationTest, DelayStatisticSetting) {
  uint8_t data[100];
  std::vector<uint8_t> stored(100);
  for (int i = 0; i < 100; ++i) stored[size_t(i)] = static_cast<uint8_t>(i);
  ASSERT_TRUE(SaveLecStats(stored.data(), 100));
  ASSERT_TRUE(LoadLecStats(data, 100));
  EXPECT_EQ(std::vector<uint8_t>(data, data + 100), stored);
  EXPECT_FALSE(LoadLecStats(data, 50));  // a stored statistic of another size is refused
  EXPECT_FALSE(LoadLecStats(nullptr, 100));
  // The canceller of a new connection starts from the stored statistic: bin 99 is the largest.
  FakeEndpoint ep(6, 2);
  SEchoCancellation e(ep);
  EXPECT_EQ(e.LineCanceller()->storedDelay, 99 * 80);
}
