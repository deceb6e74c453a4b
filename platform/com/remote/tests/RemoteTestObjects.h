// A test class of the wire: every argument kind, a secret argument, a retired method, an event sink the
// server calls back, the caller's identity as the call context sees it, and a count of live objects.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "com/AccessCheck.h"
#include "com/ClassTable.h"
#include "com/Registration.h"
#include "com/Unknown.h"
#include "com/remote/Marshal.h"
#include "velklib/Utf8.h"

namespace RemoteTest {

using Com::Remote::EArgKind;
using Com::Remote::Json;
using Com::Remote::STimeRecord;

constexpr CLSID kClsid = Com::GuidLiteral("{7A3C1E52-9B0D-4E61-8F2A-5C4D3B2A1001}");
constexpr wchar_t kProgIdPrefix[] = L"TarvoTest";
constexpr wchar_t kClassName[] = L"RemoteObject";
constexpr char kProgId[] = "TarvoTest.RemoteObject";

struct STestRecord {
  std::wstring name;
  int32_t count = 0;
  uint32_t flags = 0;
  bool active = false;
  STimeRecord when;
};

struct ITestSink : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{7A3C1E52-9B0D-4E61-8F2A-5C4D3B2A2002}");
  virtual HRESULT OnEvent(const std::wstring& text, int32_t n, int32_t* ack) = 0;
};

struct ITestObject : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{7A3C1E52-9B0D-4E61-8F2A-5C4D3B2A2001}");
  virtual HRESULT Echo(int32_t i, uint32_t u, bool b, const std::wstring& s, const std::vector<uint8_t>& bytes,
                       const STimeRecord& t, const STestRecord& r, int32_t* iOut, uint32_t* uOut, bool* bOut,
                       std::wstring* sOut, std::vector<uint8_t>* bytesOut, STimeRecord* tOut, STestRecord* rOut) = 0;
  virtual HRESULT Login(const std::wstring& user, const std::wstring& password, bool* ok) = 0;
  virtual HRESULT Advise(ITestSink* sink) = 0;
  virtual HRESULT Fire(const std::wstring& text, int32_t* sinkHr, int32_t* ack) = 0;
  virtual HRESULT WhoAmI(int32_t* impersonateHr, std::wstring* sids, std::wstring* principal) = 0;
  virtual HRESULT GetChild(ITestObject** child) = 0;
  virtual HRESULT Sleep(uint32_t ms) = 0;
  virtual HRESULT LiveObjects(int32_t* count) = 0;
  virtual HRESULT Unadvise() = 0;
  // Advises the sink and fires `text` at it a moment later, from a thread of its own.
  virtual HRESULT AdviseAndRing(ITestSink* sink, const std::wstring& text) = 0;
  // The records in reverse order, at most `max` of them, each count raised by one; S_FALSE when
  // fewer than `max` came back.
  virtual HRESULT Records(const std::vector<STestRecord>& in, uint32_t max, std::vector<STestRecord>* out) = 0;
};

inline std::atomic<int> g_live{0};

class STestObject : public Com::SComObject<ITestObject> {
public:
  STestObject() { ++g_live; }
  ~STestObject() override { --g_live; }

