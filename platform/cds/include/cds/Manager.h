// The store's library manager, its server facade, enumerations, change interests and helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cds/Base.h"
#include "cds/Entries.h"

namespace SConfigStore {

namespace Detail {
struct LibManagerData;
struct FacadeData;
struct InterestData;
struct EnumData;
struct Store;
}  // namespace Detail

// An evaluator of store changes: (table name, entry id, deleted, time of change, the interest's
// subscriber number, the interest's table of interest). Called on the thread that polls the store.
using CMDBChangedMessageEvaluator = void (*)(const std::wstring& table, int entryId, bool deleted,
                                             CMSDateTime changedAt, int subscriber,
                                             const std::wstring& tableOfInterest);

// A registration for changes. Without a table it hears every change; with a table it hears changes of
// that table (compared exactly, letter case included) and of its sub-tables ("Port" hears
// "Port#RoutedNumbers"); with an entry id only changes of that record.
class CMChangeInterest : public CMObject {
public:
  CMChangeInterest() = default;  // empty; the setters create the interest on first use
  static CMChangeInterest New();

  void SetTableOfInterest(const std::wstring& table);
  void SetEntryIdOfInterest(int entryId);
  void SetSubscriberNum(int subscriber);
  void AddDBChangedMessageEvaluator(CMDBChangedMessageEvaluator evaluator);
  std::wstring GetTableOfInterest() const;
  int GetEntryIdOfInterest() const;  // 0: every record
  int GetSubscriberNum() const;
  // True when a change of (table, entry) reaches this interest.
  bool Matches(const std::wstring& table, int entryId) const;

  // The interest's data, created on first use.
  std::shared_ptr<Detail::InterestData> DataHandle();
};

// Account name (or SID text) to the ids of its users. Names compare without regard to letter case.
class CMSUserNTAccountList : public CMObject {
public:
  CMSUserNTAccountList() = default;
  explicit CMSUserNTAccountList(std::map<std::wstring, std::vector<int>> byAccount);
  bool ContainsKey(const std::wstring& account) const;
  CMSIntList get_Item(const std::wstring& account) const;  // raises CMSArgumentException when absent
  int get_Count() const;
};

// One number-owner question of a batch (GetMultipleMatchingNumberOwners).
class CMMatchingNumberOwnerRequest : public CMObject {
public:
  CMMatchingNumberOwnerRequest();
  void set_CallingPartyID(int id);
  void set_CallingPartyType(int type);
  void set_Number(const std::wstring& number);
  void set_IncludePublicNumbers(bool on);
  void set_IncludeInternalNumbers(bool on);
  int get_CallingPartyID() const;
  int get_CallingPartyType() const;
  std::wstring get_Number() const;
  bool get_IncludePublicNumbers() const;
  bool get_IncludeInternalNumbers() const;
  int get_PossibleHits() const;
  bool get_OwnNumber() const;
  STarvoServer::CMNumberOwnerListPrimaryCollection get_PrimaryCollection() const;
  void SetResult(int possibleHits, bool ownNumber, const STarvoServer::CMNumberOwnerListPrimaryCollection& owners);

private:
  struct Data;
  Data& D() const;
};

class CMMatchingNumberOwnerRequestList {
public:
  void Add(const CMMatchingNumberOwnerRequest& r) { items_.push_back(r); }
  int get_Count() const { return static_cast<int>(items_.size()); }
  CMMatchingNumberOwnerRequest get_Item(int i) const { return items_.at(static_cast<size_t>(i)); }

private:
  std::vector<CMMatchingNumberOwnerRequest> items_;
};

// A number-format profile split into its inbound and outbound replacements.
class CMParsedNumberFormatProfile {
public:
  STarvoServer::CMNumberReplacementList get_InboundReplacements() const { return inbound_; }
  STarvoServer::CMNumberReplacementList get_OutboundReplacements() const { return outbound_; }
  STarvoServer::CMNumberReplacementList inbound_{true};
  STarvoServer::CMNumberReplacementList outbound_{true};
};

// Named value lists (kind 1: "InternalNumberID" maps internal-number ids to their numbers,
// "LocationID" location ids to their names, "UserID" user ids to their names).
class CMValueLists {
public:
  bool Contains(const std::wstring& name) const { return lists_.count(name) != 0; }
  STarvoServer::CMValueList get_Item(const std::wstring& name) const;  // raises CMSArgumentException
  std::map<std::wstring, STarvoServer::CMValueList> lists_;
};

namespace STarvoServer {

// The server's queries and loads. Loads put the record into the collection passed (replacing a
// record with the same key) and return it. An empty facade raises CMException on every call.
class CMTarvoServerFacade : public CMObject {
public:
  CMTarvoServerFacade() = default;
  explicit CMTarvoServerFacade(std::shared_ptr<Detail::FacadeData> d);

