#include "COM/ClientTables.h"

#include <mutex>
#include <type_traits>

#include "COM/ClEventImpl.h"
#include "COM/ClPhone.h"
#include "COM/PBXTables.h"
#include "TableHelpers.h"
#include "seam/AdminSeam.h"
#include "velklib/Utf8.h"

namespace ClientCom {

namespace {

using namespace AdminCom::TableHelpers;
using AdminCom::ESlotForm;
using AdminCom::SInterfaceInfo;
using Com::Remote::Json;

constexpr ESlotForm Built = ESlotForm::Built, S = ESlotForm::RetiredS;

const Com::Remote::SRecordInfo& EventRecord() {
  static const Com::Remote::SRecordInfo record{
      "SClEventRecord", {{"type", EArgKind::Int32}, {"words", EArgKind::Int32Array}, {"texts", EArgKind::BstrArray}}};
  return record;
}

SArgInfo Secret(const char* name) { return SArgInfo{name, EArgKind::Bstr, ArgIn, true}; }
SArgInfo Mac() { return In("macaddr", EArgKind::Bytes); }
SArgInfo OutB(const char* name) { return Out(name, EArgKind::Bstr); }
SArgInfo OutU(const char* name) { return Out(name, EArgKind::UInt32); }
SArgInfo Sink() { return SArgInfo{"sink", EArgKind::Interface, ArgIn}; }

// The argument lists of the logons, version by version.
std::vector<SArgInfo> UserLogon(bool version, bool codecs, bool type) {
  std::vector<SArgInfo> args{B("szUser"), U("ipaddr")};
  if (version) args.push_back(B("version"));
  if (codecs) args.push_back(U("codecMask"));
  if (type) args.push_back(I("type"));
  for (SArgInfo a : {B("riid"), OutItf("ppIClUser"), SArgInfo{"pMaxUsers", EArgKind::UInt32, ArgInOut},
                     Out("pszPBXUser", EArgKind::BstrArray), OutU("pNumReturned")})
    args.push_back(a);
  return args;
}
std::vector<SArgInfo> PinLogon(bool version, bool codecs) {
  std::vector<SArgInfo> args{Secret("szPin"), U("ipaddr"), Mac(), U("endpt")};
  if (version) args.push_back(B("version"));
  if (codecs) args.push_back(U("codecMask"));
  args.push_back(B("riid"));
  args.push_back(OutItf("ppIClUser"));
  return args;
}
std::vector<SArgInfo> MacLogon(bool version, bool codecs) {
  std::vector<SArgInfo> args{Mac(), U("endpt"), U("ipaddr")};
  if (version) args.push_back(B("version"));
  if (codecs) args.push_back(U("codecMask"));
  args.push_back(B("riid"));
  args.push_back(OutItf("ppIClUser"));
  return args;
}
template <class... More>
std::vector<SArgInfo> Plus(std::vector<SArgInfo> args, More... more) {
  (args.push_back(more), ...);
  return args;
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  // IncomingCall events carry their call object beside the record (null for every other event).
  const std::vector<SArgInfo> event{SArgInfo{"event", EArgKind::Record, ArgIn, false, &EventRecord()},
                                    SArgInfo{"call", EArgKind::Interface, ArgIn, false, nullptr, IClCall::Iid}};
  std::vector<SInterfaceInfo> all;
  all.push_back({IClPhone::Iid, "IClPhone", {
      {"LogonUser", Built, UserLogon(false, false, false)},
      {"LogonSecondaryUser", S, {}},
      {"LogonUserPin", Built, PinLogon(false, false)},
      {"AutoLogonPhone", Built, MacLogon(false, false)},
      {"LogOff", Built, {U("UserId")}},
      {"CreateCall", Built, {B("riid"), OutItf("call", IClCall::Iid)}},
      {"SetEventInterface", Built, {B("riid"), Sink(), OutU("cookie")}},
      {"ReleaseEventInterface", Built, {U("cookie")}}}});
  all.push_back({ICl2Phone::Iid, "ICl2Phone", {
      {"LogonUser", Built, UserLogon(true, false, false)},
      {"LogonUserPin", Built, PinLogon(true, false)},
      {"AutoLogonPhone", Built, MacLogon(true, false)},
      {"LogOff", Built, {U("UserId"), U("value")}},
      {"RegStatusIndications", Built, {U("count"), In("numbers", EArgKind::BstrArray),
                                       Out("userIds", EArgKind::Int32Array), Out("states", EArgKind::Int32Array)}},
      {"RelStatusIndications", Built, {U("count"), In("userIds", EArgKind::Int32Array)}}}});
  all.push_back({ICl3Phone::Iid, "ICl3Phone", {
      {"IsLoggedIn", Built, {U("UserId"), U("interval"), Out("state", EArgKind::Int32)}}}});
  all.push_back({ICl5Phone::Iid, "ICl5Phone", {{"LogonUser", Built, UserLogon(true, true, false)}}});
  all.push_back({ICl6Phone::Iid, "ICl6Phone", {{"LogonUser", Built, UserLogon(true, true, false)}}});
  all.push_back({ICl7Phone::Iid, "ICl7Phone", {
      {"LogonUser", Built, Plus(UserLogon(true, true, true), OutB("codecName"))},
      {"RegOneTimeStatFreeInd", Built, {B("address"), I("value"), I("third")}},
      {"LogonUserPin", Built, Plus(PinLogon(true, false), OutB("codecName"))},
      {"AutoLogonPhone", Built, Plus(MacLogon(true, false), OutB("codecName"))}}});
  all.push_back({ICl9Phone::Iid, "ICl9Phone", {
      {"LogonUserPin", Built, Plus(PinLogon(true, true), OutB("codecName"))},
      {"AutoLogonPhone", Built, Plus(MacLogon(true, true), OutB("codecName"))}}});
  all.push_back({ICl10Phone::Iid, "ICl10Phone", {
      {"LogonUser", Built, Plus(UserLogon(true, true, true), OutB("codecName"), In("wantLoginId", EArgKind::Bool),
                                OutB("loginId"))}}});
  all.push_back({ICl11Phone::Iid, "ICl11Phone", {
      {"LogonUser", Built, Plus(UserLogon(true, true, true), OutB("codecName"), In("wantLoginId", EArgKind::Bool),
                                OutB("loginId"), OutU("retryTime"))},
      {"RegStatusIndications", Built, {U("count"), In("clientIds", EArgKind::Int32Array),
                                       In("addresses", EArgKind::BstrArray), SArgInfo{"userIds", EArgKind::Int32Array, ArgInOut},
                                       Out("states", EArgKind::Int32Array)}},
      {"LogonUserPin", Built, Plus(PinLogon(true, true), OutB("codecName"), OutU("retryTime"))},
      {"AutoLogonPhone", Built, Plus(MacLogon(true, true), OutB("codecName"), OutU("retryTime"))}}});
  all.push_back({ICl6InfoMessage::Iid, "ICl6InfoMessage", {
      {"SendMessage", Built, {B("fromAddress"), U("fromIp"), B("toAddress"), U("toIp"), B("text")}}}});
  // The sinks that clients implement: called by the server, never served by it.
  for (const auto& [iid, name] : {std::pair{IClEvent::Iid, "IClEvent"}, std::pair{ICl2Event::Iid, "ICl2Event"},
                                  std::pair{ICl3Event::Iid, "ICl3Event"}, std::pair{ICl7Event::Iid, "ICl7Event"}})
    all.push_back({iid, name, {{"OnEvent", Built, event}}});
  return all;
}

const std::vector<SInterfaceInfo>& ClientInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

// A client's sink as the server holds it: OnEvent of the version the client registered becomes a call
// of its object on the wire.
class SClSinkProxy : public Com::SComObjectNoLock<IClEvent, ICl2Event, ICl3Event, ICl7Event> {
public:
  SClSinkProxy(Com::Remote::IRemoteObject* remote, REFIID iid) : remote(remote), iid(iid) {}
  HRESULT OnEvent(const SClEventRecord* record) override {
    if (!record) return E_POINTER;
    Json call = nullptr;
    if (record->type == SClETIncomingCall && record->callObject) {
      // The client holds the call object from now on, through the connection that carries the event.
      Com::SComPtr<Com::Remote::IRemoteExporter> exporter;
      HRESULT hr = remote->QueryInterface(Com::Remote::IRemoteExporter::Iid, exporter.PutVoid());
      if (SUCCEEDED(hr)) hr = exporter->Export(record->callObject, record->callIid, call);
      if (FAILED(hr)) return hr;
    }
    Json out = Json::object();
    return remote->Invoke(iid, 0, Json::array({EventRecordToJson(*record), call}), out);
  }

private:
  Com::SComPtr<Com::Remote::IRemoteObject> remote;
  IID iid;
};

SClPhone* PhoneOf(IUnknown* object, REFIID iid) {
  return ImplementationOf<SClPhone, IClPhone, ICl2Phone, ICl3Phone, ICl5Phone, ICl6Phone, ICl7Phone, ICl9Phone,
                          ICl10Phone, ICl11Phone>(object, iid);
}

// The logon by account of any version: the arguments follow UserLogon's order, then the extras.
HRESULT CallLogonUser(SClPhone* phone, SCallFrame& f, int deviceType, bool version, bool codecs, bool type,
                      bool codecName, bool loginId, bool retry) {
  size_t a = 0;
  const std::wstring user = f.Bstr(a++);
  const uint32_t ip = f.UInt32(a++);
  const std::wstring ver = version ? f.Bstr(a++) : std::wstring();
  const uint32_t mask = codecs ? f.UInt32(a++) : 1;
  const int t = type ? f.Int32(a++) : 0;
  IID riid;
  if (!ParseRiid(f.Bstr(a++), riid)) return E_INVALIDARG;
  const size_t userArg = a++, maxArg = a++, namesArg = a++, countArg = a++;
  uint32_t maxUsers = f.UInt32(maxArg), count = 0;
  std::vector<std::wstring> names;
  std::wstring codec, login;
  uint32_t retryTime = 0;
  const size_t codecArg = codecName ? a++ : 0;
  bool wantLogin = false;
  size_t loginArg = 0;
  if (loginId) {
    wantLogin = f.Bool(a++);
    loginArg = a++;
  }
  const size_t retryArg = retry ? a++ : 0;
  Com::SComPtr<IUnknown> object;
  const HRESULT hr = phone->LogonUserFull(deviceType, &user, ip, version ? &ver : nullptr, mask, t, riid,
                                          object.Put(), &maxUsers, &names, &count, codecName ? &codec : nullptr,
                                          wantLogin ? &login : nullptr, retry ? &retryTime : nullptr);
  f.SetUInt32(maxArg, maxUsers);
  f.SetBstrArray(namesArg, names);
  f.SetUInt32(countArg, count);
  if (codecName) f.SetBstr(codecArg, codec);
  if (loginId) f.SetBstr(loginArg, login);
  if (retry) f.SetUInt32(retryArg, retryTime);
  if (SUCCEEDED(hr) && object) return FAILED(f.SetInterface(userArg, object.Get())) ? RPC_E_SERVERFAULT : hr;
  return hr;
}

// The outputs a desk-phone logon version may have: the user object, the codec name, the retry time.
struct SLogonOutputs {
  SLogonOutputs(size_t userArg, const size_t* codecArg, const size_t* retryArg)
      : userArg(userArg), codecArg(codecArg), retryArg(retryArg) {}
  size_t userArg;
  const size_t* codecArg;
  const size_t* retryArg;
  std::wstring codec;
  uint32_t retryTime = 0;
  Com::SComPtr<IUnknown> object;

