// The store's tables: record layouts, the SQL schema and the change-log triggers.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "Internal.h"

namespace SConfigStore::Detail {

// The steps of SchemaUpgrades start at versions 1 to 11, so the last one leads to this value.
// Raising it goes together with a further step there, the same change in SchemaSql and a read view
// for the stores that lack it.
const int kSchemaVersion = 12;

// Searches the columns in their declared order without regard to case and returns the position of
// the first match, or -1 if no column has the name. A caller has to test for -1 before using the
// result as an index.
int TableDef::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i].name;
    // The lengths are compared first because std::equal takes only the start of the second range:
    // it would read past the end of a name shorter than the column's.
    if (c.size() == name.size() &&
        std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
          // The casts matter for characters above 127: where char is signed they are negative, and
          // std::tolower is undefined for negative values other than EOF.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Handed to the CDS_..._FIELDS lists, which apply it to their fields. The name is turned into a
// string, and the trailing comma lets the results stand one after another inside the braces of a
// vector initialiser.
#define CDS_COLDEF(name, kind) ColumnDef{#name, Kind::kind},

// Leaves the key as it is, for the indexes in which case and spelling count: the users' ZanduPin
// and MIN. It exists because the index builders take a function in every case.
std::wstring Same(const std::wstring& s) { return s; }

// Cuts blanks and tabs at both ends but no other white space. For " ab" followed by a tab, b is 1
// and e is 2, so two characters are kept.
std::wstring Trimmed(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t");
  // A text of blanks alone ends here; otherwise substr would be called with npos as its start and
  // throw.
  if (b == std::wstring::npos) return std::wstring();
  size_t e = s.find_last_not_of(L" \t");
  return s.substr(b, e - b + 1);
}

// Goes through the parsed GUID, so that different spellings of one GUID that parse give the same
// key. A text that does not parse gives an empty key, which the index builders drop, so such a
// record cannot be found by this index.
std::wstring GuidKey(const std::wstring& s) {
  CMSGuid g;
  return CMSGuid::TryParse(Trimmed(s), g) ? g.ToString() : std::wstring();
}

// An index over one column of the record itself.
IndexDef ColumnIndexDef(const std::string& name, int column, std::wstring (*norm)(const std::wstring&)) {
  // The normaliser is kept beside the key function, so that a searched value can be brought into
  // the same form as the stored keys. The lambda captures the column and the function pointer by
  // value because it outlives this call.
  IndexDef d;
  d.name = name;
  d.normalise = norm;
  d.keys = [column, norm](const EntryData& e) {
    std::vector<std::wstring> out;
    Value v = e.Get(column);
    // Only a text value gives a key. An unset column or one of another type yields an empty list,
    // which is no error.
    if (auto* s = std::get_if<std::wstring>(&v)) {
      std::wstring k = norm(*s);
      // Empty keys are left out. Otherwise all records without a value would share one key and be
      // found by a search for nothing.
      if (!k.empty()) out.push_back(k);
    }
    return out;
  };
  return d;
}

// An index over one column of the records of a sub-collection.
IndexDef SubIndexDef(const std::string& name, size_t sub, int column, std::wstring (*norm)(const std::wstring&)) {
  // Like ColumnIndexDef, but a single record can give several keys, one for each sub-record with a
  // usable value: a user with two mobile numbers is found by either of them. Equal keys are not
  // merged here.
  IndexDef d;
  d.name = name;
  d.normalise = norm;
  d.keys = [sub, column, norm](const EntryData& e) {
    std::vector<std::wstring> out;
    std::shared_ptr<CollectionData> c;
    {
      // The lock covers only the bounds test and the copy of the shared pointer. The copy keeps
      // the collection alive after the lock is released, so the records can be walked without
      // holding the mutex of the parent record.
      std::lock_guard<std::mutex> g(e.m);
      if (sub < e.subs.size()) c = e.subs[sub];
    }
    // A position beyond the sub-collections, or one whose collection is not there, means no keys
    // rather than a failure.
    if (!c) return out;
    // The loop runs over what Snapshot returns, not over the collection under its parent's lock.
    for (auto& item : c->Snapshot()) {
      Value v = item->Get(column);
      if (auto* s = std::get_if<std::wstring>(&v)) {
        std::wstring k = norm(*s);
        if (!k.empty()) out.push_back(k);
      }
    }
    return out;
  };
  return d;
}

// Gives LowerAscii the exact signature the index builders expect. It serves the columns that are
// COLLATE NOCASE in SchemaSql, such as Name and SIPUserID, so that keys and database both ignore
// case.
std::wstring Lower(const std::wstring& s) { return LowerAscii(s); }
// The same kind of adapter for NormaliseMac, used for the AutoLoginPhone index.
std::wstring Mac(const std::wstring& s) { return NormaliseMac(s); }

// Fills in what all tables have in common; sub-tables, indexes and number columns stay empty until
// the table's own function sets them. An empty SQL name marks a layout with no stored table behind
// it, and an empty name column a record without a naming field. The row-version flag is true just
// for the tables that have a RowVersion column in SchemaSql.
TableDef Make(const char* store, const char* sql, std::vector<ColumnDef> cols, bool rowVersion,
              const char* orderBy, const char* nameColumn) {
  TableDef t;
  t.storeName = store;
  t.sqlName = sql;
  t.columns = std::move(cols);
  t.rowVersion = rowVersion;
  t.orderBy = orderBy;
  t.nameColumn = nameColumn;
  return t;
}

}  // namespace

// Sub-tables are ordered by their position, then by key.
#define CDS_TABLE(Fn, expr)      \
  const TableDef& Fn() {         \
    static const TableDef t = expr; \
    return t;                    \
  }

// Each of these functions builds its table on the first call and then returns the same object, so
// pointers to it stay valid and the initialisation order of other files does not matter. The
// commas of the column list do not split the macro's arguments because they stand inside the
// parentheses of Make; a bare brace list in their place would not compile.
CDS_TABLE(InternalNumberTable, Make("InternalNumbers", "InternalNumbers", {CDS_INTERNAL_NUMBER_FIELDS(CDS_COLDEF)},
                                    false, "Position, InternalNumberID", "Number"))
CDS_TABLE(MobileNumberTable, Make("UserMobileNumbers", "UserMobileNumbers", {CDS_MOBILE_NUMBER_FIELDS(CDS_COLDEF)},
                                  false, "Position, MobileNumberID", "MIN"))
CDS_TABLE(ParallelCallNumberTable, Make("UserParallelCallNumbers", "UserParallelCallNumbers",
                                        {CDS_PARALLEL_CALL_NUMBER_FIELDS(CDS_COLDEF)}, false,
                                        "Position, ParallelCallNumberID", "Number"))
CDS_TABLE(NTAccountTable, Make("UserNTAccounts", "UserNTAccounts", {CDS_NT_ACCOUNT_FIELDS(CDS_COLDEF)}, false,
                               "UserNTAccountID", "Account"))
CDS_TABLE(SignalRelationTable, Make("SignalRelations", "SignalRelations", {CDS_SIGNAL_RELATION_FIELDS(CDS_COLDEF)},
                                    false, "SignalRelationID", ""))
CDS_TABLE(PublicAccessPrefixTable,
          Make("LocationPublicAccessPrefixes", "LocationPublicAccessPrefixes",
               {CDS_PUBLIC_ACCESS_PREFIX_FIELDS(CDS_COLDEF)}, false, "Position, PublicAccessPrefixID", "Prefix"))
CDS_TABLE(GroupMemberTable, Make("GroupMembers", "GroupMembers", {CDS_GROUP_MEMBER_FIELDS(CDS_COLDEF)}, false,
                                 "Position, GroupMemberID", ""))
CDS_TABLE(PortPublicNumberTable, Make("PortRoutedNumbers", "PortRoutedNumbers",
                                      {CDS_PORT_PUBLIC_NUMBER_FIELDS(CDS_COLDEF)}, false,
                                      "Position, PortPublicNumberID", "Number"))
CDS_TABLE(PortNumberRangeTable, Make("PortNumberRanges", "PortNumberRanges",
                                     {CDS_PORT_NUMBER_RANGE_FIELDS(CDS_COLDEF)}, false,
                                     "Position, PortNumberRangeID", "HeadNumber"))
CDS_TABLE(PortLineOutTable, Make("PortLineOutReplacements", "PortLineOutReplacements",
                                 {CDS_PORT_LINE_OUT_FIELDS(CDS_COLDEF)}, false, "Position, LineOutReplacementID",
                                 "Number"))
CDS_TABLE(TrunkGroupPortTable, Make("TrunkGroupPorts", "TrunkGroupPorts", {CDS_TRUNK_GROUP_PORT_FIELDS(CDS_COLDEF)},
                                    false, "Position, TrunkGroupPortID", ""))
CDS_TABLE(RoutingRecordTable, Make("RoutingRecords", "RoutingRecords", {CDS_ROUTING_RECORD_FIELDS(CDS_COLDEF)},
                                   false, "Position, RoutingRecordID", "NumberFilter"))
CDS_TABLE(NumberReplacementTable, Make("NumberFormatReplacements", "NumberFormatReplacements",
                                       {CDS_NUMBER_REPLACEMENT_FIELDS(CDS_COLDEF)}, false,
                                       "Direction, Position, NumberReplacementID", "Prefix"))
const TableDef& PhoneBookTable() {
  // Written out instead of using CDS_TABLE because the number columns are set after Make. The
  // lambda finishes the table before it becomes the const static, so no caller sees it half
  // filled.
  static const TableDef t = [] {
    TableDef d = Make("PhoneBook", "PhoneBook", {CDS_PHONEBOOK_FIELDS(CDS_COLDEF)}, true, "Name, PhoneBookID", "Name");
    d.numberColumns = {"Number", "SearchNumber"};
    return d;
  }();
  return t;
}
// From MatchingRoutedNumbers on, the tables in this run have an empty SQL name and no sort order.
// They describe only the fields of result records: SchemaSql creates no table for them and
// StoredTables leaves them out.
CDS_TABLE(FirmwareTable, Make("Firmware", "Firmware", {CDS_FIRMWARE_FIELDS(CDS_COLDEF)}, true, "FirmwareID", "Name"))
CDS_TABLE(CurrentUserDeviceTable, Make("CurrentUserDevices", "CurrentUserDevices",
                                       {CDS_CURRENT_USER_DEVICE_FIELDS(CDS_COLDEF)}, false, "LoginTime", "IPAddress"))
