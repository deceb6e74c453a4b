#include "com/remote/Session.h"

#include <vector>

#include "com/ClassTable.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#define REMOTE_TRACE(level, name, message) VK_TRACE(level, RemoteTraceModule(), this, 0, name, message)

namespace Com::Remote {

namespace {

std::atomic<uint64_t> g_nextObject{1};
std::atomic<uint64_t> g_nextSession{1};

Json HrResult(HRESULT hr) { return Json{{"hr", hr}}; }

}  // namespace

unsigned RemoteTraceModule() {
  static std::atomic<unsigned> slot{0};
  return Tools::TraceModuleOnce(slot, "ComRemote");
}

struct SSession::SPending {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  HRESULT hr = RPC_E_DISCONNECTED;
  Json out = Json::object();
  const SMethodInfo* method = nullptr;
  Json in;  // the call's in values, which bound its counted out arrays

  void Finish(HRESULT result, Json values = Json::object()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (finished) return;
      finished = true;
      hr = result;
      out = std::move(values);
    }
    done.notify_all();
  }
};

class SSession::SResolver : public IReferenceResolver {
public:
  explicit SResolver(SSession& session) : session(session) {}
  HRESULT Resolve(const Json& reference, REFIID iid, IUnknown** out) override {
    auto obj = reference.find("obj");
    if (obj != reference.end()) return session.Lookup(obj->get<uint64_t>(), iid, out);
    return session.MakeClientProxy(reference.at("cobj").get<uint64_t>(), iid, out);
  }
  HRESULT Export(IUnknown* object, REFIID iid, Json& reference) override { return session.Export(object, iid, reference); }

private:
  SSession& session;
};

namespace {

// A client's object as the server holds it: every call crosses the connection.
class SClientObject : public SComObjectNoLock<IRemoteObject, IRemoteExporter> {
public:
  SClientObject(std::weak_ptr<SSession> session, uint64_t cobj) : session(std::move(session)), cobj(cobj) {}
  ~SClientObject() override {
    if (auto s = session.lock()) s->ReleaseClientObject(cobj);
  }
  HRESULT Invoke(REFIID iid, uint32_t slot, const Json& in, Json& out) override {
    auto s = session.lock();
    return s ? s->CallClient(cobj, iid, slot, in, out) : RPC_E_DISCONNECTED;
  }
  HRESULT Export(IUnknown* object, REFIID iid, Json& reference) override {
    auto s = session.lock();
    return s ? s->Export(object, iid, reference) : RPC_E_DISCONNECTED;
  }

private:
  std::weak_ptr<SSession> session;
  uint64_t cobj;
};

}  // namespace

SSession::SSession(SCallerIdentity caller, SSessionLimits limits, SCallPool& pool, SendFunction send, CloseFunction close)
    : caller(std::move(caller)), limits(limits), id(g_nextSession++), pool(pool), send(std::move(send)), close(std::move(close)) {}

SSession::~SSession() { OnClosed(); }

size_t SSession::HeldObjects() const {
  std::lock_guard<std::mutex> guard(lock);
  return objects.size();
}

size_t SSession::HeldClientObjects() const {
  std::lock_guard<std::mutex> guard(lock);
  size_t count = 0;
  for (auto& [cobj, n] : clientObjects) count += n;
  return count;
}

void SSession::OnMessage(std::string_view text) {
  SMessage message;
  int code = 0;
  std::string error;
  Json requestId;
  if (!ParseMessage(text, message, code, error, requestId)) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::OnMessage", "() connection " << id << ": refused message: " << error);
    send(MakeError(requestId, code, error));
    return;
  }
  if (message.type == SMessage::Response) {
    OnAnswer(message);
    return;
  }
  if (closed) return;
  if (inFlight.load() >= limits.maxCallsInFlight) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::OnMessage",
                 "() connection " << id << ": " << inFlight.load() << " calls in flight, '" << message.method << "' refused");
    Answer(message.id, HrResult(RPC_E_SERVERCALL_RETRYLATER));
    return;
  }
  ++inFlight;
  std::shared_ptr<SSession> self = shared_from_this();
  Json answerId = message.id;
  // The caller's calls share the pool with everyone else's (see CallPool.h).
  if (!pool.Post(
          [self, m = std::move(message)]() mutable {
            self->Serve(std::move(m));
            --self->inFlight;
          },
          caller.principal)) {
    --inFlight;
    Answer(answerId, HrResult(RPC_E_DISCONNECTED));
  }
}

