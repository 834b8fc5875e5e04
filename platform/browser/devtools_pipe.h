#pragma once
// The agent's own road to the browser's DevTools pipe. The browser driver
// starts browser-devtools-relay as its browser; the relay starts the browser
// and connects to the Unix socket this end listens on, in the session's run
// folder (no port is opened). Commands sent here reach the browser beside the
// driver's, and several can be in flight at once (a capture and a page script
// together). Ids from kOwnIds up are ours; the relay routes their answers,
// and everything of the sessions we attach, to us alone.
//
// Not thread-safe: used by the thread that drives the browser session.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::browser::devtools {

inline constexpr long long kOwnIds = 1000000000;

// Moves the whole NUL-ended messages of `buffer` into `out`, each parsed (one
// that is not JSON becomes a discarded value), and keeps the unfinished rest.
// `from`: where to look for the first NUL (the bytes before it hold none).
void take_messages(std::string& buffer, size_t from, std::vector<Json>& out);

class Pipe {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Listens on a Unix socket at `path`; null when it cannot.
  static std::unique_ptr<Pipe> listen(const std::string& path);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the relay to connect; false when it did not by `deadline`.
  bool accept(Deadline deadline);
  bool connected() const { return fd_ >= 0; }

  // Sends one command (to `session`, or to the browser when empty); its id,
  // or -1 when the pipe is gone.
  long long send(const std::string& method, const Json& params, const std::string& session, Deadline deadline);

  enum class Wait { kAnswered, kStopped, kTimedOut, kClosed };
  // Waits until every id in `ids` has its answer in `answers` (the whole
  // message: "result" or "error"), `on_event` returns false for an event, or
  // `deadline` passes. Answers to other ids (late ones) are dropped.
  Wait wait(const std::vector<long long>& ids, std::map<long long, Json>& answers, Deadline deadline,
            const std::function<bool(const Json&)>& on_event);
  // Hands the events already arrived to `on_event`, without waiting.
  void pump(const std::function<bool(const Json&)>& on_event);

 private:
  Pipe() = default;
  // Reads once (waiting up to `deadline`); false when the pipe closed.
  bool read_some(Deadline deadline);
  void close_connection();

  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  long long next_id_ = kOwnIds;
  std::string buffer_;
  std::vector<Json> messages_;  // read, not yet handed out
};

}  // namespace vt::browser::devtools
