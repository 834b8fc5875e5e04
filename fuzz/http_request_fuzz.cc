// Raw bytes as a client writes them on the node host's socket (any number of
// pipelined requests), through the request path of the node API's server:
// the framing, the HTTP library's parsing and routing, and the node API's
// routes. Every answer must be an HTTP response; nothing leaves the process
// (fuzz/node_api_stand_ins.h).
#include <cstdint>
#include <string>

#include "fuzz/node_api_stand_ins.h"
#include "node_api.h"
#include "platform/http_server.h"

namespace {

vt::server::Server& node_api_server() {
  static vt::AppContext context;
  static vt::server::Server server;
  static const bool ready = [] {
    vt::fuzz::node_api_stand_ins().apply_to(context);
    vt::server::tune(server, 64 * 1024);
    vt::register_node_api_routes(server, context);
    return true;
  }();
  (void)ready;
  return server;
}

}  // namespace

VT_FUZZ_TARGET(http_request_fuzz) { return vt::fuzz::serve_raw_request(node_api_server(), data, size); }
