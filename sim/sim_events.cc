// The cloud service's task events, as the autopilot meets them: generation of
// a person's events, the listing of all events, the start of an autopilot
// host's chat session, and the clean-up of old events.
//
// Seed format (members of the simulator's seed JSON object; both optional):
//   "task_events":           { "<person_id>": [ <event>, ... ], ... }
//       events that already exist; the listing returns them all.
//   "generated_task_events": { "<person_id>": [ <event>, ... ], ... }
//       events that the next generation request for that person creates: they
//       are answered in `created` and join "task_events"; a second request
//       creates nothing.
// An <event> is an object with the fields of a workflow event: "id",
// "task_id", "map_node_id", "status", "summary", "description",
// "execution_time" (ISO-8601 text); "person_id" is filled in when missing.
// Clean-up removes the events whose status is "completed" (the day count is
// only recorded, under "cleanup_requests").
//
// Every route wants an Authorization header (the token itself) and answers
// 401 without one.
#include <httplib.h>

#include <charconv>

#include "platform/json.h"
#include "sim/platform_sim.h"
#include "platform/json_parse.h"

namespace vt::sim {
namespace {
bool authorised(const httplib::Request& req, httplib::Response& res) {
  if (!req.get_header_value("Authorization").empty()) return true;
  reply_json(res, 401, {{"detail", "Not authenticated"}});
  return false;
}

Json& person_map(Json& data, const char* key) {
  if (!data.contains(key) || !data[key].is_object()) data[key] = Json::object();
  return data[key];
}

}  // namespace

void register_events_routes(PlatformSim& sim) {
  auto& server = sim.server();
  const std::string prefix = kBrevanePrefix;

  server.Post(prefix + "/node-task-events/generate/task/events",
              [&sim](const httplib::Request& req, httplib::Response& res) {
                if (!authorised(req, res)) return;
                auto body = vt::parse_json(req.body, false);
                if (body.is_discarded() || !body.is_object() || !body.contains("person_id") ||
                    !body["person_id"].is_string()) {
                  reply_json(res, 422, {{"detail", "person_id is required"}});
                  return;
                }
                std::string person = body["person_id"];
                Json created = sim.with_data([&](Json& data) {
                  // Both members exist before either is held: a member moves
                  // when its object gains another.
                  person_map(data, "generated_task_events");
                  person_map(data, "task_events");
                  auto& pending = data["generated_task_events"];
                  auto& existing = data["task_events"];
                  Json out = Json::array();
                  if (pending.contains(person) && pending[person].is_array()) {
                    for (auto event : pending[person]) {
                      if (event.is_object() && !event.contains("person_id")) event["person_id"] = person;
                      out.push_back(event);
                      existing[person].push_back(event);
                    }
                    pending.erase(person);
                  }
                  return out;
                });
                reply_json(res, 200,
                           {{"success", true},
                            {"message", std::to_string(created.size()) + " events created"},
                            {"data", {{"created", created}}}});
              });

  server.Get(prefix + "/node-task-events/", [&sim](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    Json all = sim.with_data([](Json& data) {
      Json out = Json::array();
      for (auto& [person, list] : person_map(data, "task_events").items()) {
        if (!list.is_array()) continue;
        for (auto event : list) {
          if (event.is_object() && !event.contains("person_id")) event["person_id"] = person;
          out.push_back(event);
        }
      }
      return out;
    });
    reply_json(res, 200, all);
  });

  server.Post(prefix + R"(/node-chat/sessions/autopilot/([^/]+))",
              [](const httplib::Request& req, httplib::Response& res) {
                if (!authorised(req, res)) return;
                std::string id = req.matches[1];
                reply_json(res, 200,
                           {{"status", "success"},
                            {"node_host_autopilot_id", id},
                            {"session_id", "autopilot_" + id},
                            {"message", "Conversation history initialized"}});
              });

  server.Delete(prefix + R"(/node-task-events/cleanup/(\d+))",
                [&sim](const httplib::Request& req, httplib::Response& res) {
                  if (!authorised(req, res)) return;
                  int days = 0;
                  const std::string digits = req.matches[1];
                  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
                  if (err != std::errc() || end != digits.data() + digits.size()) {
                    reply_json(res, 422, {{"detail", "days must be a whole number"}});
                    return;
                  }
                  int removed = sim.with_data([&](Json& data) {
                    int count = 0;
                    for (auto& [person, list] : person_map(data, "task_events").items()) {
                      if (!list.is_array()) continue;
                      Json kept = Json::array();
                      for (const auto& event : list) {
                        if (event.is_object() && event.value("status", "") == "completed") ++count;
                        else kept.push_back(event);
                      }
                      list = kept;
                    }
                    data["cleanup_requests"].push_back(days);
                    return count;
                  });
                  reply_json(res, 200, {{"status", "success"}, {"days", days}, {"deleted", removed}});
                });
}

}  // namespace vt::sim