CDS_TABLE(CurrentPortDeviceTable, Make("CurrentPortDevices", "CurrentPortDevices",
                                       {CDS_CURRENT_PORT_DEVICE_FIELDS(CDS_COLDEF)}, false, "LoginTime", "IPAddress"))
CDS_TABLE(FileTable, Make("Files", "Files", {CDS_FILE_FIELDS(CDS_COLDEF)}, false, "Name", "Name"))
CDS_TABLE(PhoneCallTable, Make("UserPhoneCalls", "UserPhoneCalls", {CDS_USER_PHONE_CALL_FIELDS(CDS_COLDEF)}, false,
                               "DateTimeUTC, UserPhoneCallID", "CallingName"))
CDS_TABLE(RedialItemTable, Make("RedialItems", "RedialItems", {CDS_REDIAL_ITEM_FIELDS(CDS_COLDEF)}, false,
                                "DateTimeUTC, RedialItemID", "Name"))
CDS_TABLE(CallbackRequestTable, Make("UserPhoneCallbackRequests", "UserPhoneCallbackRequests",
                                     {CDS_CALLBACK_REQUEST_FIELDS(CDS_COLDEF)}, false,
                                     "DateTimeUTC, UserPhoneCallbackRequestID", "CalledName"))
CDS_TABLE(IntrusionNumberTable, Make("UserIntrusionNumbers", "UserIntrusionNumbers",
                                     {CDS_INTRUSION_NUMBER_FIELDS(CDS_COLDEF)}, false,
                                     "Position, UserIntrusionNumberID", "Number"))
CDS_TABLE(LcrRateTable, Make("LcrRates", "LcrRates", {CDS_LCR_RATE_FIELDS(CDS_COLDEF)}, false, "RateId", ""))
CDS_TABLE(GlobalConfigTable, Make("GlobalConfig", "GlobalConfig", {CDS_GLOBAL_CONFIG_FIELDS(CDS_COLDEF)}, true,
                                  "GlobalConfigID", ""))

CDS_TABLE(RoutedNumberMatchTable, Make("MatchingRoutedNumbers", "", {CDS_ROUTED_NUMBER_MATCH_FIELDS(CDS_COLDEF)},
                                       false, "", "NumberFilter"))
CDS_TABLE(PortSelectionTable, Make("PortSelection", "", {CDS_PORT_SELECTION_FIELDS(CDS_COLDEF)}, false, "", "Number"))
CDS_TABLE(NumberOwnerTable, Make("NumberOwners", "", {CDS_NUMBER_OWNER_FIELDS(CDS_COLDEF)}, false, "", "Number"))
CDS_TABLE(NamesByNumberTable, Make("NamesByNumber", "", {CDS_NAMES_BY_NUMBER_FIELDS(CDS_COLDEF)}, false, "", "Name"))
CDS_TABLE(NumberMappingTable, Make("NumberMappings", "", {CDS_NUMBER_MAPPING_FIELDS(CDS_COLDEF)}, false, "",
                                   "PublicNumber"))
CDS_TABLE(PBXPhoneBookListTable, Make("PBXPhoneBook", "", {CDS_PBX_PHONEBOOK_LIST_FIELDS(CDS_COLDEF)}, false, "", "Name"))
CDS_TABLE(ParsedReplacementTable, Make("NumberReplacements", "", {CDS_PARSED_REPLACEMENT_FIELDS(CDS_COLDEF)}, false,
                                       "", "Prefix"))
CDS_TABLE(ValueListItemTable, Make("ValueListItems", "", {CDS_VALUE_LIST_ITEM_FIELDS(CDS_COLDEF)}, false, "", "Text"))

const TableDef& UserTable() {
  // Follows the same pattern as PhoneBookTable: Make first, then the parts that only this table
  // has, all inside the initialiser of the static.
  static const TableDef t = [] {
    TableDef d = Make("Users", "Users", {CDS_USER_FIELDS(CDS_COLDEF)}, true, "UserID", "Name");
    // Each pair gives the function of the child table and the column in which the child holds its
    // parent's id. The order is part of the contract: the MIN index below addresses the mobile
    // numbers by their position 1, so inserting a pair before them means changing that number too.
    d.subs = {{&InternalNumberTable, "UserID"}, {&MobileNumberTable, "UserID"}, {&ParallelCallNumberTable, "UserID"},
              {&NTAccountTable, "UserID"}, {&GroupMemberTable, "UserID"}};
    using E = STarvoServer::CMUserEntry;
    // The normaliser is chosen by what counts as equal in the column: names and aliases ignore
    // case, PINs and mobile numbers are compared as they are, phone addresses go through Mac and
    // login ids through the parsed GUID. The last index reads a sub-collection, not the user's own
    // record.
    d.indexes = {ColumnIndexDef("Name", E::col_Name, &Lower),
                 ColumnIndexDef("H323Alias", E::col_H323Alias, &Lower),
                 ColumnIndexDef("SIPUserID", E::col_SIPUserID, &Lower),
                 ColumnIndexDef("ZanduPin", E::col_ZanduPin, &Same),
                 ColumnIndexDef("AutoLoginPhone", E::col_AutoLoginPhone, &Mac),
                 ColumnIndexDef("LoginID", E::col_LoginID, &GuidKey),
                 SubIndexDef("MIN", 1, STarvoServer::CMMobileNumberEntry::col_MIN, &Same)};
    return d;
  }();
  return t;
}

const TableDef& LocationTable() {
  static const TableDef t = [] {
    TableDef d = Make("Locations", "Locations", {CDS_LOCATION_FIELDS(CDS_COLDEF)}, true, "LocationID", "Name");
    // LocationID is the column of LocationPublicAccessPrefixes that points back to the location;
    // the prefixes are read in the order of their Position.
    d.subs = {{&PublicAccessPrefixTable, "LocationID"}};
    return d;
  }();
  return t;
}

const TableDef& GroupTable() {
  static const TableDef t = [] {
    TableDef d = Make("Groups", "Groups", {CDS_GROUP_FIELDS(CDS_COLDEF)}, true, "GroupID", "Name");
    // Both child tables also belong to users, there by UserID and here by GroupID. A group member
    // therefore shows up under its user and its group, while an internal number has exactly one
    // owner, as the Owner_valid constraint in SchemaSql demands.
    d.subs = {{&GroupMemberTable, "GroupID"}, {&InternalNumberTable, "GroupID"}};
    return d;
  }();
  return t;
}

const TableDef& PortTable() {
  static const TableDef t = [] {
    TableDef d = Make("Port", "Port", {CDS_PORT_FIELDS(CDS_COLDEF)}, true, "PortID", "Name");
    // A child's position in this list is the number by which SubIndexDef would address it, so new
    // children are best added at the end.
    d.subs = {{&PortPublicNumberTable, "PortID"}, {&PortNumberRangeTable, "PortID"}, {&PortLineOutTable, "PortID"}};
    using E = STarvoServer::CMPortEntry;
    // Both columns are unique and NOCASE in the Port table, so a lower-case key follows the same
    // notion of equality as the database.
    d.indexes = {ColumnIndexDef("Name", E::col_Name, &Lower), ColumnIndexDef("SipUserID", E::col_SIPUserID, &Lower)};
    return d;
  }();
  return t;
}

const TableDef& TrunkGroupTable() {
  static const TableDef t = [] {
    TableDef d = Make("TrunkGroups", "TrunkGroups", {CDS_TRUNK_GROUP_FIELDS(CDS_COLDEF)}, true, "TrunkGroupID", "Name");
    // Ports and routing records are both sorted by Position first and by their own id second, so
    // records with the same position still come in a fixed order.
    d.subs = {{&TrunkGroupPortTable, "TrunkGroupID"}, {&RoutingRecordTable, "TrunkGroupID"}};
    return d;
  }();
  return t;
}

const TableDef& NumberProfileTable() {
  static const TableDef t = [] {
    // The numeric NumberFormatProfileID is the key of the row, but the naming column is the text
    // ProfileID: that one is required and unique, while Name may be unset.
    TableDef d = Make("NumberFormatProfiles", "NumberFormatProfiles", {CDS_NUMBER_PROFILE_FIELDS(CDS_COLDEF)}, true,
                      "NumberFormatProfileID", "ProfileID");
    // The replacements are sorted by Direction before Position, so those of one direction stay
    // together and positions need to be in order only within a direction.
    d.subs = {{&NumberReplacementTable, "NumberFormatProfileID"}};
    d.indexes = {ColumnIndexDef("ProfileID", STarvoServer::CMNumberProfileEntry::col_ProfileID, &Lower)};
    return d;
  }();
  return t;
}

// Lists the tables that have both a layout here and an SQL table, child tables included. A new
// stored table has to be entered here, or FindTableByStoreName will not know it. The pointers lead
// to function-local statics and stay valid; GlobalConfigItems has no layout and so is not in the
// list.
const std::vector<const TableDef*>& StoredTables() {
  static const std::vector<const TableDef*> all = {
      &LocationTable(), &PublicAccessPrefixTable(), &UserTable(), &InternalNumberTable(), &MobileNumberTable(),
      &NTAccountTable(), &SignalRelationTable(), &GroupTable(), &GroupMemberTable(), &PortTable(),
      &PortPublicNumberTable(), &PortNumberRangeTable(), &PortLineOutTable(), &TrunkGroupTable(),
      &TrunkGroupPortTable(), &RoutingRecordTable(), &NumberProfileTable(), &NumberReplacementTable(),
      &GlobalConfigTable(), &PhoneBookTable(), &FirmwareTable(), &FileTable(), &CurrentUserDeviceTable(),
      &CurrentPortDeviceTable(), &PhoneCallTable(), &RedialItemTable(), &CallbackRequestTable(),
      &LcrRateTable(), &ParallelCallNumberTable(), &IntrusionNumberTable()};
  return all;
}

