/*
 * Describes COM interfaces as tables and uses them to check, trace and convert the JSON values of
 * a call. Tables are registered per interface and looked up by IID. For a call, CheckInArgs tests
 * the positional in values, SCallFrame gives typed access to them and collects out values by name,
 * and CheckOutArgs tests such a named set. In values are an array in table order without the pure
 * out arguments; out values are an object, so the two sides are indexed differently throughout.
 */
#include "com/remote/Marshal.h"

#include <map>
#include <memory>
#include <mutex>

#include "velklib/Base64.h"
#include "velklib/Utf8.h"

namespace Com::Remote {

namespace {

// The lock covers all three containers. The tables are held by pointer so that one can move to the
// replaced list without changing its address.
struct STables {
  std::mutex lock;
  std::map<IID, std::unique_ptr<SInterfaceTable>> interfaces;
  std::map<CLSID, std::vector<IID>> classes;
  std::vector<std::unique_ptr<SInterfaceTable>> replaced;
};

STables& Tables() {
  // Created on first use, so registrations during static initialisation work in whatever order
  // they run. It is never deleted, so threads still running at exit can go on reading.
  static STables* tables = new STables;
  return *tables;
}

bool IsInteger(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool InRange(const Json& v, int64_t low, int64_t high) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(high);
  if (!v.is_number_integer()) return false;
  const int64_t n = v.get<int64_t>();
  return n >= low && n <= high;
}

struct STimeField {
  const char* name;
  int low, high;
};
constexpr STimeField kTimeFields[] = {{"year", 1601, 30827}, {"month", 1, 12},  {"dayOfWeek", 0, 6},
                                      {"day", 1, 31},        {"hour", 0, 23},   {"minute", 0, 59},
                                      {"second", 0, 59},     {"milliseconds", 0, 999}};

}  // namespace

const char* ArgKindName(EArgKind kind) {
  switch (kind) {
    case EArgKind::Int32: return "int32";
    case EArgKind::UInt32: return "uint32";
    case EArgKind::Bool: return "bool";
    case EArgKind::Bstr: return "bstr";
    case EArgKind::Record: return "record";
    case EArgKind::Bytes: return "bytes";
    case EArgKind::Interface: return "interface";
    case EArgKind::Time: return "time";
    case EArgKind::BstrArray: return "bstr[]";
    case EArgKind::Int32Array: return "int32[]";
    case EArgKind::RecordArray: return "record[]";
  }
  return "?";
}

// Bytes count as an array although they travel as base64 text, because they too have a length
// limit and may have a count argument.
bool IsArrayKind(EArgKind kind) {
  return kind == EArgKind::BstrArray || kind == EArgKind::Int32Array || kind == EArgKind::RecordArray ||
         kind == EArgKind::Bytes;
}

// The slot is the position in the table, starting at 0; DescribeInterface reports it with 3 added.
const SMethodInfo* SInterfaceTable::Find(const std::string& name, uint32_t* slot) const {
  for (size_t i = 0; i < methods.size(); ++i)
    if (methods[i].name == name) {
      if (slot) *slot = static_cast<uint32_t>(i);
      return &methods[i];
    }
  return nullptr;
}

void RegisterInterfaceTable(SInterfaceTable table) {
  STables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  const IID iid = table.iid;
  // For a new IID this creates an empty pointer, so a set pointer means that a table is being
  // replaced.
  auto& slot = tables.interfaces[iid];
  // A replaced table stays alive: calls in flight may still read it.
  if (slot) tables.replaced.push_back(std::move(slot));
  slot = std::make_unique<SInterfaceTable>(std::move(table));
}

// The pointer stays valid after the lock is released, since no registered table is ever destroyed.
// After a replacement it still shows the older table.
const SInterfaceTable* FindInterfaceTable(REFIID iid) {
  STables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  auto it = tables.interfaces.find(iid);
  return it == tables.interfaces.end() ? nullptr : it->second.get();
}

std::vector<const SInterfaceTable*> AllInterfaceTables() {
  STables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  std::vector<const SInterfaceTable*> all;
  for (auto& [iid, table] : tables.interfaces) all.push_back(table.get());
  return all;
}

// A second registration for the same class replaces the list instead of adding to it.
void RegisterClassInterfaces(REFCLSID clsid, std::vector<IID> iids) {
  STables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  tables.classes[clsid] = std::move(iids);
}

// Returns a copy, so the caller needs no lock. A class that was not registered looks the same as
// one registered with no interfaces.
std::vector<IID> ClassInterfaces(REFCLSID clsid) {
  STables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  auto it = tables.classes.find(clsid);
  return it == tables.classes.end() ? std::vector<IID>{} : it->second;
}

Json DescribeInterface(const SInterfaceTable& table) {
  Json methods = Json::array();
  for (size_t i = 0; i < table.methods.size(); ++i) {
    const SMethodInfo& m = table.methods[i];
    Json args = Json::array();
    for (const SArgInfo& a : m.args) {
      // ArgInOut is tested before ArgOut, so an argument that goes both ways is not listed as a
      // mere out argument.
      Json arg{{"name", a.name},
               {"kind", ArgKindName(a.kind)},
               {"dir", a.dir == ArgInOut ? "inout" : a.dir == ArgOut ? "out" : "in"}};
      if (a.secret) arg["secret"] = true;
      if ((a.kind == EArgKind::Record || a.kind == EArgKind::RecordArray) && a.record) {
        Json fields = Json::array();
        for (const SFieldInfo& f : a.record->fields) fields.push_back({{"name", f.name}, {"kind", ArgKindName(f.kind)}});
        arg["record"] = {{"name", a.record->name}, {"fields", fields}};
      }
      if (a.kind == EArgKind::Interface) arg["iid"] = GuidToString(a.iid);
      if (a.kind == EArgKind::Bytes) arg["max"] = MaxBytesLength;
      // This limit counts entries, the one for bytes above counts decoded bytes rather than base64
      // characters.
      if (IsArrayKind(a.kind) && a.kind != EArgKind::Bytes) arg["max"] = MaxArrayLength;
      if (!a.sizeIs.empty()) arg["sizeIs"] = a.sizeIs;
      if (!a.lengthIs.empty()) arg["lengthIs"] = a.lengthIs;
      if (a.nullable) arg["nullable"] = true;
      args.push_back(std::move(arg));
    }
    // The first three slots of a COM interface belong to IUnknown, so the method at index 2 is
    // reported as slot 5.
    Json method{{"name", m.name}, {"slot", 3 + i}, {"args", args}};
    if (m.retired) method["retired"] = true;
    methods.push_back(std::move(method));
  }
  return {{"iid", GuidToString(table.iid)}, {"name", table.name}, {"methods", methods}};
}

// Checks one value and calls itself for the contents of arrays and records. Each level puts its
// place in front of the error, so a caller may read "argument 'rows': array entry 2: record field
// 'id': an int32 is expected". Null passes only for an interface; nullable arguments are let
// through by CheckInArgs before it calls this.
bool CheckValue(const Json& value, EArgKind kind, const SRecordInfo* record, std::string& error) {
  switch (kind) {
    case EArgKind::Int32:
      if (InRange(value, INT32_MIN, INT32_MAX)) return true;
      error = "an int32 is expected";
      return false;
    case EArgKind::UInt32:
      if (InRange(value, 0, UINT32_MAX)) return true;
      error = "a uint32 is expected";
      return false;
    case EArgKind::Bool:
      if (value.is_boolean()) return true;
      error = "a bool is expected";
      return false;
    case EArgKind::Bstr:
      if (value.is_string()) return true;
      error = "a text is expected";
      return false;
    case EArgKind::Bytes: {
      std::vector<uint8_t> bytes;
      if (!value.is_string() || !DecodeBytes(value.get<std::string>(), bytes)) {
        error = "base64 text is expected";
        return false;
      }
      // The limit applies to the decoded bytes, so it can be tested only after decoding.
      if (bytes.size() > MaxBytesLength) {
        error = "a byte array of at most " + std::to_string(MaxBytesLength) + " bytes is expected, " +
                std::to_string(bytes.size()) + " given";
        return false;
      }
      return true;
    }
    case EArgKind::RecordArray: {
      if (!value.is_array() || value.size() > MaxArrayLength) {
        error = std::string("an array of at most ") + std::to_string(MaxArrayLength) + " records is expected";
        return false;
      }
      for (size_t i = 0; i < value.size(); ++i)
        if (!CheckValue(value[i], EArgKind::Record, record, error)) {
          error = "array entry " + std::to_string(i) + ": " + error;
          return false;
        }
      return true;
    }
    case EArgKind::BstrArray:
    case EArgKind::Int32Array: {
      // The entries are checked as single values of the matching kind, with the same rules as a
      // lone argument.
      const EArgKind element = kind == EArgKind::BstrArray ? EArgKind::Bstr : EArgKind::Int32;
      if (!value.is_array() || value.size() > MaxArrayLength) {
        error = std::string("an array of at most ") + std::to_string(MaxArrayLength) + " entries is expected";
        return false;
      }
      for (const Json& entry : value)
        if (!CheckValue(entry, element, nullptr, error)) {
          error = "array entry: " + error;
          return false;
        }
      return true;
    }
    case EArgKind::Time:
      // With the field count equal to the table's and each name of the table found below, no
      // unknown field can slip in.
      if (!value.is_object() || value.size() != std::size(kTimeFields)) {
        error = "a time record is expected";
        return false;
      }
      for (const STimeField& f : kTimeFields) {
        auto it = value.find(f.name);
        if (it == value.end() || !InRange(*it, f.low, f.high)) {
          error = std::string("time field '") + f.name + "' is missing or out of range";
          return false;
        }
      }
      return true;
    case EArgKind::Record:
      // The exact field count refuses extra fields here; the loop below names the one that is
      // missing.
      if (!record || !value.is_object() || value.size() != record->fields.size()) {
        error = "a record " + (record ? record->name : std::string()) + " is expected";
        return false;
      }
      for (const SFieldInfo& f : record->fields) {
        auto it = value.find(f.name);
        if (it == value.end()) {
          error = "record field '" + f.name + "' is missing";
          return false;
        }
        // Records are flat: a field that is itself a record, a record array or an interface is
        // refused whatever its value.
        if (f.kind == EArgKind::Record || f.kind == EArgKind::RecordArray || f.kind == EArgKind::Interface ||
            !CheckValue(*it, f.kind, nullptr, error)) {
          error = "record field '" + f.name + "': " + error;
          return false;
        }
      }
      return true;
    case EArgKind::Interface:
      // A null reference is a proper value here, even for an argument not marked nullable.
      if (value.is_null()) return true;
      if (value.is_object()) {
        auto obj = value.find("obj"), cobj = value.find("cobj"), iid = value.find("iid");
        GUID guid;
        // A reference carries either obj or cobj, not both. Only obj may come with an iid, which
        // then has to parse as a GUID.
        if (obj != value.end() && cobj == value.end() && InRange(*obj, 1, INT64_MAX) &&
            (iid == value.end() || (iid->is_string() && ParseGuid(iid->get<std::string>(), guid))))
          return true;
        if (cobj != value.end() && obj == value.end() && InRange(*cobj, 1, INT64_MAX) && iid == value.end())
          return true;
      }
      error = "an interface reference is expected";
      return false;
  }
  // Reached only by a value outside the enumeration, as each case above returns.
  error = "unknown kind";
  return false;
}

namespace {

// The entries an array value holds (bytes for a byte array); the value passed CheckValue.
size_t Entries(const Json& value, EArgKind kind) {
  if (kind != EArgKind::Bytes) return value.size();
  const std::string& text = value.get_ref<const std::string&>();
  // Every 4 base64 characters stand for 3 bytes, less one for each padding sign: "QUI=" gives 3 -
  // 1 = 2 and "QQ==" gives 3 - 2 = 1. This counts without decoding the text again.
  size_t n = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  return n;
}

// The argument of that name and its value among `values` (in arguments in table order when `byName` is
// false, out arguments by name otherwise); null when it is absent.
const Json* ArgValue(const SMethodInfo& method, const std::string& name, const Json& values, bool byName,
                     const SArgInfo** info = nullptr) {
  size_t n = 0;
  for (const SArgInfo& a : method.args) {
    // Arguments of the other direction are passed over without counting. For a in, b out, c in,
    // the in value of c therefore sits at index 1, not 2.
    if (byName ? !(a.dir & ArgOut) : !(a.dir & ArgIn)) continue;
    if (a.name == name) {
      if (info) *info = &a;
      if (byName) {
        if (!values.is_object()) return nullptr;
        auto it = values.find(name);
        return it == values.end() ? nullptr : &*it;
      }
      return values.is_array() && n < values.size() ? &values[n] : nullptr;
    }
    if (!byName) ++n;
  }
  return nullptr;
}

// A count argument's value as a number of entries; false when it is not a count.
bool CountValue(const Json* value, uint64_t& count) {
  if (!value || !(value->is_number_integer() || value->is_number_unsigned())) return false;
  // Without this test -1 would turn into 18446744073709551615 in the unsigned count.
  if (value->is_number_integer() && value->get<int64_t>() < 0) return false;
  count = value->get<uint64_t>();
  return true;
}

std::string Limit(EArgKind kind) {
  return kind == EArgKind::Bytes ? std::to_string(MaxBytesLength) + " bytes" : std::to_string(MaxArrayLength) + " entries";
}

}  // namespace

// Works in two passes: the first matches each in argument to its value by position and checks its
// kind, the second compares arrays with their counts. The second relies on the first, because it
// looks values up by position and measures them without checking their kind again.
bool CheckInArgs(const SMethodInfo& method, const Json& args, std::string& error) {
  if (!args.is_array()) {
    error = "args must be an array";
    return false;
  }
  size_t n = 0;
  for (const SArgInfo& a : method.args) {
    if (!(a.dir & ArgIn)) continue;
    if (n >= args.size()) {
      error = "argument '" + a.name + "' is missing";
      return false;
    }
    // For a nullable argument null replaces a value of any kind, so the kind check is skipped.
    if (!(a.nullable && args[n].is_null()) && !CheckValue(args[n], a.kind, a.record, error)) {
      error = "argument '" + a.name + "': " + error;
      return false;
    }
    ++n;
  }
  // Values left over would mean that the caller and the table disagree about the method, so they
  // are refused rather than ignored.
  if (n != args.size()) {
    error = "too many arguments";
    return false;
  }
  // Counted arrays: an in array holds what its count says; an out array's count stays in the limit.
  for (const SArgInfo& a : method.args) {
    // Only sizeIs matters on the way in; lengthIs is looked at in CheckOutArgs.
    if (a.sizeIs.empty() || !IsArrayKind(a.kind)) continue;
    uint64_t count = 0;
    // The count must itself be an in argument. One that is absent, null or not a number fails the
    // call.
    if (!CountValue(ArgValue(method, a.sizeIs, args, false), count)) {
      error = "argument '" + a.sizeIs + "' must count the entries of '" + a.name + "'";
      return false;
    }
    // The limit also holds for pure out arrays, where the count is the only sign of how much is
    // asked for.
    const uint64_t limit = a.kind == EArgKind::Bytes ? MaxBytesLength : MaxArrayLength;
    if (count > limit) {
      error = "argument '" + a.sizeIs + "' asks for " + std::to_string(count) + " entries of '" + a.name +
              "', at most " + Limit(a.kind) + " travel";
      return false;
    }
    if (a.dir & ArgIn) {
      const size_t given = Entries(*ArgValue(method, a.name, args, false), a.kind);
      if (given != count) {
        error = "argument '" + a.name + "' holds " + std::to_string(given) + " entries, '" + a.sizeIs + "' says " +
                std::to_string(count);
        return false;
      }
    }
  }
  return true;
}

// Tests only the values that are present; an out argument that was not set is no error here.
bool CheckOutArgs(const SMethodInfo& method, const Json& out, std::string& error, const Json& in) {
  if (!out.is_object()) {
    error = "out must be an object";
    return false;
  }
  for (auto it = out.begin(); it != out.end(); ++it) {
    const SArgInfo* found = nullptr;
    // In arguments do not match, so returning a value under the name of a pure in argument is
    // refused like an unknown name.
    for (const SArgInfo& a : method.args)
      if ((a.dir & ArgOut) && a.name == it.key()) found = &a;
    if (!found) {
      error = "'" + it.key() + "' is no out argument";
      return false;
    }
    if (!CheckValue(it.value(), found->kind, found->record, error)) {
      error = "out argument '" + found->name + "': " + error;
      return false;
    }
    if (!IsArrayKind(found->kind)) continue;
    const size_t entries = Entries(it.value(), found->kind);
    uint64_t count = 0;
    // The count is an out value (inout) or, when the call's in values are known, an in value.
    if (!found->sizeIs.empty() && (CountValue(ArgValue(method, found->sizeIs, out, true), count) ||
                                   CountValue(ArgValue(method, found->sizeIs, in, false), count)) &&
        entries > count) {
      error = "out argument '" + found->name + "' holds " + std::to_string(entries) + " entries, '" + found->sizeIs +
              "' allows " + std::to_string(count);
      return false;
    }
    // sizeIs is a capacity, lengthIs the exact number. With a size of 10 and a length of 3, three
    // entries pass, four fail here, and eleven already fail above.
    if (!found->lengthIs.empty() && CountValue(ArgValue(method, found->lengthIs, out, true), count) && entries != count) {
      error = "out argument '" + found->name + "' holds " + std::to_string(entries) + " entries, '" +
              found->lengthIs + "' says " + std::to_string(count);
      return false;
    }
  }
  return true;
}

// Takes the same two shapes as the checks: positional in values, or out values by name. It is
// tolerant where they are strict, leaving out what is absent instead of failing.
std::string TraceArgs(const SMethodInfo& method, const Json& values, bool byName) {
  std::string text;
  size_t n = 0;
  for (const SArgInfo& a : method.args) {
    const Json* value = nullptr;
    if (byName) {
      if (!(a.dir & ArgOut) || !values.is_object()) continue;
      auto it = values.find(a.name);
      if (it == values.end()) continue;
      value = &*it;
    } else {
      if (!(a.dir & ArgIn)) continue;
      if (!values.is_array() || n >= values.size()) break;
      // The index moves on for each in argument, secret ones included, so later names stay with
      // their own values.
      value = &values[n++];
    }
    if (!text.empty()) text += ", ";
    // A secret is replaced before anything is formatted, so the trace does not even show its
    // length. The replace handler keeps dump from throwing on text that is not valid UTF-8.
    std::string shown = a.secret ? std::string("****") : value->dump(-1, ' ', false, Json::error_handler_t::replace);
    // A large value (a byte array, a page of records) is traced by its start and its size.
    constexpr size_t kShown = 200;
    if (shown.size() > kShown) {
      // The cut moves back while the first dropped byte continues a UTF-8 character. If a two-byte
      // character fills bytes 199 and 200, the cut goes from 200 to 199 and the whole character is
      // dropped.
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      // The size is read before the assignment takes effect, so it is that of the full text, not
      // of the shortened one.
      shown = shown.substr(0, cut) + "... (" + std::to_string(shown.size()) + " characters)";
    }
    text += a.name + "=" + shown;
  }
  return text;
}

std::string EncodeBytes(const std::vector<uint8_t>& bytes) { return Tools::Base64Encode(bytes.data(), bytes.size()); }

bool DecodeBytes(const std::string& text, std::vector<uint8_t>& out) { return Tools::Base64Decode(text, out); }

Json TimeToJson(const STimeRecord& t) {
  return {{"year", t.year},     {"month", t.month},   {"dayOfWeek", t.dayOfWeek}, {"day", t.day},
          {"hour", t.hour},     {"minute", t.minute}, {"second", t.second},       {"milliseconds", t.milliseconds}};
}

// at() throws when a field is missing, so the value should have passed CheckValue as a time.
STimeRecord TimeFromJson(const Json& v) {
  STimeRecord t;
  t.year = v.at("year").get<uint16_t>();
  t.month = v.at("month").get<uint16_t>();
  t.dayOfWeek = v.at("dayOfWeek").get<uint16_t>();
  t.day = v.at("day").get<uint16_t>();
  t.hour = v.at("hour").get<uint16_t>();
  t.minute = v.at("minute").get<uint16_t>();
  t.second = v.at("second").get<uint16_t>();
  t.milliseconds = v.at("milliseconds").get<uint16_t>();
  return t;
}

// Spreads the positional values over the argument indexes of the table: for in, out, in the list
// becomes first value, null, second value. The frame keeps pointers into the JSON array, which
// must outlive it. Missing values stay null pointers.
SCallFrame::SCallFrame(const SMethodInfo& method, const Json& in, IReferenceResolver* resolver)
    : method(method), inByArg(method.args.size(), nullptr), resolved(method.args.size()), resolver(resolver) {
  size_t n = 0;
  for (size_t i = 0; i < method.args.size(); ++i)
    if ((method.args[i].dir & ArgIn) && in.is_array() && n < in.size()) inByArg[i] = &in[n++];
}

// Out arguments, absent values and indexes past the end all read as one shared null, so the typed
// getters below need no bounds checks of their own.
const Json& SCallFrame::In(size_t arg) const {
  static const Json null;
  return arg < inByArg.size() && inByArg[arg] ? *inByArg[arg] : null;
}

// Tells null from a plain default, which the getters do not: Int32 gives 0 and Bstr an empty text
// for both.
bool SCallFrame::IsNull(size_t arg) const { return In(arg).is_null(); }
// The conversion has no range check; it relies on CheckValue having limited the number to 32 bits.
int32_t SCallFrame::Int32(size_t arg) const {
  const Json& v = In(arg);
  return IsInteger(v) ? v.get<int32_t>() : 0;
}
uint32_t SCallFrame::UInt32(size_t arg) const {
  const Json& v = In(arg);
  return IsInteger(v) ? v.get<uint32_t>() : 0;
}
bool SCallFrame::Bool(size_t arg) const {
  const Json& v = In(arg);
  return v.is_boolean() && v.get<bool>();
}
std::wstring SCallFrame::Bstr(size_t arg) const {
  const Json& v = In(arg);
  return v.is_string() ? Tools::Utf8ToWide(v.get_ref<const std::string&>()) : std::wstring();
}
const Json& SCallFrame::Record(size_t arg) const { return In(arg); }
std::vector<uint8_t> SCallFrame::Bytes(size_t arg) const {
  std::vector<uint8_t> bytes;
  const Json& v = In(arg);
  // A decoding failure is not reported here; CheckValue is where malformed text is refused.
  if (v.is_string()) DecodeBytes(v.get<std::string>(), bytes);
  return bytes;
}
STimeRecord SCallFrame::Time(size_t arg) const {
  const Json& v = In(arg);
  return v.is_object() ? TimeFromJson(v) : STimeRecord{};
}
std::vector<std::wstring> SCallFrame::BstrArray(size_t arg) const {
  std::vector<std::wstring> texts;
  const Json& v = In(arg);
  if (v.is_array())
    for (const Json& entry : v) texts.push_back(entry.is_string() ? Tools::Utf8ToWide(entry.get_ref<const std::string&>()) : std::wstring());
  return texts;
}
const Json& SCallFrame::RecordArray(size_t arg) const {
  // A static array, because the result is a reference; callers can loop over it even when the
  // argument is null.
  static const Json empty = Json::array();
  const Json& v = In(arg);
  return v.is_array() ? v : empty;
}

std::vector<int32_t> SCallFrame::Int32Array(size_t arg) const {
  std::vector<int32_t> values;
  const Json& v = In(arg);
  if (v.is_array())
    for (const Json& entry : v) values.push_back(entry.is_number_integer() ? entry.get<int32_t>() : 0);
  return values;
}
// Resolves every interface argument that came in, and has to run before Interface is used. The
// first failure ends it, and the objects resolved so far stay with the frame. Pure out arguments
// read as null and are skipped.
HRESULT SCallFrame::Prepare() {
  for (size_t arg = 0; arg < method.args.size(); ++arg) {
    const Json& v = In(arg);
    if (method.args[arg].kind != EArgKind::Interface || v.is_null()) continue;
    if (!resolver) return RPC_E_INVALID_OBJECT;
    IUnknown* object = nullptr;
    HRESULT hr = resolver->Resolve(v, method.args[arg].iid, &object);
    if (FAILED(hr)) return hr;
    resolved[arg].Attach(object);
  }
  return S_OK;
}

HRESULT SCallFrame::Interface(size_t arg, IUnknown** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Null sent by the caller is a success with a null pointer. A reference that is not resolved,
  // for instance because Prepare did not run, is an error instead.
  if (arg >= resolved.size() || !resolved[arg]) return In(arg).is_null() ? S_OK : RPC_E_INVALID_OBJECT;
  *out = resolved[arg].Get();
  (*out)->AddRef();
  return S_OK;
}

// The index is the position among all arguments of the method, not among the out ones. A value for
// a pure in argument or an index past the end is silently dropped, and setting an argument twice
// keeps the later value.
void SCallFrame::Set(size_t arg, Json value) {
  if (arg < method.args.size() && (method.args[arg].dir & ArgOut)) out[method.args[arg].name] = std::move(value);
}
void SCallFrame::SetInt32(size_t arg, int32_t value) { Set(arg, value); }
void SCallFrame::SetUInt32(size_t arg, uint32_t value) { Set(arg, value); }
void SCallFrame::SetBool(size_t arg, bool value) { Set(arg, value); }
void SCallFrame::SetBstr(size_t arg, std::wstring_view value) { Set(arg, Tools::WideToUtf8(value)); }
void SCallFrame::SetRecord(size_t arg, Json value) { Set(arg, std::move(value)); }
void SCallFrame::SetBytes(size_t arg, const std::vector<uint8_t>& value) { Set(arg, EncodeBytes(value)); }
void SCallFrame::SetTime(size_t arg, const STimeRecord& value) { Set(arg, TimeToJson(value)); }
void SCallFrame::SetBstrArray(size_t arg, const std::vector<std::wstring>& value) {
  Json texts = Json::array();
  for (const std::wstring& text : value) texts.push_back(Tools::WideToUtf8(text));
  Set(arg, std::move(texts));
}
void SCallFrame::SetInt32Array(size_t arg, const std::vector<int32_t>& value) { Set(arg, Json(value)); }
void SCallFrame::SetRecordArray(size_t arg, Json records) { Set(arg, std::move(records)); }
// Null needs no resolver and is stored as JSON null. A real object is turned into a reference by
// the resolver; if that fails, the out argument stays unset and the caller gets the error.
HRESULT SCallFrame::SetInterface(size_t arg, IUnknown* object) {
  if (!object) {
    Set(arg, nullptr);
    return S_OK;
  }
  if (!resolver || arg >= method.args.size()) return E_UNEXPECTED;
  Json reference;
  HRESULT hr = resolver->Export(object, method.args[arg].iid, reference);
  if (SUCCEEDED(hr)) Set(arg, std::move(reference));
  return hr;
}

}  // namespace Com::Remote
