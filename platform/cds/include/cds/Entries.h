// Records of the configuration store (entries) and the in-memory collections that hold them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cds/Base.h"
#include "cds/Fields.h"

namespace SConfigStore {

namespace Detail {
struct EntryData;
struct CollectionData;
struct TableDef;
}  // namespace Detail

class CMChangeInterest;
class CMLibManager;
namespace STarvoServer { class CMTarvoServerFacade; }

// Common part of every record handle. Copies share the record; Clone() gives a detached copy.
class CMEntry : public CMObject {
public:
  CMEntry() = default;
  explicit CMEntry(std::shared_ptr<Detail::EntryData> data);

  // true: write the record (insert when new; a record changed meanwhile by another writer raises
  // CMSDBConcurrencyException); false: read it again from the store.
  void Update(bool write = true);
  // Deletes the record from the store.
  void Delete();
  int get_SecondsSinceLastReload() const;
  bool IsNew() const;
  // A change interest for this record's table, with its key when forEntry is set (not registered).
  CMChangeInterest CreateInterestTemplate(bool forEntry) const;
  // The record's store table name ("Users", "Port", ...).
  std::wstring GetTableName() const;

  // Field access by name, for tools: the text form of a field (secrets never: "xxx" when set), and
  // assignment from text (secrets are encrypted when written). Unknown names raise CMSArgumentException.
  std::vector<std::wstring> GetFieldNames() const;
  std::wstring GetFieldText(const std::wstring& field) const;
  bool IsFieldNull(const std::wstring& field) const;
  void SetFieldText(const std::wstring& field, const std::wstring& text);
  void SetFieldNull(const std::wstring& field);

  std::shared_ptr<Detail::EntryData> DataHandle() const;

protected:
  static std::shared_ptr<Detail::EntryData> NewData(const Detail::TableDef& table);
  std::shared_ptr<Detail::EntryData> CloneData() const;
  Detail::EntryData& Data() const;  // raises CMException on an empty handle

  bool IsNullField(int column) const;
  int64_t GetIntField(int column) const;
  double GetRealField(int column) const;
  std::wstring GetTextField(int column) const;
  std::wstring GetSecretField(int column) const;
  CMSGuid GetGuidField(int column) const;
  CMSDateTime GetTimeField(int column) const;
  void SetNullField(int column);
  void SetIntField(int column, int64_t value);
  void SetRealField(int column, double value);
  void SetTextField(int column, const std::wstring& value);
  void SetSecretField(int column, const std::wstring& value);
  void SetGuidField(int column, const CMSGuid& value);
  void SetTimeField(int column, const CMSDateTime& value);
  std::shared_ptr<Detail::CollectionData> SubCollection(int index) const;
};

#define CDS_COLUMN_ENUM(name, kind) col_##name,
#define CDS_NULL_TESTS(name)                                                       \
  bool get_Is##name##Null() const { return IsNullField(col_##name); }             \
  bool get_is##name##Null() const { return IsNullField(col_##name); }             \
  void set_##name##Null() { SetNullField(col_##name); }
#define CDS_FIELD_Int(name)                                                        \
  int get_##name() const { return static_cast<int>(GetIntField(col_##name)); }    \
  void set_##name(int v) { SetIntField(col_##name, v); }                           \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Bool(name)                                                       \
  bool get_##name() const { return GetIntField(col_##name) != 0; }                \
  void set_##name(bool v) { SetIntField(col_##name, v ? 1 : 0); }                  \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Byte(name)                                                                 \
  unsigned char get_##name() const { return static_cast<unsigned char>(GetIntField(col_##name)); } \
  void set_##name(unsigned char v) { SetIntField(col_##name, v); }                           \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Real(name)                                                       \
  double get_##name() const { return GetRealField(col_##name); }                   \
  void set_##name(double v) { SetRealField(col_##name, v); }                       \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Text(name)                                                       \
  std::wstring get_##name() const { return GetTextField(col_##name); }             \
  void set_##name(const std::wstring& v) { SetTextField(col_##name, v); }          \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Secret(name)                                                     \
  std::wstring get_##name##Decrypted() const { return GetSecretField(col_##name); } \
  void set_##name(const std::wstring& clear) { SetSecretField(col_##name, clear); } \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Connection(name) CDS_FIELD_Text(name)
#define CDS_FIELD_Guid(name)                                                       \
  CMSGuid get_##name() const { return GetGuidField(col_##name); }                  \
  void set_##name(const CMSGuid& v) { SetGuidField(col_##name, v); }               \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_Time(name)                                                       \
  CMSDateTime get_##name() const { return GetTimeField(col_##name); }              \
  void set_##name(const CMSDateTime& v) { SetTimeField(col_##name, v); }           \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_CdrMode(name)                                                                        \
  CMSLogCDRMode get_##name() const { return static_cast<CMSLogCDRMode>(GetIntField(col_##name)); }     \
  void set_##name(CMSLogCDRMode v) { SetIntField(col_##name, static_cast<int>(v)); }                   \
  CDS_NULL_TESTS(name)
#define CDS_FIELD_ACCESSORS(name, kind) CDS_FIELD_##kind(name)

#define CDS_ENTRY_CLASS(Class, FIELDS)                                                   \
public:                                                                                  \
  enum Column { FIELDS(CDS_COLUMN_ENUM) ColumnCount };                                   \
  Class() = default;                                                                     \
  explicit Class(std::shared_ptr<Detail::EntryData> data) : CMEntry(std::move(data)) {}  \
  static Class New() { return Class(NewData(Table())); }                                 \
  Class Clone() const { return Class(CloneData()); }                                     \
  static const Detail::TableDef& Table();                                                \
  FIELDS(CDS_FIELD_ACCESSORS)

// Collections: records in memory, probed by primary key or by a local index. Safe for concurrent use.
class CMCollectionBase : public CMObject {
public:
  CMCollectionBase() = default;
  int get_Count() const;
  void ClearLocalCollection();
  bool ContainsObjectByPrimaryKey(int key) const;
  bool RemoveByPrimaryKey(int key);
  // Cursor over the records; -1 stands before the first one.
  int get_CurrentPos() const;
  void set_CurrentPos(int pos);

