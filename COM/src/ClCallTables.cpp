// The client call on the wire: IClCall and its newer interfaces slot by slot. A client receives its
// call objects from CreateCall and from the IncomingCall event and reaches them by interface.
//
// Records as they travel: the audio address {"ipAddress", "port", "controlPort"}, a codec entry
// {"codec", "frameSize"} (an array counted by "numCodecs"), the alerting record {"m_Info",
// "m_AlertedNumber", "m_AlertedName", "m_bRedirected"} whose empty texts stand for absent ones.
#include <functional>
#include <mutex>
#include <optional>

#include "COM/ClCall.h"
#include "COM/ClientTables.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace ClientCom {

namespace {

using namespace AdminCom::TableHelpers;
using AdminCom::ESlotForm;
using AdminCom::SInterfaceInfo;
using Com::Remote::Json;

constexpr ESlotForm Built = ESlotForm::Built;

// The records are function-local statics because argument descriptions keep their addresses:
// AudioOffer and MakeInterfaces take pointers to them, which must stay valid as long as the
// tables. The field names are also the keys AudioCall and CallBuilt look up, so both sides change
// together.
const Com::Remote::SRecordInfo& AudioAddressRecord() {
  static const Com::Remote::SRecordInfo record{
      "SClAudioAddress",
      {{"ipAddress", EArgKind::UInt32}, {"port", EArgKind::UInt32}, {"controlPort", EArgKind::UInt32}}};
  return record;
}
const Com::Remote::SRecordInfo& MediaInfoRecord() {
  static const Com::Remote::SRecordInfo record{"SClMediaInfo", {{"codec", EArgKind::Int32}, {"frameSize", EArgKind::Int32}}};
  return record;
}
const Com::Remote::SRecordInfo& AlertingRecord() {
  static const Com::Remote::SRecordInfo record{"SClEvntCallAlerting",
                                               {{"m_Info", EArgKind::Int32},
                                                {"m_AlertedNumber", EArgKind::Bstr},
                                                {"m_AlertedName", EArgKind::Bstr},
                                                {"m_bRedirected", EArgKind::Int32}}};
  return record;
}

// A text that may be absent. CallBuilt turns a null argument into a null pointer for the method,
// so the method can tell "no number" from an empty number.
SArgInfo Text(const char* name) {
  SArgInfo arg = B(name);
  arg.nullable = true;
  return arg;
}
// The declared interface is IClCall whatever identifier travels beside it as "riid"; TwoCalls asks
// the received object for the same interface.
SArgInfo OtherCall() { return SArgInfo{"other", EArgKind::Interface, ArgIn, false, nullptr, IClCall::Iid}; }
// Shared by SetAudioAddress and Activate. The order fixes the positions AudioCall reads: the
// address record at 0, the count at 1, the array at 2.
std::vector<SArgInfo> AudioOffer() {
  SArgInfo codecs{"codecs", EArgKind::RecordArray, ArgIn, false, &MediaInfoRecord()};
  codecs.sizeIs = "numCodecs";
  return {SArgInfo{"addr", EArgKind::Record, ArgIn, false, &AudioAddressRecord()}, U("numCodecs"), codecs};
}

// The slot names are the keys by which CallBuilt picks the method. A slot added or renamed here
// needs the same text there, or its calls end in E_NOTIMPL. Argument order matters as well, since
// CallBuilt reads arguments by position.
std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  all.push_back({IClCall::Iid, "IClCall", {
      {"SetEventInterface", Built, {B("riid"), SArgInfo{"sink", EArgKind::Interface, ArgIn}, Out("cookie", EArgKind::UInt32)}},
      {"ReleaseEventInterface", Built, {U("cookie")}},
      {"SetAudioAddress", Built, AudioOffer()},
      {"Dial", Built, {Text("number"), I("direct")}},
      {"Disconnect", Built, {}},
      {"Hold", Built, {I("holdMusicId")}},
      {"Activate", Built, AudioOffer()},
      {"Accept", Built, {}},
      {"Reject", Built, {I("reason")}},
      {"Transfer", Built, {B("riid"), OtherCall()}},
      {"JoinConference", Built, {B("riid"), OtherCall()}},
      {"DirectCall", Built, {}},
      {"GetCallDetails", Built, {OutRecord("SClCallDetails")}},
      {"SetCaller", Built, {Text("number")}},
      {"Forward", Built, {Text("number")}},
      {"Alert", Built, {SArgInfo{"info", EArgKind::Record, ArgIn, false, &AlertingRecord()}}},
      {"BusyInfo", Built, {I("state")}}}});
  all.push_back({ICl3Call::Iid, "ICl3Call", {
      {"TransferInfo", Built, {B("riid"), OtherCall()}},
      {"SuppressNumber", Built, {I("suppress")}}}});
  all.push_back({ICl6Call::Iid, "ICl6Call", {{"SupprRedialListEntry", Built, {I("suppress")}}}});
  all.push_back({ICl7Call::Iid, "ICl7Call", {{"RequestCallback", Built, {I("type")}}}});
  all.push_back({ICl8Call::Iid, "ICl8Call", {{"StopMedia", Built, {}}}});
  return all;
}

// Built on first use and then shared, so the descriptions handed out by reference stay where they
// are for the life of the process.
const std::vector<SInterfaceInfo>& CallInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}