  std::wstring* Codec() { return codecArg ? &codec : nullptr; }
  uint32_t* Retry() { return retryArg ? &retryTime : nullptr; }
  HRESULT Finish(SCallFrame& f, HRESULT hr) {
    if (codecArg) f.SetBstr(*codecArg, codec);
    if (retryArg) f.SetUInt32(*retryArg, retryTime);
    if (SUCCEEDED(hr) && object) return FAILED(f.SetInterface(userArg, object.Get())) ? RPC_E_SERVERFAULT : hr;
    return hr;
  }
};

bool MacOf(const SCallFrame& f, size_t arg, uint8_t mac[6]) {
  const std::vector<uint8_t> bytes = f.Bytes(arg);
  if (bytes.size() != 6) return false;
  std::copy(bytes.begin(), bytes.end(), mac);
  return true;
}

HRESULT CallLogonUserPin(SClPhone* phone, SCallFrame& f, bool version, bool codecs, bool codecName, bool retry) {
  size_t a = 0;
  const std::wstring pin = f.Bstr(a++);
  const uint32_t ip = f.UInt32(a++);
  uint8_t mac[6];
  if (!MacOf(f, a++, mac)) return E_INVALIDARG;
  const uint8_t endpt = static_cast<uint8_t>(f.UInt32(a++));
  const std::wstring ver = version ? f.Bstr(a++) : std::wstring();
  const uint32_t mask = codecs ? f.UInt32(a++) : 1;
  IID riid;
  if (!ParseRiid(f.Bstr(a++), riid)) return E_INVALIDARG;
  const size_t userArg = a++;
  const size_t codecArg = codecName ? a++ : 0;
  const size_t retryArg = retry ? a++ : 0;
  SLogonOutputs outputs{userArg, codecName ? &codecArg : nullptr, retry ? &retryArg : nullptr};
  const HRESULT hr = phone->LogonUserPinFull(&pin, ip, mac, endpt, version ? &ver : nullptr, mask, riid, outputs.object.Put(),
                                             outputs.Codec(), outputs.Retry());
  return outputs.Finish(f, hr);
}

HRESULT CallAutoLogonPhone(SClPhone* phone, SCallFrame& f, bool version, bool codecs, bool codecName, bool retry) {
  size_t a = 0;
  uint8_t mac[6];
  if (!MacOf(f, a++, mac)) return E_INVALIDARG;
  const uint8_t endpt = static_cast<uint8_t>(f.UInt32(a++));
  const uint32_t ip = f.UInt32(a++);
  const std::wstring ver = version ? f.Bstr(a++) : std::wstring();
  const uint32_t mask = codecs ? f.UInt32(a++) : 1;
  IID riid;
  if (!ParseRiid(f.Bstr(a++), riid)) return E_INVALIDARG;
  const size_t userArg = a++;
  const size_t codecArg = codecName ? a++ : 0;
  const size_t retryArg = retry ? a++ : 0;
  SLogonOutputs outputs{userArg, codecName ? &codecArg : nullptr, retry ? &retryArg : nullptr};
  const HRESULT hr = phone->AutoLogonPhoneFull(mac, endpt, ip, version ? &ver : nullptr, mask, riid, outputs.object.Put(),
                                               outputs.Codec(), outputs.Retry());
  return outputs.Finish(f, hr);
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  // Phones and calls both take CTI messages.
  if (itf.iid == ICl6InfoMessage::Iid) {
    const std::wstring from = f.Bstr(0), to = f.Bstr(2), text = f.Bstr(4);
    return static_cast<ICl6InfoMessage*>(object)->SendMessage(&from, f.UInt32(1), &to, f.UInt32(3), &text);
  }
  SClPhone* phone = PhoneOf(object, itf.iid);
  if (!phone) return E_NOTIMPL;
  const std::string& name = itf.slots[slot].name;
  const IID& iid = itf.iid;
  if (name == "LogonUser") {
    if (iid == IClPhone::Iid) return CallLogonUser(phone, f, 1, false, false, false, false, false, false);
    if (iid == ICl2Phone::Iid) return CallLogonUser(phone, f, 1, true, false, false, false, false, false);
    if (iid == ICl5Phone::Iid) return CallLogonUser(phone, f, 1, true, true, false, false, false, false);
    if (iid == ICl6Phone::Iid) return CallLogonUser(phone, f, 9, true, true, false, false, false, false);
    if (iid == ICl7Phone::Iid) return CallLogonUser(phone, f, 1, true, true, true, true, false, false);
    if (iid == ICl10Phone::Iid) return CallLogonUser(phone, f, 1, true, true, true, true, true, false);
    if (iid == ICl11Phone::Iid) return CallLogonUser(phone, f, 1, true, true, true, true, true, true);
  }
  if (name == "LogonUserPin") {
    if (iid == IClPhone::Iid) return CallLogonUserPin(phone, f, false, false, false, false);
    if (iid == ICl2Phone::Iid) return CallLogonUserPin(phone, f, true, false, false, false);
    if (iid == ICl7Phone::Iid) return CallLogonUserPin(phone, f, true, false, true, false);
    if (iid == ICl9Phone::Iid) return CallLogonUserPin(phone, f, true, true, true, false);
    if (iid == ICl11Phone::Iid) return CallLogonUserPin(phone, f, true, true, true, true);
  }
  if (name == "AutoLogonPhone") {
    if (iid == IClPhone::Iid) return CallAutoLogonPhone(phone, f, false, false, false, false);
    if (iid == ICl2Phone::Iid) return CallAutoLogonPhone(phone, f, true, false, false, false);
    if (iid == ICl7Phone::Iid) return CallAutoLogonPhone(phone, f, true, false, true, false);
    if (iid == ICl9Phone::Iid) return CallAutoLogonPhone(phone, f, true, true, true, false);
    if (iid == ICl11Phone::Iid) return CallAutoLogonPhone(phone, f, true, true, true, true);
  }
  if (name == "LogOff")
    return iid == IClPhone::Iid ? static_cast<IClPhone*>(phone)->LogOff(f.UInt32(0))
                                : static_cast<ICl2Phone*>(phone)->LogOff(f.UInt32(0), f.UInt32(1));
  if (name == "SetEventInterface") return WireSetEventInterface(phone, f);
  if (name == "CreateCall") {
    IID riid;
    if (!ParseRiid(f.Bstr(0), riid)) return E_INVALIDARG;
    Com::SComPtr<IUnknown> call;
    const HRESULT hr = phone->CreateCall(riid, call.Put());
    if (SUCCEEDED(hr) && call) return FAILED(f.SetInterface(1, call.Get())) ? RPC_E_SERVERFAULT : hr;
    return hr;
  }
  if (name == "ReleaseEventInterface") return phone->ReleaseEventInterface(f.UInt32(0));
  if (name == "IsLoggedIn") {
    int32_t state = 0;
    const HRESULT hr = phone->IsLoggedIn(f.UInt32(0), f.UInt32(1), &state);
    f.SetInt32(2, state);
    return hr;
  }
  if (name == "RegStatusIndications" && iid == ICl2Phone::Iid) {
    const uint32_t count = f.UInt32(0);
    std::vector<SClStatusResult> results(count);
    const HRESULT hr = static_cast<ICl2Phone*>(phone)->RegStatusIndications(count, f.BstrArray(1), &results);
    std::vector<int32_t> ids, states;
    for (const SClStatusResult& r : results) {
      ids.push_back(static_cast<int32_t>(r.userId));
      states.push_back(r.status);
    }
    f.SetInt32Array(2, ids);
    f.SetInt32Array(3, states);
    return hr;
  }
  if (name == "RegStatusIndications" && iid == ICl11Phone::Iid) {
    const uint32_t count = f.UInt32(0);
    const std::vector<int32_t> clientIds = f.Int32Array(1), userIds = f.Int32Array(3);
    const std::vector<std::wstring> addresses = f.BstrArray(2);
    if (clientIds.size() < count || userIds.size() < count || addresses.size() < count) return E_INVALIDARG;
    std::vector<SClStatusRecord> records(count);
    for (uint32_t i = 0; i < count; ++i)
      records[i] = SClStatusRecord{static_cast<uint32_t>(clientIds[i]), addresses[i], static_cast<uint32_t>(userIds[i]), 0};
    const HRESULT hr = static_cast<ICl11Phone*>(phone)->RegStatusIndications(count, &records);
    std::vector<int32_t> ids, states;
    for (const SClStatusRecord& r : records) {
      ids.push_back(static_cast<int32_t>(r.userId));
      states.push_back(r.status);
    }
    f.SetInt32Array(3, ids);
    f.SetInt32Array(4, states);
    return hr;
  }
  if (name == "RelStatusIndications") {
    std::vector<uint32_t> ids;
    for (int32_t id : f.Int32Array(1)) ids.push_back(static_cast<uint32_t>(id));
    return phone->RelStatusIndications(f.UInt32(0), ids);
  }
  if (name == "RegOneTimeStatFreeInd") {
    const std::wstring address = f.Bstr(0);
    return phone->RegOneTimeStatFreeInd(&address, f.Int32(1), f.Int32(2));
  }
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClPhone::";
// The phone's interfaces, then ICl6InfoMessage and the four sinks.
constexpr size_t kPhoneInterfaces = 10;
constexpr size_t kInterfaceCount = 14;

HRESULT CreateRegistered(IUnknown* outer, REFIID iid, void** out) {
  RegisterClientTables();
  return CreateSClPhone(outer, iid, out);
}

struct SRegistration {
  SRegistration() { Srv::RegisterClassCreator(ClsidSClPhone, &CreateRegistered); }
} g_registration;

}  // namespace

void RegisterClientTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&ClientInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    std::vector<IID> iids = RegisterTables(ClientInterfaces(), stubs);
    iids.resize(kPhoneInterfaces);
    Com::Remote::RegisterClassInterfaces(ClsidSClPhone, iids);
    RegisterCallTables();
  });
}

