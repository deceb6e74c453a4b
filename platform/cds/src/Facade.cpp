// The server facade: loads and the store's matching rules (documented in platform/cds/README.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <optional>
#include <set>

#include "Internal.h"
#include "cds/Admin.h"

namespace SConfigStore {

using namespace Detail;

namespace STarvoServer {

namespace {

template <class F>
auto Op(Store& s, const char* name, F f) -> decltype(f()) {
  s.Call(name);
  try {
    return f();
  } catch (CMException& e) {
    e.AddStackLine(L"CMTarvoServerFacade::" + FromUtf8(name));
    throw;
  }
}

bool StartsWith(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Numbers that begin with `number` and are longer, through the index: every number character sorts
// below '~'.
std::string LongerClause(const std::string& col) { return col + " > ? AND " + col + " < ?"; }
std::vector<Value> LongerBinds(const std::wstring& n) { return {Value(n), Value(n + L"~")}; }

std::shared_ptr<EntryData> FirstOrThrow(const std::vector<std::shared_ptr<EntryData>>& rows, const std::wstring& what) {
  if (rows.empty()) throw CMException(what + L" not found");
  return rows.front();
}

std::wstring KindName(int kind) {
  switch (kind) {
    case 1: return L"name";
    case 2: return L"SIP user id";
    case 4: return L"H.323 alias";
    case 7: return L"auto-login phone";
    case 12: return L"mobile number";
    default: return L"key";
  }
}

}  // namespace

CMTarvoServerFacade::CMTarvoServerFacade(std::shared_ptr<FacadeData> d) : CMObject(std::move(d)) {}

std::shared_ptr<FacadeData> CMTarvoServerFacade::DataHandle() const {
  return std::static_pointer_cast<FacadeData>(impl_);
}

FacadeData& CMTarvoServerFacade::D() const { return *CheckedFacade(DataHandle()); }

void CMTarvoServerFacade::CheckClientVersion() {
  Store& s = *D().store;
  Op(s, "CheckClientVersion", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt q(s, "SELECT Value FROM Meta WHERE Name = 'SchemaVersion'");
    std::string v = q.Step() ? q.Utf8(0) : std::string();
    if (v != std::to_string(kSchemaVersion))
      throw CMException("the configuration store has schema version " + v + "; this program needs version " +
                        std::to_string(kSchemaVersion));
  });
}

void CMTarvoServerFacade::InitDatabase() {
  Store& s = *D().store;
  Op(s, "InitDatabase", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    s.Exec("INSERT INTO GlobalConfig (GlobalConfigID) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM GlobalConfig)");
  });
}

void CMTarvoServerFacade::DeleteAllCurrentPortDevices() {
  Store& s = *D().store;
  Op(s, "DeleteAllCurrentPortDevices", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    s.Exec("DELETE FROM CurrentPortDevices");
  });
}

void CMTarvoServerFacade::DeleteAllCurrentUserDevices() {
  Store& s = *D().store;
  Op(s, "DeleteAllCurrentUserDevices", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    s.Exec("DELETE FROM CurrentUserDevices");
  });
}

int CMTarvoServerFacade::GetDBEngineEdition() {
  D();
  return 0;
}

void CMTarvoServerFacade::FreeForReuse() {}

// ---- users ----------------------------------------------------------------------------------------

namespace {
void PutUsers(Store& s, CMUserPrimaryCollection& users, const std::vector<std::shared_ptr<EntryData>>& rows,
              bool withRelations) {
  for (auto& e : rows) {
    if (withRelations) LoadRelations(s, *e);
    if (!users.IsNull()) users.Add(CMUserEntry(e));
  }
}
}  // namespace

CMUserEntry CMTarvoServerFacade::AddUserByUserID(CMUserPrimaryCollection& users, int userId, bool withRelations) {
  auto store = D().store;
  return Op(*store, "AddUserByUserID", [&] {
    auto e = FirstOrThrow(LoadRecords(store, UserTable(), "UserID = ?", {Value(int64_t{userId})}),
                          L"User " + std::to_wstring(userId));
    PutUsers(*store, users, {e}, withRelations);
    return CMUserEntry(e);
  });
}

namespace {
// The WHERE clause and bind value of a query kind; false when the text can match no user.
bool UserQuery(Store& s, int kind, const std::wstring& text, std::string& where, std::vector<Value>& binds) {
  switch (kind) {
    case 1: where = "Name = ?"; break;
    case 2: where = "SIPUserID = ?"; break;
    case 4: where = "H323Alias = ?"; break;
    case 6:
      if (text.empty()) return false;
      where = "ZanduPinHash = ?";
      binds.emplace_back(FromUtf8(s.crypto->BlindIndex(text)));
      return true;
    case 7: {
      std::wstring mac = NormaliseMac(text);
      if (mac.empty()) return false;
      where = "AutoLoginPhone = ?";
      binds.emplace_back(mac);
      return true;
    }
    case 9: where = ""; return true;
    case 12: where = "UserID IN (SELECT UserID FROM UserMobileNumbers WHERE MIN = ?)"; break;
    default: throw CMSArgumentException(L"unknown query kind " + std::to_wstring(kind));
  }
  if (text.empty()) return false;
  binds.emplace_back(text);
  return true;
}
}  // namespace

CMUserEntry CMTarvoServerFacade::AddUserByGenericString(CMUserPrimaryCollection& users, int kind,
                                                        const std::wstring& text, bool withRelations) {
  auto store = D().store;
  return Op(*store, "AddUserByGenericString", [&] {
    if (kind == 9) throw CMSArgumentException(L"query kind 9 reads every user; use AddMultipleUsersByGenericString");
    std::string where;
    std::vector<Value> binds;
    std::vector<std::shared_ptr<EntryData>> rows;
    if (UserQuery(*store, kind, text, where, binds)) rows = LoadRecords(store, UserTable(), where, binds);
    // A PIN never appears in a message.
    std::wstring what = kind == 6 ? L"User with this PIN" : L"User with " + KindName(kind) + L" '" + text + L"'";
    auto e = FirstOrThrow(rows, what);
    PutUsers(*store, users, {e}, withRelations);
    return CMUserEntry(e);
  });
}

CMUserPrimaryCollection CMTarvoServerFacade::AddMultipleUsersByGenericString(CMUserPrimaryCollection& users, int kind,
                                                                             const std::wstring& text,
                                                                             bool withRelations) {
  auto store = D().store;
  return Op(*store, "AddMultipleUsersByGenericString", [&] {
    std::string where;
    std::vector<Value> binds;
    CMUserPrimaryCollection found(true);
    if (!UserQuery(*store, kind, text, where, binds)) return found;
    auto rows = LoadRecords(store, UserTable(), where, binds);
    PutUsers(*store, users, rows, withRelations);
    for (auto& e : rows) found.Add(CMUserEntry(e));
    return found;
  });
}

CMUserEntry CMTarvoServerFacade::AddUserByLoginId(CMUserPrimaryCollection& users, const CMSGuid& loginId,
                                                  bool withRelations) {
  auto store = D().store;
  return Op(*store, "AddUserByLoginId", [&] {
    auto e = FirstOrThrow(LoadRecords(store, UserTable(), "LoginID = ?", {Value(loginId.ToString())}),
                          L"User with login id " + loginId.ToString());
    PutUsers(*store, users, {e}, withRelations);
    return CMUserEntry(e);
  });
}

