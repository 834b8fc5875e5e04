// The cloud service's secret store: node credentials on the second base URL
// (and on the first, where node_ref_id look-ups go), a person's node
// credentials and a person's plugin credentials on the first.
//
// Seed members (each an object keyed by node ID or person ID; the value is the
// record returned as is):
//   "node_credentials":   {"<node_id>":   {"openai_key": "...", "aws_region": "...", ...}}
//   "person_credentials": {"<person_id>": {"openai_key": "..."}}
//   "plugin_credentials": {"<person_id>": {"atlassian_email": "...", ...}}
// Every route needs a non-empty Authorization header (401 otherwise). When the
// seed has "brevane_tokens" (a list), the token must be one of them. An unknown
// ID answers 404.
#include <httplib.h>

#include "platform/json.h"
#include "sim/platform_sim.h"

namespace vt::sim {
namespace {

void serve_record(PlatformSim& sim, const std::string& table, const httplib::Request& req,
                  httplib::Response& res) {
  const std::string token = req.get_header_value("Authorization");
  const std::string id = req.matches[1];
  auto [status, body] = sim.with_data([&](Json& data) -> std::pair<int, Json> {
    if (token.empty()) return {401, {{"detail", "Not authenticated"}}};
    if (data.contains("brevane_tokens")) {
      bool known = false;
      for (const auto& t : data["brevane_tokens"]) known = known || (t.is_string() && t == token);
      if (!known) return {401, {{"detail", "Invalid token"}}};
    }
    if (!data.contains(table) || !data[table].contains(id)) return {404, {{"detail", "Credentials not found"}}};
    return {200, data[table][id]};
  });
  reply_json(res, status, body);
}

}  // namespace

void register_credentials_routes(PlatformSim& sim) {
  auto& srv = sim.server();
  auto node = [&sim](const httplib::Request& req, httplib::Response& res) {
    serve_record(sim, "node_credentials", req, res);
  };
  srv.Get(std::string(kCredentialsPrefix) + R"(/node-secure-credentials/node/([^/]+))", node);
  srv.Get(std::string(kBrevanePrefix) + R"(/node-secure-credentials/node/([^/]+))", node);
  srv.Get(std::string(kBrevanePrefix) + R"(/node-secure-credentials/person/([^/]+))",
          [&sim](const httplib::Request& req, httplib::Response& res) {
            serve_record(sim, "person_credentials", req, res);
          });
  srv.Get(std::string(kBrevanePrefix) + R"(/plugin-secure-credentials/person/([^/]+))",
          [&sim](const httplib::Request& req, httplib::Response& res) {
            serve_record(sim, "plugin_credentials", req, res);
          });
}

}  // namespace vt::sim