  HRESULT Echo(int32_t i, uint32_t u, bool b, const std::wstring& s, const std::vector<uint8_t>& bytes,
               const STimeRecord& t, const STestRecord& r, int32_t* iOut, uint32_t* uOut, bool* bOut,
               std::wstring* sOut, std::vector<uint8_t>* bytesOut, STimeRecord* tOut, STestRecord* rOut) override {
    *iOut = i - 1;
    *uOut = u ^ 0xFFFFFFFFu;
    *bOut = !b;
    *sOut = L"<" + s + L">";
    bytesOut->assign(bytes.rbegin(), bytes.rend());
    *tOut = t;
    tOut->year = static_cast<uint16_t>(t.year + 1);
    *rOut = r;
    rOut->count = r.count + 1;
    rOut->name = r.name + L"*";
    return S_OK;
  }
  HRESULT Login(const std::wstring& user, const std::wstring& password, bool* ok) override {
    *ok = user == L"alice" && password == L"s3cret";
    return S_OK;
  }
  HRESULT Advise(ITestSink* newSink) override {
    sink = newSink;
    return newSink ? S_OK : E_POINTER;
  }
  HRESULT Fire(const std::wstring& text, int32_t* sinkHr, int32_t* ack) override {
    Com::SComPtr<ITestSink> target = sink;
    if (!target) return E_UNEXPECTED;
    *ack = 0;
    *sinkHr = target->OnEvent(text, 7, ack);
    return S_OK;
  }
  HRESULT WhoAmI(int32_t* impersonateHr, std::wstring* sids, std::wstring* principal) override {
    *impersonateHr = CoImpersonateClient();
    Com::SCallerIdentity identity;
    if (Com::GetThreadIdentity(identity) == ERROR_SUCCESS)
      for (const Com::SSid& sid : Com::CallerSids(identity, Com::GetIdentityPolicy()))
        *sids += (sids->empty() ? L"" : L",") + sid.ToWString();
    Com::SComPtr<IServerSecurity> security;
    if (SUCCEEDED(CoGetCallContext(IServerSecurity::Iid, security.PutVoid()))) security->QueryBlanket(nullptr, nullptr, principal);
    if (SUCCEEDED(*impersonateHr)) CoRevertToSelf();
    return S_OK;
  }
  HRESULT GetChild(ITestObject** child) override { return Com::CreateObjectInstance<STestObject>(nullptr, Iid, reinterpret_cast<void**>(child)); }
  HRESULT Sleep(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  HRESULT LiveObjects(int32_t* count) override {
    *count = g_live.load();
    return S_OK;
  }
  HRESULT Unadvise() override {
    sink.Reset();
    return S_OK;
  }
  HRESULT AdviseAndRing(ITestSink* newSink, const std::wstring& text) override {
    if (!newSink) return E_POINTER;
    sink = newSink;
    Com::SComPtr<ITestSink> target = newSink;
    std::thread([target, text] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int32_t ack = 0;
      target->OnEvent(text, 7, &ack);
    }).detach();
    return S_OK;
  }

  HRESULT Records(const std::vector<STestRecord>& in, uint32_t max, std::vector<STestRecord>* out) override {
    for (auto it = in.rbegin(); it != in.rend() && out->size() < max; ++it) {
      out->push_back(*it);
      ++out->back().count;
    }
    return out->size() == max ? S_OK : S_FALSE;
  }

private:
  Com::SComPtr<ITestSink> sink;
};

inline const Com::Remote::SRecordInfo& TestRecordType() {
  static const Com::Remote::SRecordInfo type{"TestRecord",
                                             {{"name", EArgKind::Bstr},
                                              {"count", EArgKind::Int32},
                                              {"flags", EArgKind::UInt32},
                                              {"active", EArgKind::Bool},
                                              {"when", EArgKind::Time}}};
  return type;
}

inline STestRecord RecordFromJson(const Json& v) {
  STestRecord r;
  r.name = Tools::Utf8ToWide(v.at("name").get<std::string>());
  r.count = v.at("count").get<int32_t>();
  r.flags = v.at("flags").get<uint32_t>();
  r.active = v.at("active").get<bool>();
  r.when = Com::Remote::TimeFromJson(v.at("when"));
  return r;
}

inline Json RecordToJson(const STestRecord& r) {
  return {{"name", Tools::WideToUtf8(r.name)}, {"count", r.count}, {"flags", r.flags}, {"active", r.active},
          {"when", Com::Remote::TimeToJson(r.when)}};
}

