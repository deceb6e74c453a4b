// The SQLite database of the store, the key file and the encryption of secrets.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Backend.h"
#include "velklib/Base64.h"
#include "velklib/Trace.h"

namespace SConfigStore::Detail {

// ---- texts ----------------------------------------------------------------------------------------

std::wstring LowerAscii(const std::wstring& s) {
  std::wstring out = s;
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

std::wstring NormaliseMac(const std::wstring& s) {
  std::wstring hex;
  for (wchar_t c : s) {
    if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F')) {
      hex += static_cast<wchar_t>(c >= L'a' ? c - L'a' + L'A' : c);
    } else if (c != L'-' && c != L':' && c != L'.' && c != L' ') {
      return std::wstring();
    }
  }
  if (hex.size() != 12) return std::wstring();
  std::wstring out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += L'-';
    out += hex.substr(i, 2);
  }
  return out;
}

std::wstring ValueText(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_wstring(*i);
  if (auto* d = std::get_if<double>(&v)) {
    std::wostringstream o;
    o << *d;
    return o.str();
  }
  if (auto* s = std::get_if<std::wstring>(&v)) return *s;
  return std::wstring();
}

// ---- the key file and secrets -------------------------------------------------------------------

namespace {

const char kCipherPrefix[] = "enc1:";

std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 0xF];
  }
  return s;
}

void Hmac(const uint8_t* key, size_t keyLen, const std::string& data, uint8_t out[32]) {
  unsigned len = 32;
  HMAC(EVP_sha256(), key, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void MakeFolders(const std::string& file) {
  std::string dir = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
  if (dir.empty()) return;
  std::string part;
  std::istringstream in(dir);
  std::string piece;
  if (dir[0] == '/') part = "";
  while (std::getline(in, piece, '/')) {
    if (piece.empty()) continue;
    part += "/" + piece;
    if (dir[0] != '/' && part[0] == '/') part = part.substr(1);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw CMException("cannot create the folder " + part + ": " + std::strerror(errno));
  }
}

}  // namespace

std::shared_ptr<Crypto> Crypto::Load(const std::string& keyPath, bool create) {
  struct stat st{};
  if (::stat(keyPath.c_str(), &st) != 0) {
    if (errno != ENOENT || !create)
      throw CMException("the key file of the configuration store (" + keyPath + ") is missing or unreadable: " +
                        std::strerror(errno));
    MakeFolders(keyPath);
    uint8_t raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw CMException("no random numbers for a new key");
    // Written aside and linked into place, so that a second program creating the same key at the
    // same time reads either no key or a whole one.
    std::string temp = keyPath + ".new." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw CMException("cannot create the key file " + keyPath + ": " + std::strerror(errno));
    std::string text = Hex(raw, sizeof raw) + "\n";
    OPENSSL_cleanse(raw, sizeof raw);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(text.data(), text.size());
    if (ok && ::link(temp.c_str(), keyPath.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(temp.c_str());
    if (!ok) throw CMException("cannot write the key file " + keyPath);
    if (::stat(keyPath.c_str(), &st) != 0) throw CMException("cannot read the key file " + keyPath);
  }
  if (!S_ISREG(st.st_mode)) throw CMException("the key file " + keyPath + " is not a regular file");
  if (st.st_mode & 077) {
    throw CMException("the key file " + keyPath + " is accessible by other users (mode " + ModeText(st.st_mode) +
                      "); it must be 0600");
  }
  std::ifstream in(keyPath);
  std::string text;
  if (!in || !std::getline(in, text)) throw CMException("the key file " + keyPath + " cannot be read");
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() != 64) throw CMException("the key file " + keyPath + " does not hold a key (64 hex digits)");
  uint8_t master[32];
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[2 * i + 1])))
      throw CMException("the key file " + keyPath + " does not hold a key (64 hex digits)");
    master[i] = static_cast<uint8_t>(v);
  }
  auto c = std::make_shared<Crypto>();
  Hmac(master, 32, "tarvo-cds encryption", c->encKey_);
  Hmac(master, 32, "tarvo-cds index", c->idxKey_);
  Hmac(master, 32, "tarvo-cds check", c->checkKey_);
  OPENSSL_cleanse(master, sizeof master);
  return c;
}

