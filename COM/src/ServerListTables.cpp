// The marshalling tables of the objects the server object hands out over its lists: the server's
// phone books, the least-cost-routing rates with their switches, the users, the recording codecs and
// the firmware configuration with its files. Enumerators travel their elements as arrays of records.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "COM/Firmware.h"
#include "COM/LcrRates.h"
#include "COM/PBXEnumerations.h"
#include "COM/PBXTables.h"
#include "COM/ServerPhoneBook.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using namespace TableHelpers;
using Com::Remote::Json;
using Com::Remote::SFieldInfo;
using Com::Remote::SRecordInfo;

constexpr ESlotForm Built = ESlotForm::Built, Silent = ESlotForm::RetiredS;

// Null becomes an empty string here, so enumerated elements do not tell a missing text from an
// empty one. Where that difference matters, NullableText is used.
std::string Text(BSTR text) { return text ? Tools::WideToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }
// A text of a record as JSON: null for no text.
Json NullableText(BSTR text) { return text ? Json(Text(text)) : Json(nullptr); }
// The reverse of NullableText: anything but a JSON string gives a null BSTR, while "" gives an
// allocated empty one. The difference reaches the phone book's checks, where a null name is
// E_POINTER and an empty one E_INVALIDARG. The caller owns the result.
BSTR NewText(const Json& value) {
  return value.is_string() ? SysAllocString(Tools::Utf8ToWide(value.get<std::string>()).c_str()) : nullptr;
}

// The record descriptions are function-local statics because the argument tables hold pointers to
// them. This one serves both the arguments of Add and Modify and the elements of the editable
// book's enumerator.
const SRecordInfo& EditableEntryRecord() {
  static const SRecordInfo r{"SClEditablePhoneBookEntry",
                             {{"m_Idx", EArgKind::UInt32}, {"m_Name", EArgKind::Bstr}, {"m_Number", EArgKind::Bstr},
                              {"m_Description", EArgKind::Bstr}}};
  return r;
}
// Shared by the two PBX phone book enumerators, whose elements have the same record type. The
// names have to match the keys in the ToJson overload for that type.
const SRecordInfo& PBXBookEntryRecord() {
  static const SRecordInfo r{"SCl12PBXPhoneBookEntry",
                             {{"m_Idx", EArgKind::UInt32}, {"m_Name", EArgKind::Bstr}, {"m_Number", EArgKind::Bstr},
                              {"m_Description", EArgKind::Bstr}, {"m_bEditable", EArgKind::UInt32},
                              {"m_bHide", EArgKind::UInt32}, {"m_Status", EArgKind::Int32}}};
  return r;
}
const SRecordInfo& LcrRateRecord() {
  static const SRecordInfo r{"SClLCRRate",
                             {{"m_RateId", EArgKind::UInt32}, {"m_ShortText", EArgKind::Bstr}, {"m_bUsed", EArgKind::Int32},
                              {"m_bRegistrationRequired", EArgKind::Int32}, {"m_Name", EArgKind::Bstr},
                              {"m_bFlag1", EArgKind::Int32}, {"m_bFax", EArgKind::Int32}, {"m_bFlag2", EArgKind::Int32},
                              {"m_SecondName", EArgKind::Bstr}}};
  return r;
}
const SRecordInfo& UserEntryRecord() {
  static const SRecordInfo r{"SCl9UserEntry",
                             {{"m_UserID", EArgKind::UInt32}, {"m_Name", EArgKind::Bstr}, {"m_Reserved", EArgKind::Bstr}}};
  return r;
}
const SRecordInfo& CodecEntryRecord() {
  static const SRecordInfo r{"SCl7RecordingCodecEntry",
                             {{"m_CodecID", EArgKind::UInt32}, {"m_CodecName", EArgKind::Bstr},
                              {"m_Extension", EArgKind::Bstr}, {"m_EncoderCommandLine", EArgKind::Bstr},
                              {"m_DecoderCommandLine", EArgKind::Bstr}, {"m_MimeType", EArgKind::Bstr}}};
  return r;
}
const SRecordInfo& FirmwareEntryRecord() {
  static const SRecordInfo r{"SClFirmwareEntry",
                             {{"m_PhoneID", EArgKind::Bstr}, {"m_FirmwareFile", EArgKind::Bstr},
                              {"m_FirmwareVersion", EArgKind::Bstr}, {"m_bEnabled", EArgKind::Int32}}};
  return r;
}
// This record has no ToJson overload: the GetAttr branch of CallBuilt builds the JSON itself, with
// NullableText, so that unset texts arrive as null.
const SRecordInfo& FirmwareAttributesRecord() {
  static const SRecordInfo r{"SClFirmwareUpdAttributes",
                             {{"m_bEnabled", EArgKind::Int32}, {"m_ServerName", EArgKind::Bstr},
                              {"m_UserName", EArgKind::Bstr}, {"m_Password", EArgKind::Bstr},
                              {"m_FirmwarePath", EArgKind::Bstr}}};
  return r;
}
// Filled in one place, the GetLCRDataDate branch of CallBuilt, which writes these same six keys.
const SRecordInfo& TimeRecord() {
  static const SRecordInfo r{"SClTime",
                             {{"year", EArgKind::UInt32}, {"month", EArgKind::UInt32}, {"day", EArgKind::UInt32},
                              {"hour", EArgKind::UInt32}, {"minute", EArgKind::UInt32}, {"second", EArgKind::UInt32}}};
  return r;
}

