/*
 * Puts one question to a node with a single POST and turns the reply into text. handle_request
 * picks the route: on the pod path two look-ups run in parallel and their results shape a request
 * to the pod's own URL, otherwise a ready-made body goes to the cloud. Both routes hand back the
 * raw response, so the status check and the parsing are shared. Fetched pod lists sit in one
 * process-wide cache behind its own mutex, because the pod look-up runs on a separate thread and
 * the cache is common to all instances.
 */
#include "services/autopilot_service/autopilot_node_oracle_service.h"
#include "platform/json.h"
#include "platform/value_text.h"
#include "platform/json_parse.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"
#include "services/autopilot_service/orchestrator_service.h"

namespace vt {
namespace {
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("autopilot_node_oracle_service");
  return l;
}

// Pod IDs are compared as text: the node record and the pod list may carry
// the same ID once as the number 7 and once as the text "7".
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// An absent ID becomes JSON null instead of a missing member, so the pod's body has the same keys
// for every question.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The image of the last message of the chat in progress, when it has one.
std::optional<std::string> last_image(const OrchestratorService& orchestrator) {
  // back() on an empty list is undefined, so this test has to come first. Only the newest message
  // counts: an image in an earlier one is not sent.
  if (orchestrator._current_messages.empty()) return std::nullopt;
  const auto& image = orchestrator._current_messages.back().image;
  if (!image || image->empty()) return std::nullopt;
  return image;
}

// The pod list, kept briefly: every pod-path question used to fetch the
// whole list. Kept per cloud URL and token (another person may see other
// pods); a pod missing from a kept list is looked up afresh at once.
class PodListCache {
 public:
  std::optional<Json> get(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    // The age test includes the limit: a list stored at second 100 still serves at 129 but not at
    // 130. A stale entry is not erased here; it stays until put overwrites it or the map is
    // cleared.
    if (it == lists_.end() || now - it->second.first >= AutopilotNodeOracleService::kPodListTtl) return std::nullopt;
    // Handed out as a copy, so the caller can search it after the lock is released.
    return it->second.second;
  }
  void put(const std::string& key, std::chrono::steady_clock::time_point now, Json pods) {
    std::lock_guard lock(mutex_);
    // With 64 lists held, the next put drops them all, even if its key is among them, and then
    // stores its own. The only cost is a new fetch for the other keys.
    if (lists_.size() >= 64) lists_.clear();  // a few people per process; never grows past that
    lists_[key] = {now, std::move(pods)};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lists_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Json>> lists_;  // guarded by mutex_
};

// A function-local static is initialised once, even when several threads arrive together.
PodListCache& pod_lists() {
  static PodListCache cache;
  return cache;
}

// Gives a copy of the first match. Entries that are not objects or lack pod_id are skipped, and a
// value that is not an array simply holds no pod.
std::optional<Json> pod_in(const Json& pods, const std::string& server_pod_id) {
  if (pods.is_array())
    for (const auto& pod : pods)
      if (pod.is_object() && pod.contains("pod_id") && id_text(pod["pod_id"]) == server_pod_id) return pod;
  return std::nullopt;
}

}  // namespace

void AutopilotNodeOracleService::forget_pod_lists_for_testing() { pod_lists().clear(); }

// The comparison is case-sensitive and made after trimming: " null " means no pod, while "NULL"
// counts as an ID.
bool AutopilotNodeOracleService::takes_pod_path(const std::optional<std::string>& server_pod_id) {
  if (!server_pod_id) return false;
  std::string trimmed = text::trim(*server_pod_id);
  return !trimmed.empty() && trimmed != "null";
}

std::string AutopilotNodeOracleService::handle_request(const std::string& node_id, const std::string& question,
                                                       const std::optional<std::string>& server_pod_id,
                                                       const std::optional<std::string>& task_id,
                                                       const std::optional<std::string>& event_id) {
  Json body;
  body["node_chat_session_id"] = orchestrator._current_session_id.empty()
                                     ? Json(nullptr)
                                     : Json(orchestrator._current_session_id);
  body["dan_node_instance_id"] = node_id;
  body["prompt"] = question;
  if (auto image = last_image(orchestrator)) {
    logger()->info("Including image in node_oracle request");
    body["base64_image"] = *image;
  }

  // takes_pod_path is false for an absent ID, so the dereference in the pod branch has a value. On
  // the direct branch task_id and event_id are not sent.
  bool pod = takes_pod_path(server_pod_id);
  http::Response response = pod ? _handle_pod_request(node_id, question, *server_pod_id, task_id, event_id)
                                : _handle_direct_request(body);
  // A pod's 202 for an accepted task passes here and is parsed like any other answer. The body
  // goes into the message, so the caller sees the peer's own explanation.
  if (response.status >= 400) {
    std::string error = "API request failed with status " + std::to_string(response.status) + ": " + response.body;
    logger()->error(error);
    throw NodeOracleRuntimeError("Failed to get response from NODE_ORACLE: " + error);
  }
  return _parse_response(response, pod);
}

http::Response AutopilotNodeOracleService::_handle_pod_request(const std::string& node_id,
                                                               const std::string& question,
                                                               const std::string& server_pod_id,
                                                               const std::optional<std::string>& task_id,
                                                               const std::optional<std::string>& event_id) {
  // Both look-ups at once; the pod list's failure is reported first. A
  // future from std::async waits for its thread when it is dropped, so
  // nothing outlives this call.
  auto pod_future = std::async(std::launch::async, [&] { return _fetch_pod_data(server_pod_id); });
  auto node_future = std::async(std::launch::async, [&] { return _fetch_node_data(node_id); });
  Json pod_data;
  try {
    pod_data = pod_future.get();
  } catch (...) {
    // If both look-ups fail, the node's exception stays in its future and is dropped with it.
    node_future.wait();
    throw;
  }
  // Rethrows a failed node look-up, so the pod is not asked without a node record.
  Json node_data = node_future.get();

  // Checked before get<std::string>(), which would otherwise throw a JSON type error for a null or
  // numeric URL.
  if (!pod_data.contains("pod_url") || !pod_data["pod_url"].is_string())
    throw OrchestratorError("Pod " + server_pod_id + " has no pod_url");

  Json body;
  // A record without node_ref_id does not stop the question; the reference is then sent as null.
  body["node_referenced_id"] =
      node_data.is_object() && node_data.contains("node_ref_id") ? Json(node_data["node_ref_id"]) : nullptr;
  body["prompt"] = question;
  body["person_id"] = AutopilotConfig::PERSON_ID;
  body["task_id"] = optional_text(task_id);
  body["event_id"] = optional_text(event_id);

  // The orchestrator's api_headers are not copied to this request, so the cloud's Authorization
  // value does not travel to the pod and Content-Type has to be set here.
  http::Request request;
  request.method = "POST";
  request.url = pod_data["pod_url"].get<std::string>() + "/api/node/use_node/extended";
  request.timeout = std::chrono::seconds(kRequestTimeoutSeconds);
  request.max_answer_bytes = http::kPodAnswerLimit;
  request.header("Content-Type", "application/json");
  // Followed into the pod's log, so that one question can be traced across machines.
  const std::string request_id = http::new_request_id();
  request.header(http::kRequestIdHeader, request_id);
  logger()->info("Asking node {} on pod {} (request {})", node_id, server_pod_id, request_id);
  request.body = body.dump();
  return send_or_throw(orchestrator.http(), request);
}

http::Response AutopilotNodeOracleService::_handle_direct_request(const Json& request_body) {
  http::Request request;
  request.method = "POST";
  request.url = orchestrator.base_url + "/node-oracle/dan-node-instance/sessions";
  request.headers = orchestrator.api_headers;
  request.timeout = std::chrono::seconds(kRequestTimeoutSeconds);
  request.body = request_body.dump();
  return send_or_throw(orchestrator.http(), request);
}

// Tries the kept list first; a miss there falls through to a fetch, so an unknown ID costs one
// request each time. No lock is held while fetching: two threads that miss together both fetch,
// and the later put wins.
Json AutopilotNodeOracleService::_fetch_pod_data(const std::string& server_pod_id) {
  // The key is the base URL, a newline and the token. Without the token, one person's list could
  // answer for another.
  std::string key = orchestrator.base_url;
  for (const auto& [name, value] : orchestrator.api_headers)
    if (name == "Authorization") key += "\n" + value;
  if (auto kept = pod_lists().get(key, orchestrator.clock().steady_now()))
    if (auto pod = pod_in(*kept, server_pod_id)) return *pod;
  http::Request request;
  request.url = orchestrator.base_url + "/node-server-pod/";
  request.headers = orchestrator.api_headers;
  request.timeout = std::chrono::seconds(kFetchTimeoutSeconds);
  http::Response response = send_or_throw(orchestrator.http(), request);
  if (response.status >= 400)
    throw NodeOracleRuntimeError("Failed to fetch pod information: " + std::to_string(response.status));
  // With false as second argument bad JSON yields a discarded value instead of an exception, which
  // lets the error be raised as this service's own type.
  auto pods = vt::parse_json(response.body, false);
  if (pods.is_discarded()) throw NodeOracleRuntimeError("Invalid JSON response: pod list is not JSON");
  // The pod is copied out before the list is moved into the cache; after the move, pods must not
  // be searched.
  auto pod = pod_in(pods, server_pod_id);
  // Only an array is kept, so some other JSON value sent with a good status cannot occupy the
  // cache for the whole time limit. A list without the wanted pod is kept too.
  if (pods.is_array()) pod_lists().put(key, orchestrator.clock().steady_now(), std::move(pods));
  if (pod) return *pod;
  throw NodeOracleValidationError("No pod found with ID " + server_pod_id);
}

Json AutopilotNodeOracleService::_fetch_node_data(const std::string& node_id) {
  http::Request request;
  // Encoding keeps the ID one path segment: a slash or question mark in it cannot change the route
  // or start a query.
  request.url = orchestrator.base_url + "/dan-node-instance/" + http::url_encode(node_id);
  request.headers = orchestrator.api_headers;
  request.timeout = std::chrono::seconds(kFetchTimeoutSeconds);
  http::Response response = send_or_throw(orchestrator.http(), request);
  if (response.status >= 400)
    throw NodeOracleRuntimeError("Failed to fetch node details: " + std::to_string(response.status));
  auto node = vt::parse_json(response.body, false);
  if (node.is_discarded()) throw NodeOracleRuntimeError("Invalid JSON response: node record is not JSON");
  return node;
}

std::string AutopilotNodeOracleService::_parse_response(const http::Response& response, bool is_pod_request) {
  Json value;
  try {
    value = vt::parse_json(response.body);
  } catch (const Json::exception& e) {
    throw NodeOracleRuntimeError(std::string("Invalid JSON response: ") + e.what());
  }
  // In pod mode {"result": "done", "x": 1} shrinks to "done", while {"status": "accepted"} has no
  // result and stays whole. The explicit Json(...) copies the member before its parent is
  // overwritten.
  if (is_pod_request && value.is_object() && value.contains("result")) value = Json(value["result"]);
  // A string is returned bare, without the quotes a JSON dump would add.
  if (value.is_string()) return value.get<std::string>();
  // Objects in the tools' JSON text form; anything else in its plain text
  // form, as the peers print it: True, None, [1, 'a'].
  if (value.is_object()) return ascii_json_dump(value);
  return value.is_array() ? value_repr(value) : value_text(value);
}

}  // namespace vt
