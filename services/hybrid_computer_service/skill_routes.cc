// Computer-agent skill routes. Placeholder until the skill library lands:
// every route answers 501 with a JSON error.
#include <httplib.h>

#include "app_context.h"
#include "platform/http_server.h"

namespace vt {

void register_skill_routes(httplib::Server& server, AppContext& /*context*/) {
  auto not_yet = [](const httplib::Request&, httplib::Response& res) {
    server::send_error(res, 501, "Computer-agent skills are not available in this build");
  };
  server.Post("/api/computer_agent/record", not_yet);
  server.Get("/api/computer_agent/skills", not_yet);
  server.Post("/api/computer_agent/save_skill", not_yet);
  server.Post(R"(/api/computer_agent/trigger/([^/]+))", not_yet);
}

}  // namespace vt
