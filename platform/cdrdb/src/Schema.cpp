#include "cdrdb/Schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "velklib/Home.h"

namespace CdrDb {

namespace Internal {
extern const char* const kSqliteDefinition;
extern const char* const kPostgresDefinition;
}  // namespace Internal

const char* SqliteTableDefinition() { return Internal::kSqliteDefinition; }
const char* PostgresTableDefinition() { return Internal::kPostgresDefinition; }

bool CreateSqliteDatabase(const std::string& path, std::string& file, std::string& error) {
  if (path.empty()) {
    error = "no database file given";
    return false;
  }
  file = path[0] == '/' ? path : Tools::Plat::HomeFolder() + "/" + path;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (!folder.empty() && !Tools::Plat::MakePrivateFolders(folder)) {
    error = "cannot make the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  // Made here with its mode, so that SQLite never creates it with the process's umask.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + file + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  char* message = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, SqliteTableDefinition(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    error = file + ": " + (message ? message : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_free(message);
    sqlite3_close(db);
    return false;
  }
  sqlite3_close(db);
  return true;
}

}  // namespace CdrDb
