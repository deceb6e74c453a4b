// A connection's behaviour apart from its transport: the test plays the client by feeding frames and
// reading the answers the session sends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <sstream>

#include "com/remote/Session.h"
#include "RemoteTestObjects.h"
#include "velklib/Trace.h"

using namespace Com::Remote;
using RemoteTest::ITestObject;

namespace {

class SFakeClient {
public:
  explicit SFakeClient(SCallPool& pool, Com::SCallerIdentity caller = Com::ProcessIdentity(), SSessionLimits limits = {}) {
    session = std::make_shared<SSession>(
        caller, limits, pool,
        [this](std::string text) {
          std::lock_guard<std::mutex> guard(lock);
          frames.push_back(Json::parse(text));
          arrived.notify_all();
        },
        [] {});
  }
  ~SFakeClient() { session->OnClosed(); }

  void Send(const Json& message) { session->OnMessage(message.dump()); }
  Json Request(const std::string& method, Json params) {
    const int64_t id = nextId++;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return WaitFor([&](const Json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); });
  }
  // The first frame that fits, taken out of the queue; null after 30 s (a deadline, not a wait).
  template <class F>
  Json WaitFor(F fits, int ms = 30000) {
    std::unique_lock<std::mutex> guard(lock);
    Json found;
    arrived.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (fits(*it)) {
          found = *it;
          frames.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first `count` frames, once they are there (what came within 30 s otherwise).
  std::vector<Json> TakeAll(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait_for(guard, std::chrono::seconds(30), [&] { return frames.size() >= count; });
    std::vector<Json> all(frames.begin(), frames.end());
    frames.clear();
    return all;
  }
  Json Create() {
    Json answer = Request("create", {{"progid", RemoteTest::kProgId}, {"iid", Com::GuidToString(ITestObject::Iid)}});
    EXPECT_EQ(answer["result"]["hr"], 0) << answer.dump();
    return answer["result"]["obj"];
  }
  Json Invoke(const Json& obj, const std::string& method, Json args = Json::array()) {
    return Request("invoke", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", method}, {"args", args}});
  }

  std::shared_ptr<SSession> session;

private:
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Json> frames;
  int64_t nextId = 1;
};

class RemoteSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static uint32_t cookie = 0;
    if (!cookie) {
      ASSERT_EQ(RemoteTest::RegisterTestClass(&cookie), S_OK);
    }
  }
  SCallPool pool{4};
};

TEST_F(RemoteSession, CreatesCallsAndReleasesEverythingOnClose) {
  const int before = RemoteTest::g_live.load();
  {
    SFakeClient client(pool);
    Json obj = client.Create();
    ASSERT_TRUE(obj.contains("obj"));
    const Json time = TimeToJson({2024, 2, 4, 29, 23, 59, 59, 999});
    const Json rec = {{"name", "r"}, {"count", 41}, {"flags", 7}, {"active", false}, {"when", time}};
    Json answer = client.Invoke(obj, "Echo", Json::array({-5, 7u, true, "äb", "AAEC", time, rec}));
    const Json out = answer["result"]["out"];
    EXPECT_EQ(answer["result"]["hr"], 0) << answer.dump();
    EXPECT_EQ(out["iOut"], -6);
    EXPECT_EQ(out["uOut"], 0xFFFFFFF8u);
    EXPECT_EQ(out["bOut"], false);
    EXPECT_EQ(out["sOut"], "<äb>");
    EXPECT_EQ(out["dataOut"], "AgEA");
    EXPECT_EQ(out["tOut"]["year"], 2025);
    EXPECT_EQ(out["recOut"]["count"], 42);
    EXPECT_EQ(out["recOut"]["name"], "r*");

    // Children are counted objects of the connection; closing it ends them all.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Invoke(obj, "GetChild")["result"]["hr"], 0);
    EXPECT_EQ(client.session->HeldObjects(), 4u);
    EXPECT_EQ(RemoteTest::g_live.load(), before + 4);
    // By slot number as well as by name; a retired method answers E_NOTIMPL.
    EXPECT_EQ(client.Request("invoke", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", 11}})["result"]["out"]["count"],
              before + 4);
    EXPECT_EQ(client.Invoke(obj, "Retired")["result"]["hr"], E_NOTIMPL);
  }
  EXPECT_EQ(RemoteTest::g_live.load(), before);
}

TEST_F(RemoteSession, CountsReferencesAndRefusesUnknownReleasedAndForgedNumbers) {
  const int before = RemoteTest::g_live.load();
  SFakeClient client(pool), other(pool);
  Json obj = client.Create();
  Json theirs = other.Create();
  // A second reference to the same object: one number, two counts.
  Json again = client.Request("qi", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(IID_IUnknown)}});
  EXPECT_EQ(again["result"]["obj"]["obj"], obj["obj"]);
  EXPECT_EQ(client.Request("release", {{"obj", obj["obj"]}})["result"]["count"], 1);
  EXPECT_EQ(client.Invoke(obj, "Sleep", Json::array({0}))["result"]["hr"], 0);
  EXPECT_EQ(client.Request("release", {{"obj", obj["obj"]}})["result"]["count"], 0);
  EXPECT_EQ(RemoteTest::g_live.load(), before + 1);

