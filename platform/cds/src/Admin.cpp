// Creating and seeding store files.
#include "cds/Admin.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Backend.h"
#include "velklib/File.h"
#include "velklib/Hive.h"
#include "velklib/Home.h"

namespace SConfigStore::Admin {

using namespace Detail;

extern const char* const kDemoSeed;

std::string TarvoHome() { return Tools::Plat::HomeFolder(); }

StorePaths DefaultPaths() {
  std::string base = Tools::Plat::DataFolder("cds");
  return StorePaths{base + "/store.db", base + "/store.key"};
}

std::string StoreDatabase(const std::string& connectionText) {
  std::string text = connectionText;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (IsPostgresText(text)) return text;
  if (text.size() >= 7 && strncasecmp(text.c_str(), "sqlite:", 7) == 0) {
    std::string path = text.substr(7);
    if (path.empty()) throw CMException("the store's connection text sqlite: needs the path of the store file");
    return path[0] == '/' ? path : TarvoHome() + "/" + path;
  }
  throw CMException("unsupported configuration store connection text '" + MaskedConnection(text) +
                    "', use sqlite:PATH or postgresql://...");
}

std::string ConfiguredStoreConnection() {
  // The server's own setting, whichever program asks: the tool works on the store the server uses.
  // The user's hive first, as the server reads its settings.
  const std::wstring key = L"SOFTWARE\\Tarvo\\TarvoSrv\\CurrentVersion\\Options";
  for (Tools::Plat::Hive hive : {Tools::Plat::Hive::User, Tools::Plat::Hive::Machine}) {
    Tools::Plat::RegValue value;
    std::wstring text;
    if (Tools::Plat::GetValue(hive, key, FromUtf8(kStoreConnectionSetting), value) &&
        Tools::Plat::GetValueText(value, text) && !text.empty())
      return ToUtf8(text);
  }
  return kDefaultStoreConnection;
}

std::string MaskedStoreConnection(const std::string& connectionText) { return MaskedConnection(connectionText); }

void CreateStore(const StorePaths& paths) { Store::Open(paths.database, paths.key, Store::Mode::Create, 5000); }

void LoadSeed(const StorePaths& paths, const std::string& sql, const std::string& sourceName) {
  auto store = Store::Open(paths.database, paths.key, Store::Mode::OpenExisting, 5000);
  std::lock_guard<StoreMutex> lock(store->mu);
  Transaction tx(*store);
  store->Db().RunScript(sql, sourceName);
  try {
    SealRecords(*store);
    if (store->IsPostgres()) store->Exec(PostgresResyncSql());
  } catch (CMSConstraintException& e) {
    throw CMSConstraintException(FromUtf8(sourceName + ": ") + e.get_Message(), e.get_Field());
  } catch (CMException& e) {
    throw CMSBaseException(FromUtf8(sourceName + ": ") + e.get_Message());
  }
  tx.Commit();
}

void LoadSeedFile(const StorePaths& paths, const std::string& file) {
  std::string text, error;
  if (!Tools::ReadRegularFile(file, text, error)) throw CMException("cannot read the seed file " + error);
  if (text.empty()) throw CMException("the seed file " + file + " is empty: nothing loaded");
  std::string name = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
  LoadSeed(paths, text, name);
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
  return i >= 0 && Encrypted(table->columns[static_cast<size_t>(i)].kind);
}

int SchemaVersion() { return kSchemaVersion; }

int StoredSchemaVersion(const std::string& database) {
  int version = 0;
  try {
    std::unique_ptr<Backend> db = IsPostgresText(database) ? OpenPostgresBackend(database, 5000)
                                                           : OpenSqliteBackend(database, true, 5000);
    auto q = db->Prepare("SELECT Value FROM Meta WHERE Name = 'SchemaVersion'");
    if (q->Step()) version = static_cast<int>(std::strtol(q->Utf8(0).c_str(), nullptr, 10));
    q.reset();
    db->Close();
  } catch (CMException&) {
  }
  return version;
}

}  // namespace SConfigStore::Admin