// Goes through StoredTables and compares the store name without regard to case. The result lists
// cannot be found this way: "NumberOwners", for example, gives a null pointer just as an unknown
// name does, so the caller has to test the result.
const TableDef* FindTableByStoreName(std::string_view name) {
  for (const TableDef* t : StoredTables()) {
    // Equal lengths are a precondition of the std::equal call, which reads as many characters of
    // the store name as the searched name has.
    if (t->storeName.size() == name.size() &&
        std::equal(name.begin(), name.end(), t->storeName.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return t;
  }
  return nullptr;
}

// ---- SQL schema -------------------------------------------------------------------------------------

namespace {
// A number: digits, '*' and '#', with an optional leading '+'; never empty.
std::string NumberCheck(const std::string& col) {
  // The first GLOB matches a text with any character outside the set; inside the brackets '*' and
  // '#' stand for themselves. The second looks from the second character on, so '+4930' passes
  // because '4930' has no plus, while '49+30' is refused because of '9+30'. For NULL the whole
  // condition is NULL, which a CHECK accepts, so a column without NOT NULL may stay unset.
  return "CONSTRAINT " + col + "_valid CHECK (" + col + " <> '' AND " + col + " NOT GLOB '*[^0-9*#+]*' AND substr(" +
         col + ", 2) NOT GLOB '*+*')";
}
}  // namespace

// The users' intrusion numbers (schema version 11).
std::string IntrusionNumbersSql() {
  // Used both by SchemaSql and by the step from version 10, so a new and an upgraded store get the
  // same table. It makes no triggers; the upgrade step adds them through TriggerSql. The index on
  // UserID serves the reading of one user's numbers and spares the cascade a scan of the table
  // when a user is deleted.
  return "CREATE TABLE UserIntrusionNumbers (UserIntrusionNumberID INTEGER PRIMARY KEY,"
         " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, Number TEXT NOT NULL " +
         NumberCheck("Number") + ", Position INTEGER NOT NULL DEFAULT 0);\n"
         "CREATE INDEX UserIntrusionNumbers_UserID ON UserIntrusionNumbers(UserID);\n";
}

// The groups' comment and everyone mark, the hidden internal numbers and the locations' time zone and
// daylight-saving time (schema version 11), each as a new store makes it and as an older one gains it.
const char* const kGroupColumns[] = {"Comment TEXT", "IsEveryoneGroup INTEGER NOT NULL DEFAULT 0"};
// SQLite adds a NOT NULL column to an existing table only if it has a default other than NULL.
// Here the default also gives the old rows their value: not hidden.
const char* const kInternalNumberColumns[] = {"Hide INTEGER NOT NULL DEFAULT 0"};
// Only the time zone has a default; the three daylight-saving columns stay NULL until written. The
// view of Locations in the step from version 10 shows the same values, 0 and NULL, and has to be
// kept in line with this list.
const char* const kLocationColumns[] = {"TimeZoneDelta INTEGER NOT NULL DEFAULT 0", "DayLightSavingTimeDelta INTEGER",
                                        "BeginDayLightSavingTime INTEGER", "EndDayLightSavingTime INTEGER"};
// At most one group is the group of everyone.
const char* const kEveryoneGroupIndex =
    "CREATE UNIQUE INDEX Groups_IsEveryoneGroup ON Groups(IsEveryoneGroup) WHERE IsEveryoneGroup = 1;\n";

// The users' phone-call lists, redial lists and callback requests (schema version 3).
std::string CallListsSql() {
  // The three tables belong together because they came with the same version: SchemaSql and the
  // step from version 2 both run this text. All their rows go with their user through the
  // cascades.
  std::string s;
  s += "CREATE TABLE UserPhoneCalls (UserPhoneCallID INTEGER PRIMARY KEY,"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, TarvoPhoneCallID INTEGER NOT NULL,"
       " CallingNumber TEXT, CallingName TEXT, CalledNumber TEXT, CalledName TEXT,"
       " State INTEGER NOT NULL CONSTRAINT State_valid CHECK (State BETWEEN 0 AND 7),"
       " CallbackState INTEGER NOT NULL DEFAULT 0 CONSTRAINT CallbackState_valid CHECK (CallbackState IN (0, 1, 2)),"
       " DateTimeUTC INTEGER NOT NULL);\n";
  // This index serves searches by user alone as well as by user and call. It is not unique, so one
  // call may stand in a user's list more than once.
  s += "CREATE INDEX UserPhoneCalls_UserID ON UserPhoneCalls(UserID, TarvoPhoneCallID);\n";
  // The number only has to be non-empty here. This is looser than NumberCheck, so a redial entry
  // may hold characters that an internal number may not.
  s += "CREATE TABLE RedialItems (RedialItemID INTEGER PRIMARY KEY,"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE,"
       " Number TEXT NOT NULL CONSTRAINT Number_valid CHECK (Number <> ''), Name TEXT, DateTimeUTC INTEGER NOT NULL);\n";
  s += "CREATE INDEX RedialItems_UserID ON RedialItems(UserID);\n";
  // Each row refers to two users, the one asked and the one asking, and disappears when either is
  // deleted. The UNIQUE clause allows one request for the same two users and call; a repeated one
  // has to update the row instead of adding another.
  s += "CREATE TABLE UserPhoneCallbackRequests (UserPhoneCallbackRequestID INTEGER PRIMARY KEY,"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE,"
       " RequestingUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE,"
       " TarvoPhoneCallID INTEGER NOT NULL, CalledNumber TEXT, CalledName TEXT,"
       " CallbackState INTEGER NOT NULL CONSTRAINT CallbackState_valid CHECK (CallbackState IN (0, 1, 2)),"
       " DateTimeUTC INTEGER NOT NULL, UNIQUE (UserID, RequestingUserID, TarvoPhoneCallID));\n";
  // The index behind the UNIQUE clause begins with UserID and so does not help to find rows by
  // RequestingUserID, which the second cascade needs.
  s += "CREATE INDEX UserPhoneCallbackRequests_Requesting ON UserPhoneCallbackRequests(RequestingUserID);\n";
  return s;
}

// The least-cost-routing rates and their used flags (schema version 4).
std::string LcrRatesSql() {
  // A rate entered by its id alone is enabled through the default of 1.
  return "CREATE TABLE LcrRates (RateId INTEGER PRIMARY KEY, Enabled INTEGER NOT NULL DEFAULT 1);\n";
}

// The users' settings that routing scripts read and change (version 5), unset until written.
std::string ScriptSettingColumns(const std::string& separator) {
  // None of the columns has a default or NOT NULL, so the users of an upgraded store read NULL in
  // all of them. UsersReadView repeats the names for stores that are not upgraded; the two lists
  // have to agree.
  static const char* const columns[] = {
      "DefaultFwd INTEGER",        "DefaultFwdNum TEXT",   "FwdOnBusy INTEGER",       "FwdOnBusyNumber TEXT",
      "FwdOnNoAnswer INTEGER",     "FwdOnNoAnswerNumber TEXT", "FwdOnNoAnswerTimeout INTEGER",
      "VoiceMailFile TEXT",        "MaxVoiceMailRecLen INTEGER", "RIEnabled INTEGER",  "RIServername TEXT",
      "RIUsername TEXT",           "RIPassword TEXT",      "RIFolder TEXT",           "RIUseSSL INTEGER",
      "RIUsePIN INTEGER",          "RIPIN TEXT",           "RIUseFromAddress INTEGER", "EnableParallelCalls INTEGER",
      "NumberMobilePhone TEXT"};
  std::string s;
  // The separator goes before each column but the first. SchemaSql passes ", " for a list inside
  // CREATE TABLE; the step from version 4 passes the end of one statement and the start of the
  // next ALTER TABLE, because SQLite adds one column per statement.
  for (const char* c : columns) s += (s.empty() ? "" : separator) + c;
  return s;
}

// Column definitions joined by `separator`.
std::string ColumnList(const char* const* columns, size_t count, const std::string& separator) {
  // The count is a parameter because an array passed as a pointer no longer knows its length;
  // callers take it from std::size. A count of 0 gives an empty string.
  std::string s;
  for (size_t i = 0; i < count; ++i) s += (s.empty() ? "" : separator) + columns[i];
  return s;
}

// The same columns as a read view shows them on an older store: unset.
std::string UnsetColumns(const char* const* columns, size_t count) {
  // Each column comes with a comma before it, so the result can follow "SELECT *" directly and an
  // empty list leaves the statement valid.
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    std::string name(columns[i]);
    // Keeps the text up to the first blank, so a definition has to begin with the column's name:
    // "Comment TEXT" becomes ", NULL AS Comment". The type and a constraint, as AutoLoginEndpoint
    // has one, are cut off.
    s += ", NULL AS " + name.substr(0, name.find(' '));
  }
  return s;
}

// The users' client settings, the administrators' comment and the endpoint kind of automatic login
// (version 8), unset until written.
const char* const kClientSettingColumns[] = {
    "DelRedialListOnExit INTEGER", "DelPhoneCallListOnExit INTEGER", "DelPhoneCBListOnExit INTEGER",
    "FwdSecCall INTEGER",          "EnablePhoneCallList INTEGER",    "RedialImmediately INTEGER",
    "DisableLCRForNextCall INTEGER", "MaxRedialListLen INTEGER",     "MaxPhoneCallListLen INTEGER",
    "Comment TEXT",                "AutoLoginEndpoint INTEGER CONSTRAINT AutoLoginEndpoint_valid CHECK"
                                   " (AutoLoginEndpoint BETWEEN 0 AND 255)"};

// One array serves three uses: the columns of a new store, the ALTER statements of the step from
// version 7 and, through UnsetClientSettings, the read views. Its order is the order of the
// columns in the table.
std::string ClientSettingColumns(const std::string& separator) {
  return ColumnList(kClientSettingColumns, std::size(kClientSettingColumns), separator);
}

// The mailbox id and the failed PIN authentications of a user (version 10).
const char* const kPinAuthColumns[] = {"ExchangeMailboxID TEXT", "LastFailedPINAuthLocal INTEGER",
                                       "NumFailedPINAuth INTEGER"};

// The ALTER text stands once in front and once in each separator, so every column gets a statement
// of its own. For Groups this gives one for Comment and one for IsEveryoneGroup. At least one
// column is required; with none, a statement without a column would be left.
std::string AddColumns(const char* table, const char* const* columns, size_t count) {
  const std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN ";
  return alter + ColumnList(columns, count, ";\n" + alter) + ";\n";
}

// Stands at the end of the view text for all Users tables older than version 10: the steps from
// versions 8 and 9 call it directly, the older ones through UnsetClientSettings.
std::string UnsetPinAuth() { return UnsetColumns(kPinAuthColumns, std::size(kPinAuthColumns)); }

// The client settings as a read view shows them on an older store: unset; the configuration buffer
// of the user's client programs (version 9): none; and the columns of version 10.
std::string UnsetClientSettings() {
  // The parts follow the order of the versions that brought them, which is also the order of the
  // last columns of Users in SchemaSql. A column added to Users later has to be included in this
  // chain, or the views of older stores will lack it.
  return UnsetColumns(kClientSettingColumns, std::size(kClientSettingColumns)) + ", NULL AS ConfigData" +
         UnsetPinAuth();
}

// The file server of the desk phones' firmware updates and whether they are offered (version 11);
// unset until written.
const char* const kFirmwareConfigColumns[] = {"FirmwareUpdateEnabled INTEGER", "FTPServerName TEXT",
                                              "FTPUserName TEXT", "FTPPassword TEXT", "FTPFirmwarePath TEXT"};

// Needed in two places: in Version11Views and in the GlobalConfig view of the step from version 5.
// That view is made first on such a store, so it must already show these columns.
std::string UnsetFirmwareConfig() { return UnsetColumns(kFirmwareConfigColumns, std::size(kFirmwareConfigColumns)); }

// What an older store read without upgrading shows of the columns of version 11: the global
// configuration's firmware settings unset, phone-book entries without a description, every firmware
// file offered. Views an earlier step made (with these columns) stay.
std::string Version11Views() {
  // A temporary view hides the table of the same name, so queries written for the current layout
  // work on an old store. The prefix "main." is needed to reach the real table; without it the
  // view would refer to itself. On a version-5 store GlobalConfig already has its view from that
  // step, and IF NOT EXISTS leaves it alone; on a version-9 store it is made here.
  return "CREATE TEMP VIEW IF NOT EXISTS GlobalConfig AS SELECT *" + UnsetFirmwareConfig() +
         " FROM main.GlobalConfig;\n"
         "CREATE TEMP VIEW IF NOT EXISTS PhoneBook AS SELECT *, NULL AS Description FROM main.PhoneBook;\n"
         "CREATE TEMP VIEW IF NOT EXISTS Firmware AS SELECT *, 1 AS Enabled FROM main.Firmware;\n";
}

// Shared by SchemaSql and the step from version 4. The number is not unique, so several users may
// have the same one. Rows entered without a position all get 0 and are then sorted by their id, as
// the table's sort order says.
std::string ParallelCallNumbersSql() {
  return "CREATE TABLE UserParallelCallNumbers (ParallelCallNumberID INTEGER PRIMARY KEY,"
         " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, Number TEXT NOT NULL " +
         NumberCheck("Number") + ", Position INTEGER NOT NULL DEFAULT 0);\n"
         "CREATE INDEX UserParallelCallNumbers_UserID ON UserParallelCallNumbers(UserID);\n";
}

// The read view of an older store's users: the columns later versions added, unset. `withVersion3`
// adds the call-list settings, `withVersion5` the settings that routing scripts use; the recording
// codec, the calendar mailbox and the client settings are newer than any store that has a view of its
// users.
std::string UsersReadView(bool withVersion3, bool withVersion5 = true) {
  // The flags follow from the store's version: a version-2 store gets both groups of columns, a
  // version-4 store already has the first and gets only the second, a version-5 store has both and
  // gets neither. Naming a column the store already has would make it appear twice in the view.
  std::string cols;
  if (withVersion3) cols += ", NULL AS SuppressOwnNumber, NULL AS SecondCallEnabled";
  if (withVersion5)
    for (const char* c : {"DefaultFwd", "DefaultFwdNum", "FwdOnBusy", "FwdOnBusyNumber", "FwdOnNoAnswer",
                               "FwdOnNoAnswerNumber", "FwdOnNoAnswerTimeout", "VoiceMailFile", "MaxVoiceMailRecLen",
                               "RIEnabled", "RIServername", "RIUsername", "RIPassword", "RIFolder", "RIUseSSL",
                               "RIUsePIN", "RIPIN", "RIUseFromAddress", "EnableParallelCalls", "NumberMobilePhone"})
      cols += std::string(", NULL AS ") + c;
  // Added whatever the flags say, because the steps that call this function start at version 5 or
  // below and these columns came later.
  cols += ", NULL AS RecordingCodec, NULL AS ExchangeMailbox" + UnsetClientSettings();
  // On an old store several steps offer a view of Users and the first one made stays. Each
  // therefore has to show all columns up to the current version, not just those of its own step.
  return "CREATE TEMP VIEW IF NOT EXISTS Users AS SELECT *" + cols + " FROM main.Users;\n";
}

// Builds the current layout in one go, without passing through the upgrades. A table comes after
// those its REFERENCES clauses name, and columns that upgrades add stand at the end of their
// table, in the order of the steps. The change-log triggers are not included; TriggerSql supplies
// them. A change made here needs a matching upgrade step.
std::string SchemaSql() {
  std::string s;
  s += "CREATE TABLE Meta (Name TEXT PRIMARY KEY, Value TEXT);\n";
  // AUTOINCREMENT keeps SQLite from reusing a number after rows were deleted, so a reader that
  // remembers the last Seq it saw does not miss a later change. The triggers of TriggerSql fill in
  // the rows.
  s += "CREATE TABLE ChangeLog (Seq INTEGER PRIMARY KEY AUTOINCREMENT, TableName TEXT NOT NULL,"
       " EntryID INTEGER NOT NULL DEFAULT 0, Deleted INTEGER NOT NULL DEFAULT 0, ChangedAt INTEGER NOT NULL,"
       " " + std::string(kChangeTxIdColumn) + ");\n" + kChangeTxIdIndex;
  s += "CREATE TABLE Locations (LocationID INTEGER PRIMARY KEY,"
       " Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''),"
       " IsDefault INTEGER NOT NULL DEFAULT 0, CountryCode TEXT, AreaCode TEXT, LongDistCallPrefix TEXT,"
       " InternationalCallPrefix TEXT, DefaultPublicAccessPrefix TEXT, MaxInterlocationCalls INTEGER,"
       " InternalNumberIDForUndeliverableCalls INTEGER, RowVersion INTEGER NOT NULL DEFAULT 1, " +
       ColumnList(kLocationColumns, std::size(kLocationColumns), ", ") + ");\n";
  // Only rows with IsDefault = 1 are in the index, so there may be many other locations but at
  // most one default. To move the default, the old row has to be cleared first, as uniqueness is
  // checked at once.
  s += "CREATE UNIQUE INDEX Locations_IsDefault ON Locations(IsDefault) WHERE IsDefault = 1;\n";
  s += "CREATE TABLE LocationPublicAccessPrefixes (PublicAccessPrefixID INTEGER PRIMARY KEY,"
       " LocationID INTEGER NOT NULL REFERENCES Locations(LocationID) ON DELETE CASCADE,"
       " Prefix TEXT NOT NULL, Position INTEGER NOT NULL DEFAULT 0);\n";
  // The unique columns that may be NULL, such as ZanduPinHash, H323Alias and LoginID, allow any
  // number of users without a value, since NULLs do not count as equal. An empty string does count
  // as a value, so "none" has to be stored as NULL. Deleting a location keeps its users and only
  // clears their LocationID.
  s += "CREATE TABLE Users (UserID INTEGER PRIMARY KEY,"
       " Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''),"
       " ShortName TEXT, DisplayName TEXT, EMail TEXT, Locked INTEGER NOT NULL DEFAULT 0,"
       " ZanduPin TEXT, ZanduPinHash TEXT UNIQUE, AutoLogin INTEGER NOT NULL DEFAULT 0,"
       " AutoLoginPhone TEXT COLLATE NOCASE UNIQUE, H323LoginAllowed INTEGER NOT NULL DEFAULT 1,"
       " SIPLoginAllowed INTEGER NOT NULL DEFAULT 1, TarvoLoginAllowed INTEGER NOT NULL DEFAULT 1,"
       " SIPAuthMode INTEGER NOT NULL DEFAULT 2, H323Alias TEXT COLLATE NOCASE UNIQUE,"
       " SIPUserID TEXT COLLATE NOCASE UNIQUE, SIPUserName TEXT, SIPPassword TEXT, TarvoPassword TEXT,"
       " LocationID INTEGER REFERENCES Locations(LocationID) ON DELETE SET NULL,"
       " MobileExtensionEnabled INTEGER NOT NULL DEFAULT 0, LoginID TEXT UNIQUE,"
       " LoginDeviceType INTEGER NOT NULL DEFAULT 1, CodecG711 INTEGER NOT NULL DEFAULT 1,"
       " CodecG729 INTEGER NOT NULL DEFAULT 1, CodecT38 INTEGER NOT NULL DEFAULT 0,"
       " FaxType INTEGER NOT NULL DEFAULT 0, ConferenceUser INTEGER NOT NULL DEFAULT 0,"
       " NewVoicemail INTEGER NOT NULL DEFAULT 0, ScriptPath TEXT, CallPermission INTEGER NOT NULL DEFAULT 3,"
       " RowVersion INTEGER NOT NULL DEFAULT 1, SuppressOwnNumber INTEGER, SecondCallEnabled INTEGER, " +
       ScriptSettingColumns(", ") + ", RecordingCodec INTEGER, ExchangeMailbox TEXT, " + ClientSettingColumns(", ") +
       ", ConfigData BLOB, " + ColumnList(kPinAuthColumns, std::size(kPinAuthColumns), ", ") + ");\n";
  s += "CREATE TABLE Groups (GroupID INTEGER PRIMARY KEY,"
       " Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''),"
       " InternalName TEXT COLLATE NOCASE, CallingType INTEGER NOT NULL DEFAULT 0"
       " CONSTRAINT CallingType_valid CHECK (CallingType BETWEEN 0 AND 3),"
       " CallingTimeout INTEGER NOT NULL DEFAULT 20000, RowVersion INTEGER NOT NULL DEFAULT 1, " +
       ColumnList(kGroupColumns, std::size(kGroupColumns), ", ") + ");\n";
  // Comes after the table because it covers a column from kGroupColumns; the upgrade likewise adds
  // the columns before it makes the index.
  s += kEveryoneGroupIndex;
  // Number is unique across users and groups together. Owner_valid demands exactly one owner: with
  // only UserID set it compares 0 with 1 and holds, with both or neither set the two sides are
  // equal and the row is refused. For the same reason the foreign keys cascade: setting the owner
  // to NULL would break the constraint.
  s += "CREATE TABLE InternalNumbers (InternalNumberID INTEGER PRIMARY KEY, Number TEXT NOT NULL UNIQUE " +
       NumberCheck("Number") +
       ", UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE,"
       " GroupID INTEGER REFERENCES Groups(GroupID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0, " +
       ColumnList(kInternalNumberColumns, std::size(kInternalNumberColumns), ", ") +
       ", CONSTRAINT Owner_valid CHECK ((UserID IS NULL) <> (GroupID IS NULL)));\n";
  s += "CREATE INDEX InternalNumbers_UserID ON InternalNumbers(UserID);\n";
  s += "CREATE INDEX InternalNumbers_GroupID ON InternalNumbers(GroupID);\n";
  // MIN is unique over all users, so a mobile number leads to one user at most.
  s += "CREATE TABLE UserMobileNumbers (MobileNumberID INTEGER PRIMARY KEY,"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, MIN TEXT NOT NULL UNIQUE " +
       NumberCheck("MIN") + ", Position INTEGER NOT NULL DEFAULT 0);\n";
  s += "CREATE INDEX UserMobileNumbers_UserID ON UserMobileNumbers(UserID);\n";
  // The pair is unique, not the account: one account may belong to several users, but only once to
  // each.
  s += "CREATE TABLE UserNTAccounts (UserNTAccountID INTEGER PRIMARY KEY,"
       " Account TEXT NOT NULL COLLATE NOCASE CONSTRAINT Account_valid CHECK (Account <> ''),"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, UNIQUE (Account, UserID));\n";
  // A relation has a direction, so A to B and B to A are two rows, and the same pair may have one
  // row for each signal type.
  s += "CREATE TABLE SignalRelations (SignalRelationID INTEGER PRIMARY KEY,"
       " SenderUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE,"
       " ReceiverUserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE,"
       " SignalType INTEGER NOT NULL CONSTRAINT SignalType_valid CHECK (SignalType IN (1, 2)),"
       " UNIQUE (SenderUserID, ReceiverUserID, SignalType));\n";
  // The index of the UNIQUE clause starts with the sender; searches and cascades by receiver need
  // this one.
  s += "CREATE INDEX SignalRelations_Receiver ON SignalRelations(ReceiverUserID);\n";
  // A user can be in a group once only. The order of the members is kept in Position, which need
  // not be unique.
  s += "CREATE TABLE GroupMembers (GroupMemberID INTEGER PRIMARY KEY,"
       " GroupID INTEGER NOT NULL REFERENCES Groups(GroupID) ON DELETE CASCADE,"
       " UserID INTEGER NOT NULL REFERENCES Users(UserID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0,"
       " UNIQUE (GroupID, UserID));\n";
  // The columns after RowVersion stand last because upgrades added them. The spelling
  // MaxIncommingCalls is the real column name, and the step and the view for version-1 stores use
  // it as well. SIPUserID is unique among ports only; the users' ids have a constraint of their
  // own.
  s += "CREATE TABLE Port (PortID INTEGER PRIMARY KEY,"
       " Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''),"
       " Enabled INTEGER NOT NULL DEFAULT 1, PortBundleType INTEGER NOT NULL DEFAULT 4,"
       " SIPAuthMode INTEGER NOT NULL DEFAULT 2, SIPUserID TEXT COLLATE NOCASE UNIQUE, SIPUserName TEXT,"
       " SIPPassword TEXT, SIPRealm TEXT, LocationID INTEGER REFERENCES Locations(LocationID) ON DELETE SET NULL,"
       " MaxCalls INTEGER NOT NULL DEFAULT 10, MaxOutgoingCalls INTEGER NOT NULL DEFAULT 10,"
       " CodecG711 INTEGER NOT NULL DEFAULT 1, CodecG729 INTEGER NOT NULL DEFAULT 1,"
       " CodecT38 INTEGER NOT NULL DEFAULT 0, MasterPBXPublicAccessPrefix TEXT,"
       " InBoundCalledNumberConversion TEXT, InBoundCallingNumberConversion TEXT,"
       " OutBoundCalledNumberConversion TEXT, OutBoundCallingNumberConversion TEXT, SuppressNumber TEXT,"
       " RowVersion INTEGER NOT NULL DEFAULT 1, MaxIncommingCalls INTEGER NOT NULL DEFAULT 10,"
       " LinkType INTEGER NOT NULL DEFAULT 0, EnableCallRecording INTEGER);\n";
  // InternalNumber may be NULL, which NumberCheck lets through, but not empty. A deleted user
  // leaves the routed number in place with UserID cleared, whereas a deleted port takes its
  // numbers along.
  s += "CREATE TABLE PortRoutedNumbers (PortPublicNumberID INTEGER PRIMARY KEY,"
       " PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Number TEXT NOT NULL " +
       NumberCheck("Number") + ", InternalNumber TEXT " + NumberCheck("InternalNumber") +
       ", UserID INTEGER REFERENCES Users(UserID) ON DELETE SET NULL, Position INTEGER NOT NULL DEFAULT 0,"
       " UNIQUE (PortID, Number));\n";
  // A number is unique only within its port, so a search by number alone can find several ports
  // and is not served by the index on (PortID, Number).
  s += "CREATE INDEX PortRoutedNumbers_Number ON PortRoutedNumbers(Number);\n";
  s += "CREATE TABLE PortNumberRanges (PortNumberRangeID INTEGER PRIMARY KEY,"
       " PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, NumberType INTEGER NOT NULL DEFAULT 0,"
       " CountryCode TEXT, AreaCode TEXT, HeadNumber TEXT, TailNumberStart TEXT, TailNumberEnd TEXT,"
       " Position INTEGER NOT NULL DEFAULT 0);\n";
  s += "CREATE TABLE PortLineOutReplacements (LineOutReplacementID INTEGER PRIMARY KEY,"
       " PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Number TEXT, Replacement TEXT,"
       " PartyType INTEGER NOT NULL DEFAULT 1, ReplacementType INTEGER NOT NULL DEFAULT 1,"
       " Position INTEGER NOT NULL DEFAULT 0);\n";
  s += "CREATE TABLE TrunkGroups (TrunkGroupID INTEGER PRIMARY KEY,"
       " Name TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT Name_valid CHECK (Name <> ''),"
       " RowVersion INTEGER NOT NULL DEFAULT 1);\n";
  // A port can be in several trunk groups, but only once in each.
  s += "CREATE TABLE TrunkGroupPorts (TrunkGroupPortID INTEGER PRIMARY KEY,"
       " TrunkGroupID INTEGER NOT NULL REFERENCES TrunkGroups(TrunkGroupID) ON DELETE CASCADE,"
       " PortID INTEGER NOT NULL REFERENCES Port(PortID) ON DELETE CASCADE, Position INTEGER NOT NULL DEFAULT 0,"
       " UNIQUE (TrunkGroupID, PortID));\n";
  // The filter differs from NumberCheck in two ways: it may be empty, and it may contain X or x.
  // '+49X' is accepted, while '00+4' is refused because its plus is not the first character.
  s += "CREATE TABLE RoutingRecords (RoutingRecordID INTEGER PRIMARY KEY,"
       " TrunkGroupID INTEGER NOT NULL REFERENCES TrunkGroups(TrunkGroupID) ON DELETE CASCADE,"
       " NumberFilter TEXT NOT NULL DEFAULT '' CONSTRAINT NumberFilter_valid CHECK ("
       "NumberFilter NOT GLOB '*[^0-9*#+Xx]*' AND substr(NumberFilter, 2) NOT GLOB '*+*'),"
       " MatchType INTEGER NOT NULL DEFAULT 0, Prefix TEXT NOT NULL DEFAULT '', PublicAccessPrefix TEXT NOT NULL"
       " DEFAULT '', PortAccessPrefix TEXT, PermissionLevel INTEGER NOT NULL DEFAULT 0,"
       " Position INTEGER NOT NULL DEFAULT 0);\n";
  s += "CREATE TABLE NumberFormatProfiles (NumberFormatProfileID INTEGER PRIMARY KEY,"
       " ProfileID TEXT NOT NULL COLLATE NOCASE UNIQUE CONSTRAINT ProfileID_valid CHECK (ProfileID <> ''),"
       " Name TEXT, RowVersion INTEGER NOT NULL DEFAULT 1);\n";
  s += "CREATE TABLE NumberFormatReplacements (NumberReplacementID INTEGER PRIMARY KEY,"
       " NumberFormatProfileID INTEGER NOT NULL REFERENCES NumberFormatProfiles(NumberFormatProfileID)"
       " ON DELETE CASCADE, Direction INTEGER NOT NULL CONSTRAINT Direction_valid CHECK (Direction IN (0, 1)),"
       " Prefix TEXT NOT NULL, ReplacementString TEXT NOT NULL DEFAULT '', Position INTEGER NOT NULL DEFAULT 0);\n";
  // The CHECK together with the primary key limits the table to a single row with the id 1.
  s += "CREATE TABLE GlobalConfig (GlobalConfigID INTEGER PRIMARY KEY CONSTRAINT GlobalConfigID_valid CHECK"
       " (GlobalConfigID = 1), MailServer TEXT, SMTPUser TEXT, SMTPPassword TEXT, VoiceMailSenderAddress TEXT,"
       " SmtpPort INTEGER DEFAULT 25, SmtpWithTls INTEGER DEFAULT 0, UseSMTPAuthentication INTEGER DEFAULT 0,"
       " CDRDBConn TEXT, CDRFileFolder TEXT, MaxCDRFileSize INTEGER, LogCDRMode INTEGER DEFAULT 0"
       " CONSTRAINT LogCDRMode_valid CHECK (LogCDRMode IN (0, 1, 2)), HiddenCDRNumberDigits INTEGER DEFAULT 0,"
       " ChargingUnitValue REAL, ChargingUnitCurrency TEXT, HoldMusicFile TEXT, HoldmusicVolume INTEGER,"
       " LCREnabled INTEGER DEFAULT 0, LCROwnProviderRateId INTEGER, LastCDRFileId INTEGER DEFAULT 0,"
       " LastCallId INTEGER DEFAULT 0, DefaultSIPRealm TEXT, SIPAuthMode INTEGER DEFAULT 1,"
       " LoginDeviceType INTEGER DEFAULT 62, VoiceMailRecCodec INTEGER, RowVersion INTEGER NOT NULL DEFAULT 1,"
       " RecDTMFOn TEXT, RecDTMFOff TEXT, RecAll INTEGER, RecAutoNumbers TEXT, RecEnabled INTEGER, " +
       ColumnList(kFirmwareConfigColumns, std::size(kFirmwareConfigColumns), ", ") + ");\n";
  // Creates that one row with its defaults at once, so readers find a configuration in a new store
  // and an UPDATE has a row to act on.
  s += "INSERT INTO GlobalConfig (GlobalConfigID) VALUES (1);\n";
  // The key consists of three texts that ignore case, so there is no numeric id; the change log
  // records 0 for these rows. Value may be NULL.
  s += "CREATE TABLE GlobalConfigItems (ServerName TEXT NOT NULL COLLATE NOCASE, GroupName TEXT NOT NULL COLLATE"
       " NOCASE, Name TEXT NOT NULL COLLATE NOCASE, Value TEXT, PRIMARY KEY (ServerName, GroupName, Name));\n";
  // UserID is optional: an entry without one belongs to no user and remains when users are
  // deleted. Neither name nor number is unique.
  s += "CREATE TABLE PhoneBook (PhoneBookID INTEGER PRIMARY KEY,"
       " UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE, Name TEXT NOT NULL, Number TEXT NOT NULL,"
       " RowVersion INTEGER NOT NULL DEFAULT 1, SearchNumber TEXT, Hide INTEGER NOT NULL DEFAULT 0, Description TEXT);\n";
  s += "CREATE INDEX PhoneBook_UserID ON PhoneBook(UserID);\n";
  s += "CREATE INDEX PhoneBook_Name ON PhoneBook(Name);\n";
  s += "CREATE TABLE Firmware (FirmwareID INTEGER PRIMARY KEY, Name TEXT NOT NULL, DeviceType TEXT,"
       " Version TEXT, FileName TEXT, FTPServerName TEXT, FTPUserName TEXT, FTPPassword TEXT,"
       " RowVersion INTEGER NOT NULL DEFAULT 1, Enabled INTEGER NOT NULL DEFAULT 1);\n";
  // The key is a text, so the table keeps SQLite's own rowid beside it; the change log uses that
  // as the numeric EntryID. Scope takes exactly one of the listed values and no combination, so 3
  // is refused.
  s += "CREATE TABLE Files (FileID TEXT PRIMARY KEY, Name TEXT NOT NULL COLLATE NOCASE,"
       " Scope INTEGER NOT NULL CONSTRAINT Scope_valid CHECK (Scope IN (1, 2, 4, 64, 128)), Category TEXT,"
       " UserID INTEGER REFERENCES Users(UserID) ON DELETE CASCADE, Description TEXT,"
       " LastModificationUTC INTEGER, Content BLOB NOT NULL DEFAULT x'');\n";
  // Neither this table nor CurrentPortDevices is in kTargets, so logins and signs of life write
  // nothing to the change log.
  s += "CREATE TABLE CurrentUserDevices (DeviceGUID TEXT PRIMARY KEY, UserID INTEGER NOT NULL, Version TEXT,"
       " IPAddress TEXT, LoginIdentity TEXT, LoginTime INTEGER, CTI INTEGER NOT NULL DEFAULT 0,"
       " DeviceKind INTEGER NOT NULL DEFAULT 0, SignOfLife INTEGER);\n";
  s += "CREATE TABLE CurrentPortDevices (DeviceGUID TEXT PRIMARY KEY, PortID INTEGER NOT NULL, Version TEXT,"
       " IPAddress TEXT, LoginIdentity TEXT, LoginTime INTEGER, CTI INTEGER NOT NULL DEFAULT 0,"
       " DeviceKind INTEGER NOT NULL DEFAULT 0, SignOfLife INTEGER);\n";
  // The last tables come from functions because the upgrade steps create them with the same text.
  s += CallListsSql();
  s += LcrRatesSql();
  s += ParallelCallNumbersSql();
  s += IntrusionNumbersSql();
  return s;
}

