#pragma once
// The checks behind the pages' "System" and node badges: whether the primary
// node has a model key, and, when a state store is configured, whether it
// answers. The state store's answer is kept for a short while, so that pages
// polling the checks do not each call it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.h"

namespace vt {

class Clock;
namespace http { class Client; }

class SystemChecks {
 public:
  static constexpr std::chrono::seconds kKeepAnswer{30};
  static constexpr std::chrono::milliseconds kProbeTimeout{3000};

  SystemChecks(std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock);

  // {"status": "Operational" | "Degraded", "checks": [{"name", "ok", "text"}]}
  // where ok is true, false, or null for a part that is not configured (which
  // does not make the system degraded). Thread-safe; may wait for one probe
  // of the state store (kProbeTimeout at most).
  Json report();

 private:
  struct Probe {
    std::chrono::steady_clock::time_point at;
    std::string target;  // the URL and key probed: a changed setting is probed afresh
    std::string key;
    bool ok = false;
    std::string text;
  };
  Json state_store_check();

  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;            // one probe at a time; guards last_
  std::optional<Probe> last_;  // guarded by mutex_
};

}  // namespace vt
