// The wire end to end inside one process: the listeners, real WebSocket connections and the client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <arpa/inet.h>

#include <thread>

#include "com/remote/Client.h"
#include "com/remote/ClientMap.h"
#include "com/remote/Server.h"
#include "RemoteTestObjects.h"
#include "ThreadTestSupport.h"
#include "WireTestSupport.h"
#include "velklib/Trace.h"

using namespace Com::Remote;
using RemoteTest::ITestObject;

namespace {

const std::string kIid = Com::GuidToString(ITestObject::Iid);

class RemoteServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static uint32_t cookie = 0;
    if (!cookie) {
      ASSERT_EQ(RemoteTest::RegisterTestClass(&cookie), S_OK);
    }
  }
  void Start(SServerOptions options = {}) {
    if (options.socketPath.empty()) options.socketPath = WireTest::HomeRun() + "/com.sock";
    server = std::make_unique<SComServer>(options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
  std::unique_ptr<SComClient> Connect(const std::string& socketPath = WireTest::HomeRun() + "/com.sock") {
    auto client = std::make_unique<SComClient>();
    SClientOptions options;
    options.socketPath = socketPath;
    std::string error;
    EXPECT_TRUE(client->Connect(options, error)) << error;
    return client;
  }
  static Json Create(SComClient& client) {
    Json answer;
    EXPECT_TRUE(client.Call("create", {{"progid", RemoteTest::kProgId}, {"iid", kIid}}, answer));
    return answer["result"]["obj"];
  }
  static Json Invoke(SComClient& client, const Json& obj, const std::string& method, Json args = Json::array()) {
    Json answer;
    EXPECT_TRUE(client.Call("invoke", {{"obj", obj["obj"]}, {"iid", kIid}, {"method", method}, {"args", args}}, answer));
    return answer;
  }
  template <class F>
  static bool Eventually(F f, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
  std::unique_ptr<SComServer> server;
};

TEST_F(RemoteServer, UnixSocketCallerIsKnownByItsCredentials) {
  Start();
  struct stat st {};
  ASSERT_EQ(stat((WireTest::HomeRun() + "/com.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  auto client = Connect();
  Json out = Invoke(*client, Create(*client), "WhoAmI")["result"]["out"];
  EXPECT_EQ(out["impersonateHr"], 0);
  const std::string sids = out["sids"];
  EXPECT_EQ(out["principal"], "unix:uid=" + std::to_string(geteuid()));
  EXPECT_EQ(sids.rfind("S-1-22-1-" + std::to_string(geteuid()) + ",", 0), 0u) << sids;
  EXPECT_EQ(sids.find("S-1-5-32-544") != std::string::npos, geteuid() == 0) << sids;
}

// A state root in a deep folder gives a socket path longer than a Unix address holds (107 bytes):
// the server still listens there, a second start still finds the first one, and clients connect.
TEST_F(RemoteServer, ASocketPathLongerThanAUnixAddressStillServes) {
  const std::string path = WireTest::HomeRun() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/com.sock";
  ASSERT_GT(path.size(), 108u);
  SServerOptions options;
  options.socketPath = path;
  Start(options);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  SComServer second(options);
  std::string error;
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("in use by another server"), std::string::npos) << error;
  auto client = Connect(path);
  Json out = Invoke(*client, Create(*client), "WhoAmI")["result"]["out"];
  EXPECT_EQ(out["principal"], "unix:uid=" + std::to_string(geteuid()));
}

TEST_F(RemoteServer, SinkCallsCrossTheConnectionAndAClosedClientReleasesAll) {
  Start();
  const int before = RemoteTest::g_live.load();
  auto client = Connect();
  std::atomic<int> releases{0};
  client->SetRequestHandler([&](const SMessage& m) -> Json {
    if (m.method == "release") {
      ++releases;
      return nullptr;
    }
    return {{"hr", 0x00000001}, {"out", {{"ack", m.params["args"][1].get<int>() * 2}}}};
  });
  Json obj = Create(*client);
  EXPECT_EQ(Invoke(*client, obj, "Advise", Json::array({Json{{"cobj", 3}}}))["result"]["hr"], 0);
  Json fired = Invoke(*client, obj, "Fire", Json::array({"hello"}))["result"];
  EXPECT_EQ(fired["out"]["sinkHr"], S_FALSE);
  EXPECT_EQ(fired["out"]["ack"], 14);
  for (int i = 0; i < 5; ++i) Invoke(*client, obj, "GetChild");
  EXPECT_EQ(RemoteTest::g_live.load(), before + 6);
  client->Close();
  EXPECT_TRUE(Eventually([&] { return RemoteTest::g_live.load() == before && server->Connections() == 0; }));
}

TEST_F(RemoteServer, OversizedFramesAndUnreadAnswersCloseTheConnection) {
  SServerOptions options;
  options.maxQueuedBytes = 64 * 1024;
  Start(options);
  const int before = RemoteTest::g_live.load();
  // A text of the limit's length is refused with an answer, and the connection serves on.
  {
    auto client = Connect();
    const Json obj = Create(*client);
    client->SendText(R"({"jsonrpc":"2.0","id":1,"method":"describe","params":{"progid":")" + std::string(1u << 20, 'x') + "\"}}");
    EXPECT_EQ(Invoke(*client, obj, "Sleep", Json::array({0}))["result"]["hr"], 0);
    EXPECT_TRUE(client->IsOpen());
  }
  for (size_t size : {size_t(1u << 20) + (128u << 10), size_t(16u << 20)}) {
    auto client = Connect();
    Create(*client);
    client->SendText(std::string("\"") + std::string(size, 'x') + "\"");
    EXPECT_TRUE(Eventually([&] { return !client->IsOpen(); })) << size;
  }
  // A client that writes requests and never reads: the server stops at its queue limit.
  {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = WireTest::HomeRun() + "/com.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(write(fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
    // Masked text frames of a describe request, which answers with every table.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"describe","params":{}})";
    std::string frame{char(0x81), char(0x80 | body.size())};
    frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
    frame += body;
    bool closed = false;
    for (int i = 0; i < 20000 && !closed; ++i) closed = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
    EXPECT_TRUE(Eventually([&] { return server->Connections() == 0; }));
    close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return RemoteTest::g_live.load() == before; }));
  // The server still serves.
  auto client = Connect();
  EXPECT_EQ(Invoke(*client, Create(*client), "Sleep", Json::array({0}))["result"]["hr"], 0);
}

// Arrays or objects nested far past any real call, in every place a message can hold them: one answer
// with the request's id, and the server serves on. A copy or a dump of such a value would recurse once
// per level.
TEST_F(RemoteServer, DeepNestingIsRefusedWhereverItStands) {
  Start();
  auto client = Connect();
  const Json obj = Create(*client);
  // Within the listener's message limit (1 MiB).
  const size_t depth = 200000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (size_t i = 0; i < depth / 2; ++i) objects += "{\"x\":";
  objects += "1" + std::string(depth / 2, '}');
  const std::string invoke = R"({"obj":)" + obj["obj"].dump() + R"(,"iid":")" + kIid + R"(","method":"Sleep","args":)";
  struct SCase {
    const char* where;
    std::string params;
  } cases[] = {
      {"params", R"({"deep":)" + arrays + "}"},
      {"args", invoke + arrays + "}"},
      {"an argument's objects", invoke + "[" + objects + "]}"},
      {"params as objects", objects},
  };
  for (const SCase& c : cases) {
    Json answer;
    ASSERT_TRUE(client->CallText(
        [&](int64_t id) {
          return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"invoke","params":)" + c.params + "}";
        },
        answer))
        << c.where;
    EXPECT_EQ(answer["error"]["code"], RpcInvalidRequest) << c.where << ": " << answer.dump();
  }
  // An answer to no call of the server's, as deep: dropped.
  client->SendText(R"({"jsonrpc":"2.0","id":1,"result":)" + arrays + "}");
  // Numbers out of range for the method's types are refused too.
  for (const Json& bad : {Json(4294967296LL), Json(-1), Json(1.5)})
    EXPECT_EQ(Invoke(*client, obj, "Sleep", Json::array({bad}))["error"]["code"], RpcInvalidParams) << bad.dump();
  // Nesting up to the bound is served.
  Json nested = Json::array();
  for (size_t i = 2; i < MaxNestingDepth - 4; ++i) nested = Json::array({nested});
  Json answer;
  ASSERT_TRUE(client->Call("describe", {{"iid", kIid}}, answer));
  EXPECT_EQ(answer["result"]["hr"], 0);
  ASSERT_TRUE(
      client->Call("invoke", {{"obj", obj["obj"]}, {"iid", kIid}, {"method", "Sleep"}, {"args", Json::array({nested})}}, answer));
  EXPECT_EQ(answer["error"]["code"], RpcInvalidParams) << answer.dump();  // the right depth, the wrong type
  EXPECT_EQ(Invoke(*client, obj, "Sleep", Json::array({0}))["result"]["hr"], 0);
}

