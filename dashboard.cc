/*
 * Counts finished node requests per node and serves the figures as JSON and as an event stream.
 * register_dashboard_routes hooks DashboardStats::record to the ring's observer; record decides
 * between success and failure, updates a row and the event list under mutex_, raises version_ and
 * wakes the waiting streams. snapshot reads that state under the same lock, and snapshot_event
 * keeps its serialised text for all streams to share. Each stream callback waits for a new
 * version, keeps its distance from the last event, checks what its client has left unread and
 * writes one event.
 */
#include "dashboard.h"
#include "health_routes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

#include <httplib.h>

#include "platform/clock.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "system_checks.h"

namespace vt {
namespace {
// Each open stream holds one of the server's request threads.
constexpr int kMaxStreams = 16;
constexpr auto kStreamBeat = std::chrono::milliseconds(1000);
constexpr size_t kChartEvents = 120;

// Gives the key of the record's row: the number 7 becomes "7" through its JSON text, and a record
// without the member is counted under "(none)". The check comes first because [] on a const Json
// needs the key to exist.
std::string node_key(const Json& record) {
  if (!record.contains("node_id")) return "(none)";
  const auto& id = record["node_id"];
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// A failure's reason is shown cut short, and only the newest few go into a
// snapshot, which stays small whatever the nodes answered.
constexpr size_t kReasonChars = 200;
constexpr size_t kReasonsShown = 20;

// The first text member of `record` among `keys` that is not empty.
std::string first_text(const Json& record, std::initializer_list<const char*> keys) {
  if (!record.is_object()) return "";
  for (const char* key : keys)
    if (auto it = record.find(key); it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  return "";
}

// Why a request failed, or "" when it did not. The ring's status member says
// "success" around a node's failure text ("Error: ..."), which the answer
// (`outcome`, when given) or the record's own result shows; records of the
// browser node carry no status and are written only when the node returned.
std::string failure_reason(const Json& record, const Json& outcome) {
  std::string reason;
  // A status that is present but is not the text "success" means failure, be it another word or a
  // number. An absent status decides nothing.
  const bool said_failed = record.contains("status") &&
                           !(record["status"].is_string() && record["status"].get<std::string>() == "success");
  // The order decides which source wins: the answer, then the record's own result text, then the
  // status. An answer that is no failure still leaves the other two to be looked at.
  if (outcome.is_object() && result_failed(outcome)) {
    reason = first_text(outcome, {"message", "result", "response", "error"});
    // dump keeps the quotes, so an answer without a status reads: status "missing".
    if (reason.empty()) reason = "status " + outcome.value("status", Json("missing")).dump();
  } else if (const std::string result = first_text(record, {"result"}); is_failure_text(result)) {
    reason = result;
  } else if (said_failed) {
    reason = first_text(record, {"error", "message"});
    if (reason.empty()) reason = "status " + record["status"].dump();
  }
  // A reason of exactly 200 characters stays whole; one of 407 becomes its first 200 and an
  // ellipsis.
  return text::char_count(reason) > kReasonChars ? text::first_chars(reason, kReasonChars) + "…" : reason;
}

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("dashboard");
  return l;
}

std::string lowercase(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// No Origin (not a browser's cross-origin request), or the origin of the
// Host the request was sent to.
bool same_origin(const httplib::Request& req) {
  if (!req.has_header("Origin")) return true;
  const std::string origin = lowercase(req.get_header_value("Origin"));
  const std::string host = lowercase(req.get_header_value("Host"));
  // Host carries the port, so another port is another origin. Either scheme passes for the same
  // host, and an Origin beside an empty Host is refused.
  return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

Json number_or_null(std::optional<double> v) {
  if (!v) return nullptr;
  return std::round(*v * 10.0) / 10.0;  // a tenth of a millisecond is plenty on a page
}

// The factor of 1000 and the division by 10 keep one decimal: 5 of 7 gives 714.28, rounded to 714,
// so 71.4. With no requests there is no rate, hence null and not 0.
Json rate_or_null(uint64_t good, uint64_t all) {
  if (all == 0) return nullptr;
  return std::round(static_cast<double>(good) * 1000.0 / static_cast<double>(all)) / 10.0;  // percent
}

}  // namespace

// Both the rows and the chart's events take their names from here, so they match. A record without
// an ID arrives as "(none)" and reads "Primary node: (none)".
std::string dashboard_node_name(const std::string& node_id) {
  if (node_id == NodeService::BROWSER_NODE_ID) return "Browser node";
  if (node_id == NodeService::MCP_NODE_ID) return "MCP node";
  if (node_id == NodeService::CLAUDE_CODE_NODE_ID) return "Claude Code node";
  if (node_id == DashboardStats::kOtherNodesId) return "Other nodes";
  if (node_id == "default") return "Primary node";
  // Any other ID reaches the primary node too; its rows must stay apart.
  return "Primary node: " + node_id;
}

// Sorts its own copy and picks a measured value without interpolating. For ten values, p = 95
// gives rank ceil(9.5) = 10, the largest, and p = 50 gives rank 5, the fifth smallest.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  // Ranks count from 1, indexes from 0. A rank below 1 falls to the smallest value, and the min
  // below holds a rank past the end at the largest.
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

// `started` must come from the steady time of the same clock, since snapshot subtracts it from
// that clock's reading. A null clock means the real one.
DashboardStats::DashboardStats(std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point started)
    : clock_(clock ? std::move(clock) : real_clock()), started_(started) {}

DashboardStats::Node& DashboardStats::row_locked(const std::string& key) {
  // Looked up before any limit is applied, so an ID that has a row keeps it once the named places
  // are used up.
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->second;
  const bool fixed = key == NodeService::BROWSER_NODE_ID || key == NodeService::MCP_NODE_ID ||
                     key == NodeService::CLAUDE_CODE_NODE_ID;
  // Fixed nodes take none of the 12 named places. The text "(other)" sent as an ID goes to the
  // shared row and takes no place either.
  const bool named = fixed || (named_ < kNamedNodes && key.size() <= kMaxNamedIdBytes && key != kOtherNodesId);
  const std::string row = named ? key : std::string(kOtherNodesId);
  // The shared row may exist already, as the lookup above went by `key` and not by `row`.
  // try_emplace then returns it unchanged, and `added` keeps it from being set up twice.
  auto [it, added] = nodes_.try_emplace(row);
  if (added) {
    it->second.node_id = row;
    if (named && !fixed) ++named_;
  }
  return it->second;
}

void DashboardStats::record(const Json& ring_record, const Json& outcome,
                            std::optional<std::chrono::nanoseconds> took) {
  const std::string key = node_key(ring_record);
  std::string reason = failure_reason(ring_record, outcome);
  const bool ok = reason.empty();
  std::string timestamp = first_text(ring_record, {"timestamp"});
  std::optional<double> ms;
  if (took) ms = std::chrono::duration<double, std::milli>(*took).count();
  // One reading serves the chart's time and the row's time text, so the two agree.
  const auto now = clock_->now();
  const long long at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string stamp = timeutil::iso_local(now);
  {
    std::lock_guard lock(mutex_);
    Node& node = row_locked(key);
    ++node.requests;
    if (ok) {
      ++node.succeeded;
      ++succeeded_;
    }
    if (ms) {
      // Only timed requests get here, so the percentiles can rest on fewer requests than the row
      // counts.
      node.durations_ms.push_back(*ms);
      if (node.durations_ms.size() > kKeptDurations) node.durations_ms.pop_front();
    }
    node.last_request = std::move(stamp);
    // A later success leaves this text in place. It is copied because the event below takes
    // `reason` by move.
    if (!ok) node.last_error = reason;
    // Named after the row and not the ID that was sent, so a folded ID shows as "Other nodes" in
    // the chart too.
    events_.push_back({at_ms, dashboard_node_name(node.node_id), std::move(timestamp), ok, ms, std::move(reason)});
    if (events_.size() > kKeptEvents) events_.pop_front();
    // Raised under the same lock as the figures, so whoever sees the new version also finds the
    // record in the next snapshot.
    ++version_;
  }
  changed_.notify_all();
}

Json DashboardStats::snapshot(const BackgroundPool* pool) const {
  Json out;
  const auto up = clock_->steady_now() - started_;
  out["uptime_seconds"] = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count());
  out["now_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  // This count and the pool's are read before mutex_ is taken, so they may differ by a moment from
  // the figures below.
  out["running"] = RecentRequests::Timer::running().load();
  Json background = Json::object();
  background["running"] = pool ? pool->running() : 0;
  background["queued"] = pool ? pool->queued() : 0;
  background["workers"] = pool ? pool->workers() : 0;
  background["queue_capacity"] = pool ? pool->queue_capacity() : 0;
  out["background"] = std::move(background);

  std::lock_guard lock(mutex_);
  // Summed under the lock that also covers succeeded_, so the overall rate compares counts of the
  // same moment.
  uint64_t total = 0;
  Json nodes = Json::array();
  for (const auto& [key, node] : nodes_) {
    total += node.requests;
    std::vector<double> durations(node.durations_ms.begin(), node.durations_ms.end());
    Json n;
    n["node_id"] = node.node_id;
    n["name"] = dashboard_node_name(node.node_id);
    n["requests"] = node.requests;
    n["succeeded"] = node.succeeded;
    n["success_rate"] = rate_or_null(node.succeeded, node.requests);
    n["median_ms"] = number_or_null(percentile(durations, 50));
    n["p95_ms"] = number_or_null(percentile(durations, 95));
    n["last_request"] = node.last_request;
    n["last_error"] = node.last_error.empty() ? Json(nullptr) : Json(node.last_error);
    nodes.push_back(std::move(n));
  }
  out["requests"] = total;
  out["succeeded"] = succeeded_;
  out["success_rate"] = rate_or_null(succeeded_, total);
  out["nodes"] = std::move(nodes);
  Json recent = Json::array();
  size_t skip = events_.size() > kChartEvents ? events_.size() - kChartEvents : 0;
  size_t failures_after = 0;  // failed events from the one at hand to the newest
  // The test comes before the decrement, so the unsigned index stops at `skip` without wrapping,
  // also when there are no events.
  for (size_t i = events_.size(); i-- > skip;)
    if (!events_[i].ok) ++failures_after;
  for (size_t i = skip; i < events_.size(); ++i) {
    const Event& e = events_[i];
    Json event = {{"at_ms", e.at_ms}, {"node", e.node}, {"ok", e.ok}, {"ms", number_or_null(e.ms)},
                  {"timestamp", e.timestamp}};
    // The count drops only at failed events, since && skips the decrement for the others. With 25
    // failures it starts at 25: the oldest five see 25 to 21 and go without a reason, the newest
    // 20 get theirs.
    if (!e.ok && failures_after-- <= kReasonsShown) event["reason"] = e.reason;
    recent.push_back(std::move(event));
  }
  out["recent"] = std::move(recent);
  out["version"] = version_;
  return out;
}

std::shared_ptr<const std::string> DashboardStats::snapshot_event(const BackgroundPool* pool) const {
  // Held while the text is built, so streams woken together wait for one serialisation and share
  // it. version and snapshot take mutex_ inside it, which sets the order of the two locks.
  std::lock_guard lock(event_mutex_);
  const auto now = clock_->steady_now();
  const uint64_t v = version();
  if (event_ && event_version_ == v && now - event_made_ < kEventReuse) return event_;
  Json s = snapshot(pool);
  // Taken from the snapshot and not from `v`: a record may arrive between the two, and storing the
  // older number would make the next caller build the same text again.
  event_version_ = s["version"].get<uint64_t>();
  event_made_ = now;
  // A line break ends a data field, so the JSON is dumped without indentation, with breaks inside
  // strings escaped. Invalid UTF-8 is replaced, where the default would throw. A stream still
  // writing the previous text keeps it alive through its own pointer.
  event_ = std::make_shared<const std::string>("event: stats\ndata: " +
                                               s.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
  return event_;
}

uint64_t DashboardStats::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

uint64_t DashboardStats::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a record made since `seen` was read returns at
  // once, and a spurious wake-up goes back to waiting. After a timeout the result equals `seen`.
  changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

void DashboardStats::wake_all() { changed_.notify_all(); }

void register_dashboard_routes(httplib::Server& server, AppContext& context) {
  auto clock = context.clock ? context.clock : real_clock();
  // The observer, the health hook and the routes each hold a pointer to this one object, so it
  // lives as long as the last of them.
  auto stats = std::make_shared<DashboardStats>(clock, clock->steady_now());
  if (context.recent_requests)
    context.recent_requests->set_observer(
        [stats](const Json& record, const Json& outcome, std::optional<RecentRequests::Duration> took) {
          std::optional<std::chrono::nanoseconds> ns;
          if (took) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*took);
          stats->record(record, outcome, ns);
        });
  // Held weakly, so the routes do not keep the pool alive. Each use locks it for the length of one
  // snapshot; once the pool is gone that gives null, which snapshot reports as zeros.
  std::weak_ptr<BackgroundPool> pool = context.node_tasks;
  if (context.health)
    context.health->dashboard_snapshot = [stats](const BackgroundPool* p) { return stats->snapshot(p); };
  auto streams = std::make_shared<std::atomic<int>>(0);

  // Page data, not a page: an anonymous caller gets 401 rather than a redirect.
  auto signed_in = [&context](const httplib::Request& req, httplib::Response& res) {
    // Without a signed_in_user callback nobody gets in. The context is held by reference, so it
    // must outlive the routes.
    if (context.signed_in_user && context.signed_in_user(req)) return true;
    server::send_error(res, 401, "Sign in to see the dashboard");
    return false;
  };

  server.Get("/api/dashboard/stats", [stats, pool, signed_in](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    auto p = pool.lock();
    res.set_header("Cache-Control", "no-store");
    server::send_json(res, 200, stats->snapshot(p.get()));
  });

  auto checks = std::make_shared<SystemChecks>(context.http, clock);
  server.Get("/api/dashboard/checks", [checks, signed_in](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    res.set_header("Cache-Control", "no-store");
    server::send_json(res, 200, checks->report());
  });

  server.Get("/api/dashboard/stream", [stats, pool, streams, signed_in, clock](const httplib::Request& req,
                                                                               httplib::Response& res) {
    if (!signed_in(req, res)) return;
    // The cookie goes with requests from any page the browser shows; only the
    // node host's own pages may hold the figures open.
    if (!same_origin(req)) {
      server::send_error(res, 403, "The dashboard stream opens only from this node host's pages");
      return;
    }
    // fetch_add claims a slot and returns the count before it, so two requests at once cannot both
    // take the last one. Counts 0 to 15 pass; the seventeenth stream sees 16 and gives its claim
    // back.
    if (streams->fetch_add(1) >= kMaxStreams) {
      streams->fetch_sub(1);
      server::send_error(res, 503, "Too many open dashboards; this one polls instead");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    struct State {
      bool first = true;
      uint64_t seen = 0;
      std::chrono::steady_clock::time_point sent{};
      int socket = server::current_socket();  // the provider runs on this thread too
    };
    auto state = std::make_shared<State>();
    // From here the slot belongs to the response: the last argument runs when the provider is
    // released, however the stream ended, and gives it back.
    res.set_chunked_content_provider(
        "text/event-stream",
        [stats, pool, state, clock](size_t, httplib::DataSink& sink) {
          // Each call writes one event; the server calls again until it stops
          // or the page goes away (then the write fails).
          if (!state->first) {
            // `seen` is set before the snapshot is made, so a record falling between the two is in
            // this event and also ends the next wait at once.
            state->seen = stats->wait_for_change(state->seen, kStreamBeat);
            // Requests recorded meanwhile are in the next snapshot: the newest wins.
            const auto next = state->sent + kStreamGap;
            // If the last event went out 100 ms ago, this sleeps the other 200 ms of kStreamGap.
            if (const auto now = clock->steady_now(); now < next) clock->sleep_for(std::chrono::duration_cast<Clock::Duration>(next - now));
          }
          if (const size_t unread = server::unsent_bytes(state->socket); unread > kMaxUnsentBytes) {
            logger()->warn("Closed a dashboard stream whose page left {} bytes unread", unread);
            return false;
          }
          auto p = pool.lock();
          auto event = stats->snapshot_event(p.get());
          state->sent = clock->steady_now();
          bool ok = sink.is_writable();
          // Asks the browser to wait 3 seconds before it reconnects. No blank line follows, so it
          // is part of the first event; 12 is its length in bytes.
          if (ok && state->first) ok = sink.write("retry: 3000\n", 12);
          state->first = false;
          return ok && sink.write(event->data(), event->size());
        },
        [streams](bool) { streams->fetch_sub(1); });
  });
}

}  // namespace vt
