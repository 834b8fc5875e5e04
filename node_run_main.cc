// node-run: sends one prompt through the node dispatch, as the node API would,
// and prints the result record as JSON.
// Usage: node-run NODE_ID PROMPT
// Runs in the current working directory with the node host's settings; the
// person ID is the PERSON_ID variable when set. Exits 0 whenever a result
// record was produced (its status may be "error"), 2 on a usage error.
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "node_manager.h"
#include "platform/env.h"
#include "platform/log.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "setup_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: node-run NODE_ID PROMPT\n";
    return 2;
  }
  vt::init_config();
  vt::log::setup(vt::log::Format::kNodeHost);
  auto person = vt::env::get("PERSON_ID");
  vt::NodeService service(std::make_shared<vt::RecentRequests>());
  nlohmann::ordered_json result =
      service.use_node(std::string(argv[1]), std::string(argv[2]),
                       person && !person->empty() ? nlohmann::json(*person) : nlohmann::json(nullptr));
  // One line, the last of the output, so that scripts can take it whatever
  // the settings store printed before it.
  vt::print_line(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}
