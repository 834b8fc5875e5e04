// Raw bytes as a client writes them on the node host's socket, through the
// whole web application: the Host and Origin guards, sign-in and sessions,
// the pages, the documentation, the skill and dashboard routes and the node
// API. Every answer must be an HTTP response. Nothing leaves the process:
// sign-in and model calls get a stand-in answer, processes a stand-in child,
// the nodes stand-in runners (fuzz/node_api_stand_ins.h); the sessions live
// in a folder of this run, removed at exit.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app.h"
#include "fuzz/node_api_stand_ins.h"
#include "platform/http_server.h"

namespace {

// A folder of this process, removed when it ends.
struct RunFolder {
  std::filesystem::path path;
  RunFolder() {
    char pattern[] = "/tmp/vt-app-fuzz-XXXXXX";
    if (const char* made = mkdtemp(pattern)) path = made;
  }
  ~RunFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

vt::server::Server& app_server() {
  static RunFolder folder;
  static std::unique_ptr<vt::App> app = [] {
    auto s = vt::fuzz::node_api_stand_ins();
    vt::AppOptions options;
    options.data_dir = folder.path.string();
    options.http = s.http;
    options.launcher = std::make_shared<vt::fuzz::ScriptedLauncher>("");
    options.max_body_bytes = 64 * 1024;
    options.primary_node = s.primary_node;
    options.node_service = s.node_service;
    options.node_tasks = s.node_tasks;
    options.create_node_note = s.create_node_note;
    return std::make_unique<vt::App>(options);
  }();
  return dynamic_cast<vt::server::Server&>(app->server());
}

}  // namespace

VT_FUZZ_TARGET(app_request_fuzz) { return vt::fuzz::serve_raw_request(app_server(), data, size); }