bool Crypto::IsCiphertext(const std::string& stored) { return stored.rfind(kCipherPrefix, 0) == 0; }

std::string Crypto::KeyCheck() const {
  uint8_t out[32];
  Hmac(checkKey_, 32, "key check", out);
  return Hex(out, 16);
}

std::string Crypto::BlindIndex(const std::wstring& clear) const {
  uint8_t out[32];
  Hmac(idxKey_, 32, ToUtf8(clear), out);
  return Hex(out, 32);
}

std::string Crypto::Encrypt(const std::wstring& clear, const std::string& context) const {
  std::string plain = ToUtf8(clear);
  std::vector<uint8_t> buf(12 + plain.size() + 16);
  if (RAND_bytes(buf.data(), 12) != 1) throw CMException("no random numbers for encryption");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, encKey_, buf.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx, buf.data() + 12, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, buf.data() + 12 + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) throw CMException("encryption of " + context + " failed");
  return kCipherPrefix + Tools::Base64Encode(buf.data(), buf.size());
}

std::wstring Crypto::Decrypt(const std::string& stored, const std::string& context) const {
  if (!IsCiphertext(stored)) return FromUtf8(stored);  // written in clear by hand; sealed at the next open
  std::vector<uint8_t> buf;
  if (!Tools::Base64Decode(std::string_view(stored).substr(sizeof kCipherPrefix - 1), buf) || buf.size() < 28)
    throw CMException("the stored value of " + context + " is damaged");
  size_t plainLen = buf.size() - 28;
  std::string plain(plainLen, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, encKey_, buf.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &len, buf.data() + 12,
                              static_cast<int>(plainLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + 12 + plainLen) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw CMException("the stored value of " + context + " cannot be decrypted with this key");
  }
  std::wstring out = FromUtf8(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

// ---- errors ---------------------------------------------------------------------------------------

void RaiseConstraint(ConstraintKind kind, const std::string& fields) {
  std::string field;
  std::istringstream parts(fields);
  std::string one;
  while (std::getline(parts, one, ',')) {
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    size_t dot = one.find('.');
    if (dot != std::string::npos) one = one.substr(dot + 1);
    for (const char* suffix : {"_valid", "Hash"}) {
      size_t l = std::strlen(suffix);
      if (one.size() > l && one.compare(one.size() - l, l, suffix) == 0) one.resize(one.size() - l);
    }
    if (!field.empty()) field += ", ";
    field += one;
  }
  std::string text;
  if (kind == ConstraintKind::Unique)
    text = "duplicate " + field + ": another record already has this value";
  else if (kind == ConstraintKind::NotNull)
    text = field + " must be set";
  else if (kind == ConstraintKind::ForeignKey)
    text = "a record refers to a record that does not exist", field = "";
  else if (kind == ConstraintKind::Check && (field == "Number" || field == "MIN" || field == "InternalNumber"))
    text = "invalid " + field + ": a number holds digits, '*' and '#' and may begin with '+'; it is never empty";
  else
    text = "invalid " + field;
  throw CMSConstraintException(FromUtf8(text), FromUtf8(field));
}

// ---- statements -----------------------------------------------------------------------------------

Stmt::Stmt(Store& store, const std::string& sql) : store_(store), lock_(store.mu), sql_(sql) {
  // Inside a transaction the queue was written when it began (a rollback must not take it along).
  if (store.deferred.Pending() && store.mu.TxDepth() == 0 && DeferredWrites::Touches(sql)) store.deferred.Flush();
  s_ = store.Db().Prepare(sql);
}

Stmt::~Stmt() {
  if (s_ && store_.db) store_.db->Release(sql_, std::move(s_));
}

Stmt& Stmt::Bind(int index, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return BindInt(index, *i);
  if (auto* d = std::get_if<double>(&v)) {
    s_->BindReal(index, *d);
    return *this;
  }
  if (auto* s = std::get_if<std::wstring>(&v)) return BindText(index, *s);
  return BindNull(index);
}

Stmt& Stmt::BindInt(int index, int64_t v) {
  s_->BindInt(index, v);
  return *this;
}

Stmt& Stmt::BindText(int index, const std::wstring& v) { return BindUtf8(index, ToUtf8(v)); }

Stmt& Stmt::BindUtf8(int index, const std::string& v) {
  s_->BindUtf8(index, v);
  return *this;
}

Stmt& Stmt::BindBlob(int index, const std::vector<unsigned char>& v) {
  s_->BindBlob(index, v);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  s_->BindNull(index);
  return *this;
}

bool Stmt::Step() { return s_->Step(); }
void Stmt::Reset() { s_->Reset(); }
bool Stmt::IsNull(int col) const { return s_->IsNull(col); }
int64_t Stmt::Int(int col) const { return s_->Int(col); }
double Stmt::Real(int col) const { return s_->Real(col); }
std::wstring Stmt::Text(int col) const { return FromUtf8(Utf8(col)); }
std::string Stmt::Utf8(int col) const { return s_->Utf8(col); }
std::vector<unsigned char> Stmt::Blob(int col) const { return s_->Blob(col); }

// ---- transactions ---------------------------------------------------------------------------------

Transaction::Transaction(Store& store) : store_(store), lock_(store.mu) {
  if (store_.mu.TxDepth() == 0 && store_.deferred.Pending()) store_.deferred.Flush();
  if (store_.mu.TxDepth()++ == 0) {
    outer_ = true;
    try {
      store_.Db().Begin();
    } catch (...) {
      --store_.mu.TxDepth();
      throw;
    }
  }
}

void Transaction::Commit() {
  if (done_) return;
  done_ = true;
  --store_.mu.TxDepth();
  if (outer_) {
    try {
      store_.Db().Commit();
    } catch (...) {
      if (store_.db) store_.db->Rollback();
      throw;
    }
  }
}

Transaction::~Transaction() {
  if (done_) return;
  --store_.mu.TxDepth();
  // An inner failure spoils the whole transaction: the outer level rolls back when the exception
  // reaches it.
  if (outer_ && store_.db) store_.db->Rollback();
}

// ---- the store's lock -------------------------------------------------------------------------------

namespace {

// The store locks the calling thread holds: how often it took each, and its transaction nesting.
struct HeldLock {
  const StoreMutex* mutex;
  int depth;
  int txDepth;
};

std::vector<HeldLock>& HeldLocks() {
  thread_local std::vector<HeldLock> held;
  return held;
}

HeldLock* FindHeld(const StoreMutex* mutex) {
  for (HeldLock& h : HeldLocks())
    if (h.mutex == mutex) return &h;
  return nullptr;
}

}  // namespace

void StoreMutex::lock() {
  if (HeldLock* h = FindHeld(this)) {
    ++h->depth;
    return;
  }
  if (!pooled_) {
    gate_.lock();
  } else {
    gate_.lock_shared();
    try {
      if (store_.db) store_.db->Lease();
    } catch (...) {
      gate_.unlock_shared();
      throw;
    }
  }
  HeldLocks().push_back(HeldLock{this, 1, 0});
}

void StoreMutex::unlock() {
  auto& held = HeldLocks();
  auto it = std::find_if(held.begin(), held.end(), [this](const HeldLock& h) { return h.mutex == this; });
  if (it == held.end() || --it->depth > 0) return;
  held.erase(it);
  if (!pooled_) {
    gate_.unlock();
  } else {
    if (store_.db) store_.db->Unlease();
    gate_.unlock_shared();
  }
  if (held.empty()) SyncOwedCommits();
}

bool HoldsAStoreLock() { return !HeldLocks().empty(); }

UnkeptRows::UnkeptRows(Store& store) : store_(store), before_(store.db ? store.db->RowsWritten() : 0) {}

UnkeptRows::~UnkeptRows() {
  if (store_.db) store_.unkeptRows.fetch_add(store_.db->RowsWritten() - before_, std::memory_order_relaxed);
}

bool StoreMutex::HeldHere() const { return FindHeld(this) != nullptr; }

int& StoreMutex::TxDepth() {
  HeldLock* h = FindHeld(this);
  if (!h) throw CMException(L"a transaction of the configuration store outside its lock");
  return h->txDepth;
}

// ---- the store ------------------------------------------------------------------------------------

Backend& Store::Db() {
  if (!db) throw CMException(MaskedConnection(path) + ": the configuration store is closed");
  return *db;
}

void Store::Exec(const std::string& sql) { Db().Exec(sql); }
int64_t Store::Changes() const { return db ? db->Changes() : 0; }
int64_t Store::LastInsertId(const std::string& table, const std::string& keyColumn) {
  return Db().LastInsertId(table, keyColumn);
}
bool Store::IsPostgres() const { return db && db->IsPostgres(); }

uint64_t Store::Generation() {
  try {
    std::lock_guard<StoreMutex> lock(mu);
    if (mu.TxDepth() != 0) return 0;
    uint64_t others = 0, own = 0;
    if (!Db().ChangeMarks(others, own)) return 0;
    own -= unkeptRows.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(generationMutex);
    if (!marked || others != othersMark || own != ownMark) {
      if (marked) ++generation;
      marked = true;
      othersMark = others;
      ownMark = own;
    }
    return generation;
  } catch (const CMException&) {
    return 0;  // the read that follows meets the same trouble and reports it
  }
}

void Store::Call(std::string_view operation) {
  calls.fetch_add(1, std::memory_order_relaxed);
  std::function<void(std::string_view)> h;
  {
    std::lock_guard<std::mutex> g(hookMutex);
    h = hook;
  }
  if (h) h(operation);
}

Store::~Store() { Close(); }

void Store::Close() {
  deferred.Stop();
  // What is queued is written before the gate closes (writing takes the store's lock itself).
  try {
    if (db) deferred.Flush();
  } catch (const CMException&) {
    // traced by the writer; the connection closes all the same
  }
  // Closed by a thread that holds the lock itself (a single connection): nobody else can hold it.
  std::unique_lock<std::shared_mutex> gate;
  if (!mu.HeldHere()) gate = mu.Exclusive();
  if (!db) return;
  db->Close();
  db.reset();
}

namespace {

std::string MetaValue(Store& s, const std::string& name) {
  Stmt q(s, "SELECT Value FROM Meta WHERE Name = ?");
  q.BindUtf8(1, name);
  return q.Step() ? q.Utf8(0) : std::string();
}

std::string FolderOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Anyone who may write the store or create files beside it (its journal) may change the configuration
// the server runs on, so such a store is refused as a key file others may read is.
void CheckNotWritableByOthers(const std::string& database) {
  struct stat st{};
  std::string folder = FolderOf(database);
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 022))
    throw CMException("the folder " + folder + " of the configuration store is writable by other users (mode " +
                      ModeText(st.st_mode) + "); it must not be group- or world-writable");
  if (::stat(database.c_str(), &st) == 0 && (st.st_mode & 022))
    throw CMException("the configuration store " + database + " is writable by other users (mode " +
                      ModeText(st.st_mode) + "); it must not be group- or world-writable");
}

// Raises the refusal of a file that is no configuration store (SQLite's reason in brackets).
[[noreturn]] void NotAStore(const std::string& database, const std::string& reason) {
  throw CMException(database + ": not a configuration store (" + reason + ")");
}

// The stored schema version. A newer store is refused: this program would not know what its
// columns mean, and writing it could lose what a newer program keeps there.
int CheckedSchemaVersion(Store& s) {
  std::string text = MetaValue(s, "SchemaVersion");
  int version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  bool known = ec == std::errc() && end == text.data() + text.size() && version >= 1;
  if (known && version == kSchemaVersion) return version;
  std::string shown = text.empty() ? std::string("(none)") : text;
  if (known && version < kSchemaVersion) {
    bool upgradable = std::any_of(SchemaUpgrades().begin(), SchemaUpgrades().end(),
                                  [&](const SchemaUpgrade& u) { return u.from == version; });
    if (upgradable) return version;
  }
  std::string why = known && version > kSchemaVersion ? "; it was made by a newer program and is not opened"
                                                       : "; it cannot be opened";
  throw CMException("the configuration store " + s.path + " has schema version " + shown +
                    "; this program needs version " + std::to_string(kSchemaVersion) + why);
}

// Brings an older store to the current schema in one transaction: interrupted or failed, the store
// stays as it was, at its old version. Another program may have upgraded it meanwhile, so the version
// is read again inside the transaction.
void UpgradeSchema(Store& s) {
  Transaction tx(s);
  // Two servers on one database: the second waits here and then finds the store upgraded.
  if (s.IsPostgres()) s.Exec("LOCK TABLE Meta IN EXCLUSIVE MODE");
  int version = CheckedSchemaVersion(s);
  if (version == kSchemaVersion) return;
  for (const SchemaUpgrade& step : SchemaUpgrades()) {
    if (step.from != version) continue;
    if (s.IsPostgres()) {
      s.Exec(PostgresDdl(step.upgradeSql));
      if (!step.newTables.empty()) s.Exec(PostgresTriggerSql(step.newTables));
    } else {
      s.Exec(step.upgradeSql);
    }
    version = step.from + 1;
  }
  if (version != kSchemaVersion)
    throw CMException("the configuration store " + s.path + " cannot be upgraded from schema version " +
                      std::to_string(version) + " to version " + std::to_string(kSchemaVersion));
  s.Call("UpgradeSchema");
  Stmt meta(s, "UPDATE Meta SET Value = ? WHERE Name = 'SchemaVersion'");
  meta.BindUtf8(1, std::to_string(version)).Run();
  tx.Commit();
}

// A store opened for reading only is not upgraded; temporary views (which live in the connection,
// not in the file) show its tables as the current schema has them.
void ReadAsUpgraded(Store& s, int version) {
  for (const SchemaUpgrade& step : SchemaUpgrades()) {
    if (step.from != version) continue;
    if (!s.IsPostgres()) {
      s.Exec(step.readViewsSql);
    } else {
      // PostgreSQL has no CREATE VIEW IF NOT EXISTS: a view an earlier step made stays.
      const std::string& sql = step.readViewsSql;
      const std::string ifNew = "CREATE TEMP VIEW IF NOT EXISTS ";
      for (size_t at = StatementStart(sql, 0); at < sql.size(); at = StatementStart(sql, at)) {
        size_t end = StatementEnd(sql, at);
        const std::string one = sql.substr(at, end - at);
        at = end;
        if (one.rfind(ifNew, 0) == 0) {
          Stmt q(s, "SELECT 1 FROM pg_catalog.pg_class WHERE relnamespace = pg_my_temp_schema() AND relname = lower(?)");
          q.BindUtf8(1, one.substr(ifNew.size(), one.find(' ', ifNew.size()) - ifNew.size()));
          if (q.Step()) continue;
        }
        s.Exec(PostgresDdl(one));
      }
    }
    version = step.from + 1;
  }
}

}  // namespace

