#include "node_api.h"

#include <cmath>

#include <httplib.h>

#include "app_context.h"
#include "node_manager.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace vt {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("node_api"); }

using Reply = NodeApi::Reply;

Reply error_reply(int status, const std::string& message) {
  Json body;
  body["status"] = "error";
  body["message"] = message;
  return {status, std::move(body)};
}

// A route's 500 answer: its prefix and the cause, logged as well.
Reply failed(const char* prefix, const std::string& cause) {
  std::string message = prefix + cause;
  logger()->error("{}", message);
  return error_reply(500, message);
}

// The route's answer; an exception from the services it calls becomes the
// route's 500 answer.
template <class Answer>
Reply answering(const char* prefix, Answer&& answer) {
  try {
    return answer();
  } catch (const std::exception& e) {
    return failed(prefix, e.what());
  }
}

Result<Json> read_json_body(const NodeApi::Body& body) {
  if (!body.json_content_type)
    return Status::failure("the request body must be sent with the Content-Type application/json");
  Json parsed = vt::parse_json(body.text, false);
  if (parsed.is_discarded()) return Status::failure("the request body is not valid JSON");
  return parsed;
}

// The route's answer to a request it cannot take, or nullopt: 500 (logged)
// for a body that cannot be read, 400 `missing` for an empty body or one
// without one of `keys`.
std::optional<Reply> refusal(const Result<Json>& request, const char* prefix,
                             std::initializer_list<const char*> keys, const char* missing) {
  if (!request) return failed(prefix, request.error());
  const Json& body = *request;
  bool complete = !json_is_empty(body) && (keys.size() == 0 || body.is_object());
  for (const char* k : keys) complete = complete && body.contains(k);
  if (!complete) return error_reply(400, missing);
  return std::nullopt;
}

Json member_or_null(const Json& body, const char* key) { return body.contains(key) ? body[key] : Json(nullptr); }

std::string display(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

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
void run_extended(NodeService& service, const AppContext::NoteWriter& create_node_note, const Json& node_id,
                  const Json& prompt, const Json& person_id, const Json& task_id, const Json& event_id) {
  auto log = logger();
  try {
    create_node_note(event_id, in_progress_note_text(task_id), task_id, person_id);
    Json result = service.use_node(node_id, prompt, person_id);
    std::string note = result_note_text(result);
    if (json_is_empty(event_id) || note.empty()) return;
    auto refuse_id = [&](const std::string& why) { log->error("❌ Invalid event_id or task_id format: {}", why); };
    auto event_number = whole_number_id(event_id);
    if (!event_number) return refuse_id(event_number.error());
    Json task_value = nullptr;
    if (!json_is_empty(task_id)) {
      auto task_number = whole_number_id(task_id);
      if (!task_number) return refuse_id(task_number.error());
      task_value = *task_number;
    }
    try {
      if (create_node_note(Json(*event_number), note, task_value, person_id))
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

Result<long long> whole_number_id(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return Status::failure("not a whole number: " + value.dump());
    return static_cast<long long>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1LL : 0LL;
  if (!value.is_string()) return Status::failure("not a whole number: " + value.dump());
  std::string t = text::trim(value.get<std::string>());
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
    return Status::failure("not a decimal whole number: " + value.dump());
  try {
    return std::stoll(t);
  } catch (...) {
    return Status::failure("out of range: " + value.dump());
  }
}

std::string result_note_text(const Json& result) {
  for (const char* key : {"response", "message", "result"}) {
    if (!result.contains(key)) continue;
    const auto& v = result[key];
    if (!json_is_empty(v)) return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return result.dump();
}

std::string in_progress_note_text(const Json& task_id) {
  std::string task;
  if (!task_id.is_null()) task.append(" ").append(display(task_id));
  return "Task" + task +
         " in progress. Node agent is still processing your request. A new note with the results will be created "
         "once the task is completed.";
}

void add_node_api_defaults(AppContext& context) {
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
    context.create_node_note = [store](const Json& event_id, const std::string& note, const Json& task_id,
                                       const Json& person_id) {
      return store->create_node_note(event_id, note, task_id, person_id.is_null() ? "" : display(person_id));
    };
  }
}

NodeApi::NodeApi(const AppContext& context)
    : ring_(context.recent_requests),
      primary_(context.primary_node),
      service_(context.node_service),
      tasks_(context.node_tasks),
      notes_(context.create_node_note),
      http_(context.http) {}

Reply NodeApi::recent_requests() const {
  Json list = Json::array();
  for (auto& r : ring_->copy()) list.push_back(std::move(r));
  return {200, {{"requests", list}}};
}

Reply NodeApi::status() const { return {200, primary_->get_status()}; }

Reply NodeApi::process(const Body& body) const {
  RecentRequests::Timer timer;  // the dashboard's time per node
  const char* prefix = "Error processing request: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {}, "No request data provided")) return *refused;
    Json result = primary_->process_request(*request);
    ring_->append({{"timestamp", timeutil::iso_local_now()},
                   {"node_id", result.contains("node_id") ? result["node_id"] : Json("default")},
                   {"status", result.contains("status") ? result["status"] : Json("error")},
                   {"request_type", "Text Generation"}},
                  result);
    return {200, std::move(result)};
  });
}

Reply NodeApi::register_node(const Body& body, const std::string& openai_api_key) const {
  const char* prefix = "Error registering node: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_id"}, "Node ID is required")) return *refused;
    const Json& node_id = request->at("node_id");
    if (!node_id.is_string()) return failed(prefix, "node_id must be text");
    if (node_id.get_ref<const std::string&>().size() > kMaxNodeIdBytes)
      return failed(prefix, "node_id must be at most " + std::to_string(kMaxNodeIdBytes) + " bytes long");
    Json model_name = request->contains("model_name") ? request->at("model_name") : Json("gpt-3.5-turbo");
    Json temperature = request->contains("temperature") ? request->at("temperature") : Json(0.7);
    if (!model_name.is_string()) return failed(prefix, "model_name must be text");
    if (!temperature.is_number()) return failed(prefix, "temperature must be a number");
    auto model = make_openai_model(model_name.get<std::string>(), temperature.get<double>(), openai_api_key, http_);
    if (!model) return failed(prefix, model.error());
    return {200, primary_->register_node(node_id.get<std::string>(), std::move(model).value())};
  });
}

