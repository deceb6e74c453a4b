// Creating and seeding store files.
#include "cds/Admin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Internal.h"
#include "velklib/Home.h"

namespace SConfigStore::Admin {

using namespace Detail;

extern const char* const kDemoSeed;

std::string TarvoHome() { return Tools::Plat::HomeFolder(); }

StorePaths DefaultPaths() {
  std::string base = Tools::Plat::DataFolder("cds");
  return StorePaths{base + "/store.db", base + "/store.key"};
}

void CreateStore(const StorePaths& paths) { Store::Open(paths.database, paths.key, Store::Mode::Create, 5000); }

namespace {

int LineOf(const std::string& text, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// Offset of the first character of the next statement: blanks and comments are skipped.
size_t StatementStart(const std::string& sql, size_t from) {
  size_t i = from;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.compare(i, 2, "/*") == 0) {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

void LoadSeed(const StorePaths& paths, const std::string& sql, const std::string& sourceName) {
  auto store = Store::Open(paths.database, paths.key, Store::Mode::OpenExisting, 5000);
  std::lock_guard<std::recursive_mutex> lock(store->mu);
  Transaction tx(*store);
  size_t offset = 0;
  while (true) {
    offset = StatementStart(sql, offset);
    if (offset >= sql.size()) break;
    int line = LineOf(sql, offset);
    const char* begin = sql.c_str() + offset;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(store->db, begin, static_cast<int>(sql.size() - offset), &stmt, &tail);
    std::string where = sourceName + ":" + std::to_string(line) + ": ";
    if (rc != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(store->db);
      sqlite3_finalize(stmt);
      throw CMSBaseException(FromUtf8(where + msg));
    }
    size_t consumed = tail ? static_cast<size_t>(tail - begin) : sql.size() - offset;
    if (stmt) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      int ext = sqlite3_extended_errcode(store->db);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) {
        try {
          store->Fail(ext, "seed");
        } catch (CMSConstraintException& e) {
          throw CMSConstraintException(FromUtf8(where) + e.get_Message(), e.get_Field());
        } catch (CMException& e) {
          throw CMSBaseException(FromUtf8(where) + e.get_Message());
        }
      }
    }
    offset += consumed;
    if (consumed == 0) break;
  }
  try {
    SealRecords(*store);
  } catch (CMSConstraintException& e) {
    throw CMSConstraintException(FromUtf8(sourceName + ": ") + e.get_Message(), e.get_Field());
  } catch (CMException& e) {
    throw CMSBaseException(FromUtf8(sourceName + ": ") + e.get_Message());
  }
  tx.Commit();
}

void LoadSeedFile(const StorePaths& paths, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CMException("cannot read the seed file " + file);
  std::ostringstream text;
  text << in.rdbuf();
  std::string name = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
  LoadSeed(paths, text.str(), name);
}

const std::string& DemoSeed() {
  static const std::string seed(kDemoSeed);
  return seed;
}

std::vector<CMEntry> ReadTable(CMLibManager& manager, const std::string& storeName) {
  const TableDef* table = FindTableByStoreName(storeName);
  if (!table) throw CMSArgumentException(FromUtf8("no stored table is called '" + storeName + "'"));
  std::vector<CMEntry> out;
  for (auto& record : LoadRecords(manager.DataHandle()->GetStore(), *table, "", {}, false)) out.emplace_back(record);
  return out;
}

std::vector<std::string> TableFields(const std::string& storeName) {
  std::vector<std::string> out;
  if (const TableDef* table = FindTableByStoreName(storeName))
    for (auto& c : table->columns) out.push_back(c.name);
  return out;
}

std::vector<std::vector<std::string>> ReadConfigItems(CMLibManager& manager) {
  auto store = manager.DataHandle()->GetStore();
  std::vector<std::vector<std::string>> rows;
  Stmt q(*store, "SELECT ServerName, GroupName, Name, Value FROM GlobalConfigItems ORDER BY 1, 2, 3");
  while (q.Step()) rows.push_back({q.Utf8(0), q.Utf8(1), q.Utf8(2), q.IsNull(3) ? "-" : q.Utf8(3)});
  return rows;
}

bool IsSecretField(const std::string& storeName, const std::string& field) {
  const TableDef* table = FindTableByStoreName(storeName);
  int i = table ? table->ColumnIndex(field) : -1;
  return i >= 0 && table->columns[static_cast<size_t>(i)].kind == Kind::Secret;
}

int SchemaVersion() { return kSchemaVersion; }

int StoredSchemaVersion(const std::string& database) {
  sqlite3* db = nullptr;
  int version = 0;
  if (OpenForReading(database, &db) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT Value FROM Meta WHERE Name = 'SchemaVersion'", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      version = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
  }
  sqlite3_close_v2(db);
  return version;
}

}  // namespace SConfigStore::Admin
