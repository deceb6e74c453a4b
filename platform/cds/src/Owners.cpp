// Who owns a number and which numbers stand for a user: the owner of a trunk's public number, a
// user's number mappings, group memberships and intrusion numbers.
#include "Backend.h"
#include "Internal.h"

namespace SConfigStore {

using namespace Detail;

namespace STarvoServer {

namespace {

template <class F>
auto Query(Store& s, const wchar_t* owner, const char* name, F f) -> decltype(f()) {
  s.Call(name);
  try {
    std::lock_guard<StoreMutex> lock(s.mu);
    return f();
  } catch (CMException& e) {
    e.AddStackLine(std::wstring(owner) + L"::" + FromUtf8(name));
    throw;
  }
}

}  // namespace

void CMTarvoServerFacade::GetPublicNumberOwner(const std::wstring& number, bool& userOwner, bool& groupOwner,
                                               int& ownerId, std::wstring& ownerName) {
  Store& s = *CheckedFacade(DataHandle())->store;
  userOwner = groupOwner = false;
  ownerId = 0;
  ownerName.clear();
  Query(s, L"CMTarvoServerFacade", "GetPublicNumberOwner", [&] {
    // The trunk's user first; else the owner of the internal number the public number stands for.
    Stmt q(s,
           "SELECT u.UserID, u.Name, iu.UserID, iu.Name, g.GroupID, g.Name FROM PortRoutedNumbers r"
           " LEFT JOIN Users u ON u.UserID = r.UserID"
           " LEFT JOIN InternalNumbers i ON i.Number = r.InternalNumber"
           " LEFT JOIN Users iu ON iu.UserID = i.UserID LEFT JOIN Groups g ON g.GroupID = i.GroupID"
           " WHERE r.Number = ? ORDER BY r.PortID, r.Position, r.PortPublicNumberID");
    q.BindText(1, number);
    while (q.Step()) {
      for (int col : {0, 2, 4}) {
        if (q.IsNull(col)) continue;
        (col == 4 ? groupOwner : userOwner) = true;
        ownerId = static_cast<int>(q.Int(col));
        ownerName = q.Text(col + 1);
        return;
      }
    }
  });
}

CMNumberMappingPrimaryCollection CMTarvoServerFacade::GetUserNumberMappings(int userId) {
  Store& s = *CheckedFacade(DataHandle())->store;
  return Query(s, L"CMTarvoServerFacade", "GetUserNumberMappings", [&] {
    Stmt q(s,
           "SELECT COALESCE(r.InternalNumber, (SELECT i.Number FROM InternalNumbers i WHERE i.UserID = r.UserID"
           " ORDER BY i.Position, i.InternalNumberID LIMIT 1), ''), r.Number FROM PortRoutedNumbers r"
           " WHERE r.UserID = ?1 OR r.InternalNumber IN (SELECT Number FROM InternalNumbers WHERE UserID = ?1)"
           " ORDER BY r.PortID, r.Position, r.PortPublicNumberID");
    q.BindInt(1, userId);
    CMNumberMappingPrimaryCollection out(true);
    while (q.Step()) {
      auto e = NewRecord(NumberMappingTable());
      e->values[CMNumberMappingEntry::col_InternalNumber] = Value(q.Text(0));
      e->values[CMNumberMappingEntry::col_PublicNumber] = Value(q.Text(1));
      out.Add(CMNumberMappingEntry(e));
    }
    return out;
  });
}

SGroups::CMGroupMemberPrimaryCollection CMUserEntry::get_MembershipEntryCollection() const {
  return SGroups::CMGroupMemberPrimaryCollection(SubCollection(4));
}

std::wstring CMUserEntry::GetIntrusionNumbers() const {
  EntryData& user = Data();
  if (!user.store || !user.stored || user.Key() <= 0) throw CMSArgumentException(L"the user entry is not a stored user");
  std::wstring joined;
  std::shared_ptr<Store> store = user.store;
  store->Call("GetIntrusionNumbers");
  try {
    for (auto& e : LoadRecords(store, IntrusionNumberTable(), "UserID = ?", {Value(user.Key())}, false))
      joined += (joined.empty() ? L"" : L";") + CMUserIntrusionNumberEntry(e).get_Number();
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserEntry::GetIntrusionNumbers");
    throw;
  }
  return joined;
}

}  // namespace STarvoServer
}  // namespace SConfigStore
