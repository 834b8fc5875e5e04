// node-run: sends one prompt through the node dispatch, as the node API would,
// and prints the result record as JSON.
// Usage: node-run NODE PROMPT (NODE: an ID or browser, mcp, claude-code, primary; --help)
// Runs in the current working directory with the node host's settings; the
// person ID is the PERSON_ID variable when set. Exits 0 when the node did its
// task, 1 when it failed (status "error", or a result that is a node's
// failure text such as "Error: ..."), 2 on a usage error, and
// 128 + the signal's number after SIGINT or SIGTERM: the children are ended,
// the run folders removed, and the interrupted task's record (an MCP task
// answers "Task interrupted by user") is still printed when it comes in time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "node_manager.h"
#include "platform/command_line.h"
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
  std::string node, prompt;
  vt::cli::Options options("node-run",
                           "Sends one prompt through the node dispatch, as the node API would, and prints\n"
                           "the result record as one line of JSON on standard output (every other line\n"
                           "goes to standard error, so the output can be piped to a JSON tool).");
  options.argument("NODE", "the node to use: its ID or short name (below)", &node)
      .argument("PROMPT", "the task for the node (after --, it may begin with -)", &prompt)
      .epilog(vt::node_list_text() +
              "\nRuns in the working folder with the node host's settings; the person ID is the\n"
              "PERSON_ID variable when set.\n"
              "Exit status: 0 when the node did its task, 1 when it failed (status \"error\", or a\n"
              "result that is a node's failure text), 2 on a usage error, 128 + the signal's\n"
              "number after SIGINT or SIGTERM.");
  if (auto status = options.parse(argc, argv)) return *status;
  // The result alone goes to standard output: everything else written there
  // (the settings store's lines, a node's progress) goes to standard error.
  std::cout.flush();
  // Close-on-exec: a child holding it would keep a reader of our output waiting.
  const int result_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (result_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("node-run: cannot set up standard output");
    return 1;
  }
  vt::shutdown::WatcherOptions on_signal;
  // After the children are gone the task returns; its record is printed by
  // the main thread, waited for here a few seconds at most.
  on_signal.finish = [](int number) {
    std::unique_lock lock(g_mutex);
    g_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_printed; });
    vt::shutdown::end_process(128 + number);
  };
  vt::shutdown::start_signal_watcher(std::move(on_signal));
  vt::init_config();
  vt::log::setup(vt::log::Format::kNodeHost);
  auto person = vt::env::get("PERSON_ID");
  vt::NodeService service(std::make_shared<vt::RecentRequests>());
  vt::Json result =
      service.use_node(vt::node_id_for(node), prompt,
                       person && !person->empty() ? vt::Json(*person) : vt::Json(nullptr));
  // One line, the only one of standard output.
  const std::string line = result.dump(-1, ' ', false, vt::Json::error_handler_t::replace) + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(result_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("node-run: cannot write the result");
      break;
    }
    done += static_cast<size_t>(n);
  }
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