CMSGuid CMTarvoServerFacade::ResetLoginID(int userId) {
  Store& s = *D().store;
  return Op(s, "ResetLoginID", [&] {
    CMSGuid g = CMSGuid::New();
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt u(s, "UPDATE Users SET LoginID = ? WHERE UserID = ?");
    u.BindText(1, g.ToString()).BindInt(2, userId).Run();
    if (s.Changes() == 0) throw CMException(L"User " + std::to_wstring(userId) + L" not found");
    return g;
  });
}

CMSUserNTAccountList CMTarvoServerFacade::GetAllUserNTAccounts() {
  Store& s = *D().store;
  return Op(s, "GetAllUserNTAccounts", [&] {
    std::map<std::wstring, std::vector<int>> map;
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt q(s, "SELECT Account, UserID FROM UserNTAccounts ORDER BY UserNTAccountID");
    while (q.Step()) map[q.Text(0)].push_back(static_cast<int>(q.Int(1)));
    return CMSUserNTAccountList(map);
  });
}

CMSIntList CMTarvoServerFacade::GetSignalDestinations(const CMSIntList& userIds, int signalType,
                                                      CMUserPrimaryCollection& users, bool flag) {
  auto store = D().store;
  return Op(*store, "GetSignalDestinations", [&] {
    std::set<int> out;
    std::vector<int> uncached;
    for (int id : userIds) {
      std::shared_ptr<EntryData> e = (flag && !users.IsNull()) ? users.DataHandle()->Find(id) : nullptr;
      if (!e) {
        uncached.push_back(id);
        continue;
      }
      bool loaded;
      {
        std::lock_guard<std::mutex> g(e->m);
        loaded = e->relationsLoaded;
      }
      if (!loaded) LoadRelations(*store, *e);
      std::lock_guard<std::mutex> g(e->m);
      auto it = e->destinations.find(signalType);
      if (it != e->destinations.end()) out.insert(it->second.begin(), it->second.end());
    }
    if (!uncached.empty()) {
      std::lock_guard<StoreMutex> lock(store->mu);
      Stmt q(*store, "SELECT ReceiverUserID FROM SignalRelations WHERE SenderUserID = ? AND SignalType = ?");
      for (int id : uncached) {
        q.Reset();
        q.BindInt(1, id).BindInt(2, signalType);
        while (q.Step()) out.insert(static_cast<int>(q.Int(0)));
      }
    }
    return CMSIntList(std::vector<int>(out.begin(), out.end()));
  });
}

// ---- trunks, locations, profiles -------------------------------------------------------------------

CMPortEntry CMTarvoServerFacade::AddPortWithPortID(CMPortPrimaryCollection& ports, int portId) {
  auto store = D().store;
  return Op(*store, "AddPortWithPortID", [&] {
    auto e = FirstOrThrow(LoadRecords(store, PortTable(), "PortID = ?", {Value(int64_t{portId})}),
                          L"Trunk " + std::to_wstring(portId));
    if (!ports.IsNull()) ports.Add(CMPortEntry(e));
    return CMPortEntry(e);
  });
}

CMPortEntry CMTarvoServerFacade::AddPortWithH323Alias(CMPortPrimaryCollection& ports, const std::wstring& name) {
  auto store = D().store;
  return Op(*store, "AddPortWithH323Alias", [&] {
    auto e = FirstOrThrow(LoadRecords(store, PortTable(), "Name = ?", {Value(name)}), L"Trunk '" + name + L"'");
    if (!ports.IsNull()) ports.Add(CMPortEntry(e));
    return CMPortEntry(e);
  });
}

CMPortEntry CMTarvoServerFacade::AddPortWithSIPUserID(CMPortPrimaryCollection& ports, const std::wstring& sipUserId) {
  auto store = D().store;
  return Op(*store, "AddPortWithSIPUserID", [&] {
    std::vector<std::shared_ptr<EntryData>> rows;
    if (!sipUserId.empty()) rows = LoadRecords(store, PortTable(), "SIPUserID = ?", {Value(sipUserId)});
    auto e = FirstOrThrow(rows, L"Trunk with SIP user id '" + sipUserId + L"'");
    if (!ports.IsNull()) ports.Add(CMPortEntry(e));
    return CMPortEntry(e);
  });
}

CMPortPrimaryCollection CMTarvoServerFacade::GetAllPorts() {
  auto store = D().store;
  return Op(*store, "GetAllPorts", [&] {
    CMPortPrimaryCollection out(true);
    for (auto& e : LoadRecords(store, PortTable(), "", {})) out.Add(CMPortEntry(e));
    return out;
  });
}

CMLocationEntry CMTarvoServerFacade::AddLocationByID(CMLocationPrimaryCollection& locations, int locationId) {
  auto store = D().store;
  return Op(*store, "AddLocationByID", [&] {
    std::vector<std::shared_ptr<EntryData>> rows;
    if (locationId == 0) {
      rows = LoadRecords(store, LocationTable(), "IsDefault = 1", {});
      if (rows.empty()) rows = LoadRecords(store, LocationTable(), "LocationID = (SELECT MIN(LocationID) FROM Locations)", {});
    } else {
      rows = LoadRecords(store, LocationTable(), "LocationID = ?", {Value(int64_t{locationId})});
    }
    auto e = FirstOrThrow(rows, L"Location " + std::to_wstring(locationId));
    if (!locations.IsNull()) locations.Add(CMLocationEntry(e));
    return CMLocationEntry(e);
  });
}

CMNumberProfileEntry CMTarvoServerFacade::AddNumberFormatProfileByID(CMNumberProfilePrimaryCollection& profiles,
                                                                     const std::wstring& profileId) {
  auto store = D().store;
  return Op(*store, "AddNumberFormatProfileByID", [&] {
    auto e = FirstOrThrow(LoadRecords(store, NumberProfileTable(), "ProfileID = ?", {Value(profileId)}),
                          L"Number-format profile '" + profileId + L"'");
    if (!profiles.IsNull()) profiles.Add(CMNumberProfileEntry(e));
    return CMNumberProfileEntry(e);
  });
}

CMParsedNumberFormatProfile CMTarvoServerFacade::ParseNumberFormatProfile(const CMNumberProfileEntry& profile,
                                                                          const std::wstring&, const std::wstring&) {
  // Placeholders such as [cc] and [ac] stay in the texts: the number converter substitutes them.
  CMParsedNumberFormatProfile out;
  auto replacements = profile.get_ReplacementEntryCollection();
  for (int i = 0; i < replacements.get_Count(); ++i) {
    CMNumberReplacementEntry r = replacements.get_Item(i);
    auto item = NewRecord(ParsedReplacementTable());
    item->values[0] = Value(r.get_Prefix());
    item->values[1] = Value(r.get_ReplacementString());
    (r.get_Direction() == 0 ? out.inbound_ : out.outbound_).Add(CMNumberReplacement(item));
  }
  return out;
}

CMTrunkGroupEntry CMTarvoServerFacade::GetTrunkGroup(int trunkGroupId) {
  auto store = D().store;
  return Op(*store, "GetTrunkGroup", [&] {
    return CMTrunkGroupEntry(FirstOrThrow(
        LoadRecords(store, TrunkGroupTable(), "TrunkGroupID = ?", {Value(int64_t{trunkGroupId})}),
        L"Trunk group " + std::to_wstring(trunkGroupId)));
  });
}

