// node-host: the local web server of the node host.
// Usage: node-host [--host HOST] [--port PORT]   (defaults 127.0.0.1 and 5001)
#include <iostream>
#include <string>

#include "app.h"
#include "nodes/browser_use_node.h"
#include "platform/log.h"
#include "setup_config.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 5001;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--host" && has_value) {
      host = argv[++i];
    } else if (a == "--port" && has_value) {
      try {
        size_t used = 0;
        port = std::stoi(argv[++i], &used);
        if (used != std::string(argv[i]).size() || port < 0 || port > 65535) throw std::out_of_range("port");
      } catch (const std::exception&) {
        std::cerr << "node-host: --port needs a number from 0 to 65535\n";
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: node-host [--host HOST] [--port PORT]\n";
      return 0;
    } else {
      std::cerr << "usage: node-host [--host HOST] [--port PORT]\n";
      return 2;
    }
  }

  vt::get_config();  // the settings store is built by its first use, which says where it was loaded from
  vt::print_line("🔧 Initializing configuration system...");
  vt::init_config();
  vt::print_line("✅ Configuration loaded successfully");
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::info);
  // The browser node's module-wide state is made at start, as when its module is loaded.
  vt::BrowserUseNode::controller();
  return vt::run_app(host, port, true);
}