  std::shared_ptr<Detail::CollectionData> DataHandle() const;
  explicit CMCollectionBase(std::shared_ptr<Detail::CollectionData> data);

protected:
  explicit CMCollectionBase(const Detail::TableDef* table);
  Detail::CollectionData& Data() const;
  std::shared_ptr<Detail::EntryData> ItemData(int index) const;
  std::shared_ptr<Detail::EntryData> KeyData(int key) const;  // raises CMSArgumentException
  void AddData(const std::shared_ptr<Detail::EntryData>& entry);
  void RemoveData(const std::shared_ptr<Detail::EntryData>& entry);
  bool ContainsByIndex(const char* index, const std::wstring& key) const;
  std::shared_ptr<Detail::EntryData> IndexData(const char* index, const std::wstring& key) const;
  void FilterCopyData(const CMCollectionBase& source, const std::wstring& text);
};

template <class E>
class CMPrimaryCollection : public CMCollectionBase {
public:
  using Entry = E;
  CMPrimaryCollection() = default;
  explicit CMPrimaryCollection(bool create) : CMCollectionBase(create ? &E::Table() : nullptr) {}
  explicit CMPrimaryCollection(std::shared_ptr<Detail::CollectionData> data)
      : CMCollectionBase(std::move(data)) {}

  E get_Item(int index) const { return E(ItemData(index)); }
  E GetObjectByPrimaryKey(int key) const { return E(KeyData(key)); }
  void Add(const E& entry) { AddData(entry.DataHandle()); }
  void Remove(const E& entry) { RemoveData(entry.DataHandle()); }
  // Copies the records of source whose name-like fields contain text (any letter case; all for "").
  void FilterCopyFrom(const CMPrimaryCollection& source, const std::wstring& text) { FilterCopyData(source, text); }
};

namespace SGroups {
class CMGroupMemberEntry : public CMEntry { CDS_ENTRY_CLASS(CMGroupMemberEntry, CDS_GROUP_MEMBER_FIELDS) };
using CMGroupMemberPrimaryCollection = CMPrimaryCollection<CMGroupMemberEntry>;
}  // namespace SGroups

namespace STarvoServer {

class CMInternalNumberEntry : public CMEntry { CDS_ENTRY_CLASS(CMInternalNumberEntry, CDS_INTERNAL_NUMBER_FIELDS) };
class CMMobileNumberEntry : public CMEntry { CDS_ENTRY_CLASS(CMMobileNumberEntry, CDS_MOBILE_NUMBER_FIELDS) };
class CMParallelCallNumberEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMParallelCallNumberEntry, CDS_PARALLEL_CALL_NUMBER_FIELDS)
};
class CMUserNTAccountEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMUserNTAccountEntry, CDS_NT_ACCOUNT_FIELDS)
  // The account's security identifier text, under the name the administration objects read it by.
  std::wstring get_NTAccount() const { return get_Account(); }
};
class CMSignalRelationEntry : public CMEntry { CDS_ENTRY_CLASS(CMSignalRelationEntry, CDS_SIGNAL_RELATION_FIELDS) };
class CMPublicAccessPrefixEntry : public CMEntry { CDS_ENTRY_CLASS(CMPublicAccessPrefixEntry, CDS_PUBLIC_ACCESS_PREFIX_FIELDS) };
class CMPortPublicNumberEntry : public CMEntry { CDS_ENTRY_CLASS(CMPortPublicNumberEntry, CDS_PORT_PUBLIC_NUMBER_FIELDS) };
class CMPortNumberRangeEntry : public CMEntry { CDS_ENTRY_CLASS(CMPortNumberRangeEntry, CDS_PORT_NUMBER_RANGE_FIELDS) };
class CMPortBundleLineOutNumReplEntry : public CMEntry { CDS_ENTRY_CLASS(CMPortBundleLineOutNumReplEntry, CDS_PORT_LINE_OUT_FIELDS) };
class CMTrunkGroupPortEntry : public CMEntry { CDS_ENTRY_CLASS(CMTrunkGroupPortEntry, CDS_TRUNK_GROUP_PORT_FIELDS) };
class CMRoutingRecordEntry : public CMEntry { CDS_ENTRY_CLASS(CMRoutingRecordEntry, CDS_ROUTING_RECORD_FIELDS) };
class CMNumberReplacementEntry : public CMEntry { CDS_ENTRY_CLASS(CMNumberReplacementEntry, CDS_NUMBER_REPLACEMENT_FIELDS) };
class CMPBXPhonebookEntry : public CMEntry { CDS_ENTRY_CLASS(CMPBXPhonebookEntry, CDS_PHONEBOOK_FIELDS) };
class CMCurrentUserDeviceEntry : public CMEntry { CDS_ENTRY_CLASS(CMCurrentUserDeviceEntry, CDS_CURRENT_USER_DEVICE_FIELDS) };
class CMCurrentPortDeviceEntry : public CMEntry { CDS_ENTRY_CLASS(CMCurrentPortDeviceEntry, CDS_CURRENT_PORT_DEVICE_FIELDS) };
class CMMatchingRoutedNumberEntry : public CMEntry { CDS_ENTRY_CLASS(CMMatchingRoutedNumberEntry, CDS_ROUTED_NUMBER_MATCH_FIELDS) };
class CMPortSelectionEntry : public CMEntry { CDS_ENTRY_CLASS(CMPortSelectionEntry, CDS_PORT_SELECTION_FIELDS) };
class CMNumberOwnerListEntry : public CMEntry { CDS_ENTRY_CLASS(CMNumberOwnerListEntry, CDS_NUMBER_OWNER_FIELDS) };
class CMNamesByNumberEntry : public CMEntry { CDS_ENTRY_CLASS(CMNamesByNumberEntry, CDS_NAMES_BY_NUMBER_FIELDS) };
class CMPBXPhoneBookListEntry : public CMEntry { CDS_ENTRY_CLASS(CMPBXPhoneBookListEntry, CDS_PBX_PHONEBOOK_LIST_FIELDS) };
class CMNumberReplacement : public CMEntry { CDS_ENTRY_CLASS(CMNumberReplacement, CDS_PARSED_REPLACEMENT_FIELDS) };
class CMValueListItem : public CMEntry { CDS_ENTRY_CLASS(CMValueListItem, CDS_VALUE_LIST_ITEM_FIELDS) };
class CMUserPhoneCallListEntry : public CMEntry { CDS_ENTRY_CLASS(CMUserPhoneCallListEntry, CDS_USER_PHONE_CALL_FIELDS) };
class CMRedialItemEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMRedialItemEntry, CDS_REDIAL_ITEM_FIELDS)
  // The item's key, under the name the administration objects read it by.
  int get_Id() const { return get_RedialItemID(); }
};
class CMUserPhoneCallbackRequestEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMUserPhoneCallbackRequestEntry, CDS_CALLBACK_REQUEST_FIELDS)
};
class CMLcrRateEntry : public CMEntry { CDS_ENTRY_CLASS(CMLcrRateEntry, CDS_LCR_RATE_FIELDS) };
class CMUserIntrusionNumberEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMUserIntrusionNumberEntry, CDS_INTRUSION_NUMBER_FIELDS)
};
class CMNumberMappingEntry : public CMEntry { CDS_ENTRY_CLASS(CMNumberMappingEntry, CDS_NUMBER_MAPPING_FIELDS) };