class RemoteTls : public RemoteServer {
protected:
  static void SetUpTestSuite() {
    RemoteServer::SetUpTestSuite();
    folder = WireTest::HomeRun() + "/../certs";
    ASSERT_TRUE(WireTest::MakeCertificates(folder));
  }
  void StartTls(const std::string& map, SServerOptions options = Quick()) {
    const std::string mapFile = folder + "/com-clients.map";
    { std::ofstream(mapFile) << map; }
    chmod(mapFile.c_str(), 0600);
    options.tls = true;
    options.certFile = folder + "/server.crt";
    options.keyFile = folder + "/server.key";
    options.caFile = folder + "/ca.crt";
    options.clientMapFile = mapFile;
    Start(options);
  }
  static SServerOptions Quick() {
    SServerOptions options;
    options.handshakeTimeoutMs = options.tlsHandshakeTimeoutMs = 500;
    return options;
  }
  bool ConnectTls(const std::string& who, SComClient& client) {
    SClientOptions options;
    options.host = "127.0.0.1";
    options.port = server->TlsPort();
    options.caFile = folder + "/ca.crt";
    if (!who.empty()) {
      options.certFile = folder + "/" + who + ".crt";
      options.keyFile = folder + "/" + who + ".key";
    }
    std::string error;
    if (!client.Connect(options, error)) return false;
    // A refused certificate may show only at the first read after TLS 1.3's handshake.
    Json answer;
    return client.Call("describe", {{"iid", kIid}}, answer, 3000);
  }
  static inline std::string folder;
};