// ---- matching rules -------------------------------------------------------------------------------

namespace {

// How a number relates to a routing filter: 2 it matches (it is at least as long as the filter's
// literal beginning and agrees with the filter as far as both go), 1 it may match once more digits
// come, 0 it cannot match.
int FilterMatch(const std::wstring& number, const std::wstring& filter) {
  size_t literal = 0;
  while (literal < filter.size() && filter[literal] != L'X' && filter[literal] != L'x') ++literal;
  size_t n = std::min(number.size(), filter.size());
  for (size_t i = 0; i < n; ++i) {
    wchar_t f = filter[i];
    if (f == L'X' || f == L'x') {
      if (number[i] < L'0' || number[i] > L'9') return 0;
    } else if (f != number[i]) {
      return 0;
    }
  }
  return number.size() >= literal ? 2 : 1;
}

size_t LiteralLength(const std::wstring& filter) {
  size_t literal = 0;
  while (literal < filter.size() && filter[literal] != L'X' && filter[literal] != L'x') ++literal;
  return literal;
}

int UserPermission(Store& s, int userId) {
  Stmt q(s, "SELECT CallPermission FROM Users WHERE UserID = ?");
  q.BindInt(1, userId);
  return q.Step() ? static_cast<int>(q.Int(0)) : -1;
}

}  // namespace

CMMatchingRoutedNumberPrimaryCollection CMTarvoServerFacade::GetMatchingRoutedNumberEntries(
    const std::wstring& number, const std::wstring& number2, int callingPartyId, int callingPartyType,
    const std::wstring& callingNumber, const CMSDateTime& now, bool flag, int& hits, int& prefixes,
    std::wstring& matchedNumber) {
  (void)callingNumber;
  (void)now;
  (void)flag;
  Store& s = *D().store;
  return Op(s, "GetMatchingRoutedNumberEntries", [&] {
    struct Hit {
      size_t literal;
      int64_t position, id;
      std::shared_ptr<EntryData> entry;
      std::wstring matched;
    };
    std::vector<Hit> full;
    int partial = 0;
    // Every call's resolution reads the whole routing table: while the store has not changed, its
    // rows and the caller's permission are taken as last read.
    const uint64_t generation = s.Generation();
    int permission = 0;
    if (callingPartyType != 1) {
      std::optional<int> kept = s.callPermissions.Find(generation, callingPartyId);
      if (!kept) {
        std::lock_guard<StoreMutex> lock(s.mu);
        kept = UserPermission(s, callingPartyId);
        s.callPermissions.Keep(generation, callingPartyId, *kept);
      }
      permission = *kept;
    }
    std::shared_ptr<const std::vector<RoutingRow>> rows = s.routingRows.Find(generation, 0).value_or(nullptr);
    if (!rows) {
      auto read = std::make_shared<std::vector<RoutingRow>>();
      std::lock_guard<StoreMutex> lock(s.mu);
      Stmt q(s,
             "SELECT r.RoutingRecordID, r.TrunkGroupID, g.Name, r.NumberFilter, r.MatchType, r.Prefix,"
             " r.PublicAccessPrefix, r.PortAccessPrefix, r.PermissionLevel, r.Position"
             " FROM RoutingRecords r JOIN TrunkGroups g ON g.TrunkGroupID = r.TrunkGroupID");
      while (q.Step()) {
        RoutingRow row;
        row.id = q.Int(0);
        row.trunkGroupId = q.Int(1);
        row.trunkGroupName = q.Text(2);
        row.filter = q.Text(3);
        row.matchType = q.Int(4);
        row.prefix = q.Text(5);
        row.publicAccessPrefix = q.Text(6);
        if (!q.IsNull(7)) row.portAccessPrefix = q.Text(7);
        row.permissionLevel = q.Int(8);
        row.position = q.Int(9);
        read->push_back(std::move(row));
      }
      s.routingRows.Keep(generation, 0, read);
      rows = std::move(read);
    }
    for (const RoutingRow& row : *rows) {
      const std::wstring& filter = row.filter;
      std::wstring matched = number;
      int m = FilterMatch(number, filter);
      if (m != 2 && !number2.empty() && number2 != number) {
        int m2 = FilterMatch(number2, filter);
        if (m2 == 2 || m == 0) {
          m = m2;
          matched = number2;
        }
      }
      if (m == 1) ++partial;
      if (m != 2) continue;
      auto e = NewRecord(RoutedNumberMatchTable());
      using E = CMMatchingRoutedNumberEntry;
      e->values[E::col_ItemID] = Value(row.trunkGroupId);
      e->values[E::col_TrunkGroupName] = Value(row.trunkGroupName);
      bool granted = callingPartyType == 1 || (permission >= 0 && permission >= row.permissionLevel);
      e->values[E::col_NumberAccessGranted] = Value(int64_t{granted ? 1 : 0});
      e->values[E::col_NumberFilter] = Value(filter);
      e->values[E::col_MatchType] = Value(row.matchType);
      e->values[E::col_Prefix] = Value(row.prefix);
      e->values[E::col_PublicAccessPrefix] = Value(row.publicAccessPrefix);
      if (row.portAccessPrefix) e->values[E::col_PortAccessPrefix] = Value(*row.portAccessPrefix);
      full.push_back(Hit{LiteralLength(filter), row.position, row.id, e, matched});
    }
    std::stable_sort(full.begin(), full.end(), [](const Hit& a, const Hit& b) {
      if (a.literal != b.literal) return a.literal > b.literal;
      if (a.position != b.position) return a.position < b.position;
      return a.id < b.id;
    });
    CMMatchingRoutedNumberPrimaryCollection out(true);
    for (auto& h : full) out.Add(CMMatchingRoutedNumberEntry(h.entry));
    prefixes = static_cast<int>(full.size());
    hits = prefixes + partial;
    matchedNumber = full.empty() ? std::wstring() : full.front().matched;
    return out;
  });
}

bool CMTarvoServerFacade::IsPublicNumberConfiguredOnTrunk(const std::wstring& number, bool& partial) {
  Store& s = *D().store;
  return Op(s, "IsPublicNumberConfiguredOnTrunk", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    if (number.empty()) {
      Stmt any(s, "SELECT 1 FROM PortRoutedNumbers LIMIT 1");
      partial = any.Step();
      return false;
    }
    Stmt exact(s, "SELECT 1 FROM PortRoutedNumbers WHERE Number = ? LIMIT 1");
    exact.BindText(1, number);
    bool own = exact.Step();
    Stmt longer(s, "SELECT 1 FROM PortRoutedNumbers WHERE " + LongerClause("Number") + " LIMIT 1");
    auto b = LongerBinds(number);
    longer.Bind(1, b[0]).Bind(2, b[1]);
    partial = longer.Step();
    return own;
  });
}

