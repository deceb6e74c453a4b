// The client interface on the wire: the phone's interfaces slot by slot, the event sinks that clients
// implement, and the event record as it travels.
//
// The event record travels as {"type", "words": 13 numbers, "texts": 13 strings}: a word that carries a
// string is 0 in "words" and has its text in "texts" (empty texts elsewhere). A nullable pointer
// argument of the interface (ICl10Phone's login id) travels as a flag that asks for it.
#pragma once

#include "COM/ClientInterfaces.h"
#include "com/remote/Marshal.h"

namespace ClientCom {

// Registers the tables and the phone's class interfaces (once), the call's tables with them.
void RegisterClientTables();
void RegisterCallTables();
// A client's sink on the wire becomes a sink the event object can call (OnEvent of the version
// `riid` names, IncomingCall's call object handed over on the same connection); others stay as they are.
HRESULT WireSink(REFIID riid, Com::SComPtr<IUnknown>& sink);
// An interface identifier as a call carries it (empty: IUnknown); false when it does not parse.
bool ParseRiid(const std::wstring& text, IID& riid);

// The object behind an interface pointer of one of `Itfs` (the table's interface `iid`), or null.
template <class T, class... Itfs>
T* ImplementationOf(IUnknown* object, REFIID iid) {
  T* found = nullptr;
  ((found == nullptr && iid == Itfs::Iid ? (void)(found = dynamic_cast<T*>(static_cast<Itfs*>(object))) : (void)0), ...);
  return found;
}

// SetEventInterface(riid, sink, out cookie) of a phone or a call, from the wire's arguments.
template <class T>
HRESULT WireSetEventInterface(T* object, Com::Remote::SCallFrame& f) {
  IID riid;
  if (!ParseRiid(f.Bstr(0), riid)) return E_INVALIDARG;
  Com::SComPtr<IUnknown> sink;
  HRESULT hr = f.Interface(1, sink.Put());
  if (SUCCEEDED(hr)) hr = WireSink(riid, sink);
  if (FAILED(hr)) return hr;
  uint32_t cookie = 0;
  hr = object->SetEventInterface(riid, sink.Get(), &cookie);
  f.SetUInt32(2, cookie);
  return hr;
}
Com::Remote::Json EventRecordToJson(const SClEventRecord& record);
// Calls OnEvent of a sink of `version` (a client's sink on the wire is held through a proxy of its own).
HRESULT CallSink(IUnknown* sink, int version, const SClEventRecord& record);

}  // namespace ClientCom