namespace {

// The schema, the version and the key check of a new store, in one transaction.
void CreateSchema(Store& s, const std::string& keyPath) {
  s.crypto = Crypto::Load(keyPath, true);
  Transaction tx(s);
  if (s.IsPostgres()) {
    s.Exec("CREATE EXTENSION IF NOT EXISTS citext");
    s.Exec(PostgresDdl(SchemaSql()));
    s.Exec(PostgresTriggerSql());
  } else {
    s.Exec(SchemaSql());
    s.Exec(TriggerSql());
  }
  Stmt meta(s, "INSERT INTO Meta (Name, Value) VALUES (?, ?)");
  meta.BindUtf8(1, "SchemaVersion").BindUtf8(2, std::to_string(kSchemaVersion)).Run();
  meta.Reset();
  meta.BindUtf8(1, "KeyCheck").BindUtf8(2, s.crypto->KeyCheck()).Run();
  tx.Commit();
}

// An existing store: its version and key are checked before anything is written; a writer then
// upgrades it and seals clear secrets, a reader sees an older one through views.
void OpenSchema(Store& s, const std::string& keyPath, Store::Mode mode) {
  int version = CheckedSchemaVersion(s);
  s.crypto = Crypto::Load(keyPath, false);
  if (MetaValue(s, "KeyCheck") != s.crypto->KeyCheck())
    throw CMException("the key file " + keyPath + " does not belong to the configuration store " + s.path);
  if (mode == Store::Mode::OpenExisting) {
    if (!s.IsPostgres()) s.Exec("PRAGMA journal_mode = WAL");
    if (version < kSchemaVersion) UpgradeSchema(s);
    s.sealOwed = SealRecords(s, SealMode::Tidy);
  } else if (version < kSchemaVersion) {
    ReadAsUpgraded(s, version);
  }
}

void OpenSqliteStore(Store& s, const std::string& database, Store::Mode mode, int busyTimeoutMs) {
  struct stat st{};
  bool exists = ::stat(database.c_str(), &st) == 0;
  if (mode == Store::Mode::Create) {
    // An empty file is no store yet (an earlier attempt, or made by hand): it is taken over.
    if (exists && !(S_ISREG(st.st_mode) && st.st_size == 0))
      throw CMException("the configuration store " + database + " already exists");
    MakeFolders(database);
    CheckNotWritableByOthers(database);
    if (!exists) {
      int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw CMException("cannot create " + database + ": " + std::strerror(errno));
      ::close(fd);
    }
  } else {
    if (!exists)
      throw CMException("the configuration store " + database + " does not exist (create it with: tarvo-cds init)");
    CheckNotWritableByOthers(database);
    // SQLite would take an empty file for an empty database and make it one.
    if (S_ISREG(st.st_mode) && st.st_size == 0)
      throw CMException(database + ": not a configuration store (empty file), run tarvo-cds init");
  }
  bool ownerMayWrite = (st.st_mode & S_IWUSR) && ::access(database.c_str(), W_OK) == 0;
  s.readOnly = mode == Store::Mode::ReadOnly && exists && !ownerMayWrite;
  s.db = OpenSqliteBackend(database, s.readOnly, busyTimeoutMs);
  if (mode == Store::Mode::Create) {
    // WAL lets the sqlite3 shell and the server work side by side.
    s.Exec("PRAGMA journal_mode = WAL");
  } else if (!s.db->HasTable("Meta")) {
    NotAStore(database, "it has no Meta table");
  }
}

// PostgreSQL: the database must hold this store's tables or, to create one, none at all; a database
// with another program's tables is left alone.
void OpenPostgresStore(Store& s, const std::string& uri, Store::Mode mode, int busyTimeoutMs) {
  s.db = OpenPostgresBackend(uri, busyTimeoutMs);
  bool ours = s.db->HasTable("meta");
  bool foreign = false;
  {
    Stmt q(s, "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()");
    foreign = q.Step() && q.Int(0) > 0 && !ours;
  }
  if (mode == Store::Mode::Create) {
    if (ours) throw CMException("the configuration store " + s.path + " already exists");
    if (foreign)
      throw CMException(s.path + ": the database holds tables of another program; a configuration store needs an "
                                 "empty database");
  } else if (!ours) {
    if (foreign) NotAStore(s.path, "the database holds tables of another program");
    throw CMException(s.path + ": not a configuration store (empty database), run tarvo-cds init");
  }
}

}  // namespace