namespace {

struct OwnerHit {
  int match;  // CMInternalMatchType
  int64_t userId = 0, groupId = 0;
  std::wstring number;    // as stored
  std::wstring internal;  // the owner's internal number
};

std::wstring FirstUserNumber(Store& s, int64_t userId) {
  Stmt q(s, "SELECT Number FROM InternalNumbers WHERE UserID = ? ORDER BY Position, InternalNumberID LIMIT 1");
  q.BindInt(1, userId);
  return q.Step() ? q.Text(0) : std::wstring();
}

std::wstring FirstGroupNumber(Store& s, int64_t groupId) {
  Stmt q(s, "SELECT Number FROM InternalNumbers WHERE GroupID = ? ORDER BY Position, InternalNumberID LIMIT 1");
  q.BindInt(1, groupId);
  return q.Step() ? q.Text(0) : std::wstring();
}

// Owners whose numbers equal `n` exactly; `longer` counts numbers that begin with n and go on.
void NumberOwners(Store& s, const std::wstring& n, bool includePublic, bool includeInternal,
                  std::vector<OwnerHit>& exact, int& longer) {
  auto b = LongerBinds(n);
  if (includeInternal) {
    Stmt q(s, "SELECT Number, UserID, GroupID FROM InternalNumbers WHERE Number = ?");
    q.BindText(1, n);
    while (q.Step()) {
      OwnerHit h;
      h.number = h.internal = q.Text(0);
      if (!q.IsNull(1)) h.match = UserNumber, h.userId = q.Int(1);
      else h.match = GroupNumber, h.groupId = q.Int(2);
      exact.push_back(h);
    }
    Stmt l(s, "SELECT COUNT(*) FROM InternalNumbers WHERE " + LongerClause("Number"));
    l.Bind(1, b[0]).Bind(2, b[1]);
    if (l.Step()) longer += static_cast<int>(l.Int(0));
    Stmt mq(s, "SELECT MIN, UserID FROM UserMobileNumbers WHERE MIN = ?");
    mq.BindText(1, n);
    while (mq.Step()) {
      OwnerHit h;
      h.match = UserMobile;
      h.number = mq.Text(0);
      h.userId = mq.Int(1);
      h.internal = FirstUserNumber(s, h.userId);
      exact.push_back(h);
    }
    Stmt ml(s, "SELECT COUNT(*) FROM UserMobileNumbers WHERE " + LongerClause("MIN"));
    ml.Bind(1, b[0]).Bind(2, b[1]);
    if (ml.Step()) longer += static_cast<int>(ml.Int(0));
  }
  if (includePublic) {
    // A public number names its user, or else reaches the owner of its internal number (a user or a
    // group).
    const char* owned =
        "(UserID IS NOT NULL OR InternalNumber IN (SELECT Number FROM InternalNumbers))";
    Stmt q(s, std::string("SELECT Number, UserID, InternalNumber FROM PortRoutedNumbers WHERE Number = ? AND ") + owned);
    q.BindText(1, n);
    while (q.Step()) {
      OwnerHit h;
      h.match = UserNumber;
      h.number = q.Text(0);
      if (!q.IsNull(1)) {
        h.userId = q.Int(1);
        h.internal = q.IsNull(2) ? FirstUserNumber(s, h.userId) : q.Text(2);
      } else {
        h.internal = q.Text(2);
        Stmt o(s, "SELECT UserID, GroupID FROM InternalNumbers WHERE Number = ?");
        o.BindText(1, h.internal);
        if (!o.Step()) continue;
        if (!o.IsNull(0)) h.userId = o.Int(0);
        else h.match = GroupNumber, h.groupId = o.Int(1);
      }
      bool dup = false;
      for (auto& e : exact)
        dup = dup || (e.match == h.match && e.userId == h.userId && e.groupId == h.groupId);
      if (!dup) exact.push_back(h);
    }
    Stmt l(s, std::string("SELECT COUNT(*) FROM PortRoutedNumbers WHERE ") + owned + " AND " + LongerClause("Number"));
    l.Bind(1, b[0]).Bind(2, b[1]);
    if (l.Step()) longer += static_cast<int>(l.Int(0));
  }
}

// Owners by name: user name, short name, H.323 alias, SIP user id; group name and internal name.
void NameOwners(Store& s, const std::wstring& n, std::vector<OwnerHit>& out) {
  struct Q {
    const char* sql;
    int match;
    bool group;
  };
  const Q queries[] = {
      {"SELECT UserID FROM Users WHERE Name = ?", UserName, false},
      {"SELECT UserID FROM Users WHERE lower(ShortName) = lower(?)", UserIntName, false},
      {"SELECT UserID FROM Users WHERE H323Alias = ?", UserH323Alias, false},
      {"SELECT UserID FROM Users WHERE SIPUserID = ?", SIPUserID, false},
      {"SELECT GroupID FROM Groups WHERE Name = ?", GroupName, true},
      {"SELECT GroupID FROM Groups WHERE InternalName = ?", GroupIntName, true},
  };
  for (const Q& q : queries) {
    Stmt st(s, q.sql);
    st.BindText(1, n);
    if (!st.Step()) continue;
    OwnerHit h;
    h.match = q.match;
    h.number = n;
    if (q.group) h.groupId = st.Int(0), h.internal = FirstGroupNumber(s, h.groupId);
    else h.userId = st.Int(0), h.internal = FirstUserNumber(s, h.userId);
    out.push_back(h);
    return;
  }
}

void AppendOwner(Store& s, CMNumberOwnerListPrimaryCollection& out, const OwnerHit& h) {
  using E = CMNumberOwnerListEntry;
  auto make = [&](int64_t userId) {
    auto e = NewRecord(NumberOwnerTable());
    if (userId) e->values[E::col_UserID] = Value(userId);
    if (h.groupId) e->values[E::col_GroupID] = Value(h.groupId);
    e->values[E::col_MatchType] = Value(int64_t{h.match});
    e->values[E::col_Number] = Value(h.number);
    if (!h.internal.empty()) e->values[E::col_InternalNumber] = Value(h.internal);
    e->values[E::col_NumberAccessGranted] = Value(int64_t{1});
    return e;
  };
  if (!h.groupId) {
    out.Add(E(make(h.userId)));
    return;
  }
  int64_t callingType = 0, timeout = 0;
  {
    Stmt g(s, "SELECT CallingType, CallingTimeout FROM Groups WHERE GroupID = ?");
    g.BindInt(1, h.groupId);
    if (g.Step()) callingType = g.Int(0), timeout = g.Int(1);
  }
  std::vector<int64_t> members;
  {
    Stmt m(s, "SELECT UserID FROM GroupMembers WHERE GroupID = ? ORDER BY Position, GroupMemberID");
    m.BindInt(1, h.groupId);
    while (m.Step()) members.push_back(m.Int(0));
  }
  if (members.empty()) members.push_back(0);
  for (int64_t member : members) {
    auto e = make(member);
    e->values[E::col_CallingType] = Value(callingType);
    e->values[E::col_CallingTimeout] = Value(timeout);
    out.Add(E(e));
  }
}

}  // namespace

