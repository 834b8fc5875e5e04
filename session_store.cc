/*
 * Keeps signed-in sessions in one SQLite table and hands the browser signed cookies that name
 * them. The constructor derives separate keys for cookies, rows and the row label from one secret,
 * then opens the file, replaces a damaged one, or falls back to memory. A request normally passes
 * its cookie to verify(), which yields the ID that get(), add_flash(), take_flashes() and remove()
 * take; each of them hashes the ID to find the row. One mutex guards the connection, its prepared
 * statements and the set of ended sessions. Database errors while serving are logged and answered
 * with a fallback, except in create(), which throws.
 */
#include "session_store.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "config/cloud_endpoints.h"
#include "platform/clock.h"
#include "platform/crypto/fernet.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/log.h"

namespace vt {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("sessions");
  return l;
}

// Two lowercase digits per byte, high half first: the byte 0x3f gives "3f", so 16 bytes become 32
// characters.
std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string random_bytes(size_t n) {
  std::string buf(n, '\0');
  // RAND_bytes reports failure by its return value. Throwing here keeps the zero-filled buffer
  // from being used as a session ID or secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no secure random bytes available");
  return buf;
}

std::string sha256_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(out, len);
}

// The result is 64 hex characters for any input, as SHA-256 yields 32 bytes.
std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return hex(out, len);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
// much of a signature was right. It needs equal lengths, hence the size test first.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 32 bytes of HKDF-SHA256 from the secret, one independent key per `purpose`.
std::string derive_key(const std::string& secret, const std::string& purpose) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw std::runtime_error("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once,
  // before the check that may throw.
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF context");
  // The salt and the purpose strings are part of every derived key: changing one makes existing
  // cookies fail their signature or existing rows unreadable.
  static const std::string salt = "veltrane node-host session store";
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; the
  // length 0 passed with it means "use strlen".
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose.data()), purpose.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  // Freed before the result is checked, so that the throw below does not leak it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF derivation failed");
  return out;
}

long long seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point time_of(long long s) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{s}};
}

// One notice becomes a pair, such as ["info","Saved"]. flashes_from reads this same shape back, so
// the two must change together.
Json flashes_json(const std::vector<Flash>& flashes) {
  Json out = Json::array();
  for (const auto& f : flashes) out.push_back(Json::array({f.category, f.message}));
  return out;
}

// Notices written by flashes_json; anything else in the list is skipped.
std::vector<Flash> flashes_from(const Json& list) {
  std::vector<Flash> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
  return out;
}

// ---------------------------------------------------------------------------
// A thin layer over the SQLite C interface: statements that reset themselves.

struct SqliteError : std::runtime_error {
  // The code is the SQLite result code; open_or_recover uses it to tell a damaged file from one
  // that merely cannot be used now.
  SqliteError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
  int code;
};

// Owns one prepared statement that is run many times. A run is bind(), then step() or run(). A
// caller that stops while a row is available must call done() after reading its columns, or the
// read stays open on the connection.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // The persistent flag tells SQLite that the statement will be kept for long and reused. On
    // failure stmt_ stays null, so nothing is left to finalize when the constructor throws.
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(rc, std::string("cannot prepare: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Starts a run: clears the previous one and binds the parameters in order.
  template <typename... Args>
  Statement& bind(const Args&... args) {
    // sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter not bound
    // this time is then NULL rather than a value of the previous run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Reached at the end of the rows and on an error alike: the reset ends the statement's read or
    // write, so later work on the connection is not held up by it.
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) throw SqliteError(rc, sqlite3_errmsg(db_));
    return false;
  }
  void run() {
    while (step()) {
    }
  }
  long long integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    // The text must be fetched before its byte count, since the first call may convert the value.
    // The count keeps embedded zero bytes, and NULL becomes an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  void done() { sqlite3_reset(stmt_); }

 private:
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers can bind temporaries
  // such as a freshly built hash.
  void bind_one(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind_one(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind_one(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it; when SQLite gave none, the text for
    // the result code stands in.
    std::string what = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(rc, what);
  }
}

// Run at every open, so each part must be harmless when it already exists. A file with rows but no
// counter gets it seeded once from a real count. open() wraps the whole script in one write
// transaction, so no other process can add a row between that count and the creation of the
// triggers.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id_hash    TEXT PRIMARY KEY,   -- SHA-256 of the session ID, hex
  key_id     TEXT NOT NULL,      -- which SECRET_KEY wrote the row
  user_id    INTEGER NOT NULL,
  username   TEXT NOT NULL,
  secrets    TEXT NOT NULL,      -- Fernet token of the tokens and person_info
  notices    TEXT NOT NULL,      -- JSON list of [category, message]
  created_at INTEGER NOT NULL,   -- Unix seconds
  last_seen  INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_last_seen ON sessions (last_seen);
-- The number of rows, kept by the triggers in the same transaction as every
-- change (by any process sharing the file), so that no write counts the table.
CREATE TABLE IF NOT EXISTS session_count (n INTEGER NOT NULL);
INSERT INTO session_count (n) SELECT count(*) FROM sessions WHERE NOT EXISTS (SELECT 1 FROM session_count);
CREATE TRIGGER IF NOT EXISTS sessions_counted_in AFTER INSERT ON sessions
  BEGIN UPDATE session_count SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS sessions_counted_out AFTER DELETE ON sessions
  BEGIN UPDATE session_count SET n = n - 1; END;
)sql";

}  // namespace