void SSession::Serve(SMessage request) {
  SCallContext context(caller, this);
  // A certificate the CA issued but no account is mapped to proves who holds it, not who may act:
  // such a caller is refused every method.
  if (!caller.hasAccount) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::Serve",
                 "() connection " << id << " (" << caller.principal << "): no account is mapped, '" << request.method
                                  << "' access denied");
    Answer(request.id, HrResult(E_ACCESSDENIED));
    return;
  }
  if (HRESULT hr = CheckCallAccess(caller); FAILED(hr)) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::Serve",
                 "() connection " << id << " (" << caller.principal << "): '" << request.method << "' access denied");
    Answer(request.id, HrResult(hr));
    return;
  }
  bool ok = true;
  int code = RpcInvalidParams;
  std::string error;
  Json result;
  try {
    if (request.method == "create")
      result = DoCreate(request.params, ok, code, error);
    else if (request.method == "invoke")
      result = DoInvoke(request.params, ok, code, error);
    else if (request.method == "qi")
      result = DoQi(request.params, ok, code, error);
    else if (request.method == "release")
      result = DoRelease(request.params, ok, code, error);
    else if (request.method == "describe")
      result = DoDescribe(request.params, ok, code, error);
    else {
      ok = false;
      code = RpcMethodNotFound;
      error = "unknown method '" + request.method + "'";
    }
  } catch (const std::exception& e) {
    ok = false;
    code = RpcInternalError;
    error = e.what();
  }
  if (!ok) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::Serve",
                 "() connection " << id << ": '" << request.method << "' refused: " << error);
    Fail(request.id, code, error, code == RpcInvalidParams ? RPC_E_INVALID_CALLDATA : S_OK);
    return;
  }
  Answer(request.id, std::move(result));
}

void SSession::Answer(const Json& requestId, Json result) {
  if (!closed) send(MakeResult(requestId, std::move(result)));
}

void SSession::Fail(const Json& requestId, int code, const std::string& text, HRESULT hr) {
  if (!closed) send(MakeError(requestId, code, text, hr));
}

Json SSession::DoCreate(const Json& params, bool& ok, int& code, std::string& error) {
  SCreateParams create;
  if (!(ok = ParseCreate(params, create, error))) return {};
  CLSID clsid = create.clsid;
  if (create.byProgId) {
    HRESULT hr = CLSIDFromProgID(Tools::Utf8ToWide(create.progId).c_str(), &clsid);
    if (FAILED(hr)) {
      REMOTE_TRACE(Tools::TraceInfo, "SSession::DoCreate", "() connection " << id << ": ProgID '" << create.progId << "' unknown");
      return HrResult(hr);
    }
  }
  // A connection at its limit gets no new object made only to be dropped again.
  if (HeldObjects() >= limits.maxObjects) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::DoCreate",
                 "() connection " << id << " holds " << limits.maxObjects << " objects, create refused");
    return HrResult(E_OUTOFMEMORY);
  }
  SComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, create.iid, object.PutVoid());
  Json result = HrResult(hr);
  if (SUCCEEDED(hr)) {
    Json reference;
    hr = Export(object.Get(), create.iid, reference);
    result = HrResult(hr);
    if (SUCCEEDED(hr)) result["obj"] = std::move(reference);
  }
  REMOTE_TRACE(Tools::TraceInfo, "SSession::DoCreate",
               "() connection " << id << ": create " << GuidToString(clsid) << " " << GuidToString(create.iid) << " -> "
                                << FormatHResult(hr));
  return result;
}