CMNumberOwnerListPrimaryCollection CMTarvoServerFacade::GetMatchingNumberOwners(
    int callingPartyId, int callingPartyType, const std::wstring& number, bool includePublic, bool includeInternal,
    bool firstAttempt, int& possibleHits, bool& ownNumber) {
  (void)callingPartyId;
  (void)callingPartyType;
  (void)firstAttempt;
  Store& s = *D().store;
  return Op(s, "GetMatchingNumberOwners", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    CMNumberOwnerListPrimaryCollection out(true);
    possibleHits = 0;
    ownNumber = false;
    if (number.empty()) return out;
    std::vector<OwnerHit> exact;
    int longer = 0;
    NumberOwners(s, number, includePublic, includeInternal, exact, longer);
    if (exact.empty() && longer == 0) {
      // Dialled beyond a number: the longest number that the dialled text begins with, its rest being
      // further digits for the owner.
      for (size_t len = number.size() - 1; len > 0 && exact.empty(); --len) {
        int ignored = 0;
        NumberOwners(s, number.substr(0, len), includePublic, includeInternal, exact, ignored);
      }
    }
    ownNumber = !exact.empty();
    if (exact.empty() && longer == 0) NameOwners(s, number, exact);
    possibleHits = static_cast<int>(exact.size()) + longer;
    if (!exact.empty()) AppendOwner(s, out, exact.front());
    return out;
  });
}

void CMTarvoServerFacade::GetMultipleMatchingNumberOwners(CMMatchingNumberOwnerRequestList& requests) {
  for (int i = 0; i < requests.get_Count(); ++i) {
    CMMatchingNumberOwnerRequest r = requests.get_Item(i);
    int hits = 0;
    bool own = false;
    auto owners = GetMatchingNumberOwners(r.get_CallingPartyID(), r.get_CallingPartyType(), r.get_Number(),
                                          r.get_IncludePublicNumbers(), r.get_IncludeInternalNumbers(), true, hits, own);
    r.SetResult(hits, own, owners);
  }
}

CMPortSelectionPrimaryCollection CMTarvoServerFacade::GetPortSelection(int trunkGroupId, int callingPartyId,
                                                                       int callingPartyType,
                                                                       const std::wstring& callingNumber,
                                                                       const std::wstring& calledNumber) {
  Store& s = *D().store;
  return Op(s, "GetPortSelection", [&] {
    std::lock_guard<StoreMutex> lock(s.mu);
    CMPortSelectionPrimaryCollection out(true);
    std::vector<std::pair<int64_t, std::wstring>> ports;  // id, suppress number (may be absent)
    std::vector<bool> suppressNull;
    {
      Stmt q(s,
             "SELECT p.PortID, p.SuppressNumber FROM TrunkGroupPorts t JOIN Port p ON p.PortID = t.PortID"
             " WHERE t.TrunkGroupID = ? AND p.Enabled <> 0 ORDER BY t.Position, t.TrunkGroupPortID");
      q.BindInt(1, trunkGroupId);
      while (q.Step()) {
        ports.emplace_back(q.Int(0), q.Text(1));
        suppressNull.push_back(q.IsNull(1));
      }
    }
    for (size_t i = 0; i < ports.size(); ++i) {
      int64_t port = ports[i].first;
      std::wstring presented;
      bool configured = false, ambiguous = false;
      Stmt r(s, "SELECT Number, InternalNumber, UserID FROM PortRoutedNumbers WHERE PortID = ?"
                " ORDER BY Position, PortPublicNumberID");
      r.BindInt(1, port);
      std::wstring byUser, byInternal, byOwn;
      while (r.Step()) {
        std::wstring n = r.Text(0);
        if (n == calledNumber) configured = true;
        else if (!calledNumber.empty() && n.size() > calledNumber.size() && StartsWith(n, calledNumber)) ambiguous = true;
        if (byUser.empty() && callingPartyType == 0 && !r.IsNull(2) && r.Int(2) == callingPartyId) byUser = n;
        if (byInternal.empty() && !callingNumber.empty() && !r.IsNull(1) && r.Text(1) == callingNumber) byInternal = n;
        if (byOwn.empty() && !callingNumber.empty() && n == callingNumber) byOwn = n;
      }
      presented = !byUser.empty() ? byUser : !byInternal.empty() ? byInternal : byOwn;
      using E = CMPortSelectionEntry;
      auto e = NewRecord(PortSelectionTable());
      e->values[E::col_PortID] = Value(port);
      e->values[E::col_Number] = Value(presented);
      e->values[E::col_NumberIsConfiguredOnTrunk] = Value(int64_t{configured ? 1 : 0});
      e->values[E::col_NumberIsConfiguredOnTrunkAmbiguous] = Value(int64_t{ambiguous ? 1 : 0});
      if (!suppressNull[i]) e->values[E::col_SuppressNumber] = Value(ports[i].second);
      out.Add(E(e));
    }
    return out;
  });
}

CMPBXPhonebookPrimaryCollection CMTarvoServerFacade::GetPBXPhonebook(const std::wstring& namePattern,
                                                                     bool includeUserEntries) {
  auto store = D().store;
  return Op(*store, "GetPBXPhonebook", [&] {
    CMPBXPhonebookPrimaryCollection out(true);
    std::string where = "Name LIKE ?";
    if (!includeUserEntries) where += " AND UserID IS NULL";
    for (auto& e : LoadRecords(store, PhoneBookTable(), where, {Value(namePattern)})) out.Add(CMPBXPhonebookEntry(e));
    return out;
  });
}

namespace {

// A number as people write it, reduced to what is dialled: the visual separators go.
const char* const kDialledForm =
    "replace(replace(replace(replace(replace(replace(%s, ' ', ''), '-', ''), '/', ''), '.', ''), '(', ''), ')', '')";

std::string DialledForm(const char* column) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kDialledForm, column);
  return buf;
}

std::wstring DialledForm(const std::wstring& number) {
  std::wstring out;
  for (wchar_t c : number)
    if (c != L' ' && c != L'-' && c != L'/' && c != L'.' && c != L'(' && c != L')') out += c;
  return out;
}

}  // namespace

CMNamesByNumberPrimaryCollection CMTarvoServerFacade::GetNamesByNumber(const std::wstring& number, int mode,
                                                                       int userId) {
  auto store = D().store;
  return Op(*store, "GetNamesByNumber", [&] {
    using E = CMNamesByNumberEntry;
    CMNamesByNumberPrimaryCollection out(true);
    const std::wstring wanted = DialledForm(number);
    if (wanted.empty()) return out;
    auto add = [&](Stmt& q, int kind) {
      while (q.Step()) {
        auto e = NewRecord(NamesByNumberTable());
        if (!q.IsNull(0)) e->values[E::col_Name] = Value(q.Text(0));
        e->values[E::col_Number] = Value(q.Text(1));
        e->values[E::col_Kind] = Value(int64_t{kind});
        if (!q.IsNull(2)) e->values[E::col_UserID] = Value(q.Int(2));
        out.Add(E(e));
      }
    };
    const std::string book = "SELECT Name, Number, UserID FROM PhoneBook WHERE " + DialledForm("Number") + " = ? AND ";
    if (userId > 0) {
      Stmt q(*store, book + "UserID = ? ORDER BY Name, PhoneBookID");
      q.BindText(1, wanted).BindInt(2, userId);
      add(q, 1);
    }
    Stmt pbx(*store, book + "UserID IS NULL ORDER BY Name, PhoneBookID");
    pbx.BindText(1, wanted);
    add(pbx, 2);
    if (mode & 1) {
      Stmt users(*store,
                 "SELECT coalesce(u.DisplayName, u.Name), n.Number, u.UserID FROM Users u JOIN ("
                 " SELECT UserID, Number, Position, 0 AS Kind FROM InternalNumbers WHERE UserID IS NOT NULL"
                 " UNION ALL SELECT UserID, MIN, Position, 1 FROM UserMobileNumbers) n ON n.UserID = u.UserID"
                 " WHERE n.Number = ? ORDER BY n.Kind, n.Position, u.UserID");
      users.BindText(1, wanted);
      add(users, 3);
    }
    return out;
  });
}