// ---------------------------------------------------------------------------

struct SessionStore::Impl {
  SessionStoreOptions options;
  std::string cookie_key;   // HMAC key of the cookies
  std::string key_id;       // names the secret in the rows: only rows of our own are read
  // Optional only because building it can fail; the constructor fills it or throws, so the methods
  // use it without a check.
  std::optional<crypto::Fernet> fernet;
  std::string path_in_use;

  mutable std::mutex mutex;  // guards the connection and every statement
  sqlite3* db = nullptr;
  std::unique_ptr<Statement> insert, select, exists, touch, set_notices, erase, expire, count, trim;
  // Sessions ended while their rows could not be deleted (a full disk, say):
  // refused from memory, and deleted again at the next write.
  std::unordered_set<std::string> ended;

  // The destructor body runs before the members are destroyed, so the statements are finalized
  // while the connection is still open.
  ~Impl() { close(); }

  // Statements go first, since each belongs to the connection. Clearing db makes a second call
  // harmless, which open() and the error paths rely on.
  void close() {
    insert.reset();
    select.reset();
    exists.reset();
    touch.reset();
    set_notices.reset();
    erase.reset();
    expire.reset();
    count.reset();
    trim.reset();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }

  long long now() const { return seconds_of(options.clock->now()); }
  // The newest last_seen that counts as expired. With the time at 1000000 and an expiry of 604800
  // seconds this is 395200: a row last seen at 395200 is expired and one at 395201 is live. The
  // reading queries use > and the expiry deletion uses <=, so no row falls between them.
  long long oldest_live() const { return now() - static_cast<long long>(options.expiry.count()); }

