// Creating, seeding and inspecting a store file: used by the tool tarvo-cds and by tests.
#pragma once

#include <string>
#include <vector>

#include "cds/Manager.h"

namespace SConfigStore::Admin {

struct StorePaths {
  std::string database;
  std::string key;
};

// The home folder (Tools::Plat::HomeFolder).
std::string TarvoHome();
// <home>/cds/store.db and <home>/cds/store.key.
StorePaths DefaultPaths();

// The store a connection text names: "sqlite:PATH" gives the file (a relative PATH lies under
// $TARVO_HOME), "postgresql://..." (a libpq URI, e.g. postgresql://tarvo@/tarvo?host=/run/postgresql)
// the URI itself. Any other text is refused with CMException; no message shows a password.
std::string StoreDatabase(const std::string& connectionText);
// The connection text of this machine's settings (value "ConfigStoreConnection", by default
// sqlite:cds/store.db).
std::string ConfiguredStoreConnection();
// The text with its password replaced by "xxx", for messages and traces.
std::string MaskedStoreConnection(const std::string& connectionText);

// True when the store is a PostgreSQL database (its connection text is a URI).
bool IsPostgresStore(const std::string& database);

// Copies every record of the store `from` into a new store `toDatabase` (which must not exist yet, or
// be an empty database) with the same key, secrets as they are, in one transaction.
void CopyStore(const StorePaths& from, const std::string& toDatabase);

// Creates a new, empty store of the current schema (folder 0700, files 0600) and its key file when the
// key file does not exist yet. Raises CMException when the database file already exists.
void CreateStore(const StorePaths& paths);

// Runs a seed script (SQL) in one transaction, then encrypts the secrets it wrote in clear. On any
// error nothing changes and CMException names the source and line ("demo.sql:12: ...").
void LoadSeed(const StorePaths& paths, const std::string& sql, const std::string& sourceName);
void LoadSeedFile(const StorePaths& paths, const std::string& file);

// The demo configuration.
const std::string& DemoSeed();

// Every record of a stored table named as in change notifications ("Users", "Port", ...), without
// its sub-records. Raises CMSArgumentException for a name that is no stored table.
std::vector<CMEntry> ReadTable(CMLibManager& manager, const std::string& storeName);
// The field names of a stored table in store order; empty for a name that is no stored table.
std::vector<std::string> TableFields(const std::string& storeName);
// The named configuration items, which have no record class: server, group, name and value ("-" when
// the value is null), ordered by those.
std::vector<std::vector<std::string>> ReadConfigItems(CMLibManager& manager);
// True when the field of that stored table holds a secret or a connection text that may carry a
// password: both are stored encrypted, and the tool reads their value "-" from standard input.
bool IsSecretField(const std::string& storeName, const std::string& field);

// The current schema version and the version stored in a database (0 when it has none).
int SchemaVersion();
int StoredSchemaVersion(const std::string& database);

}  // namespace SConfigStore::Admin
