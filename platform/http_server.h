#pragma once
// Helpers shared by every HTTP server of the project (node host, simulator):
// JSON answers, JSON body parsing, and the socket settings that keep small
// answers fast (TCP_NODELAY on the listening socket; accepted sockets inherit it).
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vt::server {

void tune(httplib::Server& server, size_t max_body_bytes = 8 * 1024 * 1024);

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);
// {"status": "error", "message": message}
void send_error(httplib::Response& res, int status, const std::string& message);

// The body as JSON when the request says it is JSON (Content-Type
// application/json); nullopt otherwise or when it does not parse.
std::optional<nlohmann::json> json_body(const httplib::Request& req);
bool is_json_content_type(const httplib::Request& req);

// Binds 127.0.0.1 on a free port and serves on a thread; returns the port or -1.
class BackgroundServer {
 public:
  explicit BackgroundServer(httplib::Server& server) : server_(server) {}
  ~BackgroundServer() { stop(); }
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace vt::server
