#include "platform/http_server.h"
#include "platform/json_parse.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace vt::server {

void tune(httplib::Server& server, size_t max_body_bytes) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.set_payload_max_length(max_body_bytes);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
}

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["status"] = "error";
  body["message"] = message;
  send_json(res, status, body);
}

bool is_json_content_type(const httplib::Request& req) {
  auto ct = req.get_header_value("Content-Type");
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ct == "application/json" || (ct.rfind("application/", 0) == 0 && ct.size() > 5 &&
                                      ct.compare(ct.size() - 5, 5, "+json") == 0);
}

std::optional<nlohmann::json> json_body(const httplib::Request& req) {
  if (!is_json_content_type(req)) return std::nullopt;
  auto parsed = vt::parse_json(req.body, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

int BackgroundServer::start(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(host.c_str());
  } else {
    port_ = server_.bind_to_port(host.c_str(), port) ? port : -1;
  }
  if (port_ < 0) return -1;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void BackgroundServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace vt::server