std::shared_ptr<Store> Store::Open(const std::string& database, const std::string& keyPath, Mode mode,
                                   int busyTimeoutMs, std::function<void(std::string_view)> hook) {
  auto s = std::make_shared<Store>();
  const bool postgres = IsPostgresText(database);
  s->path = postgres ? MaskedConnection(database) : database;
  s->hook = std::move(hook);
  s->busyTimeoutMs = busyTimeoutMs;
  s->mu.SetPooled(postgres);
  try {
    if (postgres)
      OpenPostgresStore(*s, database, mode, busyTimeoutMs);
    else
      OpenSqliteStore(*s, database, mode, busyTimeoutMs);
    if (mode == Mode::Create)
      CreateSchema(*s, keyPath);
    else
      OpenSchema(*s, keyPath, mode);
    // A reader changes nothing, on PostgreSQL not even by mistake.
    if (postgres && mode == Mode::ReadOnly) s->db->SetReadOnly();
  } catch (CMException& e) {
    e.AddStackLine(L"Store::Open");
    throw;
  }
  return s;
}

// ---- sealing of clear values ----------------------------------------------------------------------

namespace {

// A row of a clear or unnormalised value: its key and the value as read.
struct TidyRow {
  std::string key;
  std::string value;
};

// The rows of `column` that sealing would change. Inside a transaction on PostgreSQL the rows are
// locked for the change (another session's locked rows are skipped: they are tidied later, so nobody
// waits for a stranger's transaction).
std::vector<TidyRow> RowsToTidy(Store& store, const TableDef& t, const ColumnDef& col, bool clearOnly, bool lock) {
  const std::string key = t.columns[0].name;
  std::string sql = "SELECT " + key + ", " + col.name + " FROM " + t.sqlName + " WHERE " + col.name + " IS NOT NULL";
  if (clearOnly) sql += " AND " + col.name + " NOT LIKE 'enc1:%'";
  if (lock && store.IsPostgres()) sql += " FOR NO KEY UPDATE SKIP LOCKED";
  std::vector<TidyRow> rows;
  Stmt q(store, sql);
  while (q.Step()) rows.push_back(TidyRow{q.Utf8(0), q.Utf8(1)});
  return rows;
}

bool NeedsNormalising(const ColumnDef& col) { return col.name == "AutoLoginPhone" || col.kind == Kind::Guid; }

// The normal form of a device's MAC address or GUID, empty when the value is none.
std::wstring Normalised(const ColumnDef& col, const std::wstring& text) {
  if (col.kind != Kind::Guid) return NormaliseMac(text);
  CMSGuid g;
  return CMSGuid::TryParse(text, g) ? g.ToString() : std::wstring();
}

// True when some row holds a value that sealing would change (read without locks or transaction).
bool AnythingToTidy(Store& store) {
  for (const TableDef* t : StoredTables()) {
    for (const ColumnDef& col : t->columns) {
      if (Encrypted(col.kind)) {
        if (!RowsToTidy(store, *t, col, true, false).empty()) return true;
      } else if (NeedsNormalising(col)) {
        for (const TidyRow& r : RowsToTidy(store, *t, col, false, false))
          if (Normalised(col, FromUtf8(r.value)) != FromUtf8(r.value)) return true;
      }
    }
  }
  return false;
}

// The rows of the column still to tidy that this transaction could not lock.
size_t Skipped(Store& store, const TableDef& t, const ColumnDef& col, size_t locked) {
  if (!store.IsPostgres()) return 0;
  size_t all = RowsToTidy(store, t, col, Encrypted(col.kind), false).size();
  return all > locked ? all - locked : 0;
}

}  // namespace