// What became of a call offered to a user, as his phone-call list shows it. 6 has no name: it is
// what a routing script writes for a state it does not know.
enum CMSPCState : int {
  Accepted = 0,
  NotAccepted = 1,
  AskedForCallback = 2,
  CalledBack = 3,
  DivertedPickedUp = 4,
  DivertedToVoicemail = 5,
  UnknownState = 6,
  AcceptedByTransfer = 7,
};

// The callback state of a phone-call entry and of a callback request.
enum CMSPCBState : int { NoCallback = 0, CallbackRequested = 1, CallbackCompleted = 2 };

using CMInternalNumberPrimaryCollection = CMPrimaryCollection<CMInternalNumberEntry>;
using CMMobileNumberPrimaryCollection = CMPrimaryCollection<CMMobileNumberEntry>;
using CMParallelCallNumberPrimaryCollection = CMPrimaryCollection<CMParallelCallNumberEntry>;
using CMPublicAccessPrefixPrimaryCollection = CMPrimaryCollection<CMPublicAccessPrefixEntry>;
using CMPortPublicNumberPrimaryCollection = CMPrimaryCollection<CMPortPublicNumberEntry>;
using CMPortNumberRangePrimaryCollection = CMPrimaryCollection<CMPortNumberRangeEntry>;
using CMPortBundleLineOutNumReplPrimaryCollection = CMPrimaryCollection<CMPortBundleLineOutNumReplEntry>;
using CMTrunkGroupPortPrimaryCollection = CMPrimaryCollection<CMTrunkGroupPortEntry>;
using CMRoutingRecordPrimaryCollection = CMPrimaryCollection<CMRoutingRecordEntry>;
using CMNumberReplacementPrimaryCollection = CMPrimaryCollection<CMNumberReplacementEntry>;
using CMPBXPhonebookPrimaryCollection = CMPrimaryCollection<CMPBXPhonebookEntry>;
using CMMatchingRoutedNumberPrimaryCollection = CMPrimaryCollection<CMMatchingRoutedNumberEntry>;
using CMPortSelectionPrimaryCollection = CMPrimaryCollection<CMPortSelectionEntry>;
using CMNumberOwnerListPrimaryCollection = CMPrimaryCollection<CMNumberOwnerListEntry>;
using CMNamesByNumberPrimaryCollection = CMPrimaryCollection<CMNamesByNumberEntry>;
// The server's phone book: users and editable entries together.
using CMPBXPhoneBookListCollection = CMPrimaryCollection<CMPBXPhoneBookListEntry>;
using CMNumberReplacementList = CMPrimaryCollection<CMNumberReplacement>;
using CMValueList = CMPrimaryCollection<CMValueListItem>;
using CMLcrRatePrimaryCollection = CMPrimaryCollection<CMLcrRateEntry>;
using CMUserPhoneCallListPrimaryCollection = CMPrimaryCollection<CMUserPhoneCallListEntry>;
using CMUserPhoneCallbackRequestPrimaryCollection = CMPrimaryCollection<CMUserPhoneCallbackRequestEntry>;
using CMRedialItemEntryCollection = CMPrimaryCollection<CMRedialItemEntry>;
using CMNumberMappingPrimaryCollection = CMPrimaryCollection<CMNumberMappingEntry>;
// Other names of the same types, as callers spell them.
using CMInternalNumberEntryCollection = CMInternalNumberPrimaryCollection;
using CMPBXPhoneBookPrimaryCollection = CMPBXPhonebookPrimaryCollection;
using CMPhoneBookEntry = CMPBXPhonebookEntry;
using CMPhoneBookEntryCollection = CMPBXPhonebookPrimaryCollection;
using CMEditablePhonebookEntry = CMPBXPhonebookEntry;
using CMUserNTAccountPrimaryCollection = CMPrimaryCollection<CMUserNTAccountEntry>;

class CMUserEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMUserEntry, CDS_USER_FIELDS)
  CMInternalNumberPrimaryCollection get_InternalNumberEntryCollection() const;
  CMMobileNumberPrimaryCollection get_MobileNumberEntryCollection() const;
  // The same mobile numbers, under the name the routing scripts' user object reads them by.
  CMMobileNumberPrimaryCollection get_MobileIdentificationNumberEntryCollection() const {
    return get_MobileNumberEntryCollection();
  }
  CMParallelCallNumberPrimaryCollection get_ParallelCallEntryCollection() const;
  // The accounts of the operating system this user is (new ones are stored with the user's Update).
  CMUserNTAccountPrimaryCollection get_NTAccountEntryCollection() const;
  // Makes `accounts` the user's whole account list when the user is next written (Update): the stored
  // accounts go and these come in, in the same transaction. A re-read drops the replacement.
  void ReplaceNTAccounts(const CMUserNTAccountPrimaryCollection& accounts);
  // The user's own phone book, read from the store (the record must be stored): the whole book for ""
  // and "%s", else the entries whose name contains the text or whose number begins with it.
  CMPhoneBookEntryCollection GetPhoneBook(const std::wstring& filter) const;
  // Makes `book` the user's whole phone book, in one transaction: entries it no longer holds are
  // deleted, new ones added, changed ones written. An entry changed meanwhile by another writer raises
  // CMSDBConcurrencyException and leaves the stored book as it was; an entry of another user's book
  // raises CMSArgumentException.
  void SetPhoneBook(const CMPhoneBookEntryCollection& book);
  // The configuration data the user's client programs keep with the user: bytes the store does not
  // interpret, empty when none was written (the record must be stored). SetUserConfigData replaces
  // them at once, in a transaction of its own; a record not changed meanwhile stays writable.
  std::vector<unsigned char> GetUserConfigData() const;
  void SetUserConfigData(const std::vector<unsigned char>& data);
  // The user's e-mail address (also where voicemail goes), under its other name.
  std::wstring get_EMailAddr() const { return get_EMail(); }
  void set_EMailAddr(const std::wstring& address) { set_EMail(address); }
  bool get_IsEMailAddrNull() const { return get_IsEMailNull(); }
  // The remote-inquiry PIN is written in clear, like the password; the store encrypts both.
  void set_RIPINDecrypted(const std::wstring& pin) { set_RIPIN(pin); }
  // The user's offset from UTC in minutes, now. Users live in the server's local zone.
  int GetUTCBias(STarvoServer::CMTarvoServerFacade& facade) const;
  // Signal relations (type 1 status, 2 call notification): the users that receive this user's
  // signals, and the users whose signals this user receives. Read once per record, then kept.
  CMSIntList GetSignalDestinations(STarvoServer::CMTarvoServerFacade& facade, int signalType) const;
  CMSIntList GetSignalSenders(STarvoServer::CMTarvoServerFacade& facade, int signalType) const;
  bool HasSignalRelations() const;

  // Appends an entry to this user's phone-call list (the record must be stored). The entry takes the
  // callback state of a callback request already stored for the same call and user.
  void AddPhoneCall(STarvoServer::CMTarvoServerFacade& facade, int phoneCallId, const std::wstring& callingNumber,
                    const std::wstring& callingName, CMSPCState state, const CMSDateTime& time,
                    const std::wstring& calledNumber, const std::wstring& calledName);
  // Appends the item's number, name and time to this user's redial list (the item's own user id and
  // key are not used).
  void AddRedialItem(STarvoServer::CMTarvoServerFacade& facade, const CMRedialItemEntry& item);
  // Empty this user's redial list or phone-call list (after the entries still being written).
  void DeleteRedialItems(STarvoServer::CMTarvoServerFacade& facade);
  void DeleteUserPhoneCalls(STarvoServer::CMTarvoServerFacade& facade);

  // The user's lists as stored, read afresh after the entries still being written (the record must be
  // stored): phone calls and redial items oldest first, callback requests in the order they came.
  CMUserPhoneCallListPrimaryCollection GetUserPhoneCallList() const;
  CMUserPhoneCallbackRequestPrimaryCollection GetUserPhoneCallbackRequests() const;
  CMRedialItemEntryCollection GetRedialItems() const;
  // Deletions from the lists, queued behind the entries still being written: whole lists, or the
  // phone-call entries and callback requests of one call (`phoneCallId`, as the lists show it), or
  // one redial item by its key. A key that matches nothing changes nothing.
  void DeleteUserPhoneCallbackRequests();
  void DeleteUserPhoneCallbackRequest(int phoneCallId);
  void DeleteUserPhoneCall(int phoneCallId);
  void DeleteRedialItem(int redialItemId);
  // Sets the state of the user's callback requests of a call, and the callback state of the
  // phone-call entries of that call with it (`state` 0 to 2, else CMSArgumentException).
  void SetUserPhoneCallbackRequestState(int phoneCallId, int state);

  // The groups this user is a member of, in the order of their membership records.
  SGroups::CMGroupMemberPrimaryCollection get_MembershipEntryCollection() const;
  // The numbers whose callers may break into this user's calls, read from the store and joined by
  // ";" in their order (empty when there are none; the record must be stored).
  std::wstring GetIntrusionNumbers() const;
};

class CMLocationEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMLocationEntry, CDS_LOCATION_FIELDS)
  CMPublicAccessPrefixPrimaryCollection get_PublicAccessPrefixEntryCollection() const;
};

class CMPortEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMPortEntry, CDS_PORT_FIELDS)
  std::wstring get_PortName() const { return get_Name(); }
  CMPortPublicNumberPrimaryCollection get_PortPublicNumberEntryCollection() const;
  CMPortNumberRangePrimaryCollection get_PortNumberRangeEntryCollection() const;
  CMPortBundleLineOutNumReplPrimaryCollection get_PortBundleLineOutNumReplEntryCollection() const;
};

class CMTrunkGroupEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMTrunkGroupEntry, CDS_TRUNK_GROUP_FIELDS)
  CMTrunkGroupPortPrimaryCollection get_PortEntryCollection() const;
  CMRoutingRecordPrimaryCollection get_RoutingRecordEntryCollection() const;
};

class CMNumberProfileEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMNumberProfileEntry, CDS_NUMBER_PROFILE_FIELDS)
  CMNumberReplacementPrimaryCollection get_ReplacementEntryCollection() const;
};

class CMUserPrimaryCollection : public CMPrimaryCollection<CMUserEntry> {
public:
  CMUserPrimaryCollection() = default;
  explicit CMUserPrimaryCollection(bool create) : CMPrimaryCollection<CMUserEntry>(create) {}
  explicit CMUserPrimaryCollection(std::shared_ptr<Detail::CollectionData> d)
      : CMPrimaryCollection<CMUserEntry>(std::move(d)) {}