// ---- current devices ------------------------------------------------------------------------------

namespace {
// The device tables hold volatile state: their writes go to the background writer, the caller does
// not wait for the disk. The device's id is made here, so it is known at once.
CMSGuid AddDevice(Store& s, const TableDef& t, const char* ownerColumn, int owner, const std::wstring& version,
                  const std::wstring& ip, const std::wstring& identity, const CMSDateTime& loginTime, bool cti,
                  int kind) {
  CMSGuid g = CMSGuid::New();
  const Value at(loginTime.UnixMilliseconds());
  Value sealed;  // the login identity is a secret: sealed as every record write seals it
  if (!identity.empty()) {
    for (const ColumnDef& c : t.columns)
      if (c.name == "LoginIdentity") sealed = StoredValue(s, t, c, Value(identity));
  }
  s.deferred.Queue("INSERT INTO " + t.sqlName + " (DeviceGUID, " + ownerColumn +
                       ", Version, IPAddress, LoginIdentity, LoginTime, CTI, DeviceKind, SignOfLife)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {Value(g.ToString()), Value(int64_t{owner}), Value(version), Value(ip),
                    sealed, at, Value(int64_t{cti ? 1 : 0}),
                    Value(int64_t{kind}), at});
  return g;
}

// One statement under the store's lock.
void DeviceUpdate(Store& s, const std::string& sql, const std::vector<Value>& binds) {
  std::lock_guard<StoreMutex> lock(s.mu);
  Stmt q(s, sql);
  for (size_t i = 0; i < binds.size(); ++i) q.Bind(static_cast<int>(i + 1), binds[i]);
  q.Run();
}
}  // namespace

CMSGuid CMTarvoServerFacade::AddCurrentUserDevice(int userId, const std::wstring& version,
                                                  const std::wstring& ipAddress, const std::wstring& loginIdentity,
                                                  const CMSDateTime& loginTime, bool cti, int deviceKind) {
  Store& s = *D().store;
  return Op(s, "AddCurrentUserDevice", [&] {
    return AddDevice(s, CurrentUserDeviceTable(), "UserID", userId, version, ipAddress, loginIdentity, loginTime, cti,
                     deviceKind);
  });
}

CMSGuid CMTarvoServerFacade::AddCurrentPortDevice(int portId, const std::wstring& version,
                                                  const std::wstring& ipAddress, const std::wstring& loginIdentity,
                                                  const CMSDateTime& loginTime, bool cti, int deviceKind) {
  Store& s = *D().store;
  return Op(s, "AddCurrentPortDevice", [&] {
    return AddDevice(s, CurrentPortDeviceTable(), "PortID", portId, version, ipAddress, loginIdentity, loginTime, cti,
                     deviceKind);
  });
}

void CMTarvoServerFacade::DeleteCurrentUserDevice(const CMSGuid& device) {
  Store& s = *D().store;
  Op(s, "DeleteCurrentUserDevice",
     [&] { s.deferred.Queue("DELETE FROM CurrentUserDevices WHERE DeviceGUID = ?", {Value(device.ToString())}); });
}

void CMTarvoServerFacade::DeleteCurrentPortDevice(const CMSGuid& device) {
  Store& s = *D().store;
  Op(s, "DeleteCurrentPortDevice",
     [&] { s.deferred.Queue("DELETE FROM CurrentPortDevices WHERE DeviceGUID = ?", {Value(device.ToString())}); });
}

void CMTarvoServerFacade::SetUserDeviceSignOfLife(const CMSGuid& device, const CMSDateTime& now) {
  Store& s = *D().store;
  Op(s, "SetUserDeviceSignOfLife", [&] {
    s.deferred.Queue("UPDATE CurrentUserDevices SET SignOfLife = ? WHERE DeviceGUID = ?",
                     {Value(now.UnixMilliseconds()), Value(device.ToString())});
  });
}

void CMTarvoServerFacade::SetPortDeviceSignOfLife(const CMSGuid& device, const CMSDateTime& now) {
  Store& s = *D().store;
  Op(s, "SetPortDeviceSignOfLife", [&] {
    s.deferred.Queue("UPDATE CurrentPortDevices SET SignOfLife = ? WHERE DeviceGUID = ?",
                     {Value(now.UnixMilliseconds()), Value(device.ToString())});
  });
}

CMCurrentUserDevicePrimaryCollection CMTarvoServerFacade::GetCurrentUserDevices() {
  auto store = D().store;
  return Op(*store, "GetCurrentUserDevices", [&] {
    CMCurrentUserDevicePrimaryCollection out(true);
    for (auto& e : LoadRecords(store, CurrentUserDeviceTable(), "", {})) out.Add(CMCurrentUserDeviceEntry(e));
    return out;
  });
}

CMCurrentPortDevicePrimaryCollection CMTarvoServerFacade::GetCurrentPortDevices() {
  auto store = D().store;
  return Op(*store, "GetCurrentPortDevices", [&] {
    CMCurrentPortDevicePrimaryCollection out(true);
    for (auto& e : LoadRecords(store, CurrentPortDeviceTable(), "", {})) out.Add(CMCurrentPortDeviceEntry(e));
    return out;
  });
}

// ---- least-cost-routing rates ---------------------------------------------------------------------

CMLcrRatePrimaryCollection CMTarvoServerFacade::GetLcrRates() {
  auto store = D().store;
  return Op(*store, "GetLcrRates", [&] {
    CMLcrRatePrimaryCollection out(true);
    for (auto& e : LoadRecords(store, LcrRateTable(), "", {})) out.Add(CMLcrRateEntry(e));
    return out;
  });
}

void CMTarvoServerFacade::AddLcrRate(int rateId, bool enabled) {
  Store& s = *D().store;
  Op(s, "AddLcrRate", [&] {
    DeviceUpdate(s,
                 "INSERT INTO LcrRates (RateId, Enabled) VALUES (?, ?)"
                 " ON CONFLICT (RateId) DO UPDATE SET Enabled = excluded.Enabled WHERE LcrRates.Enabled <> excluded.Enabled",
                 {Value(int64_t{rateId}), Value(int64_t{enabled ? 1 : 0})});
  });
}

void CMTarvoServerFacade::RemoveLcrRate(int rateId) {
  Store& s = *D().store;
  Op(s, "RemoveLcrRate", [&] { DeviceUpdate(s, "DELETE FROM LcrRates WHERE RateId = ?", {Value(int64_t{rateId})}); });
}

// ---- the number mapping ---------------------------------------------------------------------------

