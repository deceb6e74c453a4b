// Marshalling tables of the wire: each interface that crosses a connection describes its methods in
// slot order with the kind and direction of every argument. Calls are checked against the table before
// they reach an object, traced through it (arguments flagged secret are masked), and described to
// clients so that they build their proxies from it.
//
// Values travel as JSON: int32/uint32 numbers, bool, BSTR as UTF-8 text, a record as an object with
// exactly its fields, a byte array as base64 text (at most MaxBytesLength bytes), a time record as an
// object of the SYSTEMTIME fields, an array of BSTRs, of int32 values or of records as a JSON array (at
// most MaxArrayLength entries), an interface as {"obj":N,"iid":"{...}"} (a server object) or {"cobj":N}
// (an object of the client).
//
// An array may name the argument that counts its entries (`sizeIs`: an in array holds exactly that
// many, an out array at most that many) and, when it is out, the out argument that says how many it
// holds (`lengthIs`), as IDL's size_is and length_is do. A call whose array disagrees with its count is
// refused before it reaches the object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Unknown.h"

// Results of the wire.
constexpr HRESULT RPC_E_SERVER_CANTMARSHAL_DATA = MakeHResult(0x8001000Du);
constexpr HRESULT RPC_E_INVALID_DATA = MakeHResult(0x8001000Fu);
constexpr HRESULT RPC_E_INVALIDMETHOD = MakeHResult(0x80010107u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = MakeHResult(0x8001010Au);
constexpr HRESULT RPC_E_INVALID_CALLDATA = MakeHResult(0x8001010Cu);
constexpr HRESULT RPC_E_INVALID_OBJECT = MakeHResult(0x80010114u);
constexpr HRESULT RPC_E_TIMEOUT = MakeHResult(0x8001011Fu);

namespace Com::Remote {

using Json = nlohmann::json;

enum class EArgKind : uint8_t { Int32, UInt32, Bool, Bstr, Record, Bytes, Interface, Time, BstrArray, Int32Array, RecordArray };
enum EArgDir : uint8_t { ArgIn = 1, ArgOut = 2, ArgInOut = 3 };

const char* ArgKindName(EArgKind kind);

// The most entries an array value may carry, and the most bytes a byte array may (its base64 text
// stays well inside the listeners' message limit).
constexpr size_t MaxArrayLength = 65536;
constexpr size_t MaxBytesLength = 512 * 1024;

bool IsArrayKind(EArgKind kind);

// A record's fields; a field is any kind but a record, an array of records or an interface.
struct SFieldInfo {
  std::string name;
  EArgKind kind;
};
struct SRecordInfo {
  std::string name;
  std::vector<SFieldInfo> fields;
};

struct SArgInfo {
  std::string name;
  EArgKind kind;
  uint8_t dir = ArgIn;
  bool secret = false;                  // masked in every trace
  const SRecordInfo* record = nullptr;  // Record, RecordArray: its type
  IID iid = IID_IUnknown;               // Interface: what the reference is asked for
  std::string sizeIs = "";              // arrays: the uint32/int32 argument that counts the entries
  std::string lengthIs = "";            // out arrays: the out argument that says how many were filled
  bool nullable = false;                // in texts: JSON null stands for no text at all (a null pointer)
};

struct SMethodInfo {
  std::string name;
  std::vector<SArgInfo> args;
  bool retired = false;  // kept for its slot; calls answer E_NOTIMPL
};

// The SYSTEMTIME fields.
struct STimeRecord {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
  friend bool operator==(const STimeRecord&, const STimeRecord&) = default;
};

class SCallFrame;
struct SInterfaceTable;

// Calls method `slot` of `object` (already the table's interface) with the frame's arguments.
using StubFunction = HRESULT (*)(IUnknown* object, uint32_t slot, SCallFrame& frame);

// An object of the client as the server holds it: the wire calls it by table slot.
struct IRemoteObject : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{6F1D2C0A-3B7E-4C55-9A41-0D2E7B9C1F01}");
  // `in` holds the in arguments in table order; `out` receives the out arguments by name.
  virtual HRESULT Invoke(REFIID iid, uint32_t slot, const Json& in, Json& out) = 0;
};

// The same client object's connection, for a call that hands the client one of the server's objects
// as an in argument: its wire form, with one reference the client then holds (as for an out interface).
struct IRemoteExporter : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{6F1D2C0A-3B7E-4C55-9A41-0D2E7B9C1F02}");
  virtual HRESULT Export(IUnknown* object, REFIID iid, Json& reference) = 0;
};

// Builds the C++ proxy of a client object for the table's interface (a reference in *out).
using ProxyFactory = HRESULT (*)(IRemoteObject* remote, void** out);