  void CheckClientVersion();
  void InitDatabase();
  void DeleteAllCurrentPortDevices();
  void DeleteAllCurrentUserDevices();
  int GetDBEngineEdition();  // 0: embedded
  void FreeForReuse();

  // Users. Query kinds of the generic string: 1 name, 2 SIP user id, 4 H.323 alias, 6 PIN,
  // 7 auto-login phone (MAC address), 9 every user (text ignored), 12 mobile number (MIN).
  CMUserEntry AddUserByUserID(CMUserPrimaryCollection& users, int userId, bool withRelations);
  CMUserEntry AddUserByGenericString(CMUserPrimaryCollection& users, int kind, const std::wstring& text,
                                     bool withRelations);
  CMUserPrimaryCollection AddMultipleUsersByGenericString(CMUserPrimaryCollection& users, int kind,
                                                          const std::wstring& text, bool withRelations);
  CMUserEntry AddUserByLoginId(CMUserPrimaryCollection& users, const CMSGuid& loginId, bool withRelations);
  CMSGuid ResetLoginID(int userId);  // stores a new login id for the user and returns it
  CMSUserNTAccountList GetAllUserNTAccounts();
  // Destinations of signal type for a list of users (union, in id order); flag: include the users
  // themselves when they are their own destinations.
  CMSIntList GetSignalDestinations(const CMSIntList& userIds, int signalType, CMUserPrimaryCollection& users,
                                   bool flag);

  // Trunks (ports), locations, number-format profiles.
  CMPortEntry AddPortWithPortID(CMPortPrimaryCollection& ports, int portId);
  CMPortEntry AddPortWithH323Alias(CMPortPrimaryCollection& ports, const std::wstring& name);
  CMPortEntry AddPortWithSIPUserID(CMPortPrimaryCollection& ports, const std::wstring& sipUserId);
  CMPortPrimaryCollection GetAllPorts();
  CMLocationEntry AddLocationByID(CMLocationPrimaryCollection& locations, int locationId);  // 0: default
  CMNumberProfileEntry AddNumberFormatProfileByID(CMNumberProfilePrimaryCollection& profiles,
                                                   const std::wstring& profileId);
  CMParsedNumberFormatProfile ParseNumberFormatProfile(const CMNumberProfileEntry& profile,
                                                       const std::wstring& countryCode,
                                                       const std::wstring& areaCode);
  CMTrunkGroupEntry GetTrunkGroup(int trunkGroupId);

  // Matching rules (see the tool's documentation).
  CMMatchingRoutedNumberPrimaryCollection GetMatchingRoutedNumberEntries(
      const std::wstring& number, const std::wstring& number2, int callingPartyId, int callingPartyType,
      const std::wstring& callingNumber, const CMSDateTime& now, bool flag, int& hits, int& prefixes,
      std::wstring& matchedNumber);
  bool IsPublicNumberConfiguredOnTrunk(const std::wstring& number, bool& partial);
  CMNumberOwnerListPrimaryCollection GetMatchingNumberOwners(int callingPartyId, int callingPartyType,
                                                             const std::wstring& number, bool includePublic,
                                                             bool includeInternal, bool firstAttempt,
                                                             int& possibleHits, bool& ownNumber);
  void GetMultipleMatchingNumberOwners(CMMatchingNumberOwnerRequestList& requests);
  CMPortSelectionPrimaryCollection GetPortSelection(int trunkGroupId, int callingPartyId, int callingPartyType,
                                                    const std::wstring& callingNumber,
                                                    const std::wstring& calledNumber);
  CMPBXPhonebookPrimaryCollection GetPBXPhonebook(const std::wstring& namePattern, bool includeUserEntries);
  // The names the store gives a number: the personal phone book of `userId` (when not 0), then the
  // PBX phone book, then (with bit 1 of `mode`) the users whose internal or mobile number it is. The
  // numbers are compared without their blanks, '-', '/', '.', '(' and ')'.
  CMNamesByNumberPrimaryCollection GetNamesByNumber(const std::wstring& number, int mode, int userId = 0);