// Each element kind: its record type, its JSON form and how its strings are freed.
Json ToJson(const SClEditablePhoneBookEntry& e) {
  // CallEnum picks among these overloads by the record type of the interface. They only read the
  // record; freeing its strings is left to the copy class named in SElement.
  return {{"m_Idx", e.m_Idx}, {"m_Name", Text(e.m_Name)}, {"m_Number", Text(e.m_Number)},
          {"m_Description", Text(e.m_Description)}};
}
Json ToJson(const SCl12PBXPhoneBookEntry& e) {
  // The status is an enumeration, so it is cast to the Int32 that the record description declares.
  return {{"m_Idx", e.m_Idx},           {"m_Name", Text(e.m_Name)},      {"m_Number", Text(e.m_Number)},
          {"m_Description", Text(e.m_Description)}, {"m_bEditable", e.m_bEditable}, {"m_bHide", e.m_bHide},
          {"m_Status", static_cast<int32_t>(e.m_Status)}};
}
Json ToJson(const SClLCRRate& e) {
  return {{"m_RateId", e.m_RateId}, {"m_ShortText", Text(e.m_ShortText)}, {"m_bUsed", e.m_bUsed},
          {"m_bRegistrationRequired", e.m_bRegistrationRequired}, {"m_Name", Text(e.m_Name)},
          {"m_bFlag1", e.m_bFlag1}, {"m_bFax", e.m_bFax}, {"m_bFlag2", e.m_bFlag2}, {"m_SecondName", Text(e.m_SecondName)}};
}
Json ToJson(const SCl9UserEntry& e) {
  return {{"m_UserID", e.m_UserID}, {"m_Name", Text(e.m_Name)}, {"m_Reserved", Text(e.m_Reserved)}};
}
Json ToJson(const SCl7RecordingCodecEntry& e) {
  return {{"m_CodecID", e.m_CodecID},
          {"m_CodecName", Text(e.m_CodecName)},
          {"m_Extension", Text(e.m_Extension)},
          {"m_EncoderCommandLine", Text(e.m_EncoderCommandLine)},
          {"m_DecoderCommandLine", Text(e.m_DecoderCommandLine)},
          {"m_MimeType", Text(e.m_MimeType)}};
}
Json ToJson(const SClFirmwareEntry& e) {
  return {{"m_PhoneID", Text(e.m_PhoneID)}, {"m_FirmwareFile", Text(e.m_FirmwareFile)},
          {"m_FirmwareVersion", Text(e.m_FirmwareVersion)}, {"m_bEnabled", e.m_bEnabled}};
}