  // Opens `file` ("" in memory), checks it and prepares every statement; throws on any failure.
  void open(const std::string& file) {
    close();
    if (!file.empty()) {
      // Created (or narrowed) to 0600 before SQLite opens it; its -wal and -shm files take the same mode.
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      // SQLITE_CANTOPEN is not among the codes taken as damage, so a file that cannot be opened is
      // left in place and the store goes to memory.
      if (fd < 0) throw SqliteError(SQLITE_CANTOPEN, "cannot open " + file + ": " + std::strerror(errno));
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    // The descriptor used for the mode is closed by now; closing it later would drop the POSIX
    // file locks SQLite holds for this process. SQLite's own mutexes are off, so every use of the
    // connection must hold Impl::mutex.
    int rc = sqlite3_open_v2(file.empty() ? ":memory:" : file.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails; it carries the message and still
      // has to be closed.
      std::string what = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      close();
      throw SqliteError(rc, what);
    }
    // Set before the first query, so that the checks and the schema work below also wait for
    // another process instead of failing at once.
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_wait.count()));
    Statement check(db, "PRAGMA quick_check");
    bool ok = check.step() && check.text(0) == "ok";
    // Ends the check's read, as SQLite will not switch to WAL while a statement is still active.
    check.done();
    if (!ok) throw SqliteError(SQLITE_CORRUPT, "the integrity check failed");
    if (!file.empty()) exec(db, "PRAGMA journal_mode=WAL");
    // NORMAL in WAL mode may lose the last commits on a power cut but does not corrupt the file.
    // secure_delete overwrites deleted content with zeros, so ended sessions do not linger in free
    // pages.
    exec(db, "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON");
    exec(db, "BEGIN IMMEDIATE");
    try {
      exec(db, kSchema);
      exec(db, "COMMIT");
    } catch (...) {
      // Called directly rather than through exec(), so that a failing rollback cannot replace the
      // error being rethrown.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // Preparing every statement also proves that an older file has the columns we use.
    insert = std::make_unique<Statement>(db,
        "INSERT INTO sessions (id_hash, key_id, user_id, username, secrets, notices, created_at, last_seen) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    select = std::make_unique<Statement>(db,
        "SELECT user_id, username, secrets, notices, created_at, last_seen FROM sessions "
        "WHERE id_hash = ? AND key_id = ? AND last_seen > ?");
    exists = std::make_unique<Statement>(db,
        "SELECT 1 FROM sessions WHERE id_hash = ? AND key_id = ? AND last_seen > ?");
    touch = std::make_unique<Statement>(db, "UPDATE sessions SET last_seen = ? WHERE id_hash = ?");
    set_notices = std::make_unique<Statement>(db, "UPDATE sessions SET notices = ? WHERE id_hash = ?");
    erase = std::make_unique<Statement>(db, "DELETE FROM sessions WHERE id_hash = ?");
    // By age alone, through the index: rows of another SECRET_KEY (another
    // node host sharing the file) are that host's, and go when they age.
    expire = std::make_unique<Statement>(db, "DELETE FROM sessions WHERE last_seen <= ?");
    count = std::make_unique<Statement>(db, "SELECT n FROM session_count");
    trim = std::make_unique<Statement>(db,
        "DELETE FROM sessions WHERE id_hash IN "
        "(SELECT id_hash FROM sessions ORDER BY last_seen ASC, created_at ASC LIMIT ?)");
    expire->bind(oldest_live()).run();
    // Set last, so that path() names only a file that passed every step above.
    path_in_use = file;
  }

  // Moves the file and its WAL companions aside, under one time-stamped name.
  static void move_aside(const std::string& file) {
    // The WAL must move with its database: left behind, it would lie beside the fresh file of the
    // same name. When the stamped name is taken, "-1", "-2" and so on are added to it.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string aside = file + ".damaged-" + stamp;
    for (int i = 1; fs::exists(aside); ++i) aside = file + ".damaged-" + stamp + "-" + std::to_string(i);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      if (fs::exists(file + suffix, ec)) fs::rename(file + suffix, aside + suffix, ec);
      if (ec) logger()->warn("Cannot move {} aside: {}", file + suffix, ec.message());
    }
    logger()->warn("The session store {} could not be read; moved it to {} and started a fresh one "
                   "(everybody signs in again)", file, aside);
  }

  void open_or_recover() {
    const std::string& file = options.path;
    if (file.empty()) {
      open("");
      return;
    }
    std::error_code ec;
    fs::path folder = fs::path(file).parent_path();
    // Only a folder created here is narrowed to its owner; an existing one keeps its mode. Errors
    // are not reported at this point, as open() below then fails and says why.
    if (!folder.empty() && !fs::exists(folder, ec)) {
      fs::create_directories(folder, ec);
      if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    }
    try {
      open(file);
      return;
    } catch (const SqliteError& e) {
      close();
      // SQLITE_ERROR counts as damage because preparing a statement against a table that lacks a
      // column fails with it. A busy, full or read-only file matches none of these codes and is
      // not moved. The comparison works on primary codes, which SQLite returns unless extended
      // ones are switched on.
      bool damaged = e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB || e.code == SQLITE_ERROR ||
                     e.code == SQLITE_FORMAT || e.code == SQLITE_SCHEMA || e.code == SQLITE_MISMATCH;
      if (!damaged || !fs::is_regular_file(file, ec)) {
        logger()->warn("Cannot use the session store {} ({}); sessions are kept in memory for this run",
                       file, e.what());
        open("");
        return;
      }
      logger()->warn("The session store {} is damaged: {}", file, e.what());
    }
    move_aside(file);
    // Tried once only: a second failure of any kind leads to memory, so a bad disk cannot cause a
    // loop of moved files.
    try {
      open(file);
    } catch (const SqliteError& e) {
      close();
      logger()->warn("Cannot create a fresh session store {} ({}); sessions are kept in memory for this run",
                     file, e.what());
      open("");
    }
  }

  // Takes the ID's hash, not the ID. The caller must hold the mutex, as for delete_ended() and
  // guarded() around database work.
  bool is_ended(const std::string& id_hash) const { return !ended.empty() && ended.count(id_hash); }

  // Deletes the rows of sessions ended earlier while deletion failed; those
  // still undeletable stay refused from memory.
  void delete_ended() {
    for (auto it = ended.begin(); it != ended.end();) {
      try {
        erase->bind(*it).run();
        it = ended.erase(it);
      } catch (const std::exception&) {
        // The first failure stops the pass, as the rest would probably fail alike; the entries not
        // reached stay in the set for the next try.
        return;
      }
    }
  }

  // A failure of the file while serving: logged, and the request goes on as if the session were gone.
  template <typename F, typename R>
  R guarded(const char* what, R fallback, F&& f) {
    try {
      // The result is converted to the type of the fallback, so both must fit. Any standard
      // exception ends here, including one from parsing stored JSON.
      return f();
    } catch (const std::exception& e) {
      logger()->error("Session store: cannot {}: {}", what, e.what());
      return fallback;
    }
  }
};