Reply NodeApi::use_node(const Body& body, const Json& person_id) const {
  const char* prefix = "Error using node: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_referenced_id", "prompt"}, "Node ID and prompt are required"))
      return *refused;
    return {200, service_->use_node(request->at("node_referenced_id"), request->at("prompt"), person_id)};
  });
}

Reply NodeApi::use_node_extended(const Body& body) const {
  const char* prefix = "Error initiating extended node service call: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_referenced_id", "prompt"}, "Node ID and prompt are required"))
      return *refused;
    Json node_id = std::move(request->at("node_referenced_id"));
    Json prompt = std::move(request->at("prompt"));
    Json person_id = member_or_null(*request, "person_id");
    Json task_id = member_or_null(*request, "task_id");
    Json event_id = member_or_null(*request, "event_id");
    Reply accepted{202,
                   {{"status", "success"},
                    {"message", kExtendedAcceptedMessage},
                    {"node_id", node_id},
                    {"person_id", person_id},
                    {"task_id", task_id},
                    {"event_id", event_id}}};
    bool queued = tasks_->submit([service = service_, notes = notes_, node_id = std::move(node_id),
                                  prompt = std::move(prompt), person_id = std::move(person_id),
                                  task_id = std::move(task_id), event_id = std::move(event_id)] {
      run_extended(*service, notes, node_id, prompt, person_id, task_id, event_id);
    });
    if (!queued)
      return failed(prefix, "the node host is busy: " + std::to_string(tasks_->queued()) +
                                " background requests are waiting");
    return accepted;
  });
}

void register_node_api_routes(server::Server& server, AppContext& context) {
  register_node_api_routes(static_cast<httplib::Server&>(server), context);
  // Quiet for 10 ms: the burst is over (a client that stalls a few
  // milliseconds mid-burst on a busy machine does not end it). 50 ms: the most
  // a task waits for that; node tasks take seconds anyway.
  context.node_tasks->defer_while(
      [activity = server.activity()] { return activity->quiet_in(std::chrono::milliseconds(10)); },
      std::chrono::milliseconds(50));
}

void register_node_api_routes(httplib::Server& server, AppContext& context) {
  add_node_api_defaults(context);
  auto api = std::make_shared<const NodeApi>(context);
  auto send = [](httplib::Response& res, const Reply& reply) { server::send_json(res, reply.status, reply.body); };
  auto body_of = [](const httplib::Request& req) { return NodeApi::Body{server::is_json_content_type(req), req.body}; };

  server.Get("/api/node/recent-requests",
             [api, send](const httplib::Request&, httplib::Response& res) { send(res, api->recent_requests()); });
  server.Get("/api/node/status",
             [api, send](const httplib::Request&, httplib::Response& res) { send(res, api->status()); });
  server.Post("/api/node/process", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    send(res, api->process(body_of(req)));
  });
  server.Post("/api/node/register", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    send(res, api->register_node(body_of(req), env::get_or("OPENAI_API_KEY")));
  });
  server.Post("/api/node/use_node", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    auto person = env::get("PERSON_ID");
    send(res, api->use_node(body_of(req), person ? Json(*person) : Json(nullptr)));
  });
  server.Post("/api/node/use_node/extended",
              [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
                send(res, api->use_node_extended(body_of(req)));
              });
}

}  // namespace vt