namespace {
struct MappingOwner {
  int userId;
  std::wstring internal;
};
struct MappingData {
  std::mutex m;
  std::map<std::wstring, MappingOwner> byNumber;
  std::shared_ptr<InterestData> interest;
  std::weak_ptr<LibManagerData> manager;
};

void LoadMapping(MappingData& d, Store& s) {
  std::map<std::wstring, MappingOwner> map;
  {
    std::lock_guard<StoreMutex> lock(s.mu);
    Stmt pub(s,
             "SELECT r.Number, r.UserID, COALESCE(r.InternalNumber, (SELECT i.Number FROM InternalNumbers i"
             " WHERE i.UserID = r.UserID ORDER BY i.Position, i.InternalNumberID LIMIT 1), '')"
             " FROM PortRoutedNumbers r WHERE r.UserID IS NOT NULL");
    while (pub.Step()) map[pub.Text(0)] = MappingOwner{static_cast<int>(pub.Int(1)), pub.Text(2)};
    // Internal numbers win over a public number written the same way.
    Stmt in(s, "SELECT Number, UserID FROM InternalNumbers WHERE UserID IS NOT NULL");
    while (in.Step()) map[in.Text(0)] = MappingOwner{static_cast<int>(in.Int(1)), in.Text(0)};
  }
  std::lock_guard<std::mutex> g(d.m);
  d.byNumber = std::move(map);
}
}  // namespace

void CMUserNumberMappingList::Initialize(CMLibManager& manager) {
  auto store = manager.DataHandle()->GetStore();
  store->Call("CMUserNumberMappingList::Initialize");
  auto d = impl_ ? std::static_pointer_cast<MappingData>(impl_) : std::make_shared<MappingData>();
  std::shared_ptr<LibManagerData> oldManager;
  std::shared_ptr<InterestData> oldInterest;
  {
    std::lock_guard<std::mutex> g(d->m);
    oldManager = d->manager.lock();
    oldInterest = d->interest;
  }
  if (oldManager && oldInterest) {
    std::lock_guard<std::mutex> g(oldManager->m);
    auto& list = oldManager->interests;
    list.erase(std::remove(list.begin(), list.end(), oldInterest), list.end());
  }
  LoadMapping(*d, *store);
  CMChangeInterest interest = CMChangeInterest::New();
  std::weak_ptr<MappingData> weak = d;
  std::weak_ptr<LibManagerData> weakManager = manager.DataHandle();
  interest.DataHandle()->before = [weak, weakManager](const Change& c) {
    if (c.table != L"Users#InternalNumbers" && c.table != L"Port#RoutedNumbers" &&
        !(c.table == L"Users" && c.deleted))
      return;
    auto data = weak.lock();
    auto mgr = weakManager.lock();
    if (data && mgr) LoadMapping(*data, *mgr->GetStore());
  };
  manager.AddInterest(interest);
  {
    std::lock_guard<std::mutex> g(d->m);
    d->interest = interest.DataHandle();
    d->manager = manager.DataHandle();
  }
  // Lookups may already run on other threads when the mapping is initialised again.
  if (!impl_) impl_ = d;
}

int CMUserNumberMappingList::GetUserID(const std::wstring& number, bool& ambiguous,
                                       CMNumberOwnerListPrimaryCollection& owners) {
  std::wstring matched, internal;
  bool unique = false;
  int id = GetUserID(number, matched, internal, unique, ambiguous);
  owners = CMNumberOwnerListPrimaryCollection(true);
  if (id > 0) {
    using E = CMNumberOwnerListEntry;
    auto e = NewRecord(NumberOwnerTable());
    e->values[E::col_UserID] = Value(int64_t{id});
    e->values[E::col_MatchType] = Value(int64_t{UserNumber});
    e->values[E::col_Number] = Value(matched);
    if (!internal.empty()) e->values[E::col_InternalNumber] = Value(internal);
    e->values[E::col_NumberAccessGranted] = Value(int64_t{1});
    owners.Add(E(e));
  }
  return id;
}

int CMUserNumberMappingList::GetUserID(const std::wstring& number, std::wstring& matchedNumber,
                                       std::wstring& internalNumber, bool& unique, bool& ambiguous) {
  auto* d = As<MappingData>();
  if (!d) throw CMException(L"the user number mapping is not initialised");
  matchedNumber.clear();
  internalNumber.clear();
  unique = ambiguous = false;
  if (number.empty()) return 0;
  std::lock_guard<std::mutex> g(d->m);
  auto next = d->byNumber.upper_bound(number);
  ambiguous = next != d->byNumber.end() && StartsWith(next->first, number);
  auto it = d->byNumber.find(number);
  if (it == d->byNumber.end()) return 0;
  unique = true;
  matchedNumber = it->first;
  internalNumber = it->second.internal;
  return it->second.userId;
}

int CMUserNumberMappingList::get_Count() const {
  auto* d = As<MappingData>();
  if (!d) return 0;
  std::lock_guard<std::mutex> g(d->m);
  return static_cast<int>(d->byNumber.size());
}

}  // namespace STarvoServer

// ---- stored files ---------------------------------------------------------------------------------

namespace SFiles {

CMFilesFacade::CMFilesFacade(std::shared_ptr<FacadeData> d) : CMObject(std::move(d)) {}

FacadeData& CMFilesFacade::D() const {
  if (!impl_) throw CMException(L"the file facade handle is empty");
  return *CheckedFacade(std::static_pointer_cast<FacadeData>(impl_));
}

CMFileListPrimaryCollection CMFilesFacade::GetFileList(const std::wstring& name, int scope,
                                                       const std::vector<std::wstring>& categories, int userId,
                                                       bool flag) {
  auto store = D().store;
  store->Call("GetFileList");
  CMFileListPrimaryCollection out(true);
  static const int order[] = {User, Reserved1, UserDefault, Global, SystemDefault};
  for (int sc : order) {
    if (!(scope & sc)) continue;
    std::string where = "Name = ? AND Scope = ?";
    std::vector<Value> binds = {Value(name), Value(int64_t{sc})};
    if (sc == User) {
      where += " AND UserID = ?";
      binds.emplace_back(int64_t{userId});
    }
    if (!categories.empty()) {
      where += " AND lower(Category) IN (";
      for (size_t i = 0; i < categories.size(); ++i) {
        where += i ? ",lower(?)" : "lower(?)";
        binds.emplace_back(categories[i]);
      }
      where += ")";
    }
    auto rows = LoadRecords(store, FileTable(), where, binds);
    for (auto& e : rows) out.Add(CMFileListEntry(e));
    if (!flag && !rows.empty()) break;
  }
  return out;
}

CMFileListPrimaryCollection CMFilesFacade::GetFileList(const std::wstring& name, int scope, int userId, bool flag) {
  return GetFileList(name, scope, {}, userId, flag);
}

namespace {

// The text of a stored script as far as its include lines go: UTF-16 by its byte-order mark, any
// other bytes as UTF-8 (an include line is ASCII in every encoding the server reads).
std::wstring ScriptText(const std::vector<unsigned char>& bytes) {
  if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    const bool little = bytes[0] == 0xFF;
    std::wstring text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<wchar_t>(little ? (bytes[i] | bytes[i + 1] << 8) : (bytes[i] << 8 | bytes[i + 1]));
    return text;
  }
  return FromUtf8(std::string(bytes.begin(), bytes.end()));
}

// The names of the "'#include" lines of a text, as the script loader reads them: the rest of the
// line, cut at double quotes, the first piece that is not empty.
std::vector<std::wstring> IncludeNames(const std::wstring& text) {
  static const std::wstring directive = L"'#include ";
  std::vector<std::wstring> names;
  for (size_t at = text.find(directive); at != std::wstring::npos; at = text.find(directive, at + 1)) {
    const size_t from = at + directive.size();
    const size_t end = text.find_first_of(L"\r\n", from);
    const std::wstring rest = text.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from);
    size_t piece = 0;
    while (piece < rest.size()) {
      size_t quote = rest.find(L'"', piece);
      if (quote == std::wstring::npos) quote = rest.size();
      if (quote > piece) {
        names.push_back(rest.substr(piece, quote - piece));
        break;
      }
      piece = quote + 1;
    }
  }
  return names;
}