  bool ContainsEntryInLocalCollectionByName(const std::wstring& name) const;
  CMUserEntry GetEntryFromLocalCollectionByName(const std::wstring& name) const;
  bool ContainsEntryInLocalCollectionByH323Alias(const std::wstring& alias) const;
  CMUserEntry GetEntryFromLocalCollectionByH323Alias(const std::wstring& alias) const;
  bool ContainsEntryInLocalCollectionBySIPUserID(const std::wstring& id) const;
  CMUserEntry GetEntryFromLocalCollectionBySIPUserID(const std::wstring& id) const;
  bool ContainsEntryInLocalCollectionByZanduPin(const std::wstring& pin) const;
  CMUserEntry GetEntryFromLocalCollectionByZanduPin(const std::wstring& pin) const;
  bool ContainsEntryInLocalCollectionByAutoLoginPhone(const std::wstring& mac) const;
  CMUserEntry GetEntryFromLocalCollectionByAutoLoginPhone(const std::wstring& mac) const;
  bool ContainsEntryInLocalCollectionByLoginID(const CMSGuid& id) const;
  CMUserEntry GetEntryFromLocalCollectionByLoginID(const CMSGuid& id) const;
  // Raises CMSArgumentException when no cached user has this mobile number.
  CMUserEntry GetUserByMIN(const std::wstring& min) const;

