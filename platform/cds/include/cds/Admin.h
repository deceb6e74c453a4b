// Creating and seeding a store file: used by the tool tarvo-cds and by tests.
#pragma once

#include <string>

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

// The current schema version and the version stored in a database (0 when it has none).
int SchemaVersion();
int StoredSchemaVersion(const std::string& database);

}  // namespace SConfigStore::Admin