// The primary template is declared but not defined, so using CallEnum with a record type that has
// no specialisation fails to compile instead of picking a wrong way to free it.
template <class Record>
struct SElement;
template <>
struct SElement<SClEditablePhoneBookEntry> {
  using Copy = SClEditablePhoneBookEnum::SEditableCopy;
};
template <>
struct SElement<SCl12PBXPhoneBookEntry> {
  using Copy = SClPBXPhoneBookEnum::SPBXBookCopy;
};
template <>
struct SElement<SClLCRRate> {
  using Copy = SClLCREnum::SRateCopy;
};
// Users and codecs name the generic copy class by record and source element type; the other
// specialisations use an alias from their own enumerator's namespace.
template <>
struct SElement<SCl9UserEntry> {
  using Copy = CUE::GenericCopy<SCl9UserEntry, SUserInfo>;
};
template <>
struct SElement<SCl7RecordingCodecEntry> {
  using Copy = CUE::GenericCopy<SCl7RecordingCodecEntry, SRecordingCodecTable::value_type>;
};
template <>
struct SElement<SClFirmwareEntry> {
  using Copy = SClFirmwareEnum::SFirmwareCopy;
};

// The four enumerator slots of an interface whose elements are `record`; `more` further slots that
// answer E_NOTIMPL follow.
SInterfaceInfo EnumInterface(const IID& iid, const char* name, const SRecordInfo& record, int more = 0) {
  // The table keeps the address of `record`, so it must be one of the static descriptions above.
  // Clone is declared to return the same interface `iid` that the table describes.
  SInterfaceInfo itf{iid, name, {
      {"Next", Built, {U("celt"), SArgInfo{"rgelt", EArgKind::RecordArray, ArgOut, false, &record, IID_IUnknown, "celt",
                                          "pceltFetched"},
                       Out("pceltFetched", EArgKind::UInt32)}},
      {"Skip", Built, {U("celt")}},
      {"Reset", Built, {}},
      {"Clone", Built, {OutItf("ppEnum", iid)}}}};
  // The numbering starts at 1 and the slots come after Clone: with more = 3 the interface gets
  // NotImplemented1 to NotImplemented3 behind the four enumerator slots, seven in all. Their order
  // fixes their slot numbers.
  for (int i = 1; i <= more; ++i) itf.slots.push_back({"NotImplemented" + std::to_string(i), Silent, {}});
  return itf;
}

// A call of an enumerator slot of interface Itf.
template <class Itf>
HRESULT CallEnum(IUnknown* object, const std::string& name, SCallFrame& f) {
  using Record = typename Itf::RecordType;
  // ToJson is overloaded and cannot be passed by name alone, so the lambda fixes the overload
  // through its parameter type.
  return CallEnumSlot<Itf, typename SElement<Record>::Copy>(object, name, f,
                                                          [](const Record& r) { return ToJson(r); });
}

