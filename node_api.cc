// Node API routes. Placeholder until the node API lands: every route answers
// 501 with a JSON error.
#include <httplib.h>

#include "app_context.h"
#include "platform/http_server.h"

namespace vt {

void register_node_api_routes(httplib::Server& server, AppContext& /*context*/) {
  auto not_yet = [](const httplib::Request&, httplib::Response& res) {
    server::send_error(res, 501, "The node API is not available in this build");
  };
  server.Get("/api/node/recent-requests", not_yet);
  server.Get("/api/node/status", not_yet);
  server.Post("/api/node/process", not_yet);
  server.Post("/api/node/register", not_yet);
  server.Post("/api/node/use_node", not_yet);
  server.Post("/api/node/use_node/extended", not_yet);
}

}  // namespace vt