struct SInterfaceTable {
  IID iid;
  std::string name;
  std::vector<SMethodInfo> methods;  // slot order, after the three of IUnknown
  StubFunction stub = nullptr;       // server objects of this interface; null: not callable
  ProxyFactory proxy = nullptr;      // client objects of this interface; null: IRemoteObject only

  // The method by name (exact) or slot index; null when none.
  const SMethodInfo* Find(const std::string& name, uint32_t* slot) const;
};

// The process's tables. A registration replaces one of the same IID; tables live until the process ends.
void RegisterInterfaceTable(SInterfaceTable table);
const SInterfaceTable* FindInterfaceTable(REFIID iid);
std::vector<const SInterfaceTable*> AllInterfaceTables();

// The interfaces a class offers over the wire, for `describe` by class.
void RegisterClassInterfaces(REFCLSID clsid, std::vector<IID> iids);
std::vector<IID> ClassInterfaces(REFCLSID clsid);

// The description a client builds its proxies from.
Json DescribeInterface(const SInterfaceTable& table);

// Checks one value against its kind; an error text when it does not fit.
bool CheckValue(const Json& value, EArgKind kind, const SRecordInfo* record, std::string& error);
// The method's in arguments (a JSON array, table order) checked; interface values excepted, which the
// connection resolves.
bool CheckInArgs(const SMethodInfo& method, const Json& args, std::string& error);
// The out arguments (an object by name) checked; missing ones are allowed and stay unset. `in` (the
// call's in arguments, table order) bounds out arrays sized by an in argument.
bool CheckOutArgs(const SMethodInfo& method, const Json& out, std::string& error, const Json& in = Json());
// The arguments as a trace shows them: secret ones as "****".
std::string TraceArgs(const SMethodInfo& method, const Json& values, bool byName);

std::string EncodeBytes(const std::vector<uint8_t>& bytes);
bool DecodeBytes(const std::string& text, std::vector<uint8_t>& out);
Json TimeToJson(const STimeRecord& time);
STimeRecord TimeFromJson(const Json& value);  // a value CheckValue accepted

// How a connection turns interface values into objects and back.
class IReferenceResolver {
public:
  // A reference in *out (the interface asked for), or a failure: RPC_E_INVALID_OBJECT for a number
  // this connection does not know.
  virtual HRESULT Resolve(const Json& reference, REFIID iid, IUnknown** out) = 0;
  // The wire form of a server object handed to the client (one more reference the client holds).
  virtual HRESULT Export(IUnknown* object, REFIID iid, Json& reference) = 0;

protected:
  ~IReferenceResolver() = default;
};

// The arguments of one call to a server object: in values are read by argument index (the table's
// order of all arguments), out values set by index.
class SCallFrame {
public:
  SCallFrame(const SMethodInfo& method, const Json& in, IReferenceResolver* resolver);

  const SMethodInfo& Method() const { return method; }
  // Resolves the interface arguments before the call: the first failure is the call's result.
  HRESULT Prepare();

  // The in value is JSON null (a nullable text given as none).
  bool IsNull(size_t arg) const;
  int32_t Int32(size_t arg) const;
  uint32_t UInt32(size_t arg) const;
  bool Bool(size_t arg) const;
  std::wstring Bstr(size_t arg) const;
  const Json& Record(size_t arg) const;
  std::vector<uint8_t> Bytes(size_t arg) const;
  STimeRecord Time(size_t arg) const;
  std::vector<std::wstring> BstrArray(size_t arg) const;
  // The records of an array argument as JSON objects (checked against the record type).
  const Json& RecordArray(size_t arg) const;
  std::vector<int32_t> Int32Array(size_t arg) const;
  // A reference the caller owns (null for a JSON null), resolved by Prepare.
  HRESULT Interface(size_t arg, IUnknown** out) const;

  void SetInt32(size_t arg, int32_t value);
  void SetUInt32(size_t arg, uint32_t value);
  void SetBool(size_t arg, bool value);
  void SetBstr(size_t arg, std::wstring_view value);
  void SetRecord(size_t arg, Json value);  // checked against the record type when the call ends
  void SetBytes(size_t arg, const std::vector<uint8_t>& value);
  void SetTime(size_t arg, const STimeRecord& value);
  void SetBstrArray(size_t arg, const std::vector<std::wstring>& value);
  void SetInt32Array(size_t arg, const std::vector<int32_t>& value);
  void SetRecordArray(size_t arg, Json records);  // a JSON array; checked when the call ends
  // The object handed to the client (null allowed); the frame takes no reference of its own.
  HRESULT SetInterface(size_t arg, IUnknown* object);

  const Json& Out() const { return out; }

private:
  const Json& In(size_t arg) const;
  void Set(size_t arg, Json value);

  const SMethodInfo& method;
  std::vector<const Json*> inByArg;
  std::vector<SComPtr<IUnknown>> resolved;
  Json out = Json::object();
  IReferenceResolver* resolver;
};

}  // namespace Com::Remote