TEST_F(RemoteTls, ClientCertificatesMapToAccountsOrToAuthenticatedOnly) {
  StartTls("# test clients\nroot sha256:" + WireTest::Fingerprint(folder + "/desk.crt") + "\n");
  SComClient desk, stranger;
  ASSERT_TRUE(ConnectTls("desk", desk));
  Json out = Invoke(desk, Create(desk), "WhoAmI")["result"]["out"];
  EXPECT_NE(out["sids"].get<std::string>().find("S-1-22-1-0,"), std::string::npos) << out.dump();
  EXPECT_EQ(out["principal"], "tls:CN=desk,O=Tarvo Test");
  // A certificate of the CA that maps to no account: connected, and refused whatever it asks.
  ASSERT_TRUE(ConnectTls("stranger", stranger));
  Json answer;
  ASSERT_TRUE(stranger.Call("create", {{"progid", RemoteTest::kProgId}, {"iid", kIid}}, answer));
  EXPECT_EQ(answer["result"]["hr"], E_ACCESSDENIED) << answer.dump();
  ASSERT_TRUE(stranger.Call("describe", Json::object(), answer));
  EXPECT_EQ(answer["result"]["hr"], E_ACCESSDENIED) << answer.dump();

  // Another CA's certificate and none at all are refused at the handshake.
  for (const char* who : {"rogue", ""}) {
    SComClient refused;
    EXPECT_FALSE(ConnectTls(who, refused)) << who;
  }
  // A client that stalls in the handshake is dropped at its deadline.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->TlsPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char byte;
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(read(fd, &byte, 1), 0);  // closed by the server
  close(fd);
}

