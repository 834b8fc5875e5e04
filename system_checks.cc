/*
 * Builds a JSON status report from two checks, the model key and the state store, and folds them
 * into one overall word. report() calls state_store_check(), which reads the store's address and
 * key from the environment each time but sends a request only when the answer in last_ is too old
 * or belongs to other settings. That method locks mutex_ itself, so report() must not hold it.
 */
#include "system_checks.h"

#include "setup_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"

namespace vt {

SystemChecks::SystemChecks(std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
    : http_(http ? std::move(http) : http::default_client()), clock_(clock ? std::move(clock) : real_clock()) {}

Json SystemChecks::state_store_check() {
  // The state store client reads its address and key from the environment.
  const std::string url = env::get_or("SUPABASE_URL");
  const std::string key = env::get_or("SUPABASE_ANON_KEY");
  Json check = {{"name", "State store"}};
  if (url.empty() || key.empty()) {
    check["ok"] = nullptr;
    check["text"] = "not configured (SUPABASE_URL, SUPABASE_ANON_KEY): node notes are not written";
    return check;
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string target = base + "/rest/v1/autopilot_state";
  // Held across the request, so callers arriving during a probe wait here and then find its answer
  // instead of sending their own.
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now();
  if (!last_ || last_->target != target || last_->key != key || now - last_->at >= kKeepAnswer) {
    http::Request req;
    req.url = target;
    req.query = {{"select", "id"}, {"limit", "1"}};
    req.timeout = kProbeTimeout;
    req.header("apikey", key).header("Authorization", "Bearer " + key);
    http::Response res = http_->send(req);
    // The age counts from before the request: after a probe that took 3 s, the answer is reused
    // for about 27 s more.
    Probe probe{now, target, key, false, ""};
    if (!res.transport_ok()) probe.text = "cannot reach " + base + " (" + res.error_message + ")";
    else if (res.status != 200) probe.text = base + " answered HTTP " + std::to_string(res.status);
    else probe = {now, target, key, true, "reachable at " + base};
    last_ = std::move(probe);
  }
  check["ok"] = last_->ok;
  check["text"] = last_->text;
  return check;
}

Json SystemChecks::report() {
  Json checks = Json::array();
  // The primary node's model (and so every node ID it answers for) takes its
  // key from the settings store, as the node does.
  const bool model = !get_config().get("OPENAI_API_KEY", "").empty();
  checks.push_back({{"name", "Model"},
                    {"ok", model},
                    {"text", model ? "OPENAI_API_KEY is set for the primary node's model"
                                   : "OPENAI_API_KEY is not set in app_config.json or .env: the primary node "
                                     "cannot answer"}});
  checks.push_back(state_store_check());
  bool degraded = false;
  // A null ok stops at is_boolean(), so get<bool>() is reached only for a real boolean.
  for (const auto& c : checks) degraded = degraded || (c["ok"].is_boolean() && !c["ok"].get<bool>());
  return {{"status", degraded ? "Degraded" : "Operational"}, {"checks", std::move(checks)}};
}

}  // namespace vt