SessionStore::SessionStore(SessionStoreOptions options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.options = std::move(options);
  if (!d.options.clock) d.options.clock = real_clock();
  // A limit of 0 would drop every notice as soon as it is added.
  if (d.options.max_flashes == 0) d.options.max_flashes = 1;
  // With a random secret, rows already in a file cannot be matched, because key_id differs on
  // every run.
  std::string secret = d.options.secret.empty() ? random_bytes(32) : d.options.secret;
  d.cookie_key = derive_key(secret, "session cookie v1");
  // The first 8 of the 32 derived bytes, as 16 hex digits. This label is stored in clear, so it is
  // derived under its own purpose and reveals neither the secret nor the other keys.
  d.key_id = hex(reinterpret_cast<const unsigned char*>(derive_key(secret, "key id v1").data()), 8);
  auto fernet = crypto::Fernet::from_key(crypto::base64url_encode(derive_key(secret, "session rows v1")));
  if (!fernet) throw std::runtime_error("session store key: " + fernet.error());
  d.fernet = std::move(fernet).take();
  std::lock_guard lock(d.mutex);
  d.open_or_recover();
}

SessionStore::~SessionStore() = default;

std::string SessionStore::cookie_value(const std::string& id) const {
  // The "session:" prefix keeps these signatures apart from the "notices:" ones made with the same
  // key, so one kind of cookie cannot pass as the other. The ID is hex and has no dot, which lets
  // verify() split at the first one.
  return id + "." + hmac_hex(impl_->cookie_key, "session:" + id);
}

std::optional<std::string> SessionStore::verify(const std::string& cookie) const {
  auto dot = cookie.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string id = cookie.substr(0, dot);
  // Checked before the lock and the database, so a forged cookie costs one HMAC and no query.
  if (!same_text(cookie.substr(dot + 1), hmac_hex(impl_->cookie_key, "session:" + id))) return std::nullopt;
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  const std::string id_hash = sha256_hex(id);
  if (d.is_ended(id_hash)) return std::nullopt;
  bool live = d.guarded("read a session", false, [&] {
    bool found = d.exists->bind(id_hash, d.key_id, d.oldest_live()).step();
    d.exists->done();
    return found;
  });
  if (!live) return std::nullopt;
  return id;
}