Json SSession::DoInvoke(Json& params, bool& ok, int& code, std::string& error) {
  SInvokeParams call;
  if (!(ok = ParseInvoke(params, call, error))) return {};
  if (call.clientObject) {
    ok = false;
    error = "'cobj' names the client's own objects";
    return {};
  }
  const SInterfaceTable* table = FindInterfaceTable(call.iid);
  if (!table) return HrResult(E_NOINTERFACE);
  uint32_t slot = 0;
  const SMethodInfo* method = nullptr;
  if (call.slot >= 0) {
    if (call.slot >= 3 && static_cast<size_t>(call.slot - 3) < table->methods.size()) {
      slot = static_cast<uint32_t>(call.slot - 3);
      method = &table->methods[slot];
    }
  } else {
    method = table->Find(call.method, &slot);
  }
  if (!method) return HrResult(RPC_E_INVALIDMETHOD);
  if (!CheckInArgs(*method, call.args, error)) {
    ok = false;
    return {};
  }
  const std::string name = table->name + "." + method->name;
  SComPtr<IUnknown> object;
  HRESULT hr = Lookup(call.object, call.iid, object.Put());
  if (FAILED(hr)) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::DoInvoke",
                 "() connection " << id << ": " << name << " on object " << call.object << " -> " << FormatHResult(hr));
    return HrResult(hr);
  }
  REMOTE_TRACE(Tools::TraceInfo, "SSession::DoInvoke",
               "() connection " << id << ": obj=" << call.object << " " << name << "(" << TraceArgs(*method, call.args, false) << ")");
  if (method->retired || !table->stub) return HrResult(E_NOTIMPL);
  SResolver resolver(*this);
  SCallFrame frame(*method, call.args, &resolver);
  hr = frame.Prepare();
  if (SUCCEEDED(hr)) hr = table->stub(object.Get(), slot, frame);
  Json out = frame.Out();
  if (!CheckOutArgs(*method, out, error, call.args)) {
    REMOTE_TRACE(Tools::TraceError, "SSession::DoInvoke", "() " << name << " gave a bad out value: " << error);
    hr = RPC_E_SERVER_CANTMARSHAL_DATA;
    out = Json::object();
  }
  REMOTE_TRACE(Tools::TraceInfo, "SSession::DoInvoke",
               "() connection " << id << ": " << name << " -> " << FormatHResult(hr) << " (" << TraceArgs(*method, out, true) << ")");
  Json result = HrResult(hr);
  result["out"] = std::move(out);
  return result;
}

Json SSession::DoQi(const Json& params, bool& ok, int& code, std::string& error) {
  SObjectParams qi;
  if (!(ok = ParseQi(params, qi, error))) return {};
  if (qi.clientObject) {
    ok = false;
    error = "'cobj' names the client's own objects";
    return {};
  }
  SComPtr<IUnknown> object;
  HRESULT hr = Lookup(qi.object, qi.iid, object.Put());
  Json result = HrResult(hr);
  if (SUCCEEDED(hr)) {
    Json reference;
    hr = Export(object.Get(), qi.iid, reference);
    result = HrResult(hr);
    if (SUCCEEDED(hr)) result["obj"] = std::move(reference);
  }
  return result;
}

Json SSession::DoRelease(const Json& params, bool& ok, int& code, std::string& error) {
  SObjectParams release;
  if (!(ok = ParseRelease(params, release, error))) return {};
  if (release.clientObject) {
    ok = false;
    error = "'cobj' names the client's own objects";
    return {};
  }
  SComPtr<IUnknown> last;
  uint32_t left = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = objects.find(release.object);
    if (it == objects.end()) return HrResult(RPC_E_INVALID_OBJECT);
    left = --it->second.count;
    if (left == 0) {
      numbers.erase(it->second.identity.Get());
      last = std::move(it->second.identity);
      objects.erase(it);
    }
  }
  last.Reset();  // outside the lock: the object's end may call back
  return Json{{"hr", S_OK}, {"count", left}};
}

