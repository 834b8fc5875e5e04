#pragma once
// Server-side sessions of the node host's sign-in, kept in an SQLite file so
// that a sign-in survives a restart of the node host.
//
// The browser holds only "<id>.<hmac(id)>"; the file holds the SHA-256 of the
// ID, the user's ID and name, the flashed notices, the times, and the tokens
// and person_info as one Fernet token. Every key comes from SECRET_KEY through
// HKDF: with another SECRET_KEY (or an empty one, which means a random secret
// per run) old cookies fail their signature and old rows are not read. Such rows
// may be another node host's, sharing the file: they stay until they expire.
//
// Sessions exist for signed-in users only. A browser without one gets its
// notices in a short cookie signed with the same key (seal_notices), so that
// anonymous requests write nothing here.
//
// One connection behind one lock is the store's only writer; the file is in
// WAL mode with mode 0600. A file that SQLite cannot read is moved aside with a
// warning and a fresh one is used; when no file can be used at all the store
// lives in memory for the run. Thread-safe.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt {

class Clock;

struct Flash {
  std::string category;
  std::string message;
};

struct SessionData {
  int user_id = 0;
  std::string username;
  Json enterprise_token;
  Json person_token;
  Json brevane_token;
  Json person_info;
  std::vector<Flash> flashes;  // oldest first
  // Set by get(); create() uses the clock.
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point last_seen;
};

struct SessionStoreOptions {
  std::string path;    // the SQLite file; its folder is created (mode 0700); "" keeps the store in memory
  std::string secret;  // SECRET_KEY; empty: a random secret for this store's lifetime
  std::chrono::seconds expiry{std::chrono::hours(24 * 7)};  // unused this long: removed
  size_t max_sessions = 10000;  // beyond it the least recently seen are removed
  size_t max_flashes = 10;      // per session; the oldest are dropped
  // How long a write waits for another process's write on the same file
  // before it fails.
  std::chrono::milliseconds busy_wait{5000};
  std::shared_ptr<Clock> clock;  // default: the real clock
};

class SessionStore {
 public:
  explicit SessionStore(SessionStoreOptions options);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The cookie value of a session ID.
  std::string cookie_value(const std::string& id) const;
  // The session ID of a cookie value whose signature holds and whose session is live.
  std::optional<std::string> verify(const std::string& cookie) const;

  // A new session with a fresh random ID; returns the ID. Throws when it
  // cannot be stored (a full disk, say): then nothing changed.
  std::string create(const SessionData& data);
  // The live session, its last-seen time refreshed; nullopt when it is gone,
  // expired or unreadable (then it is removed).
  std::optional<SessionData> get(const std::string& id);
  // Adds a notice to a live session (bounded); false when there is none.
  bool add_flash(const std::string& id, const Flash& flash);
  // The session's notices, removed from it.
  std::vector<Flash> take_flashes(const std::string& id);
  // Ends the session. When its row cannot be deleted (a full disk), the
  // session is refused from memory and the deletion retried at later writes.
  void remove(const std::string& id);
  // The stored rows, of every SECRET_KEY.
  size_t size() const;
  // The file in use: the configured one, or "" when the store fell back to memory.
  std::string path() const;

  // Notices for a browser without a session, as a signed cookie value; at most
  // kMaxCookieFlashes (the newest) are kept.
  static constexpr size_t kMaxCookieFlashes = 5;
  std::string seal_flashes(const std::vector<Flash>& flashes) const;
  // The notices of a cookie value; none when it is not one of ours.
  std::vector<Flash> open_flashes(const std::string& cookie) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The node host's data folder: the setting NODE_HOST_DATA_DIR, else
// $XDG_DATA_HOME/veltrane/node-host, else ~/.local/share/veltrane/node-host.
std::string node_host_data_dir();
// The session expiry from NODE_HOST_SESSION_EXPIRY_HOURS (default 168).
std::chrono::seconds session_expiry_setting();

}  // namespace vt
