// The CDR database connection: one connection to the database that receives call detail records, chosen
// by its connection text, and the table the rows go into.
//
//   sqlite:PATH                       an SQLite database file; a relative PATH lies under $TARVO_HOME.
//                                     The file is opened for reading and writing and never created
//                                     (`tarvo-cds cdrdb-init` creates it).
//   postgresql://... postgres://...   a libpq connection URI (a Unix socket through ?host=/folder);
//                                     connect_timeout is 10 seconds unless the URI sets one.
//
// Any other text is refused. Failures never throw: they leave error records in Errors(), which the
// next operation of the connection replaces. A connection and its tables belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CdrDb {

// One error of the last failed operation.
struct SDbError {
  uint32_t number = 0;        // a result code in the HRESULT form (kErrorFail, kErrorInvalidArgument)
  std::wstring description;   // the database's own message, or ours
  std::wstring source;        // which layer reported it, e.g. "cdrdb sqlite"
  std::wstring sqlState;      // five characters when the database gave one, else empty
  int32_t nativeError = 0;    // the database's own error code (SQLite's extended result code)
};

inline constexpr uint32_t kErrorFail = 0x80004005;            // the database refused or failed
inline constexpr uint32_t kErrorInvalidArgument = 0x80070057;  // an unusable connection text

// The text of the error for a connection text that is neither form above.
inline constexpr wchar_t kUnsupportedText[] =
    L"unsupported CDR database connection text, use sqlite:PATH or postgresql://...";

// One value of a row. Texts are UTF-8.
struct SDbValue {
  enum class Kind { Null, Integer, Text, Boolean };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  std::string text;

  static SDbValue Null() { return {}; }
  static SDbValue Integer(int64_t v) { return {Kind::Integer, v, {}}; }
  static SDbValue Text(std::string v) { return {Kind::Text, 0, std::move(v)}; }
  static SDbValue Boolean(bool v) { return {Kind::Boolean, v ? 1 : 0, {}}; }
};

// Column status words of a row, as the writer's record keeps them.
enum : uint32_t {
  kStatusOk = 0,
  kStatusCantConvert = 2,
  kStatusIsNull = 3,
  kStatusDataOverflow = 6,
  kStatusIntegrityViolation = 10,
};

class SDbConnection;

// A table opened on a connection: its columns, in their order, as the database's catalogue names them.
// Valid while its connection stays open.
class SDbTable {
public:
  virtual ~SDbTable() = default;
  const std::wstring& Name() const { return name; }
  const std::vector<std::string>& Columns() const { return columns; }

  // Checks that the table has at least `count` columns; rows then fill the first `count` by position.
  bool Bind(size_t count);
  size_t BoundColumns() const { return bound; }

  // Inserts one row: the values fill the first values.size() columns by position (at most the bound
  // count, or all columns when nothing is bound), the other columns take their defaults. `status`, when
  // given, holds one word per value; a column the database names as the cause of a refusal gets a
  // failure status there.
  bool Insert(const std::vector<SDbValue>& values, std::vector<uint32_t>* status = nullptr);

protected:
  SDbTable(SDbConnection& connection, std::wstring name, std::vector<std::string> columns)
      : connection(connection), name(std::move(name)), columns(std::move(columns)) {}
  virtual bool DoInsert(const std::vector<SDbValue>& values, std::vector<uint32_t>* status) = 0;

  SDbConnection& connection;
  std::wstring name;
  std::vector<std::string> columns;
  size_t bound = 0;
};

class SDbConnection {
public:
  SDbConnection();
  SDbConnection(const SDbConnection&) = delete;
  SDbConnection& operator=(const SDbConnection&) = delete;
  ~SDbConnection();

  // Opens the connection (closing an open one first); false with the errors when it cannot.
  bool Open(const std::wstring& connectionText);
  void Close();
  bool IsOpen() const;
  // Which database the open connection reaches: "sqlite", "postgresql", or empty.
  std::string Kind() const;

  // Runs one statement that returns no rows.
  bool Execute(const std::wstring& statement);
  // Opens `name` (one identifier, quoted by this layer, never part of a statement's text) and reads its
  // columns; null with the errors when there is no such table.
  std::unique_ptr<SDbTable> OpenTable(const std::wstring& name);

  const std::vector<SDbError>& Errors() const { return errors; }
  void ClearErrors() { errors.clear(); }
  void AddError(SDbError error) { errors.push_back(std::move(error)); }

  class Backend;

private:
  std::unique_ptr<Backend> backend;
  std::vector<SDbError> errors;
};

// The text as an SQL identifier: in double quotes, each double quote inside doubled.
std::string QuoteIdentifier(const std::string& text);

}  // namespace CdrDb