// ---- upgrades of older stores -----------------------------------------------------------------------

// Columns are only ever added at the end of a table, so that a store made new and an upgraded one have
// the same layout. Trunks of a version-1 store had no incoming limit of their own; their total limit
// stands in for it.
const std::vector<SchemaUpgrade>& SchemaUpgrades() {
  // Each step holds the version it starts from, the SQL that upgrades the store, the SQL of the
  // temporary views for reading it without an upgrade, and the names of the tables it creates. The
  // steps use the same column lists as SchemaSql, so extending an existing list would also change
  // what an old step does, and stores that already passed that step would miss the column. New
  // columns need a list and a step of their own.
  static const std::vector<SchemaUpgrade> steps = [] {
    // The views of a step show the current layout, not just that of the next version. A version-1
    // store gets its view of Port from the first step, including EnableCallRecording from version
    // 6, and IF NOT EXISTS then skips the view in the step from version 5. Tables the store lacks
    // are shown as views with WHERE 0: the columns are there, but no rows.
    std::vector<SchemaUpgrade> all = {
      {1,
       "ALTER TABLE Port ADD COLUMN MaxIncommingCalls INTEGER NOT NULL DEFAULT 10;\n"
       "ALTER TABLE Port ADD COLUMN LinkType INTEGER NOT NULL DEFAULT 0;\n"
       "UPDATE Port SET MaxIncommingCalls = MaxCalls;\n",
       "CREATE TEMP VIEW Port AS SELECT *, MaxCalls AS MaxIncommingCalls, 0 AS LinkType, NULL AS EnableCallRecording"
       " FROM main.Port;\n", {}},
      // Version 2 stores had no call lists; their users carry no number suppression or second-call
      // setting (unset, as for a new user).
      {2,
       "ALTER TABLE Users ADD COLUMN SuppressOwnNumber INTEGER;\n"
       "ALTER TABLE Users ADD COLUMN SecondCallEnabled INTEGER;\n" +
           CallListsSql() + TriggerSql({"UserPhoneCalls", "RedialItems", "UserPhoneCallbackRequests"}),
       UsersReadView(true) +
           "CREATE TEMP VIEW UserPhoneCalls AS SELECT 0 AS UserPhoneCallID, 0 AS UserID, 0 AS TarvoPhoneCallID,"
       " NULL AS CallingNumber, NULL AS CallingName, NULL AS CalledNumber, NULL AS CalledName, 0 AS State,"
       " 0 AS CallbackState, 0 AS DateTimeUTC WHERE 0;\n"
       "CREATE TEMP VIEW RedialItems AS SELECT 0 AS RedialItemID, 0 AS UserID, NULL AS Number, NULL AS Name,"
       " 0 AS DateTimeUTC WHERE 0;\n"
       "CREATE TEMP VIEW UserPhoneCallbackRequests AS SELECT 0 AS UserPhoneCallbackRequestID, 0 AS UserID,"
       " 0 AS RequestingUserID, 0 AS TarvoPhoneCallID, NULL AS CalledNumber, NULL AS CalledName,"
       " 0 AS CallbackState, 0 AS DateTimeUTC WHERE 0;\n",
       {"UserPhoneCalls", "RedialItems", "UserPhoneCallbackRequests"}},
      // Version 3 stores had no least-cost-routing rates.
      {3, LcrRatesSql() + TriggerSql({"LcrRates"}),
       "CREATE TEMP VIEW LcrRates AS SELECT 0 AS RateId, 0 AS Enabled WHERE 0;\n", {"LcrRates"}},
      // Version 4 stores had none of the users' settings that routing scripts use; their users keep
      // them unset.
      {4,
       "ALTER TABLE Users ADD COLUMN " + ScriptSettingColumns(";\nALTER TABLE Users ADD COLUMN ") + ";\n" +
           ParallelCallNumbersSql() + TriggerSql({"UserParallelCallNumbers"}),
       UsersReadView(false) +
           "CREATE TEMP VIEW IF NOT EXISTS UserParallelCallNumbers AS SELECT 0 AS ParallelCallNumberID, 0 AS UserID,"
           " NULL AS Number, 0 AS Position WHERE 0;\n",
       {"UserParallelCallNumbers"}},
      // Version 5 stores had no call-recording settings: recording stays off (all unset) and the
      // voicemail of every user is compressed with the default codec. An older store's read views
      // of Users and Port already show the new columns (above), hence IF NOT EXISTS.
      {5,
       "ALTER TABLE Users ADD COLUMN RecordingCodec INTEGER;\n"
       "ALTER TABLE Port ADD COLUMN EnableCallRecording INTEGER;\n"
       "ALTER TABLE GlobalConfig ADD COLUMN RecDTMFOn TEXT;\n"
       "ALTER TABLE GlobalConfig ADD COLUMN RecDTMFOff TEXT;\n"
       "ALTER TABLE GlobalConfig ADD COLUMN RecAll INTEGER;\n"
       "ALTER TABLE GlobalConfig ADD COLUMN RecAutoNumbers TEXT;\n"
       "ALTER TABLE GlobalConfig ADD COLUMN RecEnabled INTEGER;\n",
       UsersReadView(false, false) +
           "CREATE TEMP VIEW IF NOT EXISTS Port AS SELECT *, NULL AS EnableCallRecording FROM main.Port;\n"
           "CREATE TEMP VIEW GlobalConfig AS SELECT *, NULL AS RecDTMFOn, NULL AS RecDTMFOff, NULL AS RecAll,"
           " NULL AS RecAutoNumbers, NULL AS RecEnabled" + UnsetFirmwareConfig() + " FROM main.GlobalConfig;\n", {}},
      // Version 6 stores had no mailbox of the users' calendar (unset, as for a new user). The views of
      // older stores show it already.
      {6, "ALTER TABLE Users ADD COLUMN ExchangeMailbox TEXT;\n",
       "CREATE TEMP VIEW IF NOT EXISTS Users AS SELECT *, NULL AS ExchangeMailbox" + UnsetClientSettings() +
           " FROM main.Users;\n", {}},
      // Version 7 stores had none of the users' client settings, comment or automatic-login endpoint
      // kind (unset, as for a new user); their phone-book entries had no search number (searches fall back to the number) and
      // none was hidden.
      {7,
       "ALTER TABLE Users ADD COLUMN " + ClientSettingColumns(";\nALTER TABLE Users ADD COLUMN ") + ";\n" +
           "ALTER TABLE PhoneBook ADD COLUMN SearchNumber TEXT;\n"
           "ALTER TABLE PhoneBook ADD COLUMN Hide INTEGER NOT NULL DEFAULT 0;\n"
           "CREATE INDEX PhoneBook_UserID ON PhoneBook(UserID);\n",
       "CREATE TEMP VIEW IF NOT EXISTS Users AS SELECT *" + UnsetClientSettings() + " FROM main.Users;\n"
       "CREATE TEMP VIEW PhoneBook AS SELECT *, NULL AS SearchNumber, 0 AS Hide, NULL AS Description FROM main.PhoneBook;\n", {}},
      // Version 8 stores kept no configuration buffer of the users' client programs (none, as for a
      // new user).
      {8, "ALTER TABLE Users ADD COLUMN ConfigData BLOB;\n",
       "CREATE TEMP VIEW IF NOT EXISTS Users AS SELECT *, NULL AS ConfigData" + UnsetPinAuth() + " FROM main.Users;\n",
       {}},
      // Version 9 stores kept no mailbox id and counted no failed PIN authentications (unset, as for
      // a new user).
      {9,
       "ALTER TABLE Users ADD COLUMN " +
           ColumnList(kPinAuthColumns, std::size(kPinAuthColumns), ";\nALTER TABLE Users ADD COLUMN ") + ";\n",
       "CREATE TEMP VIEW IF NOT EXISTS Users AS SELECT *" + UnsetPinAuth() + " FROM main.Users;\n", {}},
      // Version 10 stores had no intrusion numbers, group comments or group of everyone, hidden
      // internal numbers or time zones of the locations (none, in the zone of UTC), no firmware-update
      // settings and no descriptions of phone-book entries, and offered every firmware file.
      {10,
       AddColumns("Groups", kGroupColumns, std::size(kGroupColumns)) + kEveryoneGroupIndex +
           AddColumns("InternalNumbers", kInternalNumberColumns, std::size(kInternalNumberColumns)) +
           AddColumns("Locations", kLocationColumns, std::size(kLocationColumns)) + IntrusionNumbersSql() +
           TriggerSql({"UserIntrusionNumbers"}) + "ALTER TABLE GlobalConfig ADD COLUMN " +
           ColumnList(kFirmwareConfigColumns, std::size(kFirmwareConfigColumns),
                      ";\nALTER TABLE GlobalConfig ADD COLUMN ") +
           ";\nALTER TABLE PhoneBook ADD COLUMN Description TEXT;\n"
           "ALTER TABLE Firmware ADD COLUMN Enabled INTEGER NOT NULL DEFAULT 1;\n",
       "CREATE TEMP VIEW Groups AS SELECT *, NULL AS Comment, 0 AS IsEveryoneGroup FROM main.Groups;\n"
       "CREATE TEMP VIEW InternalNumbers AS SELECT *, 0 AS Hide FROM main.InternalNumbers;\n"
       "CREATE TEMP VIEW Locations AS SELECT *, 0 AS TimeZoneDelta, NULL AS DayLightSavingTimeDelta,"
       " NULL AS BeginDayLightSavingTime, NULL AS EndDayLightSavingTime FROM main.Locations;\n"
       "CREATE TEMP VIEW UserIntrusionNumbers AS SELECT 0 AS UserIntrusionNumberID, 0 AS UserID, NULL AS Number,"
       " 0 AS Position WHERE 0;\n" +
           Version11Views(),
       {"UserIntrusionNumbers"}},
      // Version 11 stores did not say which transaction wrote a change (SQLite needs it not: its
      // writers commit in the order of their change numbers). On PostgreSQL the rows there get the
      // upgrade's own transaction, which every reader that starts afterwards has seen.
      {11, "ALTER TABLE ChangeLog ADD COLUMN " + std::string(kChangeTxIdColumn) + ";\n" + kChangeTxIdIndex,
       "CREATE TEMP VIEW ChangeLog AS SELECT *, CAST(NULL AS INTEGER) AS TxId FROM main.ChangeLog;\n", {}},
    };
    return all;
  }();
  return steps;
}

