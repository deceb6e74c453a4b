// Copying a whole store to another database (SQLite to PostgreSQL and back).
#include <algorithm>

#include "Backend.h"
#include "cds/Admin.h"

namespace SConfigStore::Admin {

using namespace Detail;

namespace {

// Tables in an order in which every record's references are copied before it.
std::vector<const TableDef*> CopyOrder() {
  std::vector<const TableDef*> order = {&LocationTable(), &UserTable(), &GroupTable(), &PortTable(),
                                        &TrunkGroupTable(), &NumberProfileTable()};
  for (const TableDef* t : StoredTables())
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
  return order;
}

// The columns of a stored table: its fields and what the store keeps beside them.
std::vector<ColumnDef> CopyColumns(const TableDef& t) {
  std::vector<ColumnDef> columns = t.columns;
  if (t.rowVersion) columns.push_back({"RowVersion", Kind::Int});
  if (t.sqlName == "Users") columns.push_back({"ZanduPinHash", Kind::Text});
  if (t.sqlName == "Users") columns.push_back({"ConfigData", Kind::Byte});
  if (t.sqlName == "Files") columns.push_back({"Content", Kind::Byte});
  return columns;
}

void CopyRow(const Stmt& from, Stmt& to, int col, const TableDef& t, const ColumnDef& c) {
  if (from.IsNull(col)) {
    to.BindNull(col + 1);
  } else if ((t.sqlName == "Files" && c.name == "Content") || (t.sqlName == "Users" && c.name == "ConfigData")) {
    to.BindBlob(col + 1, from.Blob(col));
  } else {
    switch (c.kind) {
      case Kind::Int: case Kind::Bool: case Kind::Byte: case Kind::Time: case Kind::CdrMode:
        to.BindInt(col + 1, from.Int(col));
        break;
      case Kind::Real:
        to.Bind(col + 1, Value(from.Real(col)));
        break;
      default:
        // Secrets stay the ciphertext they are: both stores have the same key.
        to.BindUtf8(col + 1, from.Utf8(col));
    }
  }
}

}  // namespace

void CopyStore(const StorePaths& from, const std::string& toDatabase) {
  auto source = Store::Open(from.database, from.key, Store::Mode::ReadOnly, 5000);
  auto target = Store::Open(toDatabase, from.key, Store::Mode::Create, 5000);
  std::lock_guard<StoreMutex> sourceLock(source->mu);
  std::lock_guard<StoreMutex> targetLock(target->mu);
  Transaction tx(*target);
  target->Exec("DELETE FROM GlobalConfig");
  for (const TableDef* t : CopyOrder()) {
    std::vector<ColumnDef> columns = CopyColumns(*t);
    std::string list, marks;
    for (const ColumnDef& c : columns) {
      list += (list.empty() ? "" : ", ") + c.name;
      marks += marks.empty() ? "?" : ", ?";
    }
    Stmt read(*source, "SELECT " + list + " FROM " + t->sqlName + " ORDER BY 1");
    Stmt write(*target, "INSERT INTO " + t->sqlName + " (" + list + ") VALUES (" + marks + ")");
    while (read.Step()) {
      for (size_t c = 0; c < columns.size(); ++c) CopyRow(read, write, static_cast<int>(c), *t, columns[c]);
      write.Run();
      write.Reset();
    }
  }
  {
    Stmt read(*source, "SELECT ServerName, GroupName, Name, Value FROM GlobalConfigItems");
    Stmt write(*target, "INSERT INTO GlobalConfigItems (ServerName, GroupName, Name, Value) VALUES (?, ?, ?, ?)");
    while (read.Step()) {
      for (int c = 0; c < 4; ++c) {
        if (read.IsNull(c)) write.BindNull(c + 1);
        else write.BindUtf8(c + 1, read.Utf8(c));
      }
      write.Run();
      write.Reset();
    }
  }
  if (target->IsPostgres()) target->Exec(PostgresResyncSql());
  tx.Commit();
}

bool IsPostgresStore(const std::string& database) { return IsPostgresText(database); }

}  // namespace SConfigStore::Admin
