// tarvo-media echo-sim as a user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {
std::string RunTool(const std::string& arguments, int* status) {
  std::string out;
  FILE* p = popen((std::string(TARVO_MEDIA_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  *status = pclose(p);
  return out;
}
}  // namespace

TEST(EchoSimTool, PrintsDelayConfirmationAndAttenuation) {
  struct { const char* args; const char* figure; } cases[] = {
      {"--delay 100 --erl 10", "attenuation"}, {"--delay 50 --erl 6 --canceller lec", "ERLE"}};
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = RunTool(std::string("echo-sim ") + c.args, &status);
    EXPECT_EQ(status, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("echo-sim: delay-found (\\d+) samples confirmed-after (\\d+) ms ") +
                                                     c.figure + " (-?[0-9.]+) dB")))
        << out;
  }
}

TEST(EchoSimTool, UsageErrors) {
  for (const char* args : {"--delay 50", "--delay x --erl 10", "--delay 50 --erl 10 --canceller nlms", "--delay 5000 --erl 10",
                           "--delay 50 --erl"}) {
    int status = -1;
    const std::string out = RunTool(std::string("echo-sim ") + args, &status);
    EXPECT_NE(status, 0) << args;
    EXPECT_NE(out.find("usage: tarvo-media echo-sim"), std::string::npos) << out;
  }
}