// ---- change-log triggers ----------------------------------------------------------------------------

namespace {

// The fields are the SQL table, the name written to the log, the column with the logged id,
// whether the record stands for itself, the key used to raise RowVersion, and an extra condition.
// Child tables log the id of their parent, so a new mobile number appears as a change of its user.
// SignalRelations is listed twice to report to both users, InternalNumbers twice because its owner
// is a user or a group. The position in the list becomes part of the trigger names, so new targets
// go at the end.
const LogTarget kTargets[] = {
    {"Locations", "Locations", "LocationID", true, "LocationID", ""},
    {"LocationPublicAccessPrefixes", "Locations#PublicAccessPrefixes", "LocationID", false, "", ""},
    {"Users", "Users", "UserID", true, "UserID", ""},
    {"InternalNumbers", "Users#InternalNumbers", "UserID", false, "", "X.UserID IS NOT NULL"},
    {"InternalNumbers", "Groups#InternalNumbers", "GroupID", false, "", "X.GroupID IS NOT NULL"},
    {"UserMobileNumbers", "Users#MobileNumbers", "UserID", false, "", ""},
    {"UserNTAccounts", "UserNTAccounts", "UserNTAccountID", true, "", ""},
    {"SignalRelations", "Users#SignalRelations", "SenderUserID", false, "", ""},
    {"SignalRelations", "Users#SignalRelations", "ReceiverUserID", false, "", ""},
    {"Groups", "Groups", "GroupID", true, "GroupID", ""},
    {"GroupMembers", "Groups#Members", "GroupID", false, "", ""},
    {"Port", "Port", "PortID", true, "PortID", ""},
    {"PortRoutedNumbers", "Port#RoutedNumbers", "PortID", false, "", ""},
    {"PortNumberRanges", "Port#NumberRanges", "PortID", false, "", ""},
    {"PortLineOutReplacements", "Port#LineOutReplacements", "PortID", false, "", ""},
    {"TrunkGroups", "TrunkGroups", "TrunkGroupID", true, "TrunkGroupID", ""},
    {"TrunkGroupPorts", "TrunkGroups#Ports", "TrunkGroupID", false, "", ""},
    {"RoutingRecords", "TrunkGroups#RoutingRecords", "TrunkGroupID", false, "", ""},
    {"NumberFormatProfiles", "NumberFormatProfiles", "NumberFormatProfileID", true, "NumberFormatProfileID", ""},
    {"NumberFormatReplacements", "NumberFormatProfiles#Replacements", "NumberFormatProfileID", false, "", ""},
    {"GlobalConfig", "GlobalConfig", "GlobalConfigID", true, "GlobalConfigID", ""},
    {"GlobalConfigItems", "GlobalConfigItems", "0", true, "", "X.Name <> 'LastCallId'"},
    {"PhoneBook", "PhoneBook", "PhoneBookID", true, "PhoneBookID", ""},
    {"Firmware", "Firmware", "FirmwareID", true, "FirmwareID", ""},
    {"Files", "Files", "rowid", true, "", ""},
    // The call lists are parts of their user, named in lower case as the PBX endpoint reads them.
    {"UserPhoneCalls", "users#userphonecalls", "UserID", false, "", ""},
    {"RedialItems", "users#redialitems", "UserID", false, "", ""},
    {"UserPhoneCallbackRequests", "users#userphonecallbackrequests", "UserID", false, "", ""},
    {"LcrRates", "LcrRates", "RateId", true, "", ""},
    // Added last, so that the triggers of older stores keep their numbers.
    {"UserParallelCallNumbers", "Users#ParallelCallNumbers", "UserID", false, "", ""},
    {"UserIntrusionNumbers", "Users#UserIntrusionNumbers", "UserID", false, "", ""},
};

}  // namespace