  const HRESULT invalid = RPC_E_INVALID_OBJECT;
  EXPECT_EQ(client.Invoke(obj, "Sleep", Json::array({0}))["result"]["hr"], invalid);  // released
  EXPECT_EQ(client.Request("release", {{"obj", obj["obj"]}})["result"]["hr"], invalid);
  EXPECT_EQ(client.Invoke(Json{{"obj", 999999999}}, "Sleep", Json::array({0}))["result"]["hr"], invalid);
  // Another connection's number, as the object called and as an argument.
  EXPECT_EQ(client.Invoke(theirs, "Sleep", Json::array({0}))["result"]["hr"], invalid);
  Json mine = client.Create();
  EXPECT_EQ(client.Invoke(mine, "Advise", Json::array({theirs}))["result"]["hr"], invalid);
  EXPECT_EQ(other.Invoke(theirs, "Sleep", Json::array({0}))["result"]["hr"], 0);
}

TEST_F(RemoteSession, BadRequestsGetErrorAnswers) {
  SFakeClient client(pool);
  Json obj = client.Create();
  const std::string iid = Com::GuidToString(ITestObject::Iid);
  struct SCase {
    std::string method;
    Json params;
    int code;
  };
  const SCase cases[] = {
      {"frobnicate", Json::object(), RpcMethodNotFound},
      {"invoke", {{"obj", obj["obj"]}, {"iid", iid}, {"method", "Echo"}, {"args", Json::array({1})}}, RpcInvalidParams},
      {"invoke", {{"obj", obj["obj"]}, {"iid", iid}, {"method", "Sleep"}, {"args", Json::array({"1"})}}, RpcInvalidParams},
      {"invoke", {{"cobj", 1}, {"iid", iid}, {"method", "Sleep"}}, RpcInvalidParams},
      {"create", {{"progid", 1}}, RpcInvalidParams},
  };
  for (const SCase& c : cases) {
    Json answer = client.Request(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
  }
  EXPECT_EQ(client.Invoke(obj, "NoSuchMethod")["result"]["hr"], RPC_E_INVALIDMETHOD);
  EXPECT_EQ(client.Request("create", {{"progid", "No.Such.Class"}})["result"]["hr"], CO_E_CLASSSTRING);
  // Malformed frames and a request without id: an error answer with a null id.
  client.session->OnMessage("{not json");
  EXPECT_EQ(client.WaitFor([](const Json& m) { return m.contains("error"); })["error"]["code"], RpcParseError);
  client.Send({{"jsonrpc", "2.0"}, {"method", "describe"}, {"params", Json::object()}});
  Json answer = client.WaitFor([](const Json& m) { return m.contains("error"); });
  EXPECT_EQ(answer["error"]["code"], RpcInvalidRequest);
  EXPECT_TRUE(answer["id"].is_null());
  // The session still serves.
  EXPECT_EQ(client.Invoke(obj, "Sleep", Json::array({0}))["result"]["hr"], 0);
}

TEST_F(RemoteSession, CapsObjectsAndCallsInFlight) {
  SCallPool wide(8);
  const int before = RemoteTest::g_live.load();
  {
    // 10,000 creates without a release: the connection's default cap holds.
    SSessionLimits many;
    many.maxCallsInFlight = 10000;
    SFakeClient client(wide, Com::ProcessIdentity(), many);
    for (int i = 0; i < 10000; ++i)
      client.Send({{"jsonrpc", "2.0"}, {"id", i}, {"method", "create"}, {"params", {{"clsid", Com::GuidToString(RemoteTest::kClsid)}}}});
    int created = 0, refused = 0;
    for (const Json& answer : client.TakeAll(10000)) (answer["result"]["hr"] == 0 ? created : refused)++;
    EXPECT_EQ(created, 1024);
    EXPECT_EQ(refused, 10000 - 1024);
    EXPECT_EQ(RemoteTest::g_live.load(), before + 1024);
  }
  EXPECT_EQ(RemoteTest::g_live.load(), before);
  SSessionLimits limits;
  limits.maxCallsInFlight = 3;
  limits.callDeadlineMs = 60000;

  // Three calls held in the server (each waits for the client's sink, which the test answers last) and
  // a fourth: it is answered at once with RPC_E_SERVERCALL_RETRYLATER. The hold does not depend on
  // how fast this machine runs the calls.
  SFakeClient busy(wide, Com::ProcessIdentity(), limits);
  Json target = busy.Create();
  ASSERT_EQ(busy.Invoke(target, "Advise", Json::array({Json{{"cobj", 1}}}))["result"]["hr"], 0);
  auto fire = [&](int id) {
    busy.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "invoke"},
               {"params", {{"obj", target["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", "Fire"}, {"args", {"x"}}}}});
  };
  std::vector<Json> sinkCalls;
  for (int i = 0; i < 3; ++i) {
    fire(200 + i);
    sinkCalls.push_back(busy.WaitFor([](const Json& m) { return m.value("method", "") == "invoke"; }, 30000));
    ASSERT_FALSE(sinkCalls.back().is_null());
  }
  fire(203);
  Json late = busy.WaitFor([](const Json& m) { return m.contains("id") && m["id"] == 203; }, 30000);
  EXPECT_EQ(late["result"]["hr"], RPC_E_SERVERCALL_RETRYLATER) << late.dump();
  for (const Json& call : sinkCalls) busy.Send({{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", {{"hr", 0}, {"out", {{"ack", 1}}}}}});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(busy.WaitFor([i](const Json& m) { return m.contains("id") && m["id"] == 200 + i; }, 30000)["result"]["hr"], 0);
}

TEST_F(RemoteSession, CallsTheClientsSinkAndSeesItsResult) {
  SFakeClient client(pool);
  Json obj = client.Create();
  EXPECT_EQ(client.Invoke(obj, "Advise", Json::array({Json{{"cobj", 5}}}))["result"]["hr"], 0);
  EXPECT_EQ(client.session->HeldClientObjects(), 1u);
  // Fire runs on the pool and waits for the sink; the test answers for the client.
  client.Send({{"jsonrpc", "2.0"}, {"id", 50}, {"method", "invoke"},
               {"params", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", "Fire"}, {"args", {"ring"}}}}});
  Json call = client.WaitFor([](const Json& m) { return m.value("method", "") == "invoke"; });
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["params"]["cobj"], 5);
  EXPECT_EQ(call["params"]["method"], "OnEvent");
  EXPECT_EQ(call["params"]["args"], Json::array({"ring", 7}));
  client.Send({{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", {{"hr", 0x80004005u}, {"out", {{"ack", 99}}}}}});
  Json fired = client.WaitFor([](const Json& m) { return m.contains("id") && m["id"] == 50; });
  EXPECT_EQ(fired["result"]["out"]["sinkHr"], E_FAIL);
  EXPECT_EQ(fired["result"]["out"]["ack"], 99);

  // A bad answer (an out value of the wrong kind) gives RPC_E_INVALID_DATA.
  client.Send({{"jsonrpc", "2.0"}, {"id", 51}, {"method", "invoke"},
               {"params", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", "Fire"}, {"args", {"x"}}}}});
  call = client.WaitFor([](const Json& m) { return m.value("method", "") == "invoke"; });
  client.Send({{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", {{"hr", 0}, {"out", {{"ack", "no"}}}}}});
  EXPECT_EQ(client.WaitFor([](const Json& m) { return m.contains("id") && m["id"] == 51; })["result"]["out"]["sinkHr"],
            RPC_E_INVALID_DATA);

  // Unadvise lets go of the proxy: the client is told to release its object.
  EXPECT_EQ(client.Invoke(obj, "Unadvise")["result"]["hr"], 0);
  Json release = client.WaitFor([](const Json& m) { return m.value("method", "") == "release"; });
  EXPECT_EQ(release["params"]["cobj"], 5);
  EXPECT_FALSE(release.contains("id"));
  EXPECT_EQ(client.session->HeldClientObjects(), 0u);
}

TEST_F(RemoteSession, SinkCallEndsWithDisconnectedOnCloseAndOnDeadline) {
  for (bool closeIt : {true, false}) {
    SSessionLimits limits;
    limits.callDeadlineMs = 300;
    SFakeClient client(pool, Com::ProcessIdentity(), limits);
    Json obj = client.Create();
    client.Invoke(obj, "Advise", Json::array({Json{{"cobj", 1}}}));
    // The sink call's deadline runs from some time after this.
    const auto start = std::chrono::steady_clock::now();
    client.Send({{"jsonrpc", "2.0"}, {"id", 60}, {"method", "invoke"},
                 {"params", {{"obj", obj["obj"]}, {"iid", Com::GuidToString(ITestObject::Iid)}, {"method", "Fire"}, {"args", {"x"}}}}});
    ASSERT_FALSE(client.WaitFor([](const Json& m) { return m.value("method", "") == "invoke"; }).is_null());
    // Fire holds a proxy whose session is gone: its call answers at once.
    if (closeIt) client.session->OnClosed();
    Json fired = client.WaitFor([](const Json& m) { return m.contains("id") && m["id"] == 60; }, closeIt ? 200 : 30000);
    if (closeIt) {
      // No answer goes out on a closed connection; the call itself ended early.
      EXPECT_TRUE(fired.is_null());
    } else {
      EXPECT_EQ(fired["result"]["out"]["sinkHr"], RPC_E_DISCONNECTED);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
  }
}

TEST_F(RemoteSession, CallContextCarriesTheCallerAndSecretsAreMaskedInTraces) {
  Com::SCallerIdentity user;
  user.uid = 4242;
  user.gid = 4242;
  user.authenticated = true;
  user.principal = "unix:uid=4242";
  Com::SCallerIdentity unmapped;
  unmapped.authenticated = true;
  unmapped.hasAccount = false;
  unmapped.principal = "tls:CN=stranger";
  struct SCase {
    Com::SCallerIdentity caller;
    std::string sids;
  };
  const SCase cases[] = {{user, "S-1-22-1-4242,S-1-22-2-4242,S-1-1-0,S-1-5-11"}};
  for (const SCase& c : cases) {
    SFakeClient client(pool, c.caller);
    Json out = client.Invoke(client.Create(), "WhoAmI")["result"]["out"];
    EXPECT_EQ(out["impersonateHr"], 0);
    EXPECT_EQ(out["sids"], c.sids);
    EXPECT_EQ(out["principal"], c.caller.principal);
  }
  // A certificate that maps to no account is refused every method.
  {
    SFakeClient client(pool, unmapped);
    for (const char* method : {"create", "describe", "invoke", "qi", "release"})
      EXPECT_EQ(client.Request(method, {{"progid", RemoteTest::kProgId}})["result"]["hr"], E_ACCESSDENIED) << method;
  }
  // In-process: no call context.
  Com::SComPtr<ITestObject> local;
  ASSERT_EQ(Com::CreateObjectInstance<RemoteTest::STestObject>(nullptr, ITestObject::Iid, local.PutVoid()), S_OK);
  int32_t hr = 0;
  std::wstring sids, principal;
  local->WhoAmI(&hr, &sids, &principal);
  EXPECT_EQ(hr, RPC_E_CALL_COMPLETE);
  Com::SComPtr<IServerSecurity> security;
  EXPECT_EQ(CoGetCallContext(IServerSecurity::Iid, security.PutVoid()), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(CoSetProxyBlanket(local.Get(), 0, 0, nullptr, 0, 0, nullptr, 0), S_OK);

  Tools::TraceInit();
  std::stringstream trace;
  Tools::TraceSetStream(&trace);
  Tools::TraceSetModuleLevel(Tools::TraceInfo, RemoteTraceModule());
  {
    SFakeClient client(pool);
    EXPECT_EQ(client.Invoke(client.Create(), "Login", Json::array({"alice", "s3cret"}))["result"]["out"]["ok"], true);
  }
  Tools::TraceSetStream(nullptr);
  EXPECT_NE(trace.str().find(R"(ITestObject.Login(user="alice", password=****))"), std::string::npos) << trace.str();
  EXPECT_EQ(trace.str().find("s3cret"), std::string::npos);
}

}  // namespace
