#pragma once
// Health for schedulers and monitoring, on the node host's server:
//   GET /healthz  200 while the process serves (a liveness probe)
//   GET /readyz   200 when it should get work: its settings are loaded, the
//                 state store answers when one is configured, the background
//                 queue is below its limit and it is not draining; else 503
//                 with the failing checks named
//   GET /metrics  the dashboard's figures and the background queue's in the
//                 Prometheus text format, for loopback callers or a caller
//                 with NODE_HOST_METRICS_TOKEN as its bearer token; never to
//                 a browser page of another origin
// None needs sign-in and none shows a secret (no URL, key, user or prompt).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json_fwd.h"

namespace httplib { class Server; }

namespace vt {

struct AppContext;
class BackgroundPool;
class Clock;

// What other parts of the node host report for health. Thread-safe.
struct NodeHostHealth {
  std::atomic<bool> settings_loaded{false};
  std::atomic<bool> draining{false};  // set when a stop begins
  // Background requests dropped at a stop (the state store client counts
  // its writes retried and failed itself).
  std::atomic<uint64_t> dropped_at_stop{0};
  // The dashboard's snapshot (given the pool), when the dashboard is registered.
  std::function<Json(const BackgroundPool*)> dashboard_snapshot;
};

// Whether the configured state store answers, asked at most once per
// `every` however often readiness is polled (the answer is kept), and by one
// caller at a time; nullopt when no store is configured.
class StoreProbe {
 public:
  using Check = std::function<bool()>;
  StoreProbe(Check check, std::shared_ptr<Clock> clock, std::chrono::seconds every = std::chrono::seconds(10));
  std::optional<bool> reachable();

 private:
  Check check_;
  std::shared_ptr<Clock> clock_;
  std::chrono::seconds every_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> asked_;  // guarded by mutex_
  bool answer_ = false;                                         // guarded by mutex_
};

// The metrics text of a dashboard snapshot and the health figures.
std::string prometheus_text(const Json& snapshot, const NodeHostHealth& health, bool ready);

// Registers the three routes. `store` may be null (no state store configured).
void register_health_routes(httplib::Server& server, AppContext& context, std::shared_ptr<StoreProbe> store);

}  // namespace vt
