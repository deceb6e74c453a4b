// tarvo-media render: the same samples with and without the stripe cache, the frame count printed,
// and refusals by exit code.
#include "PlayFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ProcTest;

namespace {

std::string Capture(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  char chunk[256];
  while (p && std::fgets(chunk, sizeof chunk, p)) out += chunk;
  *status = p ? ::pclose(p) : -1;
  return out;
}

TEST(RenderTool, CachedAndWholeGiveTheSameSamples) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo_render_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string wav = (dir / "say.wav").string();
  ASSERT_TRUE(Shell("espeak-ng -v en-us -w " + (dir / "e.wav").string() + " \"Thank you for calling\"")) << "espeak-ng";
  ASSERT_TRUE(Shell("sox " + (dir / "e.wav").string() + " -r 8000 -c 1 -e u-law " + wav));
  const std::string tool = TARVO_MEDIA_TOOL;
  int status = 0;
  const std::string whole = Capture(tool + " render " + wav + " " + (dir / "a.raw").string() + " --repeat 1 --gap 100", &status);
  EXPECT_EQ(status, 0);
  const std::string cached = Capture(tool + " render " + wav + " " + (dir / "b.raw").string() +
                                         " --cached 8000", &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(Shell("sox " + wav + " -t raw -e signed -b 16 " + (dir / "ref.raw").string()));
  const std::vector<int16_t> a = ReadRaw((dir / "a.raw").string()), b = ReadRaw((dir / "b.raw").string());
  const std::vector<int16_t> ref = ReadRaw((dir / "ref.raw").string());
  ASSERT_GE(a.size(), 2 * ref.size() + 800 - 160);
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + long(ref.size() / 80 * 80), a.begin()));
  EXPECT_EQ(std::stoul(whole), (a.size() + 159) / 160);
  // One play through the stripe cache: the first play of the whole-file rendering (the cache rounds
  // the end up to whole stripes of silence, so repetitions are compared without it).
  const size_t whole80 = ref.size() / 80 * 80;  // a trailing partial block of codes plays no audio
  ASSERT_GE(b.size(), whole80);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + long(whole80), a.begin()));
  EXPECT_FALSE(cached.empty());

  Capture(tool + " render " + (dir / "absent.wav").string() + " " + (dir / "c.raw").string(), &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  Capture(tool + " render " + wav + " " + (dir / "c.raw").string() + " --repeat x", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
