// node-run: sends one prompt through the node dispatch, as the node API would,
// and prints the result record as JSON.
// Usage: node-run NODE PROMPT (NODE: an ID or browser, mcp, claude-code, primary)
// Runs in the current working directory with the node host's settings; the
// person ID is the PERSON_ID variable when set. Exits 0 when the node did its
// task, 1 when it failed (status "error", or a result that is a node's
// failure text such as "Error: ..."), 2 on a usage error, and
// 128 + the signal's number after SIGINT or SIGTERM: the children are ended,
// the run folders removed, and the interrupted task's record (an MCP task
// answers "Task interrupted by user") is still printed when it comes in time.
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>

#include "node_manager.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "setup_config.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_printed = false;  // guarded by g_mutex

}  // namespace

int main(int argc, char** argv) {
  vt::shutdown::WatcherOptions on_signal;
  // After the children are gone the task returns; its record is printed by
  // the main thread, waited for here a few seconds at most.
  on_signal.finish = [](int number) {
    std::unique_lock lock(g_mutex);
    g_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_printed; });
    vt::shutdown::end_process(128 + number);
  };
  vt::shutdown::start_signal_watcher(std::move(on_signal));
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << "usage: node-run NODE PROMPT\n" << vt::node_list_text();
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: node-run NODE PROMPT\n" << vt::node_list_text();
    return 2;
  }
  vt::init_config();
  vt::log::setup(vt::log::Format::kNodeHost);
  auto person = vt::env::get("PERSON_ID");
  vt::NodeService service(std::make_shared<vt::RecentRequests>());
  vt::Json result =
      service.use_node(vt::node_id_for(argv[1]), std::string(argv[2]),
                       person && !person->empty() ? vt::Json(*person) : vt::Json(nullptr));
  // One line, the last of the output, so that scripts can take it whatever
  // the settings store printed before it.
  vt::print_line(result.dump(-1, ' ', false, vt::Json::error_handler_t::replace));
  if (vt::shutdown::interrupted()) {
    {
      std::lock_guard lock(g_mutex);
      g_printed = true;
    }
    g_cv.notify_all();
    vt::shutdown::await_if_interrupted();  // the watcher ends the process
  }
  return vt::result_failed(result) ? 1 : 0;
}
