// Node API routes: prompts handed to the primary node or, by node ID, to the
// node dispatch, answered at once or in the background with notes on an event.
// No route needs sign-in.
#include "node_api.h"
#include "platform/json_parse.h"

#include <cmath>
#include <stdexcept>

#include <httplib.h>

#include "app_context.h"
#include "node_manager.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace vt {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() { return log::get("node_api"); }

// An error of the request itself, answered 500 with the route's prefix.
struct BodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

json read_json_body(const httplib::Request& req) {
  if (!server::is_json_content_type(req))
    throw BodyError("the request body must be sent with the Content-Type application/json");
  json body = vt::parse_json(req.body, false);
  if (body.is_discarded()) throw BodyError("the request body is not valid JSON");
  return body;
}

bool has_keys(const json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return false;
  for (const char* k : keys)
    if (!body.contains(k)) return false;
  return true;
}

json member_or_null(const json& body, const char* key) { return body.contains(key) ? body[key] : json(nullptr); }

void fail_500(httplib::Response& res, const std::string& message) {
  logger()->error("{}", message);
  server::send_error(res, 500, message);
}

std::string display(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

size_t setting(const char* name, size_t fallback) {
  std::string v = text::trim(env::get_or(name));
  if (v.empty()) return fallback;
  try {
    long long n = std::stoll(v);
    return n > 0 ? static_cast<size_t>(n) : fallback;
  } catch (...) {
    return fallback;
  }
}

// The background half of /api/node/use_node/extended.
void run_extended(NodeService& service, const AppContext::NoteWriter& create_node_note, const json& node_id,
                  const json& prompt, const json& person_id, const json& task_id, const json& event_id) {
  auto log = logger();
  try {
    create_node_note(event_id, in_progress_note_text(task_id), task_id, person_id);
    ordered_json result = service.use_node(node_id, prompt, person_id);
    std::string note = result_note_text(result);
    if (json_is_empty(event_id) || note.empty()) return;
    std::string error;
    auto event_number = whole_number_id(event_id, &error);
    std::optional<long long> task_number;
    if (event_number && !json_is_empty(task_id)) task_number = whole_number_id(task_id, &error);
    if (!event_number || (!json_is_empty(task_id) && !task_number)) {
      log->error("❌ Invalid event_id or task_id format: {}", error);
      return;
    }
    try {
      json task_value = task_number ? json(*task_number) : json(nullptr);
      if (create_node_note(json(*event_number), note, task_value, person_id))
        log->info("✅ Created node note for event {}", *event_number);
      else
        log->warn("⚠️ Failed to create node note for event {}", *event_number);
    } catch (const std::exception& e) {
      log->error("❌ Error creating node note: {}", e.what());
    }
  } catch (const std::exception& e) {
    log->error("Error using node in extended thread: {}", e.what());
  }
}

}  // namespace

const char* const kExtendedAcceptedMessage =
    "\n        Your request has been sent to the node agent.\n"
    "        A note will be created once the node agent has completed the task. \n"
    "        This note will contain the results and status of the task.\n"
    "        ";

NodeApiSettings node_api_settings_from_env() {
  NodeApiSettings s;
  s.background_workers = setting("NODE_API_BACKGROUND_WORKERS", s.background_workers);
  s.background_queue = setting("NODE_API_BACKGROUND_QUEUE", s.background_queue);
  return s;
}

std::optional<long long> whole_number_id(const json& value, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<long long> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return fail("not a whole number: " + value.dump());
    return static_cast<long long>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_string()) return fail("not a whole number: " + value.dump());
  std::string t = text::trim(value.get<std::string>());
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
    return fail("not a decimal whole number: " + value.dump());
  try {
    return std::stoll(t);
  } catch (...) {
    return fail("out of range: " + value.dump());
  }
}

