// The torture messages of RFC 4475, all 49, sent one by one over UDP to the running server: each
// valid request is answered, and never with 400; each invalid one is refused with the status the RFC
// names for it, or dropped where no answer can reach its sender; responses sent to the server cause
// nothing; and the server answers an OPTIONS after every one of them.
#include <gtest/gtest.h>

#include <regex>

#include "RobustnessSupport.h"
#include "ServerTestSupport.h"
#include "TortureCases.h"

namespace {

using namespace e2e;
using namespace servertest;

// The message's top Via pointed at the test's socket over UDP (whatever LWS and folding the RFC put
// in it), so that answers come back to the test and not to the RFC's example hosts.
std::string TowardsUs(const std::string& wire, int replyPort) {
  static const std::regex via(R"(\r\n(Via|v)[ \t]*:\s*SIP\s*/\s*[0-9.]+\s*/\s*[A-Za-z]+\s+[^;,\s]+)",
                              std::regex::icase);
  return std::regex_replace(wire, via, "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(replyPort),
                            std::regex_constants::format_first_only);
}

// What the server must answer: a status, nothing at all, or any final status but 400.
constexpr int kNothing = 0;
constexpr int kNotBadRequest = -1;

class SipTortureE2E : public RunningServer {
public:
  // The final answer to the message of `callId` (provisional ones and answers to earlier messages
  // skipped), or "" after `ms`.
  std::string FinalAnswer(SipSocket& socket, const std::string& callId, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
      if (std::optional<std::string> answer = socket.Receive(100))
        if (StatusOf(*answer) >= 200 && CallIdOf(*answer) == callId) return *answer;
    return std::string();
  }
  // The Call-ID of a message in either form of the header's name.
  static std::string CallIdOf(const std::string& message) {
    static const std::regex header(R"(\r\n(Call-ID|i)[ \t]*:[ \t]*([^\r\n]*[^\r\n \t]))", std::regex::icase);
    std::smatch m;
    return std::regex_search(message, m, header) ? m[2].str() : std::string();
  }
  bool AnswersOptions(SipSocket& socket, int n) {
    const std::string p = std::to_string(socket.Port());
    const std::string callId = "alive-" + std::to_string(n) + "@127.0.0.1";
    const std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                p + ";branch=z9hG4bKalive" + std::to_string(n) + "\r\nFrom: <sip:probe@127.0.0.1>;tag=a" +
                                "\r\nTo: <sip:127.0.0.1>\r\nCall-ID: " + callId +
                                "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
      socket.Send(options, port);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < end)
        if (std::optional<std::string> answer = socket.Receive(200))
          if (Header(*answer, "Call-ID") == callId) return StatusOf(*answer) == 200;
    }
    return false;
  }
};

TEST_F(SipTortureE2E, EveryMessageOfRfc4475GetsItsAnswer) {
  // The answer each message must get, by the RFC's name for it.
  const std::map<std::string, int> expected = {
      // valid
      {"wsinv", kNotBadRequest}, {"intmeth", kNotBadRequest}, {"esc01", kNotBadRequest},
      {"escnull", kNotBadRequest}, {"esc02", kNotBadRequest}, {"lwsdisp", kNotBadRequest},
      {"longreq", kNotBadRequest}, {"dblreq", kNotBadRequest}, {"semiuri", kNotBadRequest},
      {"transports", kNotBadRequest}, {"mpart01", kNotBadRequest}, {"unreason", kNothing},
      {"noreason", kNothing}, {"badbranch", kNotBadRequest}, {"unkscm", 416},
      {"novelsc", 416}, {"unksm2", kNotBadRequest}, {"bext01", 420},
      {"invut", kNotBadRequest}, {"regaut01", kNotBadRequest}, {"bcast", kNothing},
      {"zeromf", kNotBadRequest}, {"cparam01", kNotBadRequest}, {"cparam02", kNotBadRequest},
      {"regescrt", kNotBadRequest}, {"sdp01", kNotBadRequest}, {"inv2543", kNotBadRequest},
      // invalid
      {"badinv01", kNothing}, {"clerr", 400}, {"ncl", 400}, {"scalar02", 400},
      {"scalarlg", kNothing}, {"quotbal", 400}, {"ltgtruri", 400}, {"lwsruri", 400},
      {"lwsstart", 400}, {"trws", 400}, {"escruri", 400}, {"baddate", 400},
      {"regbadct", 400}, {"badaspec", 400}, {"baddn", 400}, {"badvers", 505},
      {"mismatch01", 400}, {"mismatch02", 400}, {"bigcode", kNothing}, {"insuf", 400},
      {"multi01", 400}, {"mcl01", 400},
  };
  StartServer();
  SipSocket socket;
  std::string answers;
  int n = 0;
  auto check = [&](const std::string& name, const std::string& wire) {
    SCOPED_TRACE(name);
    const auto want = expected.find(name);
    ASSERT_NE(want, expected.end()) << "no expected answer for " << name;
    // A socket of its own: several of the RFC's messages share a branch and CSeq, and from one
    // address they would be one transaction.
    SipSocket from;
    from.Send(TowardsUs(wire, from.Port()), port);
    const std::string answer = FinalAnswer(from, CallIdOf(wire), want->second == kNothing ? 1000 : 5000);
    const int got = answer.empty() ? kNothing : StatusOf(answer);
    answers += name + ": " + (answer.empty() ? std::string("-") : answer.substr(0, answer.find('\r'))) + "\n";
    if (want->second == kNotBadRequest) {
      EXPECT_GE(got, 200) << answer;
      EXPECT_NE(got, 400) << answer;
    } else {
      EXPECT_EQ(got, want->second) << answer;
    }
    if (name == "bext01") {
      EXPECT_EQ(Header(answer, "Unsupported"), "nothingSupportsThis, nothingSupportsThisEither") << answer;
    }
    if (name == "multi01" || name == "mcl01") {
      EXPECT_NE(answer.find(" 400 more than one "), std::string::npos) << "the reason names the header\n" << answer;
    }
    ASSERT_TRUE(AnswersOptions(socket, ++n)) << "after " << name << "\n" << answers;
  };
  for (const sipstack::test::ValidCase& c : sipstack::test::kValid) check(c.name, c.wire);
  for (const sipstack::test::InvalidCase& c : sipstack::test::kInvalid) check(c.name, c.wire);
  EXPECT_EQ(n, 49) << answers;
}

}  // namespace