// Rebuilds the address and the codec list from the received JSON and calls the given method with
// them. The count passed on is the size of the array actually read, not the "numCodecs" argument,
// so count and data always agree; an empty array gives count 0. The method gets pointers into
// local storage, valid only until it returns.
HRESULT AudioCall(SCallFrame& f, HRESULT (IClCall::*method)(const SClAudioAddress&, uint32_t, const SClMediaInfo*),
                  IClCall* call) {
  const Json& addr = f.Record(0);
  SClAudioAddress address;
  address.ipAddress = addr.at("ipAddress").get<uint32_t>();
  // Both ports travel as 32-bit numbers, and the cast keeps their low 16 bits: 5060 stays 5060.
  address.port = static_cast<uint16_t>(addr.at("port").get<uint32_t>());
  address.controlPort = static_cast<uint16_t>(addr.at("controlPort").get<uint32_t>());
  std::vector<SClMediaInfo> codecs;
  for (const Json& entry : f.RecordArray(2))
    codecs.push_back(SClMediaInfo{entry.at("codec").get<int32_t>(), entry.at("frameSize").get<int32_t>()});
  return (call->*method)(address, static_cast<uint32_t>(codecs.size()), codecs.data());
}

// Unpacks the arguments shared by Transfer, JoinConference and TransferInfo, then runs the
// request. An unreadable identifier ends with E_INVALIDARG before the other call is looked at, and
// a failed lookup returns its own code. The smart pointers hold the other call until the request
// has returned.
HRESULT TwoCalls(SCallFrame& f, const std::function<HRESULT(REFIID, IClCall*)>& request) {
  IID riid;
  if (!ParseRiid(f.Bstr(0), riid)) return E_INVALIDARG;
  Com::SComPtr<IUnknown> other;
  const HRESULT hr = f.Interface(1, other.Put());
  if (FAILED(hr)) return hr;
  Com::SComPtr<IClCall> call;
  // The result is not tested: an absent object, or one that does not offer IClCall, leaves the
  // pointer null, and the method itself has to answer for a null other call.
  if (other) other->QueryInterface(IClCall::Iid, call.PutVoid());
  return request(riid, call.Get());
}

// Turns a record's text back into a value that may be missing. A JSON value that is not a string
// counts as missing too, and the type is tested first so that get is not reached for it.
std::optional<std::wstring> Optional(const Json& text) {
  if (!text.is_string() || text.get<std::string>().empty()) return std::nullopt;
  return Tools::Utf8ToWide(text.get<std::string>());
}

// Dispatches by slot name instead of slot number, so one function serves all the interfaces, whose
// numbering each starts anew. The slot must be a valid index into itf.slots. E_NOTIMPL is the
// answer both when no SClCall stands behind the object and when no branch knows the name.
HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  SClCall* call = ImplementationOf<SClCall, IClCall, ICl3Call, ICl6Call, ICl7Call, ICl8Call>(object, itf.iid);
  if (!call) return E_NOTIMPL;
  const std::string& name = itf.slots[slot].name;
  auto text = [&](size_t arg) { return f.IsNull(arg) ? std::optional<std::wstring>() : f.Bstr(arg); };
  if (name == "SetEventInterface") return WireSetEventInterface(call, f);
  if (name == "ReleaseEventInterface") return call->ReleaseEventInterface(f.UInt32(0));
  if (name == "SetAudioAddress") return AudioCall(f, &IClCall::SetAudioAddress, call);
  if (name == "Activate") return AudioCall(f, &IClCall::Activate, call);
  if (name == "Dial") {
    // The method receives a pointer into this local optional, so it has to live until the call is
    // over.
    const std::optional<std::wstring> number = text(0);
    return call->Dial(number ? &*number : nullptr, f.Int32(1));
  }
  if (name == "Disconnect") return call->Disconnect();
  if (name == "Hold") return call->Hold(f.Int32(0));
  if (name == "Accept") return call->Accept();
  if (name == "Reject") return call->Reject(f.Int32(0));
  if (name == "Transfer")
    return TwoCalls(f, [&](REFIID riid, IClCall* other) { return call->Transfer(riid, other); });
  if (name == "JoinConference")
    return TwoCalls(f, [&](REFIID riid, IClCall* other) { return call->JoinConference(riid, other); });
  if (name == "TransferInfo")
    return TwoCalls(f, [&](REFIID riid, IClCall* other) { return call->TransferInfo(riid, other); });
  if (name == "DirectCall") return call->DirectCall();
  if (name == "GetCallDetails") return call->GetCallDetails(nullptr);
  if (name == "SetCaller" || name == "Forward") {
    const std::optional<std::wstring> number = text(0);
    return name == "SetCaller" ? call->SetCaller(number ? &*number : nullptr) : call->Forward(number ? &*number : nullptr);
  }
  if (name == "Alert") {
    const Json& record = f.Record(0);
    SClEvntCallAlerting info;
    info.m_Info = record.at("m_Info").get<int32_t>();
    info.m_AlertedNumber = Optional(record.at("m_AlertedNumber"));
    info.m_AlertedName = Optional(record.at("m_AlertedName"));
    info.m_bRedirected = record.at("m_bRedirected").get<int32_t>();
    return call->Alert(info);
  }
  if (name == "BusyInfo") return call->BusyInfo(f.Int32(0));
  if (name == "SuppressNumber") return call->SuppressNumber(f.Int32(0));
  if (name == "SupprRedialListEntry") return call->SupprRedialListEntry(f.Int32(0));
  if (name == "RequestCallback") return call->RequestCallback(f.Int32(0));
  if (name == "StopMedia") return call->StopMedia();
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClCall::";
// Must equal the number of entries MakeInterfaces pushes: the index sequence built from it runs
// from 0 to 4, one index for each interface.
constexpr size_t kInterfaceCount = 5;

}  // namespace

// May be called repeatedly and from several threads; call_once lets one registration through and
// makes the others wait for it. The stubs are static, so they outlive the lambda that registers
// them.
void RegisterCallTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&CallInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(CallInterfaces(), stubs);
  });
}

}  // namespace ClientCom