// The returned record owns three new strings, which the caller must free with
// SEditableCopy::Clear. A missing index reads as 0, which Modify rejects and Add replaces with the
// new one.
SClEditablePhoneBookEntry EditableEntryFromJson(const Json& in) {
  SClEditablePhoneBookEntry e;
  e.m_Idx = in.value("m_Idx", 0u);
  e.m_Name = NewText(in["m_Name"]);
  e.m_Number = NewText(in["m_Number"]);
  e.m_Description = NewText(in["m_Description"]);
  return e;
}

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  // The record travels both ways because Add writes the new index into the entry it was given;
  // Modify shares the same description.
  const SArgInfo editable{"pEntry", EArgKind::Record, ArgInOut, false, &EditableEntryRecord()};
  all.push_back({ICl5EditablePhoneBook::Iid, "ICl5EditablePhoneBook", {
      {"Delete", Built, {U("idx")}},
      {"Add", Built, {editable}},
      {"Modify", Built, {editable}},
      {"Count", Built, {Out("pNumItems", EArgKind::UInt32)}}}});
  all.push_back(EnumInterface(ICl5EditablePhoneBookEnum::Iid, "ICl5EditablePhoneBookEnum", EditableEntryRecord()));
  all.push_back(EnumInterface(IClEnumPBXPhoneBook::Iid, "IClEnumPBXPhoneBook", PBXBookEntryRecord()));
  all.push_back(EnumInterface(ICl12EnumPBXPhoneBook::Iid, "ICl12EnumPBXPhoneBook", PBXBookEntryRecord(), 3));
  all.push_back(EnumInterface(IClEnumLCR::Iid, "IClEnumLCR", LcrRateRecord()));
  // The length of `rateIds` is tied to the argument named "count". The array itself is argument 1,
  // the position CallBuilt reads.
  all.push_back({IClLCRConfig::Iid, "IClLCRConfig", {
      {"EnableRate", Built, {U("rateId"), I("bEnable")}},
      {"EnableRates", Built, {U("count"), SArgInfo{"rateIds", EArgKind::Int32Array, ArgIn, false, nullptr, IID_IUnknown,
                                                   "count"}}},
      {"CommitChanges", Built, {}}}});
  all.push_back({ICl4LCRConfig::Iid, "ICl4LCRConfig", {
      {"GetLCRDataDate", Built, {SArgInfo{"date", EArgKind::Record, ArgOut, false, &TimeRecord()}}}}});
  all.push_back(EnumInterface(ICl9EnumUser::Iid, "ICl9EnumUser", UserEntryRecord()));
  all.push_back(EnumInterface(ICl7EnumRecordingCodec::Iid, "ICl7EnumRecordingCodec", CodecEntryRecord()));
  // The placeholder names carry their position counted from 1, so Delete stays the third slot.
  // Removing a placeholder would shift the slots behind it.
  all.push_back({ICl5FirmwareUpdConfig::Iid, "ICl5FirmwareUpdConfig", {
      {"GetAttr", Built, {SArgInfo{"attributes", EArgKind::Record, ArgOut, true, &FirmwareAttributesRecord()}}},
      {"NotImplemented2", Silent, {}},
      {"Delete", Built, {}},
      {"NotImplemented4", Silent, {}},
      {"NotImplemented5", Silent, {}}}});
  all.push_back(EnumInterface(IClEnumFirmware::Iid, "IClEnumFirmware", FirmwareEntryRecord()));
  return all;
}