std::string result_note_text(const ordered_json& result) {
  for (const char* key : {"response", "message", "result"}) {
    if (!result.contains(key)) continue;
    const auto& v = result[key];
    if (!json_is_empty(v)) return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return result.dump();
}

std::string in_progress_note_text(const json& task_id) {
  std::string task;
  if (!task_id.is_null()) task.append(" ").append(display(task_id));
  return "Task" + task +
         " in progress. Node agent is still processing your request. A new note with the results will be created "
         "once the task is completed.";
}

void register_node_api_routes(httplib::Server& server, AppContext& context) {
  if (!context.recent_requests) context.recent_requests = std::make_shared<RecentRequests>();
  if (!context.primary_node)  // the process's one primary node, never destroyed
    context.primary_node = std::shared_ptr<PrimaryNode>(&get_primary_node(), [](PrimaryNode*) {});
  if (!context.node_service)
    context.node_service = std::make_shared<NodeService>(context.recent_requests, context.primary_node.get());
  if (!context.node_tasks) {
    NodeApiSettings s = node_api_settings_from_env();
    context.node_tasks = std::make_shared<BackgroundPool>(s.background_workers, s.background_queue, "node_api");
  }
  if (!context.create_node_note) {
    // One state store client for the process; it is enabled only when the
    // environment holds a Supabase URL and key, and answers false otherwise.
    auto store = std::make_shared<SupabaseStateService>("", "", context.http, context.clock);
    context.create_node_note = [store](const json& event_id, const std::string& note, const json& task_id,
                                       const json& person_id) {
      return store->create_node_note(event_id, note, task_id, person_id.is_null() ? "" : display(person_id));
    };
  }

  auto ring = context.recent_requests;
  auto primary = context.primary_node;
  auto service = context.node_service;
  auto tasks = context.node_tasks;
  auto notes = context.create_node_note;
  auto http_client = context.http;

  server.Get("/api/node/recent-requests", [ring](const httplib::Request&, httplib::Response& res) {
    ordered_json list = ordered_json::array();
    for (auto& r : ring->copy()) list.push_back(std::move(r));
    server::send_json(res, 200, {{"requests", list}});
  });

  server.Get("/api/node/status", [primary](const httplib::Request&, httplib::Response& res) {
    server::send_json(res, 200, primary->get_status());
  });

  server.Post("/api/node/process", [ring, primary](const httplib::Request& req, httplib::Response& res) {
    RecentRequests::Timer timer;  // the dashboard's time per node
    try {
      json body = read_json_body(req);
      if (json_is_empty(body)) {
        server::send_error(res, 400, "No request data provided");
        return;
      }
      ordered_json result = primary->process_request(body);
      ring->append({{"timestamp", timeutil::iso_local_now()},
                    {"node_id", result.contains("node_id") ? result["node_id"] : ordered_json("default")},
                    {"status", result.contains("status") ? result["status"] : ordered_json("error")},
                    {"request_type", "Text Generation"}});
      server::send_json(res, 200, result);
    } catch (const std::exception& e) {
      fail_500(res, std::string("Error processing request: ") + e.what());
    }
  });

  server.Post("/api/node/register", [primary, http_client](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (json_is_empty(body) || !has_keys(body, {"node_id"})) {
        server::send_error(res, 400, "Node ID is required");
        return;
      }
      const json& node_id = body["node_id"];
      if (!node_id.is_string()) throw std::invalid_argument("node_id must be text");
      if (node_id.get_ref<const std::string&>().size() > kMaxNodeIdBytes)
        throw std::invalid_argument("node_id must be at most " + std::to_string(kMaxNodeIdBytes) + " bytes long");
      json model_name = body.contains("model_name") ? body["model_name"] : json("gpt-3.5-turbo");
      json temperature = body.contains("temperature") ? body["temperature"] : json(0.7);
      if (!model_name.is_string()) throw std::invalid_argument("model_name must be text");
      if (!temperature.is_number()) throw std::invalid_argument("temperature must be a number");
      auto model = make_openai_model(model_name.get<std::string>(), temperature.get<double>(),
                                     env::get_or("OPENAI_API_KEY"), http_client);
      if (!model) throw std::runtime_error(model.error());
      server::send_json(res, 200, primary->register_node(node_id.get<std::string>(), std::move(model).value()));
    } catch (const std::exception& e) {
      fail_500(res, std::string("Error registering node: ") + e.what());
    }
  });

  server.Post("/api/node/use_node", [service](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (json_is_empty(body) || !has_keys(body, {"node_referenced_id", "prompt"})) {
        server::send_error(res, 400, "Node ID and prompt are required");
        return;
      }
      auto person = env::get("PERSON_ID");
      json person_id = person ? json(*person) : json(nullptr);
      server::send_json(res, 200, service->use_node(body["node_referenced_id"], body["prompt"], person_id));
    } catch (const std::exception& e) {
      fail_500(res, std::string("Error using node: ") + e.what());
    }
  });

  server.Post("/api/node/use_node/extended",
              [service, tasks, notes](const httplib::Request& req, httplib::Response& res) {
                try {
                  json body = read_json_body(req);
                  if (json_is_empty(body) || !has_keys(body, {"node_referenced_id", "prompt"})) {
                    server::send_error(res, 400, "Node ID and prompt are required");
                    return;
                  }
                  json node_id = body["node_referenced_id"];
                  json prompt = body["prompt"];
                  json person_id = member_or_null(body, "person_id");
                  json task_id = member_or_null(body, "task_id");
                  json event_id = member_or_null(body, "event_id");
                  bool queued = tasks->submit([service, notes, node_id, prompt, person_id, task_id, event_id] {
                    run_extended(*service, notes, node_id, prompt, person_id, task_id, event_id);
                  });
                  if (!queued)
                    throw std::runtime_error("the node host is busy: " + std::to_string(tasks->queued()) +
                                             " background requests are waiting");
                  server::send_json(res, 202,
                                    {{"status", "success"},
                                     {"message", kExtendedAcceptedMessage},
                                     {"node_id", node_id},
                                     {"person_id", person_id},
                                     {"task_id", task_id},
                                     {"event_id", event_id}});
                } catch (const std::exception& e) {
                  fail_500(res, std::string("Error initiating extended node service call: ") + e.what());
                }
              });
}

}  // namespace vt
