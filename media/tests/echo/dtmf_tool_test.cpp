// tarvo-media dtmf-gen and dtmf-detect from the command line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int code = -1;
  std::string output;
};

FILE* Start(const std::string& arguments) {
  return popen((std::string(TARVO_MEDIA_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
}

Outcome Finish(FILE* p) {
  Outcome o;
  if (!p) return o;
  char line[512];
  while (std::fgets(line, sizeof line, p)) o.output += line;
  const int status = pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

Outcome Tool(const std::string& arguments) { return Finish(Start(arguments)); }

std::string Temp(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tarvo-dtmf-tool-" + std::to_string(getpid()) + "-" + name)).string();
}

}  // namespace

TEST(DtmfTool, GeneratedDigitsReadBack) {
  const std::string wav = Temp("x.wav");
  Outcome gen = Tool("dtmf-gen '147*2580369#ABCD' " + wav);
  ASSERT_EQ(gen.code, 0) << gen.output;
  Outcome det = Tool("dtmf-detect " + wav);
  ASSERT_EQ(det.code, 0) << det.output;
  EXPECT_NE(det.output.find("digits: 147*2580369#ABCD\n"), std::string::npos) << det.output;

  // Start times: tone 70 ms and pause 130 ms put key k at 200 k ms.
  gen = Tool("dtmf-gen 1234 " + wav + " --tone 70 --pause 130 --volume 40");
  ASSERT_EQ(gen.code, 0) << gen.output;
  det = Tool("dtmf-detect " + wav);
  ASSERT_EQ(det.code, 0) << det.output;
  std::istringstream lines(det.output);
  std::string line;
  int k = 0;
  while (std::getline(lines, line) && line.rfind("digits:", 0) != 0) {
    char digit = 0;
    int ms = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%c at %d ms", &digit, &ms), 2) << line;
    EXPECT_EQ(digit, "1234"[k]);
    EXPECT_NEAR(ms, 200 * k, 5) << line;
    ++k;
  }
  EXPECT_EQ(k, 4) << det.output;
  std::filesystem::remove(wav);
}

TEST(DtmfTool, BadInput) {
  const std::string wav = Temp("bad.wav"), text = Temp("text.wav"), wide = Temp("wide.wav");
  std::ofstream(text) << "not a wave file";
  ASSERT_EQ(std::system(("sox -n -r 16000 -b 16 -c 1 " + wide + " synth 0.1 sine 697 >/dev/null 2>&1").c_str()), 0)
      << "sox is missing: install it (scripts/setup.sh)";
  struct Case {
    std::string arguments;
    int code;
    const char* says;
  } cases[] = {
      {"dtmf-gen 12x " + wav, 2, "'x' is no key"},
      {"dtmf-gen 12 " + wav + " --tone 0", 2, "--tone takes"},
      {"dtmf-gen 12 " + wav + " --volume 5x", 2, "--volume takes"},
      {"dtmf-gen 12 " + wav + " --speed 3", 2, "unknown option"},
      {"dtmf-gen 12", 2, "a digit string and an output file"},
      {"dtmf-gen 12 /nonexistent-dir/x.wav", 1, "cannot write"},
      {"dtmf-detect " + Temp("missing.wav"), 1, "cannot read"},
      {"dtmf-detect " + text, 1, "cannot read"},
      {"dtmf-detect " + wide, 1, "only mono files of 8000 Hz"},
  };
  // Side by side: starting the tool is most of the time. Each writes less than a pipe holds.
  std::vector<FILE*> running;
  for (const auto& c : cases) running.push_back(Start(c.arguments));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Outcome o = Finish(running[i]);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.arguments << "\n" << o.output;
  }
  std::filesystem::remove(text);
  std::filesystem::remove(wide);
  EXPECT_FALSE(std::filesystem::exists(wav));
}
