#pragma once
// The background node requests this node host has answered 202 and not yet
// finished: each must end with its result note, or a note saying that it
// failed and why, exactly once.
//
// - In memory, each request is queued, running, or claimed: whoever claims it
//   first (its task with the result, the stop with a failure) writes its final
//   note, so a task that finishes while the node host stops is not told twice.
// - On disk (SQLite in the data folder), each request is journaled before its
//   202 leaves and removed once its final note is written, so that a node host
//   killed outright (SIGKILL, a crash, a power cut) finds at its next start what
//   it had accepted, and writes their failure notes then. They are not run
//   again: a browser or Claude Code task may already have had its effects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/status.h"

namespace vt {

class Clock;

// The note of a request that did not finish because the node host stopped.
inline constexpr const char* kStoppedNote = "The node host stopped before this request finished";

class AcceptedRequests {
 public:
  // What the final note needs: the event (a whole number), the task (a whole
  // number or null) and the person as the request gave them.
  struct Request {
    long long event_id = 0;
    Json task_id;
    Json person_id;
    std::string node_id;
    std::string accepted_at;  // UTC time text of this host's clock
    std::string first_note;   // the in-progress note's text
  };
  struct Entry {
    std::int64_t key = 0;
    Request request;
    std::string reason;  // the failure note's text
  };

  // `journal`: the SQLite file ("" keeps nothing on disk). A journal that
  // cannot be opened is an error: accepting work that a crash would lose
  // silently is what the journal is for.
  static Result<std::shared_ptr<AcceptedRequests>> open(const std::string& journal);
  // Starts journaling to `journal` and reads what an earlier run left there.
  // Only before the first request: a node host opens its journal once its port
  // is bound, so that one that cannot bind reads and touches nobody's journal.
  Status use_journal(const std::string& journal);
  ~AcceptedRequests();
  AcceptedRequests(const AcceptedRequests&) = delete;
  AcceptedRequests& operator=(const AcceptedRequests&) = delete;

  // The requests an earlier run journaled and never finished (read at open).
  std::vector<Entry> left_by_earlier_run() const;
  // An earlier run's request whose failure note is now written.
  void forget_earlier(std::int64_t key);

  // Journals a request (on disk before it returns); it starts queued.
  Result<std::int64_t> accept(const Request& request);
  void started(std::int64_t key);
  // True when the caller is the one to write the request's final note.
  bool claim(std::int64_t key);
  // The request's final note is written, or it never was accepted after all
  // (its task was refused): gone from memory and the journal.
  void done(std::int64_t key);
  // Its final note could not be written: gone from memory, left in the
  // journal with `reason` for the next start to write.
  void keep_for_next_start(std::int64_t key, const std::string& reason);

  // The node host stops: from now on stopping() is true. Waits up to `grace`
  // for the running requests to finish, then claims every request not yet
  // claimed (running or queued) and gives them back, for their failure notes.
  struct Dropped {
    std::vector<Entry> entries;
    size_t running = 0;
    size_t queued = 0;
  };
  Dropped stop(std::chrono::milliseconds grace, Clock& clock);
  bool stopping() const;

  size_t size() const;

 private:
  AcceptedRequests() = default;
  void erase_row_(std::int64_t key);

  enum class State { kQueued, kRunning, kClaimed };
  struct Live {
    Request request;
    State state = State::kQueued;
  };

  struct Db;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Db> db_;                  // guarded by mutex_
  std::map<std::int64_t, Live> live_;       // guarded by mutex_
  std::vector<Entry> earlier_;              // guarded by mutex_
  std::int64_t next_memory_key_ = 1;        // keys without a journal; guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
};

}  // namespace vt
