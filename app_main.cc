// node-host: the local web server of the node host.
// Usage: node-host [--host HOST] [--port PORT]   (defaults 127.0.0.1 and 5001; --help)
// SIGINT and SIGTERM end it: every child process group still running (MCP
// servers, the `claude` tool, browsers and their drivers, the recorder,
// replays) is ended and the run folders are removed; the status is then
// 128 + the signal's number.
#include <malloc.h>

#include <iostream>
#include <string>

#include "app.h"
#include "nodes/browser_use_node.h"
#include "platform/browser/run_folders.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "platform/mcp/warm_pool.h"
#include "session_store.h"
#include "setup_config.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5001;
  vt::cli::Options options("node-host",
                           "The node host: the local web server (sign-in, dashboard, node API, skills).\n"
                           "Settings come from app_config.json or .env in the working folder.");
  options.text("--host", "HOST", "address to listen on (default 127.0.0.1)", &host)
      .integer("--port", "PORT", "port to listen on (default 5001)", &port, 0, 65535)
      .epilog("SIGINT or SIGTERM ends it with status 128 + the signal's number.");
  if (auto status = options.parse(argc, argv)) return *status;
  // A core dump would hold the keys, the platform token and typed access
  // codes: none until the settings ask for one.
  vt::proc::set_core_dumps(false);
  // Request bodies of megabytes are allocated on their own pages and handed
  // back to the system when freed; with glibc's sliding threshold they would
  // stay in the heap after the first one, and the process with them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // First, before any thread starts, so that every thread leaves the two
  // signals to the watcher.
  vt::shutdown::WatcherOptions on_signal;
  on_signal.on_signal = [](int number) {
    vt::log::get("node_host")->info("Received signal {}, ending the running tasks", number);
  };
  vt::shutdown::start_signal_watcher(std::move(on_signal));
  vt::get_config();  // the settings store is built by its first use, which says where it was loaded from
  vt::print_line("🔧 Initializing configuration system...");
  vt::init_config();
  vt::print_line("✅ Configuration loaded successfully");
  if (vt::proc::core_dumps_asked(vt::env::get_or("ALLOW_CORE_DUMPS"))) vt::proc::set_core_dumps(true);
  // NODE_HOST_LOG_FILE: records go to that file, rotated past
  // NODE_HOST_LOG_MAX_BYTES (10 MiB when unset), instead of standard error.
  size_t log_bytes = 10 * 1024 * 1024;
  try {
    if (auto v = vt::env::get("NODE_HOST_LOG_MAX_BYTES"); v && !v->empty()) log_bytes = std::stoull(*v);
  } catch (const std::exception&) {
    std::cerr << "node-host: NODE_HOST_LOG_MAX_BYTES is not a number; using 10 MiB\n";
  }
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::info, vt::env::get_or("NODE_HOST_LOG_FILE"), log_bytes);
  // Browser folders are marked as this node host's (its data folder), so that
  // its next start removes what a killed run left, and nobody else's.
  const std::string data_dir = vt::node_host_data_dir();
  vt::browser::set_run_folder_owner(data_dir);
  if (size_t removed = vt::browser::remove_stale_run_folders(vt::browser::run_folder_parent(), data_dir))
    vt::log::get("node_host")->info("Removed {} browser folder(s) left by an earlier run", removed);
  // The browser node's module-wide state is made at start, as when its module is loaded.
  vt::BrowserUseNode::controller();
  const int status = vt::run_app(host, port, true);
  vt::mcp::stop_warm_servers();  // warm MCP servers end with the node host
  return status;
}