  // The table of current devices.
  CMSGuid AddCurrentUserDevice(int userId, const std::wstring& version, const std::wstring& ipAddress,
                               const std::wstring& loginIdentity, const CMSDateTime& loginTime, bool cti,
                               int deviceKind);
  CMSGuid AddCurrentPortDevice(int portId, const std::wstring& version, const std::wstring& ipAddress,
                               const std::wstring& loginIdentity, const CMSDateTime& loginTime, bool cti,
                               int deviceKind);
  void DeleteCurrentUserDevice(const CMSGuid& device);
  void DeleteCurrentPortDevice(const CMSGuid& device);
  void SetUserDeviceSignOfLife(const CMSGuid& device, const CMSDateTime& now);
  void SetPortDeviceSignOfLife(const CMSGuid& device, const CMSDateTime& now);
  CMCurrentUserDevicePrimaryCollection GetCurrentUserDevices();
  CMCurrentPortDevicePrimaryCollection GetCurrentPortDevices();

  // Callback requests: user `userId` is asked by `requestingUserId` to call back about call
  // `phoneCallId`. A second request for the same call and the same two users changes the state of the
  // first; the user's phone-call entries of that call take the state as well.
  void AddPhoneCallbackRequest(int phoneCallId, int requestingUserId, const std::wstring& calledNumber,
                               const std::wstring& calledName, int userId, CMSPCBState state);
  // Deletes the callback requests between two users, whichever of them asked.
  void DeletePhoneCallbackRequestByPeers(int callingUserId, int calledUserId);

  // The owner of a trunk's public number (the first trunk that has it): a user named by the number
  // itself or owning its internal number (`userOwner`), or a group owning its internal number
  // (`groupOwner`), with its id and name; neither flag, id 0 and an empty name when nobody owns it.
  void GetPublicNumberOwner(const std::wstring& number, bool& userOwner, bool& groupOwner, int& ownerId,
                            std::wstring& ownerName);
  // The public numbers of trunks that stand for the user's internal numbers, each with the internal
  // number it stands for (the user's first one when the trunk names only the user), by trunk and
  // position.
  CMNumberMappingPrimaryCollection GetUserNumberMappings(int userId);

  // Least-cost-routing rates, in rate-id order. AddLcrRate adds a rate or writes the flag of one the
  // store has; removing a rate the store lacks changes nothing.
  CMLcrRatePrimaryCollection GetLcrRates();
  void AddLcrRate(int rateId, bool enabled);
  void RemoveLcrRate(int rateId);

  // The users whose name (or display name), spelt on a phone keypad, begins with the digits and who
  // own a file of that name in that category (by number: 0 RingTones, 1 CallRoutingScripts,
  // 2 Bitmaps, 3 Announcements, 4 HoldMusic, 8 Skins), in id order. The two flags are not used.
  CMSIntList GetUserByVanitiyNumberAndExistingFile(const std::wstring& digits, const std::wstring& fileName,
                                                   int fileCategory, bool flag1, bool flag2);

