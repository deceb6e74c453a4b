// One connection of the wire as the server sees it, apart from its transport: it serves the client's
// requests on the call pool under a call context holding the client's identity, keeps the server
// objects the client holds (with their counts) and counts the client's objects the server holds, and
// calls the client's objects, waiting for their answers up to a deadline. A closed connection
// releases every reference the client held; calls to its objects then answer RPC_E_DISCONNECTED.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "com/AccessCheck.h"
#include "com/remote/CallPool.h"
#include "com/remote/Message.h"

namespace Com::Remote {

struct SSessionLimits {
  unsigned maxCallsInFlight = 64;     // more get RPC_E_SERVERCALL_RETRYLATER
  unsigned maxObjects = 1024;         // server objects one connection may hold
  unsigned callDeadlineMs = 10000;    // calls to the client's objects
};

// The trace module of the wire ("ComRemote").
unsigned RemoteTraceModule();

// Told of each connection that closed, with the value its calls' SCallContext gave as the connection:
// objects that act for one client (a logged-on phone) learn that their client is gone. An observer is
// called on the transport's thread and must not block.
using SConnectionClosedObserver = std::function<void(const void* connection)>;
int AddConnectionClosedObserver(SConnectionClosedObserver observer);
void RemoveConnectionClosedObserver(int handle);

class SSession : public std::enable_shared_from_this<SSession> {
public:
  using SendFunction = std::function<void(std::string)>;
  using CloseFunction = std::function<void()>;

  SSession(SCallerIdentity caller, SSessionLimits limits, SCallPool& pool, SendFunction send, CloseFunction close);
  ~SSession();
  SSession(const SSession&) = delete;
  SSession& operator=(const SSession&) = delete;

  // A text frame from the client (the transport's thread).
  void OnMessage(std::string_view text);
  // The transport is gone: references dropped, waiting calls to the client answered.
  void OnClosed();
  bool IsClosed() const { return closed.load(); }

  // A call of one of the client's objects; blocks until the answer, the deadline or the close.
  HRESULT CallClient(uint64_t cobj, REFIID iid, uint32_t slot, const Json& in, Json& out);
  // The server let go of one reference to a client object.
  void ReleaseClientObject(uint64_t cobj);

  // The wire form of a server object handed to the client (one more reference the client holds).
  HRESULT Export(IUnknown* object, REFIID iid, Json& reference);

  const SCallerIdentity& Caller() const { return caller; }
  uint64_t Id() const { return id; }
  size_t HeldObjects() const;        // server objects the client holds (distinct)
  size_t HeldClientObjects() const;  // references to client objects the server holds
  unsigned CallsInFlight() const { return inFlight.load(); }

private:
  class SResolver;
  struct SPending;
  struct SEntry {
    SComPtr<IUnknown> identity;
    uint32_t count = 0;
  };

  void Serve(SMessage request);
  void Answer(const Json& id, Json result);
  void Fail(const Json& id, int code, const std::string& text, HRESULT hr = S_OK);
  void OnAnswer(const SMessage& answer);
  Json DoCreate(const Json& params, bool& ok, int& code, std::string& error);
  Json DoInvoke(Json& params, bool& ok, int& code, std::string& error);
  Json DoQi(const Json& params, bool& ok, int& code, std::string& error);
  Json DoRelease(const Json& params, bool& ok, int& code, std::string& error);
  Json DoDescribe(const Json& params, bool& ok, int& code, std::string& error);

  // The object under a number of this connection with the interface asked for.
  HRESULT Lookup(uint64_t number, REFIID iid, IUnknown** out);
  HRESULT MakeClientProxy(uint64_t cobj, REFIID iid, IUnknown** out);

  const SCallerIdentity caller;
  const SSessionLimits limits;
  const uint64_t id;
  SCallPool& pool;
  SendFunction send;
  CloseFunction close;

  mutable std::mutex lock;
  std::map<uint64_t, SEntry> objects;
  std::unordered_map<IUnknown*, uint64_t> numbers;
  std::map<uint64_t, uint32_t> clientObjects;
  std::map<int64_t, std::shared_ptr<SPending>> pending;
  int64_t nextCallId = 1;
  std::atomic<unsigned> inFlight{0};
  std::atomic<bool> closed{false};
};

}  // namespace Com::Remote