std::wstring Lower(const std::wstring& s) {
  std::wstring out = s;
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

}  // namespace

CMFileListPrimaryCollection CMFilesFacade::GetScriptFileList(const std::wstring& scriptName, int userId, bool,
                                                             CMSStringList& missing) {
  auto store = D().store;
  store->Call("GetScriptFileList");
  CMFileListPrimaryCollection out(true);
  // Every call's script start asks for the same list: while the store has not changed, the list
  // (and the include lines read from each file's text) is taken as last read. Each caller gets
  // records of its own.
  const uint64_t generation = store->Generation();
  std::shared_ptr<const std::set<int64_t>> owners = store->scriptOwners.Find(generation, 0).value_or(nullptr);
  if (!owners) {
    auto read = std::make_shared<std::set<int64_t>>();
    std::lock_guard<StoreMutex> lock(store->mu);
    Stmt q(*store, "SELECT DISTINCT UserID FROM Files WHERE Scope = ? AND UserID IS NOT NULL");
    q.BindInt(1, User);
    while (q.Step()) read->insert(q.Int(0));
    store->scriptOwners.Keep(generation, 0, read);
    owners = std::move(read);
  }
  // Only the user scope depends on the user: those without files of their own share one list.
  const std::pair<std::wstring, int> key(scriptName, owners->count(userId) != 0 ? userId : 0);
  if (std::shared_ptr<const ScriptFileList> kept = store->scriptFileLists.Find(generation, key).value_or(nullptr)) {
    for (const auto& e : kept->files) {
      std::shared_ptr<EntryData> copy = e->Copy();
      copy->store = store;
      out.Add(CMFileListEntry(copy));
    }
    for (const std::wstring& name : kept->missing) missing.Add(name);
    return out;
  }
  ScriptFileList read;
  // A store that includes itself through a long chain still ends: every name is looked up once, and
  // no more names than this.
  constexpr size_t kMaxNames = 256;
  std::vector<std::wstring> names{scriptName};
  std::set<std::wstring> seen{Lower(scriptName)};
  for (size_t i = 0; i < names.size() && i < kMaxNames; ++i) {
    bool found = false;
    for (int sc : {User, UserDefault, Global, SystemDefault}) {
      std::string where = "Name = ? AND Scope = ?";
      std::vector<Value> binds = {Value(names[i]), Value(int64_t{sc})};
      if (sc == User) {
        where += " AND UserID = ?";
        binds.emplace_back(int64_t{userId});
      }
      for (auto& e : LoadRecords(store, FileTable(), where, binds)) {
        // Kept without the store, which keeps the list: the copies handed out get it back.
        read.files.push_back(e->Copy());
        read.files.back()->store.reset();
        CMFileListEntry entry(e);
        out.Add(entry);
        found = true;
        for (const std::wstring& include : IncludeNames(ScriptText(GetTarvoFileBuffer(entry))))
          if (seen.insert(Lower(include)).second) names.push_back(include);
      }
    }
    if (!found) {
      missing.Add(names[i]);
      read.missing.push_back(names[i]);
    }
  }
  store->scriptFileLists.Keep(generation, key, std::make_shared<const ScriptFileList>(std::move(read)));
  return out;
}

std::vector<unsigned char> CMFilesFacade::GetTarvoFileBuffer(const CMFileListEntry& entry) {
  Store& s = *D().store;
  s.Call("GetTarvoFileBuffer");
  std::lock_guard<StoreMutex> lock(s.mu);
  Stmt q(s, "SELECT Content FROM Files WHERE FileID = ?");
  q.BindText(1, entry.get_FileID().ToString());
  if (!q.Step()) throw CMException(L"the stored file " + entry.get_Name() + L" no longer exists");
  return q.Blob(0);
}

std::wstring CMFilesFacade::GetTarvoFile(const CMFileListEntry& entry) {
  std::vector<unsigned char> content = GetTarvoFileBuffer(entry);
  // The name comes from the store: only its harmless characters reach the path.
  std::string safe;
  for (char c : ToUtf8(entry.get_Name())) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  if (safe.empty() || safe[0] == '.') safe = "_" + safe;
  std::string guid = ToUtf8(entry.get_FileID().ToString());
  guid = guid.substr(1, guid.size() - 2);
  std::string dir = Admin::TarvoHome() + "/tmp";
  std::string sub = dir + "/cds-files";
  for (const std::string& d : {Admin::TarvoHome(), dir, sub})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      throw CMException("cannot create the folder " + d + ": " + std::strerror(errno));
  std::string path = sub + "/" + guid + "-" + safe;
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw CMException("cannot write " + temp + ": " + std::strerror(errno));
  bool ok = content.empty() || ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw CMException("cannot write " + path);
  }
  return FromUtf8(path);
}

CMSGuid CMFilesFacade::AddTarvoFile(const std::wstring& name, int scope, const std::wstring& category, int userId,
                                    const std::wstring& description, const std::vector<unsigned char>& content,
                                    bool overwrite) {
  Store& s = *D().store;
  s.Call("AddTarvoFile");
  if (name.empty()) throw CMSArgumentException(L"a stored file needs a name");
  std::lock_guard<StoreMutex> lock(s.mu);
  Transaction tx(s);
  // One file of a name and scope: two writers of the same name on PostgreSQL would each find none
  // and both add one; they take turns (readers do not wait).
  if (s.IsPostgres()) s.Exec("LOCK TABLE Files IN SHARE ROW EXCLUSIVE MODE");
  Stmt find(s, "SELECT FileID FROM Files WHERE Name = ? AND Scope = ? AND COALESCE(UserID, 0) = ?");
  find.BindText(1, name).BindInt(2, scope).BindInt(3, scope == User ? userId : 0);
  CMSGuid id = CMSGuid::New();
  if (find.Step()) {
    if (!overwrite) throw CMSConstraintException(L"duplicate Name: the file " + name + L" is already stored", L"Name");
    id = CMSGuid::Parse(find.Text(0));
  }
  Stmt put(s,
           "INSERT INTO Files (FileID, Name, Scope, Category, UserID, Description, LastModificationUTC,"
           " Content) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (FileID) DO UPDATE SET Name = excluded.Name,"
           " Scope = excluded.Scope, Category = excluded.Category, UserID = excluded.UserID,"
           " Description = excluded.Description, LastModificationUTC = excluded.LastModificationUTC,"
           " Content = excluded.Content");
  put.BindText(1, id.ToString()).BindText(2, name).BindInt(3, scope).BindText(4, category);
  if (scope == User) put.BindInt(5, userId); else put.BindNull(5);
  put.BindText(6, description).BindInt(7, CMSDateTime::Now().UnixMilliseconds()).BindBlob(8, content);
  put.Run();
  tx.Commit();
  return id;
}

}  // namespace SFiles

}  // namespace SConfigStore
