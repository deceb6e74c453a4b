// The stack's log: the level decides before anything is formatted, lines reach the external
// logger, and so do oSIP's own.
#include <gtest/gtest.h>

#include <vector>

#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"

using namespace sipstack;

namespace {
struct Recorder : Log::ExternalLogger {
  std::vector<std::pair<Data, Data>> lines;  // subsystem, message
  bool operator()(Log::Level, const Subsystem& subsystem, const Data&, const char*, int, const Data& message,
                  const Data&) override {
    lines.emplace_back(subsystem.getSubsystem(), message);
    return false;
  }
};

int evaluated = 0;
int expensive() {
  ++evaluated;
  return 7;
}
}  // namespace

TEST(Log, LevelCheckedBeforeFormattingAndLinesReachTheLogger) {
  Recorder recorder;
  Log::initialize(Log::OnlyExternal, Log::Info, "test", nullptr, &recorder);
  SIPSTACK_DEBUG(Subsystem::SIP, "value " << expensive());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(recorder.lines.empty());
  SIPSTACK_INFO(Subsystem::TRANSPORT, "value " << expensive());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(recorder.lines[0].first, "TRANSPORT");
  EXPECT_EQ(recorder.lines[0].second, "value 7");

  // oSIP complains about a header block it cannot read; its line comes here too.
  recorder.lines.clear();
  Log::setLevel(Log::Err);
  auto r = SipMessage::make("OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: \"open <sip:a@b>\r\n"
                            "To: <sip:a@b>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n");
  EXPECT_FALSE(r.valid);
  bool fromOsip = false;
  for (auto& [subsystem, message] : recorder.lines) fromOsip = fromOsip || subsystem == "OSIP";
  EXPECT_TRUE(fromOsip);

  Log::setLevel(Log::None);
  recorder.lines.clear();
  SIPSTACK_ERR(Subsystem::SIP, "dropped");
  EXPECT_TRUE(recorder.lines.empty());
  Log::initialize(Log::Cerr, Log::Err, "test", nullptr, nullptr);
}
