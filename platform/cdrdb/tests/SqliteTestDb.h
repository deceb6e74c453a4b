// Running the sqlite3 shell on a test database: the tables come from the shipped definition file as an
// administrator would load it.
#pragma once

#include <cstdio>
#include <string>

namespace cdrdbtest {

inline const std::string kSqlDir = TARVO_CDRDB_SQL_DIR;

// Runs `sqlite3 FILE` with `input` on standard input; what it printed (errors included). It waits up
// to 10 s for a writer that holds the database, as the server's own connections do.
inline std::string Sqlite3(const std::string& file, const std::string& input) {
  const std::string script = file + ".input.sql";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(input.c_str(), f);
    std::fclose(f);
  }
  std::string out;
  if (FILE* p = ::popen(("sqlite3 -batch -cmd '.timeout 10000' '" + file + "' < '" + script + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  std::remove(script.c_str());
  return out;
}

inline std::string ReadFileText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// A new database FILE with the shipped CDR table.
inline std::string CreateWithShell(const std::string& file) {
  return Sqlite3(file, ".read '" + kSqlDir + "/cdr_sqlite.sql'\n");
}

}  // namespace cdrdbtest