const std::vector<LogTarget>& LogTargets() {
  // A copy of the array made once, in the same order that TriggerSql numbers.
  static const std::vector<LogTarget> all(std::begin(kTargets), std::end(kTargets));
  return all;
}

namespace {

// The current time in milliseconds since 1970: 2440587.5 is the Julian day on which 1970 began,
// and a day has 86400000 milliseconds. One day later the difference is 1, which gives 86400000.
// The value is rounded first because CAST cuts off the fraction and julianday is a floating-point
// number.
const char* kNow = "CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER)";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end. "X.UserID IS
// NOT NULL" becomes "NEW.UserID IS NOT NULL", with the next search starting at position 4.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// An id column of "0" is a constant and not a column, as GlobalConfigItems has it; with the
// record's name in front it would be invalid SQL.
std::string Col(const char* rec, const char* col) {
  return std::string(col) == "0" ? std::string("0") : std::string(rec) + "." + col;
}

// Writes the log entry as INSERT with SELECT and WHERE, so each entry has its own condition. A
// WHEN clause on the trigger would apply to all its statements, including the one that raises
// RowVersion. TriggerSql relies on the text having its only semicolon at the end.
std::string LogInsert(const LogTarget& t, const char* rec, bool deleted) {
  // The conditions in kTargets are written with "X." because the same one is needed for NEW and
  // for OLD.
  std::string when = *t.when ? Replace(t.when, "X.", std::string(rec) + ".") : std::string();
  // Without an id nothing is logged. This keeps a number owned by a group from producing an entry
  // for users.
  std::string cond = "WHERE " + Col(rec, t.idColumn) + " IS NOT NULL" + (when.empty() ? "" : " AND " + when);
  return std::string("  INSERT INTO ChangeLog (TableName, EntryID, Deleted, ChangedAt) SELECT '") + t.name + "', " +
         Col(rec, t.idColumn) + ", " + (deleted ? "1" : "0") + ", " + kNow + " " + cond + ";\n";
}

}  // namespace