// The interface is chosen by its iid first and the method by its slot name second. In the blocks
// for the editable book, the rate configuration and the firmware configuration the last method is
// reached without a name test: Modify, EnableRates and GetAttr take whatever name is left. A new
// Built slot there needs its own test before that point. The casts are unchecked, so `object` must
// really be the interface that `itf` describes.
HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  if (itf.iid == ICl5EditablePhoneBook::Iid) {
    auto* self = static_cast<ICl5EditablePhoneBook*>(object);
    if (name == "Delete") return self->Delete(f.UInt32(0));
    if (name == "Count") {
      uint32_t count = 0;
      const HRESULT hr = self->Count(&count);
      // The count is put in the frame only after success, so a failed call leaves the out argument
      // unset.
      if (SUCCEEDED(hr)) f.SetUInt32(0, count);
      return hr;
    }
    // From here on the name is Add or Modify, which share the conversion in both directions.
    SClEditablePhoneBookEntry entry = EditableEntryFromJson(f.Record(0));
    const HRESULT hr = name == "Add" ? self->Add(&entry) : self->Modify(&entry);
    // The JSON has to be built before Clear, since it reads the entry's strings. After an Add it
    // carries the new index: an entry sent with 0 and stored as 17 goes back with 17. It is set
    // whatever the result is.
    Json back = {{"m_Idx", entry.m_Idx}, {"m_Name", NullableText(entry.m_Name)}, {"m_Number", NullableText(entry.m_Number)},
                 {"m_Description", NullableText(entry.m_Description)}};
    SClEditablePhoneBookEnum::SEditableCopy::Clear(entry);
    f.SetRecord(0, std::move(back));
    return hr;
  }
  if (itf.iid == IClLCRConfig::Iid) {
    auto* self = static_cast<IClLCRConfig*>(object);
    if (name == "EnableRate") return self->EnableRate(f.UInt32(0), f.Int32(1));
    if (name == "CommitChanges") return self->CommitChanges();
    // Once the two names above are ruled out, this is EnableRates.
    const std::vector<int32_t> ids = f.Int32Array(1);
    // The frame carries signed numbers, and each is converted modulo 2^32, so an id above
    // 2147483647 that travelled as a negative number gets its value back: -1 becomes 4294967295.
    std::vector<uint32_t> rateIds(ids.begin(), ids.end());
    // The count passed on is the length of the array received, not argument 0, so the callee is
    // never told of more ids than there are.
    return self->EnableRates(static_cast<uint32_t>(rateIds.size()), rateIds.data());
  }
  if (itf.iid == ICl4LCRConfig::Iid) {
    // Only a successful call puts the date in the frame; otherwise the local record is simply
    // dropped.
    SClTime date;
    const HRESULT hr = static_cast<ICl4LCRConfig*>(object)->GetLCRDataDate(&date);
    if (SUCCEEDED(hr))
      f.SetRecord(0, {{"year", date.year}, {"month", date.month}, {"day", date.day}, {"hour", date.hour},
                      {"minute", date.minute}, {"second", date.second}});
    return hr;
  }
  if (itf.iid == ICl5FirmwareUpdConfig::Iid) {
    auto* self = static_cast<ICl5FirmwareUpdConfig*>(object);
    if (name == "Delete") return self->Delete();
    // The record and the strings GetAttr puts in it belong to this function. They are copied into
    // the frame first and released afterwards.
    SClFirmwareUpdAttributes a;
    const HRESULT hr = self->GetAttr(&a);
    if (SUCCEEDED(hr))
      f.SetRecord(0, {{"m_bEnabled", a.m_bEnabled}, {"m_ServerName", NullableText(a.m_ServerName)},
                      {"m_UserName", NullableText(a.m_UserName)}, {"m_Password", NullableText(a.m_Password)},
                      {"m_FirmwarePath", NullableText(a.m_FirmwarePath)}});
    // This runs after failure as well as success, so GetAttr must leave each pointer either null
    // or a valid BSTR.
    for (BSTR* text : {&a.m_ServerName, &a.m_UserName, &a.m_Password, &a.m_FirmwarePath}) {
      // The characters, the password among them, are overwritten before the memory is given back.
      // The null test is for the fill alone; SysFreeString accepts null.
      if (*text) std::fill(*text, *text + SysStringLen(*text), L'\0');
      SysFreeString(*text);
    }
    return hr;
  }
  // Each enumerator interface needs a line of its own here, as the template has to know the type
  // at compile time. An interface listed in MakeInterfaces but absent here would answer E_NOTIMPL.
  if (itf.iid == ICl5EditablePhoneBookEnum::Iid) return CallEnum<ICl5EditablePhoneBookEnum>(object, name, f);
  if (itf.iid == IClEnumPBXPhoneBook::Iid) return CallEnum<IClEnumPBXPhoneBook>(object, name, f);
  if (itf.iid == ICl12EnumPBXPhoneBook::Iid) return CallEnum<ICl12EnumPBXPhoneBook>(object, name, f);
  if (itf.iid == IClEnumLCR::Iid) return CallEnum<IClEnumLCR>(object, name, f);
  if (itf.iid == ICl9EnumUser::Iid) return CallEnum<ICl9EnumUser>(object, name, f);
  if (itf.iid == ICl7EnumRecordingCodec::Iid) return CallEnum<ICl7EnumRecordingCodec>(object, name, f);
  if (itf.iid == IClEnumFirmware::Iid) return CallEnum<IClEnumFirmware>(object, name, f);
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClPBX::";

// Must match the number of interfaces in MakeInterfaces: seven enumerators and four others. It is
// a constant of its own because the list is built at run time and the stubs at compile time.
constexpr size_t kInterfaceCount = 11;

const std::vector<SInterfaceInfo>& ServerListInterfaces() {
  // Built on first use and kept from then on, so the list is ready even when the first caller is a
  // static constructor, and references into it stay valid.
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

void RegisterServerListTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static storage keeps the stubs in existence after the lambda has returned.
    static constexpr auto stubs =
        MakeStubs<&ServerListInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    RegisterTables(ServerListInterfaces(), stubs);
  });
}

// Constructing this object during static initialisation is what registers the tables; nothing else
// here calls the function.
struct SRegistration {
  SRegistration() { RegisterServerListTables(); }
} g_registration;

}  // namespace

}  // namespace AdminCom
