// tarvo-media codec from the outside: bare frame streams another decoder reads, erasures, and its
// answer to bad arguments.
#include "codecs/G7231.h"

#include "CodecTestSupport.h"

#include "CommandRun.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

using namespace CodecTest;

namespace {

using Outcome = TestSupport::CommandOutcome;

Outcome Tool(const std::string& arguments) {
  return TestSupport::RunCommand(std::string(TARVO_MEDIA_TOOL) + " " + arguments);
}

}  // namespace

TEST(CodecTool, StreamsTheReferenceToolReads) {
  ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is missing: install it (scripts/setup.sh)";
  auto speech = Speech();
  speech.resize(std::min<size_t>(speech.size() / 240, 100) * 240);
  const std::string in = Temp("tool-in.raw"), coded = Temp("tool.bit"), ours = Temp("tool-ours.raw"),
                    theirs = Temp("tool-ff.raw");
  WriteSamples(in, speech);
  struct Case {
    const char* codec;
    const char* options;
    const char* format;  // the reference tool's name of the bare stream
    size_t frameBytes, frameSamples;
  } cases[] = {{"g729", "", "g729", 10, 80}, {"g723", "--rate 1", "g723_1", 24, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.options);
    ASSERT_EQ(Tool(std::string("codec ") + c.codec + " encode " + in + " " + coded + " " + c.options).code, 0);
    const auto stream = ReadBytes(coded);
    ASSERT_EQ(stream.size(), speech.size() / c.frameSamples * c.frameBytes);
    if (c.frameBytes == 24) {
      for (size_t i = 0; i < stream.size(); i += 24) ASSERT_EQ(stream[i] & 3, 0) << "frame " << i / 24;
    }
    ASSERT_EQ(Tool(std::string("codec ") + c.codec + " decode " + coded + " " + ours).code, 0);
    ASSERT_TRUE(Shell(std::string("ffmpeg -v error -y -f ") + c.format + " -i " + coded + " -f s16le -ar 8000 -ac 1 " + theirs));
    const auto a = ReadSamples(ours), b = ReadSamples(theirs);
    ASSERT_EQ(a.size(), speech.size());
    ASSERT_EQ(b.size(), speech.size());
    const double snr = SnrDb(a, b);
    std::printf("tarvo-media codec %s %s: the reference tool's decode against ours: %.1f dB SNR\n", c.codec, c.options, snr);
    EXPECT_GE(snr, 18.0);
  }
  // GSM blocks, the last one padded.
  ASSERT_EQ(Tool("codec gsm encode " + in + " " + coded).code, 0);
  EXPECT_EQ(ReadBytes(coded).size(), (speech.size() + 319) / 320 * 65);
  for (const auto& f : {in, coded, ours, theirs}) std::filesystem::remove(f);
}

// --erase decodes the listed frames as lost: only they and the frames after them change.
TEST(CodecTool, ErasedFramesAreConcealed) {
  auto speech = Speech();
  speech.resize(240 * 30);
  const std::string in = Temp("erase-in.raw"), coded = Temp("erase.bit"), clean = Temp("erase-clean.raw"),
                    lost = Temp("erase-lost.raw");
  WriteSamples(in, speech);
  {
    const char* codec = "g723";
    const size_t frame = 240;
    ASSERT_EQ(Tool(std::string("codec ") + codec + " encode " + in + " " + coded).code, 0);
    ASSERT_EQ(Tool(std::string("codec ") + codec + " decode " + coded + " " + clean).code, 0);
    ASSERT_EQ(Tool(std::string("codec ") + codec + " decode " + coded + " " + lost + " --erase 20,21").code, 0);
    const auto a = ReadSamples(clean), b = ReadSamples(lost);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + std::ptrdiff_t(20 * frame), b.begin())) << codec;
    EXPECT_FALSE(std::equal(a.begin() + std::ptrdiff_t(20 * frame), a.begin() + std::ptrdiff_t(22 * frame),
                            b.begin() + std::ptrdiff_t(20 * frame)))
        << codec;
  }
  for (const auto& f : {in, coded, clean, lost}) std::filesystem::remove(f);
}

TEST(CodecTool, BadArgumentsGiveUsageAndCode2) {
  const std::string in = Temp("bad-in.raw");
  WriteSamples(in, std::vector<int16_t>(800, 0));
  const std::string out = Temp("bad-out");
  const std::vector<std::string> bad = {
      "codec g722 encode " + in + " " + out,
      "codec g729 encode " + in + " " + out + " --rate 1",
      "codec g723 encode " + in + " " + out + " --erase 1",
      "codec g729 decode " + in + " " + out + " --erase 1,,2",
  };
  for (const auto& args : bad) {
    const Outcome o = Tool(args);
    EXPECT_EQ(o.code, 2) << args;
    EXPECT_NE(o.output.find("usage: tarvo-media codec"), std::string::npos) << args;
  }
  EXPECT_EQ(Tool("codec g729 decode /nonexistent/in.bit " + out).code, 1);
  // An empty input is an empty stream, not an error.
  const std::string empty = Temp("empty.raw");
  WriteBytes(empty, "", 0);
  EXPECT_EQ(Tool("codec g729 encode " + empty + " " + out).code, 0);
  EXPECT_TRUE(ReadBytes(out).empty());
  std::filesystem::remove(empty);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
}