// Makes three triggers for each target, for insert, update and delete. An empty list means all
// targets, as a new store needs them; an upgrade step names only the tables it has just created. A
// name that is in no target is passed over without a message.
std::string TriggerSql(std::initializer_list<std::string_view> onlyTables) {
  std::string s;
  int n = 0;
  // The counter also rises for skipped targets: TriggerSql({"LcrRates"}) makes LcrRates_log28_ai
  // and its two siblings, just as a full run does. The number also keeps apart the triggers of a
  // table listed twice, such as InternalNumbers_log3_ai and InternalNumbers_log4_ai.
  for (const LogTarget& t : kTargets) {
    // Trigger names number every target, so that an upgrade names its triggers as a new store does.
    std::string base = std::string(t.sqlTable) + "_log" + std::to_string(n++);
    if (onlyTables.size() != 0 &&
        std::find(onlyTables.begin(), onlyTables.end(), std::string_view(t.sqlTable)) == onlyTables.end())
      continue;
    s += "CREATE TRIGGER " + base + "_ai AFTER INSERT ON " + t.sqlTable + " BEGIN\n" + LogInsert(t, "NEW", false) +
         "END;\n";
    s += "CREATE TRIGGER " + base + "_au AFTER UPDATE ON " + t.sqlTable + " BEGIN\n";
    // Raises RowVersion only if the update left it alone: a row at 4 goes to 5, but one written
    // with 9 stays at 9. The same condition stops the statement from raising it again where
    // recursive triggers are on. Child tables have no such step, so a changed child does not raise
    // its parent's RowVersion.
    if (t.root && *t.keyColumn)
      s += std::string("  UPDATE ") + t.sqlTable + " SET RowVersion = OLD.RowVersion + 1 WHERE " + t.keyColumn +
           " = NEW." + t.keyColumn + " AND NEW.RowVersion = OLD.RowVersion;\n";
    s += LogInsert(t, "NEW", false);
    if (!t.root) {
      // A record that moved to another parent changes the old parent as well.
      std::string moved = LogInsert(t, "OLD", false);
      // Puts a further condition before the closing semicolon of the entry for OLD. IS NOT also
      // compares NULL, where <> would give NULL and log nothing. If an internal number moves from
      // user 3 to group 5, the target for users logs 3 from OLD and the one for groups logs 5 from
      // NEW; if the owner stays the same, only the entry for NEW is written.
      moved.insert(moved.rfind(';'), std::string(" AND OLD.") + t.idColumn + " IS NOT NEW." + t.idColumn);
      s += moved;
    }
    s += "END;\n";
    // Deleted is 1 only if the record stands for itself. A removed child is logged as a plain
    // change of its parent, so readers do not take the parent for deleted.
    s += "CREATE TRIGGER " + base + "_ad AFTER DELETE ON " + t.sqlTable + " BEGIN\n" +
         LogInsert(t, "OLD", t.root) + "END;\n";
  }
  return s;
}

}  // namespace SConfigStore::Detail