bool ParseRiid(const std::wstring& text, IID& riid) {
  riid = IID_IUnknown;
  return text.empty() || Com::ParseGuid(Tools::WideToUtf8(text), riid);
}

HRESULT WireSink(REFIID riid, Com::SComPtr<IUnknown>& sink) {
  Com::SComPtr<Com::Remote::IRemoteObject> remote;
  if (sink && SClEventImpl::SinkVersion(riid) &&
      SUCCEEDED(sink->QueryInterface(Com::Remote::IRemoteObject::Iid, remote.PutVoid())) && remote) {
    Com::SComPtr<SClSinkProxy> proxy = Com::MakeObject<SClSinkProxy>(remote.Get(), riid);
    if (!proxy) return E_OUTOFMEMORY;
    sink = static_cast<IClEvent*>(proxy.Get());
  }
  return S_OK;
}

Json EventRecordToJson(const SClEventRecord& record) {
  Json words = Json::array(), texts = Json::array();
  for (size_t i = 0; i < SClEventRecord::Words; ++i) {
    words.push_back(record.hasText[i] ? 0 : static_cast<int32_t>(record.words[i]));
    texts.push_back(record.hasText[i] ? Tools::WideToUtf8(record.texts[i]) : std::string());
  }
  return Json{{"type", record.type}, {"words", std::move(words)}, {"texts", std::move(texts)}};
}

HRESULT CallSink(IUnknown* sink, int version, const SClEventRecord& record) {
  if (!sink) return E_POINTER;
  auto call = [&](auto* typed) -> HRESULT {
    using T = std::remove_pointer_t<decltype(typed)>;
    Com::SComPtr<T> itf;
    const HRESULT hr = sink->QueryInterface(T::Iid, itf.PutVoid());
    return FAILED(hr) ? hr : itf->OnEvent(&record);
  };
  switch (version) {
    case 1: return call(static_cast<IClEvent*>(nullptr));
    case 2: return call(static_cast<ICl2Event*>(nullptr));
    case 3: return call(static_cast<ICl3Event*>(nullptr));
    case 7: return call(static_cast<ICl7Event*>(nullptr));
  }
  return E_NOINTERFACE;
}

}  // namespace ClientCom