// One caller's stalled calls hold at most its share of the call pool, and its connections are capped:
// another caller is still answered at once and still gets in.
TEST_F(RemoteTls, OneCallerNeitherStallsThePoolNorTakesEveryConnection) {
  SServerOptions options;
  options.poolSize = 4;
  options.maxConnections = 3;  // administrators keep a few beyond it
  options.maxConnectionsPerCaller = 2;
  const std::string mapFile = folder + "/com-clients.map";
  { std::ofstream(mapFile) << "nobody sha256:" << WireTest::Fingerprint(folder + "/desk.crt") << "\n"; }
  chmod(mapFile.c_str(), 0600);
  options.tls = true;
  options.certFile = folder + "/server.crt";
  options.keyFile = folder + "/server.key";
  options.caFile = folder + "/ca.crt";
  options.clientMapFile = mapFile;
  Start(options);

  std::vector<std::unique_ptr<SComClient>> desks;
  for (int i = 0; i < 4; ++i) {
    auto desk = std::make_unique<SComClient>();
    if (ConnectTls("desk", *desk)) desks.push_back(std::move(desk));
  }
  ASSERT_EQ(desks.size(), 2u);  // its own cap
  // The pool's every thread would sleep for the desk's calls.
  const Json obj = Create(*desks[0]);
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) sleepers.emplace_back([&] { Invoke(*desks[0], obj, "Sleep", Json::array({6000})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // root: a connection of its own (beyond the total, as an administrator) and a call answered now.
  std::vector<std::unique_ptr<SComClient>> roots;
  for (int i = 0; i < 3; ++i) {
    auto root = std::make_unique<SComClient>();
    SClientOptions unix;
    unix.socketPath = WireTest::HomeRun() + "/com.sock";
    std::string error;
    Json answer;
    if (root->Connect(unix, error) && root->Call("describe", {{"iid", kIid}}, answer, 3000)) roots.push_back(std::move(root));
  }
  EXPECT_EQ(roots.size(), 2u);
  ASSERT_FALSE(roots.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Invoke(*roots[0], Create(*roots[0]), "Sleep", Json::array({0}))["result"]["hr"], 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (std::thread& t : sleepers) t.join();
  // Closed connections give their places back (root's counted towards the total as well).
  roots.clear();
  desks.pop_back();
  EXPECT_TRUE(Eventually([&] {
    auto desk = std::make_unique<SComClient>();
    return ConnectTls("desk", *desk);
  }));
}

// A TCP connection to the TLS port from a loopback address of its own, for raw bytes.
struct SRawTcp {
  int fd = -1;
  SRawTcp(uint16_t port, const char* from) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~SRawTcp() {
    if (fd >= 0) close(fd);
  }
  bool Send(const std::string& bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // True when the server closed the connection within the limit.
  bool ClosedWithin(int ms) {
    timeval tv{ms / 1000, ms % 1000 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[512];
    while (true) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

// The start of a ClientHello: a handshake record of 200 bytes, of which only the head comes.
const std::string kHelloHead("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);

// An outsider without a certificate opens connection after connection and never says a word: its
// address holds a few handshake places, each for a short while; the rest are closed at once. An
// administrator from another address connects at once, and the outsider's refusals and time-outs are
// one summed line each.
TEST_F(RemoteTls, StalledHandshakesOfOneAddressKeepNobodyElseOut) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1300) GTEST_SKIP() << "too few file descriptors";
  Tools::TraceInit();
  Tools::TraceSetModuleLevel(Tools::TraceInfo, RemoteTraceModule());
  ThreadTest::TraceCapture capture;
  capture.Attach();
  SServerOptions options;  // the shipped handshake deadlines and bounds
  StartTls("root sha256:" + WireTest::Fingerprint(folder + "/desk.crt") + "\n", options);
  std::vector<std::unique_ptr<SRawTcp>> stalled;
  for (int i = 0; i < 1100; ++i) {
    stalled.push_back(std::make_unique<SRawTcp>(server->TlsPort(), "127.0.0.2"));
    ASSERT_GE(stalled.back()->fd, 0) << i;
  }
  // The administrator's certificate from 127.0.0.1.
  const auto start = std::chrono::steady_clock::now();
  SComClient admin;
  ASSERT_TRUE(ConnectTls("desk", admin)) << capture.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  Json out = Invoke(admin, Create(admin), "WhoAmI")["result"]["out"];
  EXPECT_NE(out["sids"].get<std::string>().find("S-1-5-32-544"), std::string::npos) << out.dump();
  // The outsider's places are given back at their deadline.
  EXPECT_TRUE(stalled.front()->ClosedWithin(int(options.tlsHandshakeTimeoutMs) + 3000));
  admin.Close();
  server->Stop();
  capture.Detach();
  const std::string text = capture.Text();
  EXPECT_EQ(capture.Count("TLS connection(s) refused, the last from 127.0.0.2: at most 8 handshakes from one address"), 1u)
      << text;
  EXPECT_EQ(capture.Count("TLS handshake(s) not done within 3000 ms, closed; the last from 127.0.0.2"), 1u) << text;
  EXPECT_EQ(capture.Count("127.0.0.2"), 2u) << "one line for each:\n" << text;
}

// ClientHellos cut short or dripped byte by byte: each is closed (at once, or at the deadline), the
// failures and time-outs are summed, and certificate holders still get in.
TEST_F(RemoteTls, CutAndDrippedClientHellosAreClosedAndSummed) {
  Tools::TraceInit();
  Tools::TraceSetModuleLevel(Tools::TraceInfo, RemoteTraceModule());
  ThreadTest::TraceCapture capture;
  capture.Attach();
  StartTls("root sha256:" + WireTest::Fingerprint(folder + "/desk.crt") + "\n");
  for (size_t cut = 1; cut <= kHelloHead.size(); cut += 2) {
    SRawTcp hello(server->TlsPort(), "127.0.0.3");
    ASSERT_TRUE(hello.Send(kHelloHead.substr(0, cut)));
    shutdown(hello.fd, SHUT_WR);
    EXPECT_TRUE(hello.ClosedWithin(2000)) << "cut after " << cut;
  }
  {
    SRawTcp drip(server->TlsPort(), "127.0.0.4");
    bool closed = false;
    for (size_t i = 0; i < kHelloHead.size() * 4 && !closed; ++i) {
      closed = !drip.Send(std::string(1, kHelloHead[i % kHelloHead.size()])) || drip.ClosedWithin(100);
    }
    EXPECT_TRUE(closed || drip.ClosedWithin(2000)) << "a dripped hello outlives the deadline";
  }
  SComClient desk;
  EXPECT_TRUE(ConnectTls("desk", desk));
  desk.Close();
  server->Stop();
  capture.Detach();
  const std::string text = capture.Text();
  EXPECT_EQ(capture.Count("TLS handshake(s) refused, the last from 127.0.0.3: "), 1u) << text;
  EXPECT_EQ(capture.Count("1 TLS handshake(s) not done within 500 ms, closed; the last from 127.0.0.4"), 1u) << text;
  EXPECT_EQ(capture.Count("127.0.0.3"), 1u) << text;
}

// At a stop a connected client hears "going away" in a WebSocket close frame before its connection
// closes.
TEST_F(RemoteServer, AStopSaysGoingAwayInACloseFrame) {
  Start();
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string path = WireTest::HomeRun() + "/com.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(write(fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << got;
    got.append(buffer, size_t(n));
  }
  got.erase(0, got.find("\r\n\r\n") + 4);
  std::thread stopper([&] { server->Stop(); });
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  stopper.join();
  close(fd);
  // An unmasked close frame with the code 1001.
  EXPECT_EQ(got.substr(0, 4), std::string("\x88\x02\x03\xe9", 4)) << got.size();
}

TEST(RemoteClientMap, RefusesOpenFilesAndMalformedLines) {
  const std::string path = WireTest::HomeRun() + "/../map-test";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string hex(64, 'a');
  {
    std::ofstream(path) << "alice sha256:" << hex << "\nbob subject:CN=b,O=x\n";
  }
  SClientMap map;
  std::string error;
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(map.Load(path, error));
  EXPECT_NE(error.find("0600"), std::string::npos);
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(map.Load(path, error)) << error;
  EXPECT_EQ(map.Lookup(std::string(64, 'A'), ""), "alice");
  EXPECT_EQ(map.Lookup("", "CN=b,O=x"), "bob");
  EXPECT_EQ(map.Lookup("", "O=x,CN=b"), "bob");  // the same names written the other way round
  EXPECT_EQ(map.Lookup("", "CN=c"), "");
  for (const char* bad : {"alice\n", "alice sha256:12\n", "alice md5:00\n"}) {
    std::ofstream(path) << bad;
    EXPECT_FALSE(map.Load(path, error)) << bad;
    EXPECT_EQ(map.Size(), 0u);
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(map.Load(path, error));
}

}  // namespace