// ---- the entry classes' layouts ---------------------------------------------------------------------

namespace SConfigStore {
namespace Detail {
const TableDef& UserTable();
const TableDef& LocationTable();
const TableDef& GroupTable();
const TableDef& PortTable();
const TableDef& TrunkGroupTable();
const TableDef& NumberProfileTable();
}  // namespace Detail

// Connects an entry class with its layout: Table() returns the same object that StoredTables and
// the lists of sub-tables refer to, not a copy.
#define CDS_TABLE_OF(Class, Fn) \
  const Detail::TableDef& Class::Table() { return Detail::Fn(); }

namespace STarvoServer {
// An entry class that declares Table() needs a line in this part of the file, in the namespace of
// the class; if it is missing, a use of Table() fails only when the program is linked.
CDS_TABLE_OF(CMInternalNumberEntry, InternalNumberTable)
CDS_TABLE_OF(CMMobileNumberEntry, MobileNumberTable)
CDS_TABLE_OF(CMParallelCallNumberEntry, ParallelCallNumberTable)
CDS_TABLE_OF(CMUserNTAccountEntry, NTAccountTable)
CDS_TABLE_OF(CMSignalRelationEntry, SignalRelationTable)
CDS_TABLE_OF(CMPublicAccessPrefixEntry, PublicAccessPrefixTable)
CDS_TABLE_OF(CMPortPublicNumberEntry, PortPublicNumberTable)
CDS_TABLE_OF(CMPortNumberRangeEntry, PortNumberRangeTable)
CDS_TABLE_OF(CMPortBundleLineOutNumReplEntry, PortLineOutTable)
CDS_TABLE_OF(CMTrunkGroupPortEntry, TrunkGroupPortTable)
CDS_TABLE_OF(CMRoutingRecordEntry, RoutingRecordTable)
CDS_TABLE_OF(CMNumberReplacementEntry, NumberReplacementTable)
CDS_TABLE_OF(CMPBXPhonebookEntry, PhoneBookTable)
CDS_TABLE_OF(CMCurrentUserDeviceEntry, CurrentUserDeviceTable)
CDS_TABLE_OF(CMCurrentPortDeviceEntry, CurrentPortDeviceTable)
CDS_TABLE_OF(CMMatchingRoutedNumberEntry, RoutedNumberMatchTable)
CDS_TABLE_OF(CMPortSelectionEntry, PortSelectionTable)
CDS_TABLE_OF(CMNumberOwnerListEntry, NumberOwnerTable)
CDS_TABLE_OF(CMNamesByNumberEntry, NamesByNumberTable)
CDS_TABLE_OF(CMPBXPhoneBookListEntry, PBXPhoneBookListTable)
CDS_TABLE_OF(CMNumberReplacement, ParsedReplacementTable)
CDS_TABLE_OF(CMValueListItem, ValueListItemTable)
CDS_TABLE_OF(CMUserPhoneCallListEntry, PhoneCallTable)
CDS_TABLE_OF(CMRedialItemEntry, RedialItemTable)
CDS_TABLE_OF(CMUserPhoneCallbackRequestEntry, CallbackRequestTable)
CDS_TABLE_OF(CMLcrRateEntry, LcrRateTable)
CDS_TABLE_OF(CMUserIntrusionNumberEntry, IntrusionNumberTable)
CDS_TABLE_OF(CMNumberMappingEntry, NumberMappingTable)
CDS_TABLE_OF(CMUserEntry, UserTable)
CDS_TABLE_OF(CMLocationEntry, LocationTable)
CDS_TABLE_OF(CMPortEntry, PortTable)
CDS_TABLE_OF(CMTrunkGroupEntry, TrunkGroupTable)
CDS_TABLE_OF(CMNumberProfileEntry, NumberProfileTable)
}  // namespace STarvoServer

namespace SGroups {
// Members listed under a user and under a group share this class and layout; only the parent
// column named in UserTable and GroupTable differs.
CDS_TABLE_OF(CMGroupMemberEntry, GroupMemberTable)
CDS_TABLE_OF(CMGroupEntry, GroupTable)
}  // namespace SGroups
namespace SFirmware {
CDS_TABLE_OF(CMFirmwareEntry, FirmwareTable)
}
namespace SFiles {
CDS_TABLE_OF(CMFileListEntry, FileTable)
}
CDS_TABLE_OF(CMGlobalConfigEntry, GlobalConfigTable)

}  // namespace SConfigStore