inline HRESULT TestObjectStub(IUnknown* object, uint32_t slot, Com::Remote::SCallFrame& f) {
  auto* self = static_cast<ITestObject*>(object);
  switch (slot) {
    case 0: {
      int32_t i; uint32_t u; bool b; std::wstring s; std::vector<uint8_t> bytes; STimeRecord t; STestRecord r;
      HRESULT hr = self->Echo(f.Int32(0), f.UInt32(1), f.Bool(2), f.Bstr(3), f.Bytes(4), f.Time(5), RecordFromJson(f.Record(6)),
                              &i, &u, &b, &s, &bytes, &t, &r);
      f.SetInt32(7, i); f.SetUInt32(8, u); f.SetBool(9, b); f.SetBstr(10, s); f.SetBytes(11, bytes); f.SetTime(12, t);
      f.SetRecord(13, RecordToJson(r));
      return hr;
    }
    case 1: {
      bool ok = false;
      HRESULT hr = self->Login(f.Bstr(0), f.Bstr(1), &ok);
      f.SetBool(2, ok);
      return hr;
    }
    case 2: return E_NOTIMPL;
    case 3: {
      Com::SComPtr<IUnknown> unknown;
      HRESULT hr = f.Interface(0, unknown.Put());
      if (FAILED(hr)) return hr;
      Com::SComPtr<ITestSink> sink;
      if (unknown && FAILED(hr = unknown.As(sink))) return hr;
      return self->Advise(sink.Get());
    }
    case 4: {
      int32_t sinkHr = 0, ack = 0;
      HRESULT hr = self->Fire(f.Bstr(0), &sinkHr, &ack);
      f.SetInt32(1, sinkHr);
      f.SetInt32(2, ack);
      return hr;
    }
    case 5: {
      int32_t impersonateHr = 0;
      std::wstring sids, principal;
      HRESULT hr = self->WhoAmI(&impersonateHr, &sids, &principal);
      f.SetInt32(0, impersonateHr); f.SetBstr(1, sids); f.SetBstr(2, principal);
      return hr;
    }
    case 6: {
      Com::SComPtr<ITestObject> child;
      HRESULT hr = self->GetChild(child.Put());
      if (SUCCEEDED(hr)) hr = f.SetInterface(0, child.Get());
      return hr;
    }
    case 7: return self->Sleep(f.UInt32(0));
    case 8: {
      int32_t n = 0;
      HRESULT hr = self->LiveObjects(&n);
      f.SetInt32(0, n);
      return hr;
    }
    case 9: return self->Unadvise();
    case 10: {
      Com::SComPtr<IUnknown> unknown;
      Com::SComPtr<ITestSink> sink;
      HRESULT hr = f.Interface(0, unknown.Put());
      if (SUCCEEDED(hr) && unknown) hr = unknown.As(sink);
      return FAILED(hr) ? hr : self->AdviseAndRing(sink.Get(), f.Bstr(1));
    }
    case 11: {
      std::vector<STestRecord> in, out;
      for (const Json& r : f.RecordArray(1)) in.push_back(RecordFromJson(r));
      HRESULT hr = self->Records(in, f.UInt32(2), &out);
      Json records = Json::array();
      for (const STestRecord& r : out) records.push_back(RecordToJson(r));
      f.SetRecordArray(3, std::move(records));
      f.SetUInt32(4, static_cast<uint32_t>(out.size()));
      return hr;
    }
  }
  return E_NOTIMPL;
}

// The sink as the server holds it: calls cross to the client.
class STestSinkProxy : public Com::SComObjectNoLock<ITestSink> {
public:
  explicit STestSinkProxy(Com::Remote::IRemoteObject* remote) : remote(remote) {}
  HRESULT OnEvent(const std::wstring& text, int32_t n, int32_t* ack) override {
    Json out;
    HRESULT hr = remote->Invoke(Iid, 0, Json::array({Tools::WideToUtf8(text), n}), out);
    if (out.contains("ack")) *ack = out["ack"].get<int32_t>();
    return hr;
  }

private:
  Com::SComPtr<Com::Remote::IRemoteObject> remote;
};

inline HRESULT MakeSinkProxy(Com::Remote::IRemoteObject* remote, void** out) {
  Com::SComPtr<STestSinkProxy> proxy = Com::MakeObject<STestSinkProxy>(remote);
  return proxy ? proxy->QueryInterface(ITestSink::Iid, out) : E_OUTOFMEMORY;
}

