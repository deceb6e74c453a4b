// The users' own phone books, their operating-system accounts and their client programs' configuration
// data.
#include <algorithm>
#include <unordered_set>

#include "Internal.h"

namespace SConfigStore {

using namespace Detail;

namespace STarvoServer {

namespace {

int64_t StoredUser(const EntryData& user) {
  if (!user.store || !user.stored || user.Key() <= 0)
    throw CMSArgumentException(L"the user entry is not a stored user");
  return user.Key();
}

}  // namespace

CMUserNTAccountPrimaryCollection CMUserEntry::get_NTAccountEntryCollection() const {
  return CMUserNTAccountPrimaryCollection(SubCollection(3));
}

void CMUserEntry::ReplaceNTAccounts(const CMUserNTAccountPrimaryCollection& accounts) {
  EntryData& user = Data();
  auto replacement = std::make_shared<CollectionData>(NTAccountTable());
  for (int i = 0; i < accounts.get_Count(); ++i) replacement->Put(accounts.get_Item(i).DataHandle());
  std::lock_guard<std::mutex> g(user.m);
  user.replacedSubs[3] = replacement;
  user.dirty = true;
}

CMPhoneBookEntryCollection CMUserEntry::GetPhoneBook(const std::wstring& filter) const {
  EntryData& user = Data();
  const int64_t id = StoredUser(user);
  CMPhoneBookEntryCollection all(true);
  try {
    for (auto& e : LoadRecords(user.store, PhoneBookTable(), "UserID = ?", {Value(id)}, false))
      all.Add(CMPhoneBookEntry(e));
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserEntry::GetPhoneBook");
    throw;
  }
  if (filter.empty() || filter == L"%s") return all;
  CMPhoneBookEntryCollection selected(true);
  selected.FilterCopyFrom(all, filter);
  return selected;
}

void CMUserEntry::SetPhoneBook(const CMPhoneBookEntryCollection& book) {
  EntryData& user = Data();
  const int64_t id = StoredUser(user);
  Store& store = *user.store;
  const int userCol = PhoneBookTable().ColumnIndex("UserID");
  std::vector<std::shared_ptr<EntryData>> items;
  for (int i = 0; i < book.get_Count(); ++i) items.push_back(book.get_Item(i).DataHandle());

  // New entries get their key and stored mark only when the whole book is written; a failed write
  // leaves them new, so that the book can be written again.
  struct Added {
    std::shared_ptr<EntryData> entry;
    Value key;
  };
  std::vector<Added> added;
  try {
    std::lock_guard<StoreMutex> lock(store.mu);
    Transaction tx(store);
    std::unordered_set<int64_t> kept;
    for (auto& item : items) {
      if (!item->stored) continue;
      Value owner = item->Get(userCol);
      auto* ownerId = std::get_if<int64_t>(&owner);
      if (!ownerId || *ownerId != id)
        throw CMSArgumentException(L"the phone-book entry " + std::to_wstring(item->Key()) +
                                   L" does not belong to this user");
      kept.insert(item->Key());
    }
    // Two writers of one user's book on PostgreSQL take turns, so that each replaces the whole book
    // it read (the user's row is their lock).
    if (store.IsPostgres()) {
      Stmt turn(store, "SELECT 1 FROM Users WHERE UserID = ? FOR NO KEY UPDATE");
      turn.BindInt(1, id);
      turn.Step();
    }
    std::vector<int64_t> gone;
    {
      Stmt q(store, "SELECT PhoneBookID FROM PhoneBook WHERE UserID = ?");
      q.BindInt(1, id);
      while (q.Step())
        if (!kept.count(q.Int(0))) gone.push_back(q.Int(0));
    }
    for (int64_t key : gone) {
      Stmt del(store, "DELETE FROM PhoneBook WHERE PhoneBookID = ? AND UserID = ?");
      del.BindInt(1, key).BindInt(2, id).Run();
    }
    for (auto& item : items) {
      if (item->stored) {
        bool dirty;
        {
          std::lock_guard<std::mutex> g(item->m);
          dirty = item->dirty;
        }
        if (dirty) WriteRecord(*item);
        continue;
      }
      added.push_back({item, item->Get(0)});
      item->store = user.store;
      item->Set(userCol, Value(id));
      WriteRecord(*item);
    }
    tx.Commit();
  } catch (CMException& e) {
    for (auto& a : added) {
      std::lock_guard<std::mutex> g(a.entry->m);
      a.entry->stored = false;
      a.entry->values[0] = a.key;
      a.entry->dirty = true;
    }
    e.AddStackLine(L"CMUserEntry::SetPhoneBook");
    throw;
  }
}

std::vector<unsigned char> CMUserEntry::GetUserConfigData() const {
  EntryData& user = Data();
  const int64_t id = StoredUser(user);
  try {
    Store& store = *user.store;
    store.Call("CMUserEntry::GetUserConfigData");
    Stmt q(store, "SELECT ConfigData FROM Users WHERE UserID = ?");
    q.BindInt(1, id);
    if (!q.Step()) throw CMException(L"the user " + std::to_wstring(id) + L" no longer exists");
    return q.IsNull(0) ? std::vector<unsigned char>() : q.Blob(0);
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserEntry::GetUserConfigData");
    throw;
  }
}

void CMUserEntry::SetUserConfigData(const std::vector<unsigned char>& data) {
  EntryData& user = Data();
  const int64_t id = StoredUser(user);
  try {
    Store& store = *user.store;
    store.Call("CMUserEntry::SetUserConfigData");
    std::lock_guard<StoreMutex> lock(store.mu);
    Transaction tx(store);
    int64_t before = 0, after = 0;
    {
      // Locked from here on PostgreSQL: no other write may come between the two versions read.
      Stmt q(store, std::string("SELECT RowVersion FROM Users WHERE UserID = ?") +
                        (store.IsPostgres() ? " FOR NO KEY UPDATE" : ""));
      q.BindInt(1, id);
      if (!q.Step()) throw CMException(L"the user " + std::to_wstring(id) + L" no longer exists");
      before = q.Int(0);
    }
    {
      Stmt upd(store, "UPDATE Users SET ConfigData = ? WHERE UserID = ?");
      upd.BindBlob(1, data).BindInt(2, id).Run();
    }
    {
      Stmt q(store, "SELECT RowVersion FROM Users WHERE UserID = ?");
      q.BindInt(1, id);
      if (q.Step()) after = q.Int(0);
    }
    tx.Commit();
    // The write raised the row version; an entry that was current before it stays current, so that
    // its own later writes are not taken for another writer's.
    std::lock_guard<std::mutex> g(user.m);
    if (user.rowVersion == before) user.rowVersion = after;
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserEntry::SetUserConfigData");
    throw;
  }
}

}  // namespace STarvoServer

STarvoServer::CMPBXPhoneBookListCollection SUserPhoneBook::CMUserPhoneBookEnum::GetPBXPhoneBook(
    const std::wstring& namePattern, bool editableOnly, bool withUserStatus) {
  using E = STarvoServer::CMPBXPhoneBookListEntry;
  EnumData& d = D();
  try {
    d.store->Call("GetPBXPhoneBook");
    Store& store = *d.store;
    std::vector<std::shared_ptr<EntryData>> lines;
    std::lock_guard<StoreMutex> lock(store.mu);
    if (!editableOnly) {
      Stmt q(store,
             "SELECT COALESCE(NULLIF(u.DisplayName, ''), u.Name), n.Number, CASE WHEN EXISTS (SELECT 1 FROM"
             " CurrentUserDevices c WHERE c.UserID = u.UserID) THEN 1 ELSE 0 END FROM Users u JOIN InternalNumbers n"
             " ON n.UserID = u.UserID WHERE COALESCE(NULLIF(u.DisplayName, ''), u.Name) LIKE ?"
             " ORDER BY u.UserID, n.Position, n.InternalNumberID");
      q.BindText(1, namePattern);
      while (q.Step()) {
        auto e = NewRecord(PBXPhoneBookListTable());
        e->values[E::col_Name] = Value(q.Text(0));
        e->values[E::col_Number] = Value(q.Text(1));
        e->values[E::col_Editable] = Value(int64_t{0});
        e->values[E::col_Hide] = Value(int64_t{0});
        if (withUserStatus) e->values[E::col_UserStatus] = Value(q.Int(2));
        lines.push_back(e);
      }
    }
    Stmt q(store,
           "SELECT PhoneBookID, Name, Number, Description, Hide FROM PhoneBook WHERE UserID IS NULL AND Name LIKE ?"
           " ORDER BY PhoneBookID");
    q.BindText(1, namePattern);
    while (q.Step()) {
      auto e = NewRecord(PBXPhoneBookListTable());
      e->values[E::col_EditableEntryID] = Value(q.Int(0));
      e->values[E::col_Name] = Value(q.Text(1));
      e->values[E::col_Number] = Value(q.Text(2));
      if (!q.IsNull(3)) e->values[E::col_Description] = Value(q.Text(3));
      e->values[E::col_Editable] = Value(int64_t{1});
      e->values[E::col_Hide] = Value(int64_t{q.Int(4) != 0 ? 1 : 0});
      lines.push_back(e);
    }
    // One list by name, without regard to letter case; equal names keep users first.
    auto name = [](const std::shared_ptr<EntryData>& e) { return LowerAscii(std::get<std::wstring>(e->values[E::col_Name])); };
    std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return name(a) < name(b); });
    STarvoServer::CMPBXPhoneBookListCollection out(true);
    for (auto& e : lines) out.Add(E(e));
    return out;
  } catch (CMException& e) {
    e.AddStackLine(L"CMUserPhoneBookEnum::GetPBXPhoneBook");
    throw;
  }
}

}  // namespace SConfigStore