size_t SealRecords(Store& store, SealMode mode) {
  const bool tidy = mode == SealMode::Tidy;
  std::lock_guard<StoreMutex> lock(store.mu);
  int restoreBusyMs = -1;
  if (tidy && !store.IsPostgres()) {
    // SQLite locks the whole file for a write: only a store with something to seal is locked, and
    // for a moment at most; a writer of another program that holds it now leaves the sealing to later.
    if (!AnythingToTidy(store)) return 0;
    restoreBusyMs = store.busyTimeoutMs;
    store.Db().SetBusyTimeout(kTidyBusyMs);
  }
  struct Restore {
    Store& store;
    int ms;
    ~Restore() {
      if (ms >= 0 && store.db) store.db->SetBusyTimeout(ms);
    }
  } restore{store, restoreBusyMs};
  size_t owed = 0;
  std::unique_ptr<Transaction> tx;
  try {
    tx = std::make_unique<Transaction>(store);
  } catch (CMException& e) {
    if (!tidy) throw;
    VK_TRACE(Tools::TraceWarning, TraceModule(), &store, 0, "CMLibManager::SealRecords",
             "() the store is busy (" << ToUtf8(e.get_Message()) << "); its clear values are sealed later.");
    return 1;
  }
  for (const TableDef* t : StoredTables()) {
    const std::string key = t->columns[0].name;
    for (const ColumnDef& col : t->columns) {
      std::string context = t->sqlName + "." + col.name;
      if (Encrypted(col.kind)) {
        bool hashed = t->sqlName == "Users" && col.name == "ZanduPin";
        std::vector<TidyRow> rows = RowsToTidy(store, *t, col, true, true);
        owed += Skipped(store, *t, col, rows.size());
        for (TidyRow& r : rows) {
          std::wstring w = FromUtf8(r.value);
          try {
            store.Call("SealRecords");
            // Only where the column still holds what was read: a value written since then stays.
            Stmt u(store, "UPDATE " + t->sqlName + " SET " + col.name + " = ?" + (hashed ? ", ZanduPinHash = ?" : "") +
                              " WHERE " + key + " = ? AND " + col.name + " = ?");
            u.BindUtf8(1, store.crypto->Encrypt(w, context));
            int i = 2;
            if (hashed) u.BindUtf8(i++, w.empty() ? std::string() : store.crypto->BlindIndex(w));
            u.BindUtf8(i++, r.key);
            u.BindUtf8(i, r.value).Run();
          } catch (CMSConstraintException&) {
            throw;  // a PIN another user has: the store's own rule, as for any write
          } catch (CMException& e) {
            if (!tidy) throw;
            VK_TRACE(Tools::TraceError, TraceModule(), &store, 0, "CMLibManager::SealRecords",
                     "() " << context << " of record " << r.key << " stays in clear text: " << ToUtf8(e.get_Message()));
          }
          OPENSSL_cleanse(r.value.data(), r.value.size());
        }
      } else if (NeedsNormalising(col)) {
        std::vector<TidyRow> rows = RowsToTidy(store, *t, col, false, true);
        owed += Skipped(store, *t, col, rows.size());
        for (const TidyRow& r : rows) {
          std::wstring text = FromUtf8(r.value);
          std::wstring norm = Normalised(col, text);
          if (norm.empty())
            throw CMSConstraintException(
                FromUtf8("invalid " + col.name + " in " + t->sqlName + " record " + r.key + ": '") + text + L"'",
                FromUtf8(col.name));
          if (norm == text) continue;
          Stmt u(store, "UPDATE " + t->sqlName + " SET " + col.name + " = ? WHERE " + key + " = ? AND " + col.name +
                            " = ?");
          u.BindText(1, norm).BindUtf8(2, r.key).BindUtf8(3, r.value).Run();
        }
      }
    }
  }
  try {
    tx->Commit();
  } catch (CMException& e) {
    if (!tidy) throw;
    VK_TRACE(Tools::TraceWarning, TraceModule(), &store, 0, "CMLibManager::SealRecords",
             "() sealing the clear values failed (" << ToUtf8(e.get_Message()) << "); they are sealed later.");
    return 1;
  }
  if (owed)
    VK_TRACE(Tools::TraceInfo, TraceModule(), &store, 0, "CMLibManager::SealRecords",
             "() " << owed << " record(s) with clear values are locked by another connection; they are sealed later.");
  return owed;
}

}  // namespace SConfigStore::Detail
