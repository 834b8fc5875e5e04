/*
 * Answers three GET routes about the node host: whether it is alive, whether it takes work, and
 * its figures in the Prometheus text format. The readiness route and the ready gauge share one
 * list of failing checks, so they judge by the same rules. For the figures, a JSON snapshot is
 * taken per request and turned into text line by line, with absent values read as null. The state
 * store is asked through a probe that remembers its last answer for a set time.
 */
#include "health_routes.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <cmath>
#include <sstream>

#include "app_context.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "request_guards.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "services/node_service/background_pool.h"

namespace vt {
namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("health"); }

constexpr const char* kPrefix = "veltrane_node_host_";

// A label value as the text format wants it: backslash, quote and newline escaped.
std::string label_value(std::string_view text) {
  // Each character is escaped once in a single pass, so a backslash added for a quote is not
  // escaped again: a"b becomes a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Null, text and other values that are not numbers become "0", so a missing figure still gives a
// valid sample. Callers that would rather leave the sample out must check first.
std::string number_text(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The text format spells these values its own way, while the JSON dump would write null for
    // them.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    std::ostringstream s;
    // 17 significant digits are enough to read the same double back; 0.1 is written as
    // 0.10000000000000001.
    s.precision(17);
    s << d;
    return s.str();
  }
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return "0";
}