  std::shared_ptr<Detail::FacadeData> DataHandle() const;

private:
  Detail::FacadeData& D() const;
};

// Facades handed out in turn. Next on an empty list gives an empty facade.
class CMSTarvoServerFacadeRoundRobinList {
public:
  CMSTarvoServerFacadeRoundRobinList();
  void Add(const CMTarvoServerFacade& facade);
  CMTarvoServerFacade Next();
  int get_Count() const;

private:
  struct Data;
  std::shared_ptr<Data> d_;
};

// Number to owning user, for every internal number of a user and every public number of a trunk
// that names a user. Kept current from the store's changes once initialised.
class CMUserNumberMappingList : public CMObject {
public:
  CMUserNumberMappingList() = default;
  void Initialize(CMLibManager& manager);
  // The user owning the number exactly (0: none); ambiguous when longer numbers begin with it.
  // owners receives one entry (match type UserNumber) for an owned number.
  int GetUserID(const std::wstring& number, bool& ambiguous, CMNumberOwnerListPrimaryCollection& owners);
  // The same; matchedNumber is the number as stored, internalNumber the user's internal number,
  // unique is set for an exact owner.
  int GetUserID(const std::wstring& number, std::wstring& matchedNumber, std::wstring& internalNumber,
                bool& unique, bool& ambiguous);
  int get_Count() const;
};

}  // namespace STarvoServer

// An enumeration: a query over one table whose result is read with a cursor. Handed back to its
// pool with FreeForReuse.
class CMSEnum : public CMObject {
public:
  CMSEnum() = default;
  int Count() const;
  bool MoveFirst();
  bool MoveNext();
  bool HasNext() const;
  void Reset();
  void Clear();
  void FreeForReuse();
  // Writes every new or changed record of the primary collection (one transaction).
  void Update();
  void ExecuteFilterAll(const CMOrderByList& order);
  void ExecuteIDFilter(int id);
  // Records whose field matches a LIKE pattern ("%" any text, "_" one character).
  void ExecuteFilter(const std::wstring& field, const std::wstring& likePattern, const CMOrderByList& order);
  void ExecuteNameFilter(const std::wstring& likePattern, const CMOrderByList& order);