  // Applies a login id that the store already holds to the cached user: 0 done, 1 user not cached.
  int SetLoginID(int userId, const CMSGuid& loginId);
  // Reads the signal relations of every cached user that has none yet; returns how many were read.
  int LoadSignalRelationsForAllUsersWhereMissing(STarvoServer::CMTarvoServerFacade& facade);

  // Keeps the cached users current from the store's changes and passes every change of the store to
  // the interest's evaluators afterwards. The interest needs no table; it is registered here.
  void InitNotificationSystem(CMLibManager& manager, CMChangeInterest& interest);
  void DeInitNotificationSystem();
};

class CMPortPrimaryCollection : public CMPrimaryCollection<CMPortEntry> {
public:
  CMPortPrimaryCollection() = default;
  explicit CMPortPrimaryCollection(bool create) : CMPrimaryCollection<CMPortEntry>(create) {}
  bool ContainsEntryInLocalCollectionByName(const std::wstring& name) const;
  CMPortEntry GetEntryFromLocalCollectionByName(const std::wstring& name) const;
  bool ContainsEntryInLocalCollectionBySipUserID(const std::wstring& id) const;
  CMPortEntry GetEntryFromLocalCollectionBySipUserID(const std::wstring& id) const;
};

class CMLocationPrimaryCollection : public CMPrimaryCollection<CMLocationEntry> {
public:
  CMLocationPrimaryCollection() = default;
  explicit CMLocationPrimaryCollection(bool create) : CMPrimaryCollection<CMLocationEntry>(create) {}
};

class CMNumberProfilePrimaryCollection : public CMPrimaryCollection<CMNumberProfileEntry> {
public:
  CMNumberProfilePrimaryCollection() = default;
  explicit CMNumberProfilePrimaryCollection(bool create) : CMPrimaryCollection<CMNumberProfileEntry>(create) {}
  bool ContainsEntryInLocalCollectionByProfileID(const std::wstring& profileId) const;
  CMNumberProfileEntry GetEntryFromLocalCollectionByProfileID(const std::wstring& profileId) const;
};

using CMTrunkGroupPrimaryCollection = CMPrimaryCollection<CMTrunkGroupEntry>;
using CMCurrentUserDevicePrimaryCollection = CMPrimaryCollection<CMCurrentUserDeviceEntry>;
using CMCurrentPortDevicePrimaryCollection = CMPrimaryCollection<CMCurrentPortDeviceEntry>;

}  // namespace STarvoServer

namespace SUsers {
using CMUserEntry = STarvoServer::CMUserEntry;
}

namespace SGroups {
class CMGroupEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMGroupEntry, CDS_GROUP_FIELDS)
  CMGroupMemberPrimaryCollection get_MemberEntryCollection() const;
  STarvoServer::CMInternalNumberPrimaryCollection get_InternalNumberEntryCollection() const;
};
using CMGroupPrimaryCollection = CMPrimaryCollection<CMGroupEntry>;
}  // namespace SGroups

namespace SFirmware {
class CMFirmwareEntry : public CMEntry {
  CDS_ENTRY_CLASS(CMFirmwareEntry, CDS_FIRMWARE_FIELDS)
  // The names the phones' firmware list reads them by: the kind of phone, the file and its version.
  std::wstring get_PhoneID() const { return get_IsDeviceTypeNull() ? std::wstring() : get_DeviceType(); }
  std::wstring get_FirmwareFile() const { return get_IsFileNameNull() ? std::wstring() : get_FileName(); }
  std::wstring get_FirmwareVersion() const { return get_IsVersionNull() ? std::wstring() : get_Version(); }
};
using CMFirmwarePrimaryCollection = CMPrimaryCollection<CMFirmwareEntry>;
}  // namespace SFirmware

namespace SFiles {
class CMFileListEntry : public CMEntry { CDS_ENTRY_CLASS(CMFileListEntry, CDS_FILE_FIELDS) };
using CMFileListPrimaryCollection = CMPrimaryCollection<CMFileListEntry>;
}  // namespace SFiles

class CMGlobalConfigEntry : public CMEntry { CDS_ENTRY_CLASS(CMGlobalConfigEntry, CDS_GLOBAL_CONFIG_FIELDS) };

}  // namespace SConfigStore