std::string SessionStore::create(const SessionData& data) {
  auto& d = *impl_;
  std::string id = hex(reinterpret_cast<const unsigned char*>(random_bytes(16).data()), 16);
  Json secrets = {{"enterprise_token", data.enterprise_token},
                  {"person_token", data.person_token},
                  {"brevane_token", data.brevane_token},
                  {"person_info", data.person_info}};
  // Serialized and encrypted before the lock is taken, so other requests do not wait for it. Bytes
  // that are not valid UTF-8 are replaced instead of making dump() throw.
  auto sealed = d.fernet->encrypt(secrets.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!sealed) throw std::runtime_error("cannot encrypt the session: " + sealed.error());
  std::vector<Flash> flashes = data.flashes;
  // Drops from the front, where the oldest are: with 12 notices and a limit of 10 the first 2 go.
  if (flashes.size() > d.options.max_flashes)
    flashes.erase(flashes.begin(), flashes.end() - static_cast<long>(d.options.max_flashes));
  std::lock_guard lock(d.mutex);
  long long now = d.now();
  // Stays outside the transaction below: a rollback would bring back rows whose hashes had already
  // left the ended set, and those sessions would work again.
  d.delete_ended();
  // Takes the write lock at once, waiting up to busy_wait, rather than at the first change. It
  // stands before the try because a failure here leaves nothing to roll back.
  exec(d.db, "BEGIN IMMEDIATE");
  try {
    d.expire->bind(d.oldest_live()).run();
    d.insert->bind(sha256_hex(id), d.key_id, data.user_id, data.username, *sealed,
                   flashes_json(flashes).dump(), now, now).run();
    d.count->bind().step();
    long long rows = d.count->integer(0);
    d.count->done();
    // The counter already reflects the expiry and the insert above, and it covers rows of every
    // key. With 10001 rows and a limit of 10000, one row is trimmed, the least recently seen.
    long long over = rows - static_cast<long long>(d.options.max_sessions);
    if (over > 0) d.trim->bind(over).run();
    exec(d.db, "COMMIT");
  } catch (...) {
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return id;
}

std::optional<SessionData> SessionStore::get(const std::string& id) {
  auto& d = *impl_;
  std::string id_hash = sha256_hex(id);
  std::string sealed;
  SessionData out;
  long long last_seen = 0;
  {
    std::lock_guard lock(d.mutex);
    if (d.is_ended(id_hash)) return std::nullopt;
    bool found = d.guarded("read a session", false, [&] {
      if (!d.select->bind(id_hash, d.key_id, d.oldest_live()).step()) return false;
      out.user_id = static_cast<int>(d.select->integer(0));
      out.username = d.select->text(1);
      sealed = d.select->text(2);
      out.flashes = flashes_from(parse_json(d.select->text(3), false));
      out.created = time_of(d.select->integer(4));
      last_seen = d.select->integer(5);
      // Ends the read before the write below, so that the update does not have to start from a
      // snapshot another process may have overtaken. The columns must all be read by now.
      d.select->done();
      // Written at most once a minute, so that page views do not each cost a
      // write; a failed write costs the session nothing but this refresh.
      long long now = d.now();
      // A row seen 59 seconds ago is left alone and one seen 60 seconds ago is written. The inner
      // guarded() keeps a failed write from turning the found session into a missing one, and
      // last_seen then keeps its stored value.
      if (now - last_seen >= 60 && d.guarded("refresh a session", false, [&] {
            d.touch->bind(now, id_hash).run();
            return true;
          }))
        last_seen = now;
      return true;
    });
    if (!found) return std::nullopt;
  }
  out.last_seen = time_of(last_seen);
  // The lock is released by now: decryption needs no database, and remove() below takes the same
  // non-recursive mutex, so calling it under the lock would deadlock.
  auto plain = d.fernet->decrypt(sealed);
  Json secrets = plain ? parse_json(*plain, false) : Json();
  if (!secrets.is_object()) {
    logger()->warn("A stored session cannot be decrypted; removed it");
    remove(id);
    return std::nullopt;
  }
  // A key absent from the stored object yields null rather than an error.
  out.enterprise_token = secrets.value("enterprise_token", Json());
  out.person_token = secrets.value("person_token", Json());
  out.brevane_token = secrets.value("brevane_token", Json());
  out.person_info = secrets.value("person_info", Json());
  return out;
}

bool SessionStore::add_flash(const std::string& id, const Flash& flash) {
  auto& d = *impl_;
  std::string id_hash = sha256_hex(id);
  std::lock_guard lock(d.mutex);
  if (d.is_ended(id_hash)) return false;
  return d.guarded("store a notice", false, [&] {
    // Reading, appending and writing back happen under one lock, so two threads adding notices to
    // a session cannot lose one. last_seen is not refreshed here.
    if (!d.select->bind(id_hash, d.key_id, d.oldest_live()).step()) return false;
    auto flashes = flashes_from(parse_json(d.select->text(3), false));
    d.select->done();
    flashes.push_back(flash);
    if (flashes.size() > d.options.max_flashes)
      flashes.erase(flashes.begin(), flashes.end() - static_cast<long>(d.options.max_flashes));
    d.set_notices->bind(flashes_json(flashes).dump(), id_hash).run();
    return true;
  });
}

std::vector<Flash> SessionStore::take_flashes(const std::string& id) {
  auto& d = *impl_;
  std::string id_hash = sha256_hex(id);
  std::lock_guard lock(d.mutex);
  if (d.is_ended(id_hash)) return {};
  return d.guarded("read the notices", std::vector<Flash>(), [&] {
    std::vector<Flash> flashes;
    if (!d.select->bind(id_hash, d.key_id, d.oldest_live()).step()) return flashes;
    flashes = flashes_from(parse_json(d.select->text(3), false));
    d.select->done();
    // Written before the notices are returned: if the write fails, the caller gets none and they
    // stay stored for a later call. An empty list costs no write.
    if (!flashes.empty()) d.set_notices->bind(std::string("[]"), id_hash).run();
    return flashes;
  });
}

void SessionStore::remove(const std::string& id) {
  auto& d = *impl_;
  std::string id_hash = sha256_hex(id);
  std::lock_guard lock(d.mutex);
  d.delete_ended();
  bool deleted = d.guarded("remove a session", false, [&] {
    // Deleting a row that does not exist also succeeds, so removing a session twice does no harm.
    d.erase->bind(id_hash).run();
    return true;
  });
  if (!deleted) {
    // The session ends now all the same: the row is refused until it can go.
    // Only live sessions get here, so the rows bound this set.
    d.ended.insert(id_hash);
  }
}

size_t SessionStore::size() const {
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  // A failed read gives 0, which callers cannot tell from an empty store.
  return d.guarded("count the sessions", size_t{0}, [&] {
    d.count->bind().step();
    auto n = static_cast<size_t>(d.count->integer(0));
    d.count->done();
    return n;
  });
}

std::string SessionStore::path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->path_in_use;
}

