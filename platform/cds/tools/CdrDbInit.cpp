// tarvo-cds cdrdb-init [PATH]: creates the SQLite database of call detail records from the shipped
// table definition (PATH relative to $TARVO_HOME, cdr/TarvoCDR.db when none is given).
#include <iostream>
#include <string>
#include <vector>

#include "CdrDbInit.h"
#include "cdrdb/Schema.h"

int CdrDbInit(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::cerr << "tarvo-cds: cdrdb-init takes at most one database file\n";
    return 2;
  }
  const std::string path = args.empty() ? CdrDb::kDefaultSqlitePath : args[0];
  std::string file, error;
  if (!CdrDb::CreateSqliteDatabase(path, file, error)) {
    std::cerr << "tarvo-cds: " << error << "\n";
    return 1;
  }
  std::cout << "CDR database ready: " << file << "\n"
            << "connection text: sqlite:" << path << "\n";
  return 0;
}
