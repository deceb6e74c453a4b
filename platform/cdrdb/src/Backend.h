// The two databases behind SDbConnection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cdrdb/Connection.h"

namespace CdrDb {

class SDbConnection::Backend {
public:
  virtual ~Backend() = default;
  virtual std::string Kind() const = 0;
  virtual bool Execute(SDbConnection& connection, const std::string& statement) = 0;
  virtual std::unique_ptr<SDbTable> OpenTable(SDbConnection& connection, const std::wstring& name) = 0;
};

namespace Internal {

// Null with the errors added to `connection` when the database cannot be reached.
std::unique_ptr<SDbConnection::Backend> OpenSqlite(SDbConnection& connection, const std::string& path);
std::unique_ptr<SDbConnection::Backend> OpenPostgres(SDbConnection& connection, const std::string& uri);

// An error record of this layer.
SDbError Error(const std::string& description, const char* source, uint32_t number = kErrorFail,
               const std::string& sqlState = {}, int32_t nativeError = 0);

// The index of a column named at the end of a database message ("... TABLE.COLUMN" or "... COLUMN"),
// compared without regard to case; -1 when none is.
int ColumnIndexOf(const std::vector<std::string>& columns, const std::string& name);

}  // namespace Internal
}  // namespace CdrDb
