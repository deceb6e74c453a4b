#include "VkTCL/InfoMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <sstream>

#include "TclFakes.h"
#include "velklib/Trace.h"

using namespace VkTCL;
using TclTest::FakeDevice;

namespace {

const Tools::SIpAddress kFrom(192, 0, 2, 1, 5060);
const Tools::SIpAddress kTo(192, 0, 2, 2, 5060);

// The line that every subclass prints about its device, with the label width given.
std::wstring DevLine(const wchar_t* label, const void* device) {
  wchar_t text[24];
  std::swprintf(text, 24, L"%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(device)));
  return std::wstring(label) + text + L"\n";
}

TEST(InfoMessage, BasePrintsAddressesAndData) {
  auto* message = new SBaseInfoMessage(nullptr, L"100", kFrom, L"200", kTo, 7, 9);
  VK_INCREF(message);
  EXPECT_EQ(message->Print(), L"From: 100 (192.0.2.1) (7)\n" + DevLine(L"Dev:  ", nullptr) +
                                  L"To:   200 (192.0.2.2) (9)\n");
  std::ostringstream narrow;
  narrow << *message;
  EXPECT_EQ(narrow.str().substr(0, 26), "From: 100 (192.0.2.1) (7)\n");
  VK_DECREF(message);
}

TEST(InfoMessage, SubclassesPrintTheirItem) {
  const std::wstring wide13 = L"From:        100 (192.0.2.1)\n" + DevLine(L"Dev:         ", nullptr) +
                              L"To:          200 (192.0.2.2)\n";
  const std::wstring wide12 = L"From:       100 (192.0.2.1)\n" + DevLine(L"Dev:        ", nullptr) +
                              L"To:         200 (192.0.2.2)\n";

  SDTMFInfoMessage on(nullptr, L"100", kFrom, L"200", kTo, SDTMFInfoMessage::DetectionOn);
  EXPECT_EQ(on.Print(), wide13 + L"DTMF action: ON");
  SDTMFInfoMessage tone(nullptr, L"100", kFrom, L"200", kTo, SDTMFInfoMessage::Tone);
  tone.SetTone(L'5');
  tone.SetDuration(120);
  tone.SetRtpLcn(3);
  tone.SetRtpTimestamp(1600);
  EXPECT_EQ(tone.Print(), wide13 + L"DTMF action: tone (5, duration 120 ms, RTP LCN 3, RTP timestamp 1600)");
  tone.SetAction(SDTMFInfoMessage::DetectionOff);
  EXPECT_EQ(tone.Print(), wide13 + L"DTMF action: off");

  SMediaSwitchInfoMessage media(nullptr, L"100", kFrom, L"200", kTo, 0);
  EXPECT_EQ(media.Print(), wide13 + L"MediaSwitch action: ON");
  media.SetAction(2);
  EXPECT_EQ(media.Print(), wide13 + L"MediaSwitch action: off");

  const struct {
    int action;
    const wchar_t* text;
  } recordings[] = {{0, L"ON"}, {1, L"Off"}, {2, L"Abort"}, {7, L"<unknown recording action>"}};
  for (const auto& r : recordings) {
    SRecordingInfoMessage recording(nullptr, L"100", kFrom, L"200", kTo, r.action, L"rec.wav");
    EXPECT_EQ(recording.Print(), wide12 + L"Rec action: " + r.text + L"\nFileName: rec.wav");
  }

  SDataChangedInfoMessage changed(nullptr, L"100", kFrom, L"200", kTo, 0x5);
  EXPECT_EQ(changed.Print(), L"\n" + wide12 + L"Change Id = 5 = UserRecord, UserPhonebook, ");

  SVoicemailInfoMessage voicemail(nullptr, L"100", kFrom, L"200", kTo, 3);
  EXPECT_EQ(voicemail.Print(), wide12 + L"Voicemails: 3");
}

TEST(InfoMessage, DataChangeNames) {
  EXPECT_EQ(DataChangeIdNames(0x1000), L"");
  EXPECT_EQ(DataChangeIdNames(0x2000 | 0x800 | 0x40),
            L"UserPhoneCallbackList, TrunkGroupRoutingRecords, Location, ");
  EXPECT_EQ(DataChangeIdNames(0x3FFF),
            L"UserRecord, UserBinaryData, UserPhonebook, UserRelations, UserRedialList, "
            L"UserPhoneCallList, UserPhoneCallbackList, UserSituations, UserLoginTime, TrunkRecord, "
            L"TrunkGroupRecord, TrunkGroupRoutingRecords, Location, ");
}

TEST(InfoMessage, PrivateTextsShowOnlyAtHighTraceLevels) {
  std::ostringstream sink;
  Tools::TraceInit();
  Tools::TraceSetStream(&sink);
  const unsigned module = InfoMsgTraceModule();
  ASSERT_NE(module, 0u);

  const std::wstring text(200, L'x');
  SCTIInfoMessage cti(nullptr, L"100", kFrom, L"200", kTo, text);
  SIMInfoMessage im(nullptr, L"100", kFrom, L"200", kTo, text);
  const std::wstring shown = L"From:  100 (192.0.2.1)\n" + DevLine(L"Dev:   ", nullptr) +
                             L"To:    200 (192.0.2.2)\n";
  const std::wstring hidden = L"From: 100 (192.0.2.1)\n" + DevLine(L"Dev:  ", nullptr) +
                              L"To:   200 (192.0.2.2)\n";

  const struct {
    int level;
    std::wstring cti;
    std::wstring im;
  } cases[] = {
      {4, hidden + L"CTIMsg: <not displayed>", hidden + L"IMMsg: <not displayed>"},
      {5, shown + L"CTIMsg: " + text.substr(0, 128), shown + L"IMMsg:  " + text.substr(0, 128)},
      {6, shown + L"CTIMsg: " + text, shown + L"IMMsg:  " + text},
  };
  for (const auto& c : cases) {
    Tools::TraceSetModuleLevel(c.level, module);
    EXPECT_EQ(cti.Print(), c.cti) << c.level;
    EXPECT_EQ(im.Print(), c.im) << c.level;
  }
  Tools::TraceSetStream(nullptr);
}

TEST(InfoMessage, HoldsOneReferenceOnItsDevice) {
  auto* first = new FakeDevice();
  auto* second = new FakeDevice();
  VK_INCREF(first);
  VK_INCREF(second);

  auto* message = new SCTIInfoMessage(first, L"", kFrom, L"", kTo, L"hello");
  VK_INCREF(message);
  EXPECT_EQ(first->GetRefCount(), 2);
  message->SetDevice(nullptr);
  EXPECT_EQ(message->GetDevice(), first);
  message->SetDevice(first);
  EXPECT_EQ(first->GetRefCount(), 2);
  message->SetDevice(second);
  EXPECT_EQ(first->GetRefCount(), 1);
  EXPECT_EQ(second->GetRefCount(), 2);
  VK_DECREF(message);
  EXPECT_EQ(second->GetRefCount(), 1);

  VK_DECREF(first);
  VK_DECREF(second);
}

}  // namespace
