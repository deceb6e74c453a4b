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
// True when the field of that stored table holds a secret (read from standard input by the tool).
bool IsSecretField(const std::string& storeName, const std::string& field);

// The current schema version and the version stored in a database (0 when it has none).
int SchemaVersion();
int StoredSchemaVersion(const std::string& database);

}  // namespace SConfigStore::Admin