  std::shared_ptr<Detail::EnumData> DataHandle() const;
  explicit CMSEnum(std::shared_ptr<Detail::EnumData> d);

protected:
  Detail::EnumData& D() const;
  std::shared_ptr<Detail::EntryData> CurrentData() const;
  std::shared_ptr<Detail::EntryData> KeyData(int key) const;
  std::shared_ptr<Detail::CollectionData> PrimaryData() const;
};

template <class E, class C = CMPrimaryCollection<E>>
class CMSEnumOf : public CMSEnum {
public:
  CMSEnumOf() = default;
  explicit CMSEnumOf(std::shared_ptr<Detail::EnumData> d) : CMSEnum(std::move(d)) {}
  E GetCurrentObject() const { return E(CurrentData()); }
  E GetObjectByPrimaryKey(int key) const { return E(KeyData(key)); }
  C get_PrimaryCollection() const { return C(PrimaryData()); }
};

namespace SUsers {
class CMUserEnum : public CMSEnumOf<CMUserEntry, STarvoServer::CMUserPrimaryCollection> {
public:
  using CMSEnumOf::CMSEnumOf;
  CMUserEntry AddUserToEnumByUserID(int userId);
  CMValueLists getValueLists(int kind);
};
}  // namespace SUsers

namespace SGroups {
using CMGroupEnum = CMSEnumOf<CMGroupEntry, CMGroupPrimaryCollection>;
}
namespace SFirmware {
using CMFirmwareEnum = CMSEnumOf<CMFirmwareEntry, CMFirmwarePrimaryCollection>;
}
namespace SInternalNumbers {
using CMInternalNumberEnum =
    CMSEnumOf<STarvoServer::CMInternalNumberEntry, STarvoServer::CMInternalNumberPrimaryCollection>;
}
namespace SUserPhoneBook {
class CMUserPhoneBookEnum
    : public CMSEnumOf<STarvoServer::CMPBXPhonebookEntry, STarvoServer::CMPBXPhonebookPrimaryCollection> {
public:
  using CMSEnumOf::CMSEnumOf;
  // The server's phone book, by name: unless `editableOnly`, a line per internal number of every user
  // whose display name (or name) matches the LIKE pattern; then the editable entries whose name
  // matches. With `withUserStatus` a user's line says whether a device of his is logged on.
  STarvoServer::CMPBXPhoneBookListCollection GetPBXPhoneBook(const std::wstring& namePattern, bool editableOnly,
                                                             bool withUserStatus);
};
}  // namespace SUserPhoneBook
namespace SEditablePhoneBook {
// The server's editable phone book: the phone-book entries that belong to no user.
class CMEditablePhonebookEnum
    : public CMSEnumOf<STarvoServer::CMPBXPhonebookEntry, STarvoServer::CMPBXPhonebookPrimaryCollection> {
public:
  using CMSEnumOf::CMSEnumOf;
  using CMSEnum::ExecuteFilter;
  // Every editable entry, by name.
  void ExecuteFilter();
  // The editable entry with that id (none for an unknown id or a user's personal entry).
  void ExecuteFilter(int id);
  // Stores a new entry (its user stays unset), adds it to the enumeration and returns its id.
  int AddEditablePhoneBookEntry(STarvoServer::CMPBXPhonebookEntry& entry);
  // Deletes the editable entry with that id from the store and the enumeration; false when there was
  // none.
  bool DeleteEditablePhoneBookEntry(int id);
};
}  // namespace SEditablePhoneBook
namespace STarvoServer {
using CMTrunkGroupEnum = CMSEnumOf<CMTrunkGroupEntry, CMTrunkGroupPrimaryCollection>;
}

// The global configuration: one record; GetCurrentObject reads it on first use.
class CMGlobalConfigEnum : public CMSEnumOf<CMGlobalConfigEntry> {
public:
  using CMSEnumOf::CMSEnumOf;
  CMGlobalConfigEntry GetCurrentObject();
};

// Named configuration items per server and group ("LastCallId" of "GlobalConfig" for "Server").
class CMGlobalConfigItems : public CMObject {
public:
  CMGlobalConfigItems() = default;
  explicit CMGlobalConfigItems(std::shared_ptr<Detail::FacadeData> d);
  int ReadGlobalConfigIntItem(const std::wstring& group, const std::wstring& name, const std::wstring& server,
                              int defaultValue);
  std::wstring ReadGlobalConfigItem(const std::wstring& group, const std::wstring& name,
                                    const std::wstring& server, const std::wstring& defaultValue);
  void WriteGlobalConfigItem(const std::wstring& group, const std::wstring& name, const std::wstring& server,
                             const std::wstring& value);
  void WriteGlobalConfigItem(const std::wstring& group, const std::wstring& name, const std::wstring& server,
                             int value);
  // The item "PublicServerIPAddress" of group "GlobalConfig" for server "Server" (empty when unset).
  std::wstring get_PublicServerIPAddressString();
  void FreeForReuse() {}

private:
  Detail::FacadeData& D() const;
};

namespace SFiles {
// Stored files. Scope order when looking a name up: User, UserDefault, Global, SystemDefault.
class CMFilesFacade : public CMObject {
public:
  CMFilesFacade() = default;
  explicit CMFilesFacade(std::shared_ptr<Detail::FacadeData> d);
  // Files of that name in the scopes the scope value covers (All: every scope), for the user where the
  // scope is per user, in categories of the list (an empty list: any). Most specific scope first.
  CMFileListPrimaryCollection GetFileList(const std::wstring& name, int scope,
                                          const std::vector<std::wstring>& categories, int userId, bool flag);
  CMFileListPrimaryCollection GetFileList(const std::wstring& name, int scope, int userId, bool flag);
  // The files of a routing script and of every file it includes ("'#include" lines, followed
  // through the includes' own), in the scopes a script of the user may come from: per name User
  // (the user's own), UserDefault, Global, SystemDefault; the script's files first, then each
  // include's in the order they were first named. Names compare without regard to case; a name
  // without any file goes to `missing`, once. Encoded files are not looked into. `flag` is kept for
  // the callers' signature.
  CMFileListPrimaryCollection GetScriptFileList(const std::wstring& scriptName, int userId, bool flag,
                                                CMSStringList& missing);
  // Writes a private copy of the stored file under $TARVO_HOME and returns its path.
  std::wstring GetTarvoFile(const CMFileListEntry& entry);
  std::vector<unsigned char> GetTarvoFileBuffer(const CMFileListEntry& entry);
  CMSGuid AddTarvoFile(const std::wstring& name, int scope, const std::wstring& category, int userId,
                       const std::wstring& description, const std::vector<unsigned char>& content,
                       bool overwrite);
  void FreeForReuse() {}

private:
  Detail::FacadeData& D() const;
};
}  // namespace SFiles

// Connection and polling settings, facades, enumerations and change interests of one store.
class CMLibManager : public CMObject {
public:
  CMLibManager();  // a manager (not connected until the first facade or enumeration is asked for)