Json SSession::DoDescribe(const Json& params, bool& ok, int& code, std::string& error) {
  SDescribeParams what;
  if (!(ok = ParseDescribe(params, what, error))) return {};
  Json interfaces = Json::array();
  switch (what.what) {
    case SDescribeParams::All:
      for (const SInterfaceTable* table : AllInterfaceTables()) interfaces.push_back(DescribeInterface(*table));
      return Json{{"hr", S_OK}, {"interfaces", interfaces}};
    case SDescribeParams::Interface: {
      const SInterfaceTable* table = FindInterfaceTable(what.iid);
      if (!table) return HrResult(E_NOINTERFACE);
      interfaces.push_back(DescribeInterface(*table));
      return Json{{"hr", S_OK}, {"interfaces", interfaces}};
    }
    case SDescribeParams::ClassByProgId:
    case SDescribeParams::ClassById:
      break;
  }
  CLSID clsid = what.clsid;
  if (what.what == SDescribeParams::ClassByProgId) {
    HRESULT hr = CLSIDFromProgID(Tools::Utf8ToWide(what.progId).c_str(), &clsid);
    if (FAILED(hr)) return HrResult(hr);
  }
  for (const IID& iid : ClassInterfaces(clsid))
    if (const SInterfaceTable* table = FindInterfaceTable(iid)) interfaces.push_back(DescribeInterface(*table));
  Json result{{"hr", S_OK}, {"clsid", GuidToString(clsid)}, {"interfaces", interfaces}};
  std::wstring progId;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, progId))) result["progid"] = Tools::WideToUtf8(progId);
  return result;
}

HRESULT SSession::Lookup(uint64_t number, REFIID iid, IUnknown** out) {
  *out = nullptr;
  SComPtr<IUnknown> identity;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = objects.find(number);
    if (it == objects.end()) return RPC_E_INVALID_OBJECT;
    identity = it->second.identity;
  }
  return identity->QueryInterface(iid, reinterpret_cast<void**>(out));
}

HRESULT SSession::Export(IUnknown* object, REFIID iid, Json& reference) {
  SComPtr<IUnknown> identity;
  HRESULT hr = object->QueryInterface(IID_IUnknown, identity.PutVoid());
  if (FAILED(hr)) return hr;
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return RPC_E_DISCONNECTED;
    auto it = numbers.find(identity.Get());
    if (it != numbers.end()) {
      number = it->second;
      ++objects[number].count;
    } else {
      if (objects.size() >= limits.maxObjects) {
        REMOTE_TRACE(Tools::TraceWarning, "SSession::Export",
                     "() connection " << id << " holds " << objects.size() << " objects, no more are handed out");
        return E_OUTOFMEMORY;
      }
      number = g_nextObject++;
      numbers[identity.Get()] = number;
      objects[number] = SEntry{identity, 1};
    }
  }
  reference = Json{{"obj", number}, {"iid", GuidToString(iid)}};
  return S_OK;
}

HRESULT SSession::MakeClientProxy(uint64_t cobj, REFIID iid, IUnknown** out) {
  *out = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return RPC_E_DISCONNECTED;
    ++clientObjects[cobj];
  }
  SComPtr<IRemoteObject> remote(MakeObject<SClientObject>(weak_from_this(), cobj).Get());
  if (!remote) {
    ReleaseClientObject(cobj);
    return E_OUTOFMEMORY;
  }
  const SInterfaceTable* table = FindInterfaceTable(iid);
  if (table && table->proxy) return table->proxy(remote.Get(), reinterpret_cast<void**>(out));
  return remote->QueryInterface(iid, reinterpret_cast<void**>(out));
}

void SSession::ReleaseClientObject(uint64_t cobj) {
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = clientObjects.find(cobj);
    if (it == clientObjects.end()) return;
    if (--it->second == 0) clientObjects.erase(it);
    if (closed) return;
  }
  send(MakeNotification("release", Json{{"cobj", cobj}}));
}

