#include "services/node_service/accepted_requests.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/json_parse.h"

namespace vt {

// One connection, used under the registry's lock; every change is its own
// transaction, synced before it returns (synchronous=FULL), so that a request
// journaled before its 202 survives a power cut too.
struct AcceptedRequests::Db {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* keep = nullptr;

  ~Db() {
    for (auto* s : {insert, erase, keep}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool prepare(const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
  }
  // Runs a statement with its bindings made; true when it completed.
  static bool run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
  }
  static void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
};

namespace {
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accepted ("
    " key INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event_id INTEGER NOT NULL,"
    " task_id TEXT NOT NULL,"    // JSON text
    " person_id TEXT NOT NULL,"  // JSON text
    " node_id TEXT NOT NULL,"
    " accepted_at TEXT NOT NULL,"
    " first_note TEXT NOT NULL,"
    " reason TEXT NOT NULL)";

Json json_or_null(const unsigned char* text) {
  if (!text) return nullptr;
  Json v = parse_json(reinterpret_cast<const char*>(text), false);
  return v.is_discarded() ? Json(nullptr) : v;
}

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}
}  // namespace

Result<std::shared_ptr<AcceptedRequests>> AcceptedRequests::open(const std::string& journal) {
  std::shared_ptr<AcceptedRequests> self(new AcceptedRequests());
  if (journal.empty()) return self;
  if (Status s = self->use_journal(journal); !s.ok()) return s;
  return self;
}

Status AcceptedRequests::use_journal(const std::string& journal) {
  std::lock_guard lock(mutex_);
  if (db_ || !live_.empty()) return Status::failure("the request journal must be opened before any request");
  // Created 0600 before SQLite opens it: prompts' people and tasks are in it.
  const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::failure("cannot open " + journal + ": " + std::strerror(errno));
  ::close(fd);
  auto db = std::make_unique<Db>();
  const auto failed = [&](const std::string& what) {
    return Status::failure("the request journal " + journal + " " + what + ": " + db->error());
  };
  if (sqlite3_open_v2(journal.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return failed("cannot be opened");
  sqlite3_busy_timeout(db->db, 5000);
  if (!db->exec("PRAGMA journal_mode=WAL") || !db->exec("PRAGMA synchronous=FULL") || !db->exec(kSchema))
    return failed("cannot be set up");
  // A journal of an earlier build lacks the two later columns (an error here
  // means the column is there already).
  db->exec("ALTER TABLE accepted ADD COLUMN accepted_at TEXT NOT NULL DEFAULT ''");
  db->exec("ALTER TABLE accepted ADD COLUMN first_note TEXT NOT NULL DEFAULT ''");
  if (!db->prepare("INSERT INTO accepted (event_id, task_id, person_id, node_id, accepted_at, first_note, reason) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   &db->insert) ||
      !db->prepare("DELETE FROM accepted WHERE key = ?", &db->erase) ||
      !db->prepare("UPDATE accepted SET reason = ? WHERE key = ?", &db->keep))
    return failed("cannot be read");
  sqlite3_stmt* all = nullptr;
  if (!db->prepare("SELECT key, event_id, task_id, person_id, node_id, accepted_at, first_note, reason "
                   "FROM accepted ORDER BY key",
                   &all))
    return failed("cannot be read");
  std::vector<Entry> earlier;
  while (sqlite3_step(all) == SQLITE_ROW) {
    Entry e;
    e.key = sqlite3_column_int64(all, 0);
    e.request.event_id = sqlite3_column_int64(all, 1);
    e.request.task_id = json_or_null(sqlite3_column_text(all, 2));
    e.request.person_id = json_or_null(sqlite3_column_text(all, 3));
    e.request.node_id = column_text(all, 4);
    e.request.accepted_at = column_text(all, 5);
    e.request.first_note = column_text(all, 6);
    e.reason = column_text(all, 7);
    earlier.push_back(std::move(e));
  }
  sqlite3_finalize(all);
  earlier_ = std::move(earlier);
  db_ = std::move(db);
  return Status::success();
}

AcceptedRequests::~AcceptedRequests() = default;

std::vector<AcceptedRequests::Entry> AcceptedRequests::left_by_earlier_run() const {
  std::lock_guard lock(mutex_);
  return earlier_;
}

void AcceptedRequests::erase_row_(std::int64_t key) {
  if (!db_) return;
  sqlite3_bind_int64(db_->erase, 1, key);
  Db::run(db_->erase);  // a row left behind costs one extra note at the next start
}

void AcceptedRequests::forget_earlier(std::int64_t key) {
  std::lock_guard lock(mutex_);
  std::erase_if(earlier_, [&](const Entry& e) { return e.key == key; });
  erase_row_(key);
}

Result<std::int64_t> AcceptedRequests::accept(const Request& request) {
  std::lock_guard lock(mutex_);
  if (stopping_) return Status::failure("the node host is stopping");
  std::int64_t key = 0;
  if (db_) {
    sqlite3_bind_int64(db_->insert, 1, request.event_id);
    Db::bind_text(db_->insert, 2, request.task_id.dump());
    Db::bind_text(db_->insert, 3, request.person_id.dump());
    Db::bind_text(db_->insert, 4, request.node_id);
    Db::bind_text(db_->insert, 5, request.accepted_at);
    Db::bind_text(db_->insert, 6, request.first_note);
    Db::bind_text(db_->insert, 7, kStoppedNote);
    if (!Db::run(db_->insert)) return Status::failure("the request could not be journaled: " + db_->error());
    key = sqlite3_last_insert_rowid(db_->db);
  } else {
    key = next_memory_key_++;
  }
  live_.emplace(key, Live{request, State::kQueued});
  return key;
}

void AcceptedRequests::started(std::int64_t key) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(key);
  if (it != live_.end() && it->second.state == State::kQueued) it->second.state = State::kRunning;
}

bool AcceptedRequests::claim(std::int64_t key) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(key);
  if (it == live_.end() || it->second.state == State::kClaimed) return false;
  it->second.state = State::kClaimed;
  return true;
}

void AcceptedRequests::done(std::int64_t key) {
  {
    std::lock_guard lock(mutex_);
    live_.erase(key);
    erase_row_(key);
  }
  changed_.notify_all();
}

void AcceptedRequests::keep_for_next_start(std::int64_t key, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    live_.erase(key);
    if (db_) {
      Db::bind_text(db_->keep, 1, reason);
      sqlite3_bind_int64(db_->keep, 2, key);
      Db::run(db_->keep);
    }
  }
  changed_.notify_all();
}

AcceptedRequests::Dropped AcceptedRequests::stop(std::chrono::milliseconds grace, Clock& clock) {
  auto none_running = [this] {
    for (const auto& [key, live] : live_)
      if (live.state == State::kRunning) return false;
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  clock.wait_for_work(grace, [&](Clock::Duration real) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real, none_running);
  });
  Dropped dropped;
  std::lock_guard lock(mutex_);
  for (auto& [key, live] : live_) {
    if (live.state == State::kClaimed) continue;  // its task is writing its own note
    (live.state == State::kRunning ? dropped.running : dropped.queued) += 1;
    live.state = State::kClaimed;
    dropped.entries.push_back(Entry{key, live.request, kStoppedNote});
  }
  return dropped;
}

bool AcceptedRequests::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

size_t AcceptedRequests::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace vt
