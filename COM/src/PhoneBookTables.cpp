// The marshalling tables of the user's phone book object: its book interface and its enumerator. The
// entries travel as arrays of records, as many as the caller asked for and as many as the call says.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "COM/ClPhoneBook.h"
#include "COM/PBXTables.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;

constexpr ESlotForm Built = ESlotForm::Built;

// The record is a function-local static because EntriesOut and the Add slot keep its address in
// the interface tables. Its field names have to match the keys that EntryToJson writes and that
// the Add branch reads.
const Com::Remote::SRecordInfo& EntryRecord() {
  static const Com::Remote::SRecordInfo record{"SClPhoneBookEntry",
                                               {{"m_Idx", EArgKind::UInt32},
                                                {"m_Name", EArgKind::Bstr},
                                                {"m_Number", EArgKind::Bstr},
                                                {"m_Status", EArgKind::Int32}}};
  return record;
}

// An array of entries filled by the call: at most `count` of them, `filled` saying how many.
SArgInfo EntriesOut(const char* count, const char* filled) {
  // `count` and `filled` refer to sibling arguments of the same slot by name, "celt" and
  // "pceltFound" in Find for instance, so renaming such an argument means changing both places.
  return SArgInfo{"rgelt", EArgKind::RecordArray, ArgOut, false, &EntryRecord(), IID_IUnknown, count, filled};
}

std::string Text(BSTR text) { return text ? Tools::WideToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }

Json EntryToJson(const SClPhoneBookEntry& e) {
  return {{"m_Idx", e.m_Idx}, {"m_Name", Text(e.m_Name)}, {"m_Number", Text(e.m_Number)},
          {"m_Status", static_cast<int32_t>(e.m_Status)}};
}

// The first `n` records as JSON; every record's strings are freed.
Json EntriesToJson(std::vector<SClPhoneBookEntry>& entries, uint32_t n) {
  Json out = Json::array();
  // The loop covers the whole vector and not just `n`, since records past the filled ones are
  // cleared too. With 5 entries and n = 2, two are converted and five cleared; an `n` above the
  // size cannot read past the end.
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (i < n) out.push_back(EntryToJson(entries[i]));
    SClPhoneBookEnum::SPhoneBookCopy::Clear(entries[i]);
  }
  return out;
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  SArgInfo searchText = B("szSearchFor");
  searchText.nullable = true;
  // CallBuilt finds a slot by the name given here and reads arguments by their position in the
  // list. For Find, 0 is the search text, 1 the wanted number, 2 the array and 3 the found number.
  all.push_back({IClPhoneBook::Iid, "IClPhoneBook", {
      {"Find", Built, {searchText, U("celt"), EntriesOut("celt", "pceltFound"), Out("pceltFound", EArgKind::UInt32)}},
      {"Delete", Built, {U("idx")}},
      {"Add", Built, {SArgInfo{"pNewEntry", EArgKind::Record, ArgIn, false, &EntryRecord()}}},
      {"Count", Built, {Out("pNumItems", EArgKind::UInt32)}},
      {"CommitChanges", Built, {}, "SClPhoneBook::CommitChanges()"}}});
  all.push_back({IClPhoneBookEnum::Iid, "IClPhoneBookEnum", {
      {"Next", Built, {U("celt"), EntriesOut("celt", "pceltFetched"), Out("pceltFetched", EArgKind::UInt32)}},
      {"Skip", Built, {U("celt")}},
      {"Reset", Built, {}},
      {"Clone", Built, {OutItf("ppEnum", IClPhoneBookEnum::Iid)}}}});
  return all;
}

// Room for `celt` entries (never none: the methods want an array even for 0); the wire keeps `celt`
// within its array limit, a direct caller is held to it.
bool Room(uint32_t celt, std::vector<SClPhoneBookEntry>& entries) {
  if (celt > Com::Remote::MaxArrayLength) return false;
  entries.resize(celt > 0 ? celt : 1);
  return true;
}

HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  std::vector<SClPhoneBookEntry> entries;
  if (itf.iid == IClPhoneBookEnum::Iid)
    return CallEnumSlot<IClPhoneBookEnum, SClPhoneBookEnum::SPhoneBookCopy>(object, name, f, EntryToJson);
  auto* self = static_cast<IClPhoneBook*>(object);
  if (name == "Find") {
    if (!Room(f.UInt32(1), entries)) return E_INVALIDARG;
    // The local copy keeps the characters alive for the whole call. A null search text is passed
    // on as null and not as an empty string.
    const std::wstring text = f.Bstr(0);
    uint32_t found = 0;
    const HRESULT hr = self->Find(f.IsNull(0) ? nullptr : text.c_str(), f.UInt32(1), entries.data(), &found);
    // After a failure the count is not relied on: zero sends an empty array, while EntriesToJson
    // still clears every record. S_FALSE counts as success, so a partly filled array is kept.
    if (!SUCCEEDED(hr)) found = 0;
    f.SetRecordArray(2, EntriesToJson(entries, found));
    f.SetUInt32(3, found);
    return hr;
  }
  if (name == "Delete") return self->Delete(f.UInt32(0));
  if (name == "Add") {
    const Json& in = f.Record(0);
    // The strings allocated here belong to this function and are freed after Add whatever it
    // returns, so Add has to copy what it keeps.
    SClPhoneBookEntry entry;
    entry.m_Idx = in["m_Idx"].get<uint32_t>();
    entry.m_Name = SysAllocString(Tools::Utf8ToWide(in["m_Name"].get<std::string>()).c_str());
    entry.m_Number = SysAllocString(Tools::Utf8ToWide(in["m_Number"].get<std::string>()).c_str());
    entry.m_Status = static_cast<SClPhoneBookEntryStatus>(in["m_Status"].get<int32_t>());
    const HRESULT hr = self->Add(&entry);
    SClPhoneBookEnum::SPhoneBookCopy::Clear(entry);
    return hr;
  }
  if (name == "Count") {
    uint32_t count = 0;
    const HRESULT hr = self->Count(&count);
    if (SUCCEEDED(hr)) f.SetUInt32(0, count);
    return hr;
  }
  if (name == "CommitChanges") return self->CommitChanges();
  return E_NOTIMPL;
}

// A named array with static storage is needed because a string literal cannot be a template
// argument.
constexpr char kPrefix[] = "SClPhoneBook::";

// Must equal the number of interfaces MakeInterfaces pushes, as the stubs are made for indices 0
// up to this count minus one.
constexpr size_t kInterfaceCount = 2;

}  // namespace

const std::vector<SInterfaceInfo>& PhoneBookInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

void RegisterPhoneBookTables() {
  // The public function and the static object below can both run the registration; the flag lets
  // it happen once.
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&PhoneBookInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(PhoneBookInterfaces(), stubs);
  });
}

namespace {
struct SRegistration {
  SRegistration() { RegisterPhoneBookTables(); }
} g_registration;
}  // namespace

}  // namespace AdminCom
