#pragma once
// The node host's web application: sign-in, pages, documentation routes,
// the status route, and the route modules of the node API and the skills.
//
// Sessions live on the server (tokens and person_info never reach the
// browser), in the session store of the node host's data folder, so that a
// sign-in survives a restart; the cookie carries only a signed session ID.
// Every request passes a DNS-rebinding guard (Host must be a loopback name or
// address, the address the server is bound to, or a host listed in
// NODE_HOST_ALLOWED_HOSTS). Browsers' cross-origin requests: the node API
// answers only the origins of its allow-list (request_guards.h), the pages'
// state-changing routes only the node host's own origin; no page may be framed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "users_registry.h"

namespace vt {

struct AppOptions {
  std::string app_dir;             // templates/, static/, swagger.yaml; empty: find_app_dir()
  std::string bind_host = "127.0.0.1";  // also accepted as a Host header when not a wildcard
  bool debug = true;               // detailed error text in 500 answers
  size_t threads = 64;             // request threads at most (as many as cores stand free; held ones make more start)
  size_t max_body_bytes = 8 * 1024 * 1024;  // larger bodies get 413
  std::string data_dir;            // holds sessions.sqlite3; empty: node_host_data_dir()
  size_t max_sessions = 10000;     // least recently seen sessions are dropped beyond this
  std::chrono::milliseconds session_busy_wait{5000};  // a session write waits this long for another writer
  std::chrono::milliseconds auth_timeout{15000};  // each of the two sign-in calls
  std::shared_ptr<http::Client> http;       // default: the libcurl client
  std::shared_ptr<Clock> clock;             // default: the real clock
  std::shared_ptr<proc::Launcher> launcher; // default: the real launcher
  // The node API's collaborators (see AppContext); null: the built-in nodes,
  // the process's primary node, a pool sized by the settings, notes written
  // to the state store of the settings.
  std::shared_ptr<PrimaryNode> primary_node;
  std::shared_ptr<NodeService> node_service;
  std::shared_ptr<BackgroundPool> node_tasks;
  AppContext::NoteWriter create_node_note;
};

// The folder holding templates/login.html: NODE_HOST_APP_DIR, then the
// program's folder and the two above it, the working directory, the source tree.
std::string find_app_dir();

class SessionStore;

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  httplib::Server& server();
  AppContext& context();
  UsersRegistry& users();
  SessionStore& sessions();
  const std::string& app_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the application and serves on host:port until the process ends.
// Extra options go to the server. Returns 1 when the address cannot be bound.
int run_app(const std::string& host = "127.0.0.1", int port = 5001, bool debug = true,
            AppOptions options = {});

// The local time text shown on the pages: "%H:%M:%S %p • %A, %B %d, %Y"
// (24-hour hour with the AM/PM marker, English names).
std::string current_time_text(std::chrono::system_clock::time_point t);

}  // namespace vt
