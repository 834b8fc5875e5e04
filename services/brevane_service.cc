/*
 * Fetches credential records as JSON over HTTP with the current token. Both public getters build a
 * URL and an error prefix and hand them to fetch, which checks the token, sends one request, sorts
 * out failures and parses the body. The person lookup uses the base URL fixed at construction,
 * while the node lookup asks for its own on each call.
 */
#include "services/brevane_service.h"

#include <fmt/format.h>

#include "config/cloud_endpoints.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "setup_config.h"

namespace vt {
namespace {

// Strips every trailing slash, so "host/api//" becomes "host/api" and the paths appended later,
// which start with "/", don't produce a double slash. An empty string stays empty.
std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Why a reply is not usable, or nullopt when it is.
std::optional<std::string> failure_of(const http::Response& resp, const std::string& url) {
  // Tested ahead of the general transport check so that a time-out is logged with its limit: 10000
  // ms / 1000 gives "10 s".
  if (resp.is_timeout())
    return fmt::format("request to {} timed out after {} s", url,
                       BrevaneService::kRequestTimeout.count() / 1000);
  if (!resp.transport_ok()) return fmt::format("connection to {} failed: {}", url, resp.error_message);
  // Any status below 400 counts as usable here; the JSON parse in fetch is then the last check.
  if (resp.status >= 400) return fmt::format("{} error from {}", resp.status, url);
  return std::nullopt;
}

}  // namespace

BrevaneService::BrevaneService(std::shared_ptr<http::Client> http)
    : base_url_(trim_slash(get_config().get("BREVANE_BASE_URL", kDefaultBrevaneBaseUrl))),
      http_(http ? std::move(http) : http::default_client()) {}

std::string BrevaneService::get_current_token() const {
  if (auto v = env::get("BREVANE_TOKEN"); v && !v->empty()) return *v;
  return get_config().get("BREVANE_TOKEN", "");
}

std::optional<Json> BrevaneService::fetch(const std::string& url,
                                                    const std::string& error_prefix) const {
  auto logger = log::get("services.brevane_service");
  // Read once, so the emptiness check and the header below see the same value even if the token
  // changes meanwhile.
  const std::string token = get_current_token();
  if (token.empty()) {
    logger->error("BREVANE_TOKEN not configured");
    return std::nullopt;
  }
  http::Request req;
  req.url = url;
  req.timeout = kRequestTimeout;
  // The token is sent exactly as configured, with no scheme word put before it.
  req.header("accept", "application/json").header("Authorization", token);
  http::Response resp = http_->send(req);
  if (auto why = failure_of(resp, url)) {
    logger->error("{}: {}", error_prefix, *why);
    return std::nullopt;
  }
  // Parsed only after the status check, so a JSON error body is never returned as a record.
  auto body = resp.json();
  if (!body) {
    logger->error("{}: the reply from {} is not JSON", error_prefix, url);
    return std::nullopt;
  }
  return body;
}

std::optional<Json> BrevaneService::get_plugin_secure_credentials(
    const std::string& person_id) const {
  const std::string prefix = fmt::format("Error fetching plugin credentials for person {}", person_id);
  // Without a person the path would name nobody (or another record); ask nothing.
  if (person_id.empty()) {
    // A missing token is reported ahead of a missing person, the same priority fetch gives it.
    if (get_current_token().empty()) {
      log::get("services.brevane_service")->error("BREVANE_TOKEN not configured");
    } else {
      log::get("services.brevane_service")->error("{}: no person ID given", prefix);
    }
    return std::nullopt;
  }
  return fetch(fmt::format("{}/plugin-secure-credentials/person/{}", base_url_, http::url_encode(person_id)),
               prefix);
}

std::optional<Json> BrevaneService::get_node_secure_credentials(const std::string& node_id) const {
  return fetch(fmt::format("{}/node-secure-credentials/node/{}",
                           trim_slash(endpoints::brevane_credentials_base_url()), http::url_encode(node_id)),
               fmt::format("Error fetching node credentials for node {}", node_id));
}

}  // namespace vt
