#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "Backend.h"
#include "velklib/Home.h"
#include "velklib/Utf8.h"

namespace CdrDb {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

namespace Internal {

SDbError Error(const std::string& description, const char* source, uint32_t number, const std::string& sqlState,
               int32_t nativeError) {
  SDbError error;
  error.number = number;
  error.description = Tools::Utf8ToWide(description);
  error.source = Tools::Utf8ToWide(source);
  error.sqlState = Tools::Utf8ToWide(sqlState);
  error.nativeError = nativeError;
  return error;
}

int ColumnIndexOf(const std::vector<std::string>& columns, const std::string& name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (strcasecmp(columns[i].c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace Internal

std::string QuoteIdentifier(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool SDbTable::Bind(size_t count) {
  connection.ClearErrors();
  if (columns.size() < count) {
    connection.AddError(Internal::Error("table " + Tools::WideToUtf8(name) + " has " + std::to_string(columns.size()) +
                                            " columns, a row needs " + std::to_string(count),
                                        "cdrdb"));
    return false;
  }
  bound = count;
  return true;
}

bool SDbTable::Insert(const std::vector<SDbValue>& values, std::vector<uint32_t>* status) {
  connection.ClearErrors();
  const size_t limit = bound ? bound : columns.size();
  if (values.empty() || values.size() > limit) {
    connection.AddError(Internal::Error("a row of " + std::to_string(values.size()) + " values for " +
                                            std::to_string(limit) + " columns",
                                        "cdrdb", kErrorInvalidArgument));
    return false;
  }
  if (status && status->size() < values.size()) status->resize(values.size(), kStatusOk);
  return DoInsert(values, status);
}

SDbConnection::SDbConnection() = default;
SDbConnection::~SDbConnection() = default;

bool SDbConnection::Open(const std::wstring& connectionText) {
  Close();
  errors.clear();
  const std::string text = Trimmed(Tools::WideToUtf8(connectionText));
  if (StartsWithNoCase(text, "sqlite:")) {
    std::string path = text.substr(std::strlen("sqlite:"));
    if (path.empty()) {
      AddError(Internal::Error("sqlite: needs the path of the database file", "cdrdb", kErrorInvalidArgument));
      return false;
    }
    if (path[0] != '/') path = Tools::Plat::HomeFolder() + "/" + path;
    backend = Internal::OpenSqlite(*this, path);
  } else if (StartsWithNoCase(text, "postgresql://") || StartsWithNoCase(text, "postgres://")) {
    backend = Internal::OpenPostgres(*this, text);
  } else {
    AddError(Internal::Error(Tools::WideToUtf8(kUnsupportedText), "cdrdb", kErrorInvalidArgument));
  }
  return backend != nullptr;
}

void SDbConnection::Close() { backend.reset(); }

bool SDbConnection::IsOpen() const { return backend != nullptr; }

std::string SDbConnection::Kind() const { return backend ? backend->Kind() : std::string(); }

bool SDbConnection::Execute(const std::wstring& statement) {
  errors.clear();
  if (!backend) {
    AddError(Internal::Error("the connection is not open", "cdrdb"));
    return false;
  }
  return backend->Execute(*this, Tools::WideToUtf8(statement));
}

std::unique_ptr<SDbTable> SDbConnection::OpenTable(const std::wstring& name) {
  errors.clear();
  if (!backend) {
    AddError(Internal::Error("the connection is not open", "cdrdb"));
    return nullptr;
  }
  if (name.empty()) {
    AddError(Internal::Error("no table name", "cdrdb", kErrorInvalidArgument));
    return nullptr;
  }
  return backend->OpenTable(*this, name);
}

}  // namespace CdrDb
