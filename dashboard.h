#pragma once
// The listener dashboard's live figures: node requests handled per node,
// success rate, median and 95th-percentile time per node, requests running now
// and waiting in the background pool, and the node host's uptime. The figures
// come from the ring of recent requests (every record appended is counted, with
// the time its request took) and from the background pool.
//
// Routes (GET only, sign-in required; anonymous callers get 401):
//   /api/dashboard/stats    one snapshot as JSON (the page's polling fallback)
//   /api/dashboard/checks   the system checks of the pages' badges (system_checks.h)
//   /api/dashboard/stream   text/event-stream: a snapshot at once, then the
//                           newest one after requests are recorded, at most
//                           one per kStreamGap and at least one per second
//                           (uptime moves). All streams share one serialised
//                           snapshot per change. At most kMaxStreams streams
//                           at a time; beyond that 503, and the page polls.
//                           Opened only from the node host's own pages (an
//                           Origin other than its own gets 403); a stream
//                           whose client leaves more than kMaxUnsentBytes
//                           unread is closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "platform/json.h"

namespace vt {

class BackgroundPool;

// Figures of node requests. Thread-safe: one lock guards everything; waiters
// are woken on every record.
class DashboardStats {
 public:
  static constexpr size_t kKeptDurations = 1000;  // per node, for the percentiles
  static constexpr size_t kKeptEvents = 200;      // for the page's time chart
  // Rows of their own: the fixed nodes always, and the first kNamedNodes other
  // node IDs of at most kMaxNamedIdBytes; every other ID is counted in one
  // "other" row, so that callers naming new IDs cannot grow the figures.
  static constexpr size_t kNamedNodes = 12;
  static constexpr size_t kMaxNamedIdBytes = 128;
  static constexpr const char* kOtherNodesId = "(other)";
  static constexpr std::chrono::milliseconds kEventReuse{500};

  // `clock` gives the time stamps of the chart; uptime counts from `started`.
  DashboardStats(std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point started);

  // One finished node request, as the ring records it, with the answer the
  // caller got (null when unknown): a failure is counted as one, with its
  // reason, also where the record says "success" around a node's failure text.
  void record(const Json& ring_record, const Json& outcome, std::optional<std::chrono::nanoseconds> took);

  // Everything the page shows. `pool` may be null.
  Json snapshot(const BackgroundPool* pool) const;
  // The snapshot as one event-stream event ("event: stats\ndata: ...\n\n"),
  // made once per change (or once per kEventReuse while nothing changes,
  // since uptime moves) and shared by every caller.
  std::shared_ptr<const std::string> snapshot_event(const BackgroundPool* pool) const;

  // Number of records so far; wait_for_change blocks until it differs from
  // `seen` or `timeout` passes, and returns it.
  uint64_t version() const;
  uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const;

  // Wakes every waiter at once (the server is stopping).
  void wake_all();

 private:
  struct Node {
    std::string node_id;
    uint64_t requests = 0;
    uint64_t succeeded = 0;
    std::deque<double> durations_ms;  // the newest kKeptDurations
    std::string last_request;         // local ISO time text
    std::string last_error;           // reason of the newest failure, cut short
  };
  // The row a node ID is counted in; mutex_ held.
  Node& row_locked(const std::string& key);

  struct Event {
    long long at_ms;  // Unix time in milliseconds
    std::string node;       // display name
    std::string timestamp;  // the ring record's, to match the page's rows
    bool ok;
    std::optional<double> ms;
    std::string reason;  // why it failed, cut short; empty when it did not
  };

  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Node> nodes_;  // guarded by mutex_
  size_t named_ = 0;                   // rows of IDs other than the fixed ones; guarded by mutex_
  std::deque<Event> events_;           // guarded by mutex_
  uint64_t version_ = 0;               // guarded by mutex_
  uint64_t succeeded_ = 0;             // guarded by mutex_

  mutable std::mutex event_mutex_;  // taken before mutex_, never after
  mutable std::shared_ptr<const std::string> event_;  // guarded by event_mutex_
  mutable uint64_t event_version_ = 0;                 // guarded by event_mutex_
  mutable std::chrono::steady_clock::time_point event_made_{};  // guarded by event_mutex_
};

// Event streams: the least time between two events of one stream, and the
// unread bytes past which a stream is closed.
inline constexpr std::chrono::milliseconds kStreamGap{300};
inline constexpr size_t kMaxUnsentBytes = 64 * 1024;

// The display name of a node ID: the three fixed nodes by name, the folded
// row as "Other nodes", "default" as "Primary node", and any other ID (the
// dispatch hands it to the primary node) as "Primary node: ID".
std::string dashboard_node_name(const std::string& node_id);

// Nearest-rank percentile (0 < p <= 100) of unsorted values; nullopt when empty.
std::optional<double> percentile(std::vector<double> values, double p);

// Registers the routes and attaches the figures to the context's ring of
// recent requests. Call after register_node_api_routes (which makes the ring
// and the background pool).
void register_dashboard_routes(httplib::Server& server, AppContext& context);

}  // namespace vt