  // Where the store is: "localhost" (or empty, or an http(s) address of this host) is the default
  // store under $TARVO_HOME; "file:" followed by a path, or an absolute path, names a database file.
  void set_WSBaseUrl(const std::wstring& url);
  std::wstring get_WSBaseUrl() const;
  void set_BaseProtocol(int protocol);
  void set_AuthenticationMode(int mode);
  void set_PoolingEnabled(bool on);
  void set_ClientTimeoutEnabled(bool on);  // a locked database is waited for 5 s instead of 60 s
  void set_DataPollingEnabled(bool on);
  bool get_DataPollingEnabled() const;
  void set_DBPollingIntervalSeconds(int seconds);
  int get_DBPollingIntervalSeconds() const;
  void set_UserEnumPoolSize(int maximum, int minimum);
  void set_UserPhoneBookEnumPoolSize(int maximum);
  void set_GroupEnumPoolSize(int maximum, int minimum);

  // Platform settings: the key file (default $TARVO_HOME/cds/store.key) and the wait for a locked
  // database in milliseconds (overrides the client time-out).
  void set_KeyFilePath(const std::string& path);
  void set_BusyTimeoutMilliseconds(int ms);
  // Reads the store without writing to it (no sealing of clear secrets); a store without owner write
  // permission is read without creating any file beside it.
  void set_ReadOnly(bool on);

  // Ends the polling and closes the connection, checkpointing the journal (the last connection of all
  // processes removes it). Facades, enumerations and records of this manager raise CMException
  // afterwards; the manager does not connect again.
  void Close();

  STarvoServer::CMTarvoServerFacade GetTarvoServerFacade();
  SUsers::CMUserEnum GetUserEnum();
  SGroups::CMGroupEnum GetGroupEnum();
  SFirmware::CMFirmwareEnum GetFirmwareEnum();
  CMGlobalConfigEnum GetGlobalConfigEnum();
  SInternalNumbers::CMInternalNumberEnum GetInternalNumberEnum();
  SUserPhoneBook::CMUserPhoneBookEnum GetUserPhoneBookEnum();
  SEditablePhoneBook::CMEditablePhonebookEnum GetEditablePhonebookEnum();
  STarvoServer::CMTrunkGroupEnum GetTrunkGroupEnum();
  CMGlobalConfigItems GetGlobalConfigItems();
  SFiles::CMFilesFacade GetFilesFacade();

  void AddInterest(CMChangeInterest& interest);
  void RemoveInterest(CMChangeInterest& interest);
  // Delivers the changes logged since the last poll to the matching interests, on this thread.
  // Returns the number of changes read.
  int PollDBDataChanges();

  // Test seam: called with the operation's name before every store operation; it may throw.
  void SetStoreCallHook(std::function<void(std::string_view operation)> hook);
  uint64_t get_StoreCallCount() const;
  // Test seam: the clock (ms since 1970) by which the change log's old rows are pruned.
  void SetChangeLogClock(std::function<int64_t()> nowMs);

  std::shared_ptr<Detail::LibManagerData> DataHandle() const;
  explicit CMLibManager(std::shared_ptr<Detail::LibManagerData> d);

private:
  Detail::LibManagerData& D() const;
};

}  // namespace SConfigStore