// Lines are only appended, so the caller keeps the order: family first, then all its samples
// before the next family begins.
class Writer {
 public:
  // A family: its help line, its type and its samples (labels as written).
  void family(const std::string& name, const char* type, const char* help) {
    out_ << "# HELP " << kPrefix << name << ' ' << help << '\n';
    out_ << "# TYPE " << kPrefix << name << ' ' << type << '\n';
  }
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out_ << kPrefix << name;
    // Without labels the braces are left out, as in "veltrane_node_host_up 1".
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  void one(const std::string& name, const char* type, const char* help, const std::string& value) {
    family(name, type, help);
    sample(name, "", value);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Gives null for a missing key or a parent that is not an object, so lookups can be chained: with
// no "background", its "queued" is null too and prints as 0.
Json member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

bool loopback_peer(const httplib::Request& req) {
  // A proxy on this machine makes every caller look local: a forwarded
  // request is judged as the caller it names, which is not known here.
  if (req.has_header("X-Forwarded-For") || req.has_header("Forwarded")) return false;
  const std::string& a = req.remote_addr;
  // Covers the whole 127.x.x.x range, also in the form an IPv6 socket gives IPv4 callers, such as
  // ::ffff:127.0.0.1.
  return a == "::1" || a.rfind("127.", 0) == 0 || a.rfind("::ffff:127.", 0) == 0;
}

bool token_matches(const httplib::Request& req, const std::string& token) {
  // With no token set, a bare "Bearer " header would otherwise equal the expected text.
  if (token.empty()) return false;
  const std::string given = req.get_header_value("Authorization");
  const std::string expected = "Bearer " + token;
  // The sizes must be equal before the comparison, which reads that many bytes from both. Its time
  // does not depend on where the first difference lies.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

StoreProbe::StoreProbe(Check check, std::shared_ptr<Clock> clock, std::chrono::seconds every)
    : check_(std::move(check)), clock_(clock ? std::move(clock) : real_clock()), every_(every) {}

std::optional<bool> StoreProbe::reachable() {
  // No value means that there is no store to ask, which differs from a store that failed to
  // answer.
  if (!check_) return std::nullopt;
  // Held during the check as well, so callers arriving together wait for one answer instead of
  // each asking the store.
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now();
  if (!asked_ || now - *asked_ >= every_) {
    answer_ = check_();
    // The clock is read again so that the interval runs from the end of the check: asked at 0 s,
    // answered at 3 s, with an interval of 10 s, the next check comes at 13 s or later.
    asked_ = clock_->steady_now();
  }
  return answer_;
}

std::string prometheus_text(const Json& snapshot, const NodeHostHealth& health, bool ready) {
  Writer w;
  w.one("up", "gauge", "1 while the node host serves.", "1");
  w.one("ready", "gauge", "1 when the node host takes work (see /readyz).", ready ? "1" : "0");
  w.one("draining", "gauge", "1 while the node host stops and finishes its work.", health.draining ? "1" : "0");
  w.one("uptime_seconds", "gauge", "Seconds since the node host started.",
        number_text(member(snapshot, "uptime_seconds")));
  w.one("requests_total", "counter", "Node requests finished.", number_text(member(snapshot, "requests")));
  w.one("requests_succeeded_total", "counter", "Node requests that succeeded.",
        number_text(member(snapshot, "succeeded")));
  w.one("requests_running", "gauge", "Node requests being answered now.", number_text(member(snapshot, "running")));
  const Json background = member(snapshot, "background");
  w.one("background_running", "gauge", "Background node tasks running.", number_text(member(background, "running")));
  w.one("background_queued", "gauge", "Background node tasks waiting in the queue.",
        number_text(member(background, "queued")));
  w.one("background_queue_limit", "gauge", "The most background node tasks the queue takes.",
        number_text(member(background, "queue_capacity")));
  w.one("background_workers", "gauge", "Background node tasks that run at once.",
        number_text(member(background, "workers")));
  // This counter and the next come from static counters of the state service, not from the
  // snapshot.
  w.one("notes_retried_total", "counter", "Note and event status writes tried again after a failure.",
        std::to_string(SupabaseStateService::writes_retried.load()));
  w.one("notes_failed_total", "counter", "Note and event status writes that failed for good.",
        std::to_string(SupabaseStateService::writes_failed.load()));
  w.one("requests_dropped_at_stop_total", "counter", "Background requests dropped when the node host stopped.",
        std::to_string(health.dropped_at_stop.load()));

  const Json nodes = member(snapshot, "nodes");
  struct PerNode {
    const char* name;
    const char* type;
    const char* help;
    const char* key;
  } per_node[] = {
      {"node_requests_total", "counter", "Node requests finished, by node.", "requests"},
      {"node_requests_succeeded_total", "counter", "Node requests that succeeded, by node.", "succeeded"},
      {"node_request_median_milliseconds", "gauge", "Median time of a node's recent requests.", "median_ms"},
      {"node_request_p95_milliseconds", "gauge", "95th percentile time of a node's recent requests.", "p95_ms"},
  };
  // Families are the outer loop because the format wants all samples of one family together, not
  // grouped by node.
  for (const auto& f : per_node) {
    w.family(f.name, f.type, f.help);
    if (!nodes.is_array()) continue;
    for (const auto& n : nodes) {
      const Json value = member(n, f.key);
      // Skipped rather than passed to number_text, which would report a median of 0 for a node
      // without one.
      if (!value.is_number()) continue;  // no figure yet
      const Json id = member(n, "node_id");
      w.sample(f.name, "node=\"" + label_value(id.is_string() ? id.get<std::string>() : id.dump()) + "\"",
               number_text(value));
    }
  }
  return w.text();
}

void register_health_routes(httplib::Server& server, AppContext& context, std::shared_ptr<StoreProbe> store) {
  // The pool is read from the context here, so it must be set before the routes are registered.
  // The weak pointer keeps the handlers from prolonging its life.
  auto health = context.health;
  std::weak_ptr<BackgroundPool> pool = context.node_tasks;

  // The failing checks, empty when ready.
  auto not_ready = [health, pool, store]() {
    std::vector<std::string> failing;
    if (!health || !health->settings_loaded) failing.push_back("settings not loaded");
    if (health && health->draining) failing.push_back("draining");
    // Either limit is enough: a few large requests can use up the bytes while places remain. A
    // pool that is gone counts as no failure.
    if (auto p = pool.lock(); p && (p->queued() >= p->queue_capacity() || p->held_bytes() >= p->byte_budget()))
      failing.push_back("background queue full");
    // Only a definite false fails; an answer without a value does not equal false.
    if (store && store->reachable() == false) failing.push_back("state store unreachable");
    return failing;
  };

  // Looks at no state, so a draining host still answers ok here while /readyz gives 503.
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });

  server.Get("/readyz", [not_ready](const httplib::Request&, httplib::Response& res) {
    const auto failing = not_ready();
    res.set_header("Cache-Control", "no-store");
    if (failing.empty()) {
      res.set_content("ready\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 503;
    res.set_header("Retry-After", "5");
    std::string body = "not ready:";
    // The colon is last only before the first reason, giving "not ready: draining, background
    // queue full".
    for (const auto& f : failing) body += (body.back() == ':' ? " " : ", ") + f;
    res.set_content(body + "\n", "text/plain; charset=utf-8");
  });

  // Read once at registration, so a later change of the variable has no effect. Blank text trims
  // to empty, which matches no request.
  const std::string token = text::trim(env::get_or("NODE_HOST_METRICS_TOKEN"));
  server.Get("/metrics", [health, pool, not_ready, token](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // A page of another site must not read the figures with the user's browser.
    if (req.has_header("Origin") &&
        !same_origin(req.get_header_value("Origin"), req.get_header_value("Host"), {})) {
      server::send_error(res, 403, "Metrics are not served to other origins");
      return;
    }
    // Either condition is enough. A request forwarded by a local proxy does not count as local and
    // needs the token.
    if (!loopback_peer(req) && !token_matches(req, token)) {
      logger()->warn("Refused /metrics to {} without the metrics token", req.remote_addr);
      server::send_error(res, 403, "Metrics are served to this machine, or with the token of NODE_HOST_METRICS_TOKEN");
      return;
    }
    auto p = pool.lock();
    // The shared pointer p stays in scope, so the raw pointer is valid throughout the call.
    Json snapshot = health && health->dashboard_snapshot ? health->dashboard_snapshot(p.get()) : Json::object();
    if (!health || !health->dashboard_snapshot) {  // the queue's figures without the dashboard
      snapshot["background"] = {{"running", p ? p->running() : 0},
                                {"queued", p ? p->queued() : 0},
                                {"workers", p ? p->workers() : 0},
                                {"queue_capacity", p ? p->queue_capacity() : 0}};
    }
    // Stands in when there is no health object; the ready gauge is then 0, since not_ready reports
    // the settings as not loaded.
    static const NodeHostHealth kNone;
    res.set_content(prometheus_text(snapshot, health ? *health : kNone, not_ready().empty()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace vt
