#include "velklib/NamedPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "ThreadTestSupport.h"

using namespace Tools;
using namespace ThreadTest;

namespace {

TestProcess* g_process = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));

// Test cases of one program may run at the same time in one home folder: names carry the pid.
std::wstring UniqueName(const char* stem) {
  return ToWideString(std::string(stem) + std::to_string(::getpid()));
}

std::string Bytes(std::initializer_list<int> values) {
  std::string result;
  for (int v : values) result.push_back(static_cast<char>(v));
  return result;
}

// Accepts one connection on a non-blocking listener, waiting generously.
int AcceptOne(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, 20000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

class NamedPipeTest : public ::testing::Test {
protected:
  void SetUp() override {
    level = TraceGetModuleLevel(module());
    TraceSetModuleLevel(TraceInfo, module());
    capture.Attach();
  }
  void TearDown() override {
    capture.Detach();
    TraceSetModuleLevel(level, module());
    if (listener >= 0) ::close(listener);
    if (!path.empty()) ::unlink(path.c_str());
  }
  static unsigned module() { return TraceRegisterModule("VelkLib   ", TraceError); }

  // A server end for the pipe `name`.
  void Listen(const std::wstring& pipeName) {
    name = pipeName;
    path = Plat::PipePath(name);
    listener = Plat::ListenPipe(name);
    ASSERT_GE(listener, 0) << std::strerror(errno);
  }

  TraceCapture capture;
  int level = 0;
  std::wstring name;
  std::string path;
  int listener = -1;
};

TEST(PipeMessage, EncodeAndDecodeAsUtf16LittleEndianWithTerminator) {
  std::string bytes;
  ASSERT_TRUE(Plat::EncodePipeMessage(L"5:CHK", bytes));
  EXPECT_EQ(bytes, Bytes({'5', 0, ':', 0, 'C', 0, 'H', 0, 'K', 0, 0, 0}));

  // A character outside the basic plane travels as a surrogate pair.
  ASSERT_TRUE(Plat::EncodePipeMessage(std::wstring(L"a") + wchar_t(0x1F600), bytes));
  EXPECT_EQ(bytes, Bytes({'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  std::wstring text;
  EXPECT_EQ(Plat::DecodePipeMessage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, text),
            Plat::PipeMessageProblem::None);
  EXPECT_EQ(text, std::wstring(L"a") + wchar_t(0x1F600));

  // 249 characters and the terminator fill the 500 bytes; one more does not fit.
  EXPECT_TRUE(Plat::EncodePipeMessage(std::wstring(249, L'x'), bytes));
  EXPECT_EQ(bytes.size(), 500u);
  EXPECT_FALSE(Plat::EncodePipeMessage(std::wstring(250, L'x'), bytes));
  EXPECT_FALSE(Plat::EncodePipeMessage(std::wstring(L"a\0b", 3), bytes));
  EXPECT_FALSE(Plat::EncodePipeMessage(std::wstring(1, wchar_t(0xD800)), bytes));
}

TEST(PipeMessage, DecodeRefusesWhatIsNoMessage) {
  struct Case {
    const char* what;
    std::string bytes;
    bool truncated;
    Plat::PipeMessageProblem problem;
    std::wstring text;
  };
  const Case cases[] = {
      {"text up to the first NUL", Bytes({'O', 0, 'K', 0, 0, 0, 'x', 0}), false, Plat::PipeMessageProblem::None, L"OK"},
      {"empty message", Bytes({0, 0}), false, Plat::PipeMessageProblem::None, L""},
      {"no terminator", Bytes({'O', 0, 'K', 0}), false, Plat::PipeMessageProblem::NoTerminator, L""},
      {"odd length without terminator", Bytes({'O', 0, 'K'}), false, Plat::PipeMessageProblem::NoTerminator, L""},
      {"single byte", Bytes({0}), false, Plat::PipeMessageProblem::NoTerminator, L""},
      {"truncated", Bytes({'O', 0, 0, 0}), true, Plat::PipeMessageProblem::Truncated, L""},
      {"lone low surrogate", Bytes({0x00, 0xDC, 0, 0}), false, Plat::PipeMessageProblem::BadText, L""},
      {"high surrogate before NUL", Bytes({0x00, 0xD8, 0, 0}), false, Plat::PipeMessageProblem::BadText, L""},
  };
  for (const Case& c : cases) {
    std::wstring text = L"stale";
    EXPECT_EQ(Plat::DecodePipeMessage(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                      c.truncated, text),
              c.problem)
        << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(PipeMessage, ErrorsPrintAsHResults) {
  EXPECT_EQ(Plat::PipeHResultText(ENOENT), "0x80070002");
  EXPECT_EQ(Plat::PipeHResultText(EACCES), "0x80070005");
  EXPECT_EQ(Plat::PipeHResultText(ENAMETOOLONG), "0x800700CE");
  EXPECT_EQ(Plat::PipeHResultText(0), "0x00000000");
}

TEST_F(NamedPipeTest, ConnectRefusesBadArgumentsAndMissingServers) {
  SNamedPipe* pipe = reinterpret_cast<SNamedPipe*>(1);
  EXPECT_EQ(SNamedPipe::Connect(L"", &pipe, SNamedPipe::ReadOnly), 3);
  EXPECT_EQ(SNamedPipe::Connect(L"x", nullptr, SNamedPipe::ReadOnly), 3);

  EXPECT_EQ(SNamedPipe::Connect(UniqueName("NoServer"), &pipe, SNamedPipe::WriteOnly), 1);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_TRUE(capture.Contains("SNamedPipe::Connect")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() connecting to pipe failed 0x80070002")) << capture.Text();

  pipe = reinterpret_cast<SNamedPipe*>(1);
  for (const wchar_t* bad : {L"../escape", L"a/b", L"..", L"."}) {
    EXPECT_EQ(SNamedPipe::Connect(bad, &pipe, SNamedPipe::ReadWrite), 1) << ToNarrowString(bad);
    EXPECT_EQ(pipe, nullptr);
  }
}

TEST_F(NamedPipeTest, MessagesCrossInBothDirectionsAsWritten) {
  Listen(UniqueName("Both"));
  SNamedPipe* pipe = nullptr;
  ASSERT_EQ(SNamedPipe::Connect(name, &pipe, SNamedPipe::ReadWrite), 0);
  ASSERT_NE(pipe, nullptr);
  EXPECT_TRUE(pipe->IsOpen());
  int server = AcceptOne(listener);
  ASSERT_GE(server, 0);

  EXPECT_EQ(pipe->WriteLine(L"0:RCL:Srv:42:0"), 0);
  unsigned char buffer[600];
  bool truncated = false;
  long length = Plat::ReceivePipeMessage(server, buffer, sizeof buffer, truncated);
  std::string expected;
  ASSERT_TRUE(Plat::EncodePipeMessage(L"0:RCL:Srv:42:0", expected));
  ASSERT_EQ(length, static_cast<long>(expected.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), expected);
  EXPECT_TRUE(capture.Contains("SNamedPipe::WriteLine")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() data [0:RCL:Srv:42:0]"));

  ASSERT_TRUE(Plat::EncodePipeMessage(L"0:OK:RCL:17:0", expected));
  ASSERT_TRUE(Plat::SendPipeMessage(server, expected));
  std::wstring text;
  EXPECT_EQ(pipe->ReadLine(text), 0);
  EXPECT_EQ(text, L"0:OK:RCL:17:0");
  EXPECT_TRUE(capture.Contains("() data [0:OK:RCL:17:0]"));

  // A message that does not fit the line is refused before it is written.
  EXPECT_EQ(pipe->WriteLine(std::wstring(300, L'x')), 1);

  ::close(server);
  EXPECT_EQ(pipe->ReadLine(text), 1);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(pipe->Close(), 0);
  EXPECT_EQ(pipe->Close(), 2);
  EXPECT_EQ(pipe->ReadLine(text), 2);
  EXPECT_EQ(pipe->WriteLine(L"x"), 2);
  EXPECT_TRUE(capture.Contains("() could not read from disconnected pipe"));
  EXPECT_TRUE(capture.Contains("() could not write to disconnected pipe"));
  delete pipe;
}

TEST_F(NamedPipeTest, DirectionLimitsReadsAndWrites) {
  Listen(UniqueName("Direction"));
  SNamedPipe* reader = nullptr;
  SNamedPipe* writer = nullptr;
  ASSERT_EQ(SNamedPipe::Connect(name, &reader, SNamedPipe::ReadOnly), 0);
  ASSERT_EQ(SNamedPipe::Connect(name, &writer, SNamedPipe::WriteOnly), 0);
  std::wstring text = L"kept";
  EXPECT_EQ(writer->ReadLine(text), 4);
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(reader->WriteLine(L"x"), 5);
  delete reader;
  delete writer;
}

TEST_F(NamedPipeTest, ReadSkipsRefusedMessagesAndShutdownEndsABlockedRead) {
  Listen(UniqueName("Skip"));
  SNamedPipe* pipe = nullptr;
  ASSERT_EQ(SNamedPipe::Connect(name, &pipe, SNamedPipe::ReadOnly), 0);
  int server = AcceptOne(listener);
  ASSERT_GE(server, 0);

  std::string good;
  ASSERT_TRUE(Plat::EncodePipeMessage(L"1:CHK:2:0:0", good));
  ASSERT_TRUE(Plat::SendPipeMessage(server, std::string(500, 'A')));   // no terminator
  ASSERT_TRUE(Plat::SendPipeMessage(server, std::string(600, '\0')));  // longer than a message
  ASSERT_TRUE(Plat::SendPipeMessage(server, Bytes({0x00, 0xDC, 0, 0})));
  ASSERT_TRUE(Plat::SendPipeMessage(server, good));
  std::wstring text;
  EXPECT_EQ(pipe->ReadLine(text), 0);
  EXPECT_EQ(text, L"1:CHK:2:0:0");
  EXPECT_EQ(capture.Count("() message refused: "), 3u) << capture.Text();
  EXPECT_TRUE(capture.Contains("() message refused: no terminating NUL, 500 bytes"));
  EXPECT_TRUE(capture.Contains("() message refused: longer than 500 bytes, 500+ bytes"));

  // A read blocked in another thread returns once the pipe is shut down.
  auto blocked = std::async(std::launch::async, [&] {
    std::wstring line;
    return pipe->ReadLine(line);
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(pipe->Shutdown());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 1);
  ::close(server);
  delete pipe;
}

TEST_F(NamedPipeTest, ListenTakesOverStaleSocketsOnly) {
  const std::wstring pipeName = UniqueName("Listen");
  Listen(pipeName);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat(Plat::PipeFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u);

  // A live server keeps its name.
  EXPECT_EQ(Plat::ListenPipe(pipeName), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // A socket nobody listens on any more is replaced.
  ::close(listener);
  listener = Plat::ListenPipe(pipeName);
  EXPECT_GE(listener, 0) << std::strerror(errno);

  // Something that is no socket is never removed.
  const std::wstring fileName = UniqueName("NotASocket");
  const std::string filePath = Plat::PipePath(fileName);
  { std::ofstream(filePath) << "keep"; }
  EXPECT_EQ(Plat::ListenPipe(fileName), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::access(filePath.c_str(), F_OK), 0);
  ::unlink(filePath.c_str());
}

// The client accepts a server that runs as root, as its own user or as the configured service user.
TEST_F(NamedPipeTest, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  name = UniqueName("Foreign");
  path = Plat::PipePath(name);
  int own = Plat::ListenPipe(name);  // creates the folder; the socket is taken over below
  ASSERT_GE(own, 0);
  ::close(own);
  ::unlink(path.c_str());
  // Bound as root, then listening as "nobody": the kernel records the listener's credentials.
  const char* script =
      "import os, socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
      "s.bind(sys.argv[1])\n"
      "os.setuid(65534)\n"
      "s.listen(4)\n"
      "print('ready', flush=True)\n"
      "time.sleep(60)\n";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", "-c", script, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
  } reap{child, out[0]};
  std::string said;
  char chunk[64];
  for (ssize_t n; said.find("ready\n") == std::string::npos && (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<size_t>(n));
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;

  SNamedPipe* pipe = reinterpret_cast<SNamedPipe*>(1);
  EXPECT_EQ(SNamedPipe::Connect(name, &pipe, SNamedPipe::WriteOnly), 1);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_TRUE(capture.Contains("() pipe server runs as uid 65534")) << capture.Text();
  EXPECT_TRUE(capture.Contains("() connecting to pipe failed 0x80070005"));

  Plat::SetPipeServiceUser(65534);
  EXPECT_EQ(SNamedPipe::Connect(name, &pipe, SNamedPipe::WriteOnly), 0);
  delete pipe;
  Plat::SetPipeServiceUser(static_cast<uid_t>(-1));
}

}  // namespace