HRESULT SSession::CallClient(uint64_t cobj, REFIID iid, uint32_t slot, const Json& in, Json& out) {
  const SInterfaceTable* table = FindInterfaceTable(iid);
  if (!table || slot >= table->methods.size()) return RPC_E_INVALIDMETHOD;
  const SMethodInfo& method = table->methods[slot];
  auto call = std::make_shared<SPending>();
  call->method = &method;
  call->in = in;
  int64_t callId = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return RPC_E_DISCONNECTED;
    callId = nextCallId++;
    pending[callId] = call;
  }
  SInvokeParams params;
  params.object = cobj;
  params.clientObject = true;
  params.iid = iid;
  params.method = method.name;
  params.args = in;
  REMOTE_TRACE(Tools::TraceInfo, "SSession::CallClient",
               "() connection " << id << ": cobj=" << cobj << " " << table->name << "." << method.name << "("
                                << TraceArgs(method, in, false) << ")");
  send(MakeRequest(callId, "invoke", MakeInvokeParams(params)));
  std::unique_lock<std::mutex> wait(call->lock);
  if (!call->done.wait_for(wait, std::chrono::milliseconds(limits.callDeadlineMs), [&] { return call->finished; })) {
    wait.unlock();
    {
      std::lock_guard<std::mutex> guard(lock);
      pending.erase(callId);
    }
    REMOTE_TRACE(Tools::TraceWarning, "SSession::CallClient",
                 "() connection " << id << ": " << table->name << "." << method.name << " not answered within "
                                  << limits.callDeadlineMs << " ms");
    return RPC_E_DISCONNECTED;
  }
  out = call->out;
  REMOTE_TRACE(Tools::TraceInfo, "SSession::CallClient",
               "() connection " << id << ": " << table->name << "." << method.name << " -> " << FormatHResult(call->hr));
  return call->hr;
}

void SSession::OnAnswer(const SMessage& answer) {
  std::shared_ptr<SPending> call;
  if (answer.id.is_number_integer()) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = pending.find(answer.id.get<int64_t>());
    if (it != pending.end()) {
      call = it->second;
      pending.erase(it);
    }
  }
  if (!call) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::OnAnswer", "() connection " << id << ": answer to no call: " << answer.id.dump());
    return;
  }
  if (!answer.error.is_null()) {
    HRESULT hr = RPC_E_SERVERFAULT;
    auto data = answer.error.find("data");
    if (data != answer.error.end() && data->is_object() && data->contains("hr")) ReadHResult((*data)["hr"], hr);
    call->Finish(hr);
    return;
  }
  const Json& result = answer.result;
  std::string error;
  HRESULT hr = S_OK;
  if (!result.is_object() || !result.contains("hr") || !ReadHResult(result["hr"], hr)) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::OnAnswer", "() connection " << id << ": answer without a result code");
    call->Finish(RPC_E_INVALID_DATA);
    return;
  }
  Json out = result.contains("out") ? result["out"] : Json::object();
  if (!CheckOutArgs(*call->method, out, error, call->in)) {
    REMOTE_TRACE(Tools::TraceWarning, "SSession::OnAnswer", "() connection " << id << ": bad out values: " << error);
    call->Finish(RPC_E_INVALID_DATA);
    return;
  }
  call->Finish(hr, std::move(out));
}

namespace {
std::mutex g_observerLock;
std::map<int, SConnectionClosedObserver>& Observers() {
  static std::map<int, SConnectionClosedObserver> observers;
  return observers;
}
int g_nextObserver = 1;
}  // namespace

int AddConnectionClosedObserver(SConnectionClosedObserver observer) {
  std::lock_guard<std::mutex> guard(g_observerLock);
  const int handle = g_nextObserver++;
  Observers()[handle] = std::move(observer);
  return handle;
}

void RemoveConnectionClosedObserver(int handle) {
  std::lock_guard<std::mutex> guard(g_observerLock);
  Observers().erase(handle);
}

void SSession::OnClosed() {
  const bool first = !closed.load();
  std::map<uint64_t, SEntry> dropped;
  std::map<int64_t, std::shared_ptr<SPending>> waiting;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (closed.exchange(true) && objects.empty() && pending.empty()) return;
    dropped.swap(objects);
    numbers.clear();
    waiting.swap(pending);
  }
  for (auto& [callId, call] : waiting) call->Finish(RPC_E_DISCONNECTED);
  if (!dropped.empty())
    REMOTE_TRACE(Tools::TraceInfo, "SSession::OnClosed",
                 "() connection " << id << " closed, " << dropped.size() << " objects it held released");
  dropped.clear();
  if (!first) return;
  std::vector<SConnectionClosedObserver> observers;
  {
    std::lock_guard<std::mutex> guard(g_observerLock);
    for (auto& [handle, observer] : Observers()) observers.push_back(observer);
  }
  for (auto& observer : observers) observer(this);
}

}  // namespace Com::Remote