// The tables of both interfaces and the class's interface list.
inline void RegisterTables() {
  using Com::Remote::ArgIn;
  using Com::Remote::ArgOut;
  using Com::Remote::SArgInfo;
  const Com::Remote::SRecordInfo* record = &TestRecordType();
  Com::Remote::SInterfaceTable object{ITestObject::Iid, "ITestObject", {}, &TestObjectStub, nullptr};
  object.methods = {
      {"Echo",
       {{"i", EArgKind::Int32}, {"u", EArgKind::UInt32}, {"b", EArgKind::Bool}, {"s", EArgKind::Bstr},
        {"data", EArgKind::Bytes}, {"t", EArgKind::Time}, {"rec", EArgKind::Record, ArgIn, false, record},
        {"iOut", EArgKind::Int32, ArgOut}, {"uOut", EArgKind::UInt32, ArgOut}, {"bOut", EArgKind::Bool, ArgOut},
        {"sOut", EArgKind::Bstr, ArgOut}, {"dataOut", EArgKind::Bytes, ArgOut}, {"tOut", EArgKind::Time, ArgOut},
        {"recOut", EArgKind::Record, ArgOut, false, record}}},
      {"Login", {{"user", EArgKind::Bstr}, {"password", EArgKind::Bstr, ArgIn, true}, {"ok", EArgKind::Bool, ArgOut}}},
      {"Retired", {}, true},
      {"Advise", {{"sink", EArgKind::Interface, ArgIn, false, nullptr, ITestSink::Iid}}},
      {"Fire", {{"text", EArgKind::Bstr}, {"sinkHr", EArgKind::Int32, ArgOut}, {"ack", EArgKind::Int32, ArgOut}}},
      {"WhoAmI", {{"impersonateHr", EArgKind::Int32, ArgOut}, {"sids", EArgKind::Bstr, ArgOut}, {"principal", EArgKind::Bstr, ArgOut}}},
      {"GetChild", {{"child", EArgKind::Interface, ArgOut, false, nullptr, ITestObject::Iid}}},
      {"Sleep", {{"ms", EArgKind::UInt32}}},
      {"LiveObjects", {{"count", EArgKind::Int32, ArgOut}}},
      {"Unadvise", {}},
      {"AdviseAndRing", {{"sink", EArgKind::Interface, ArgIn, false, nullptr, ITestSink::Iid}, {"text", EArgKind::Bstr}}},
      {"Records",
       {{"count", EArgKind::UInt32}, {"recs", EArgKind::RecordArray, ArgIn, false, record, IID_IUnknown, "count"},
        {"max", EArgKind::UInt32}, {"recsOut", EArgKind::RecordArray, ArgOut, false, record, IID_IUnknown, "max", "found"},
        {"found", EArgKind::UInt32, ArgOut}}}};
  Com::Remote::RegisterInterfaceTable(std::move(object));
  Com::Remote::SInterfaceTable sink{ITestSink::Iid, "ITestSink", {}, nullptr, &MakeSinkProxy};
  sink.methods = {{"OnEvent", {{"text", EArgKind::Bstr}, {"n", EArgKind::Int32}, {"ack", EArgKind::Int32, ArgOut}}}};
  Com::Remote::RegisterInterfaceTable(std::move(sink));
  Com::Remote::RegisterClassInterfaces(kClsid, {ITestObject::Iid});
}

// The class in the class table (a class object of the running server) and its ProgID record; the
// cookie for CoRevokeClassObject.
inline HRESULT RegisterTestClass(uint32_t* cookie) {
  RegisterTables();
  Com::SClassRecord record;
  record.clsid = kClsid;
  record.progIdPrefix = kProgIdPrefix;
  record.className = kClassName;
  HRESULT hr = Com::RegisterClassRecord(record);
  if (FAILED(hr)) return hr;
  Com::SComPtr<Com::SClassFactory> factory = Com::MakeObject<Com::SClassFactory>(&Com::CreateObjectInstance<STestObject>);
  return CoRegisterClassObject(kClsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, cookie);
}

}  // namespace RemoteTest