std::string SessionStore::seal_flashes(const std::vector<Flash>& flashes) const {
  // Keeps the newest: of 8 notices the first 3 are skipped.
  auto first = flashes.size() > kMaxCookieFlashes ? flashes.end() - kMaxCookieFlashes : flashes.begin();
  std::string body = crypto::base64url_encode(flashes_json({first, flashes.end()}).dump());
  while (!body.empty() && body.back() == '=') body.pop_back();  // '=' is not welcome in a cookie value
  // The signature covers the body without its padding, so open_flashes() must verify first and
  // only then put the '=' back.
  return body + "." + hmac_hex(impl_->cookie_key, "notices:" + body);
}

std::vector<Flash> SessionStore::open_flashes(const std::string& cookie) const {
  auto dot = cookie.find('.');
  // The length limit bounds the work on a cookie before any hashing or decoding is done.
  if (dot == std::string::npos || cookie.size() > 4096) return {};
  std::string body = cookie.substr(0, dot);
  if (!same_text(cookie.substr(dot + 1), hmac_hex(impl_->cookie_key, "notices:" + body))) return {};
  while (body.size() % 4) body += '=';
  // Base64 is decoded in groups of 4, so the loop above restores what was stripped: a body of 10
  // characters gets two '='.
  auto text = crypto::base64url_decode(body);
  if (!text) return {};
  auto flashes = flashes_from(parse_json(*text, false));
  if (flashes.size() > kMaxCookieFlashes) flashes.erase(flashes.begin(), flashes.end() - kMaxCookieFlashes);
  return flashes;
}

std::string node_host_data_dir() {
  std::string dir = endpoints::setting("NODE_HOST_DATA_DIR", "");
  if (!dir.empty()) return dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask; otherwise the folder would depend
  // on where the process was started.
  if (xdg && *xdg == '/') return (fs::path(xdg) / "veltrane" / "node-host").string();
  const char* home = std::getenv("HOME");
  if (home && *home) return (fs::path(home) / ".local" / "share" / "veltrane" / "node-host").string();
  return (fs::current_path() / "node-host-data").string();
}

std::chrono::seconds session_expiry_setting() {
  std::string text = endpoints::setting("NODE_HOST_SESSION_EXPIRY_HOURS", "");
  const std::chrono::seconds fallback = std::chrono::hours(24 * 7);
  if (text.empty()) return fallback;
  try {
    size_t used = 0;
    double hours = std::stod(text, &used);
    // The whole text must be a number: for "12h" stod reads 2 of 3 characters, so it is refused.
    // "0.5" gives 1800 seconds, and the upper bound is 87600 hours. NaN fails the comparison,
    // while text that is no number makes stod throw; both end at the warning below.
    if (used == text.size() && hours > 0 && hours <= 24.0 * 365 * 10)
      return std::chrono::seconds(static_cast<long long>(hours * 3600));
  } catch (const std::exception&) {
  }
  logger()->warn("NODE_HOST_SESSION_EXPIRY_HOURS must be a number of hours above 0; using 168");
  return fallback;
}

}  // namespace vt
