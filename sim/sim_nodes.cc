// Simulated node instances, server pods and oracle sessions of the cloud
// platform service, and the OpenAI stored-files list. (Node and person
// credentials are served by sim_credentials.cc.)
//
// Seed members read by this module (all optional):
//   "node_instances": [ {                 node instance records, served as stored
//       "node_instance_id": "n-1",        the key of GET /dan-node-instance/{id}
//       "person_id": "p-1",               owner, the key of GET /dan-node-instance/owner/{id}
//       "node_name", "node_desc", "model_name", "container_host", "system_message",
//       "server_pod_id", "node_ref_id", ... } ]
//   "server_pods": [ {"pod_id": "pod-1", "pod_url": "http://127.0.0.1:PORT"} ]
//   "node_oracle_answers": { "n-1": <any JSON value: the answer body> }
//   "node_oracle_status": { "n-1": 500 }   answer status for that node (default 200)
//   "openai_files": [ {"id": "file-1", "object": "file", "bytes": 12, "created_at": 1,
//                      "filename": "a.txt", "purpose": "assistants", "status": "processed"} ]
// Written by this module:
//   "node_oracle_sessions": the request bodies posted to the oracle, in order.
// Every cloud-service route answers 401 without an Authorization header; the
// files list answers 401 without a "Bearer" key.
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "platform/json.h"
#include "sim/platform_sim.h"
#include "platform/json_parse.h"

namespace vt::sim {
namespace {
bool authorized(const httplib::Request& req, httplib::Response& res) {
  if (!req.get_header_value("Authorization").empty()) return true;
  reply_json(res, 401, {{"detail", "Not authenticated"}});
  return false;
}

Json find_node(const Json& data, const std::string& node_id) {
  if (!data.contains("node_instances") || !data["node_instances"].is_array()) return nullptr;
  for (const auto& n : data["node_instances"])
    if (n.is_object() && n.value("node_instance_id", Json()) == Json(node_id)) return n;
  return nullptr;
}

Json member_or_null(const Json& data, const char* key, const std::string& id) {
  if (!data.contains(key) || !data[key].is_object() || !data[key].contains(id)) return nullptr;
  return data[key][id];
}

void register_brevane_routes(PlatformSim& sim) {
  auto& srv = sim.server();
  const std::string p = kBrevanePrefix;

  srv.Get(p + "/dan-node-instance/owner/([^/]+)", [&sim](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::string person = req.matches[1];
    Json out = Json::array();
    sim.with_data([&](Json& d) {
      if (d.contains("node_instances") && d["node_instances"].is_array())
        for (const auto& n : d["node_instances"])
          if (n.is_object() && n.value("person_id", Json()) == Json(person)) out.push_back(n);
      return 0;
    });
    reply_json(res, 200, out);
  });

  srv.Get(p + "/dan-node-instance/([^/]+)", [&sim](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    Json node = sim.with_data([&](Json& d) { return find_node(d, req.matches[1]); });
    if (node.is_null()) return reply_json(res, 404, {{"detail", "Node instance not found"}});
    reply_json(res, 200, node);
  });

  srv.Get(p + "/node-server-pod/", [&sim](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    Json pods = sim.with_data([](Json& d) { return d.value("server_pods", Json::array()); });
    reply_json(res, 200, pods);
  });

  srv.Post(p + "/node-oracle/dan-node-instance/sessions", [&sim](const httplib::Request& req,
                                                                 httplib::Response& res) {
    if (!authorized(req, res)) return;
    Json body = vt::parse_json(req.body, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("dan_node_instance_id") ||
        !body.contains("prompt"))
      return reply_json(res, 422, {{"detail", "dan_node_instance_id and prompt are required"}});
    std::string node_id = body["dan_node_instance_id"].is_string() ? body["dan_node_instance_id"].get<std::string>() : "";
    Json node, answer, status;
    sim.with_data([&](Json& d) {
      if (!d.contains("node_oracle_sessions") || !d["node_oracle_sessions"].is_array())
        d["node_oracle_sessions"] = Json::array();
      d["node_oracle_sessions"].push_back(body);
      node = find_node(d, node_id);
      answer = member_or_null(d, "node_oracle_answers", node_id);
      status = member_or_null(d, "node_oracle_status", node_id);
      return 0;
    });
    if (node.is_null()) return reply_json(res, 404, {{"detail", "Node instance not found"}});
    if (answer.is_null())
      answer = {{"node_chat_session_id", body.value("node_chat_session_id", Json())},
                {"dan_node_instance_id", node_id},
                {"response", "Answer of " + node.value("node_name", node_id) + " to: " +
                                 (body["prompt"].is_string() ? body["prompt"].get<std::string>() : body["prompt"].dump())},
                {"had_image", body.contains("base64_image")}};
    reply_json(res, status.is_number_integer() ? status.get<int>() : 200, answer);
  });
}

// OpenAI's list of stored files, paged by `after` and `limit` like the real one.
void register_openai_files_route(PlatformSim& sim) {
  sim.server().Get(std::string(kOpenAIPrefix) + "/v1/files", [&sim](const httplib::Request& req,
                                                                    httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7)
      return reply_json(res, 401, {{"error", {{"message", "Incorrect API key provided"},
                                              {"type", "invalid_request_error"},
                                              {"code", "invalid_api_key"}}}});
    Json files = sim.with_data([](Json& d) { return d.value("openai_files", Json::array()); });
    size_t limit = 10000;
    if (req.has_param("limit"))
      limit = std::max<size_t>(1, std::strtoul(req.get_param_value("limit").c_str(), nullptr, 10));
    size_t start = 0;
    if (req.has_param("after")) {
      std::string after = req.get_param_value("after");
      for (size_t i = 0; i < files.size(); ++i)
        if (files[i].value("id", "") == after) start = i + 1;
    }
    Json page = Json::array();
    for (size_t i = start; i < files.size() && page.size() < limit; ++i) page.push_back(files[i]);
    bool has_more = start + page.size() < files.size();
    reply_json(res, 200, {{"object", "list"}, {"data", page}, {"has_more", has_more}});
  });
}

}  // namespace

void register_node_instance_routes(PlatformSim& sim) {
  register_brevane_routes(sim);
  register_openai_files_route(sim);
}

}  // namespace vt::sim
