#include "sim/platform_sim.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <httplib.h>

#include "platform/http_server.h"

namespace vt::sim {

// The library listens with a backlog of 5: a burst of connections past it (a
// node host's tasks calling the model at once) loses SYNs, and each lost one
// costs its client a second before it is sent again. The backlog is raised
// to the system's largest once the socket is bound, just before accepting.
class SimHttpServer : public httplib::Server {
 public:
  SimHttpServer() {
    new_task_queue = [this] {
      ::listen(svr_sock_, SOMAXCONN);
      return new httplib::ThreadPool(16);
    };
  }
};

struct PlatformSim::Impl {
  SimHttpServer server;
  std::unique_ptr<server::BackgroundServer> runner;
  mutable std::mutex log_mutex;
  std::vector<RecordedRequest> log;  // guarded by log_mutex
  std::vector<Fault> faults;         // guarded by log_mutex
};

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return "";
}

Json RecordedRequest::json() const {
  auto j = vt::parse_json(body, false);
  return j.is_discarded() ? Json() : j;
}

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

PlatformSim::PlatformSim(Json seed) : impl_(std::make_unique<Impl>()), data_(std::move(seed)) {
  if (!data_.is_object()) data_ = Json::object();
  auto& srv = impl_->server;
  server::tune(srv, 64 * 1024 * 1024);
  // The request body is read only after the pre-routing handler, so requests are
  // recorded after routing (with their bodies); a faulted request, answered before
  // its body is read, is recorded without it.
  auto record = [this](const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    std::lock_guard lock(impl_->log_mutex);
    impl_->log.push_back(std::move(rec));
  };
  srv.set_post_routing_handler([record](const httplib::Request& req, httplib::Response& res) {
    if (res.has_header("X-Sim-Fault")) return;
    record(req);
  });
  srv.set_pre_routing_handler([this, record](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> hit;
    {
      std::lock_guard lock(impl_->log_mutex);
      for (auto it = impl_->faults.begin(); it != impl_->faults.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) &&
            req.path.rfind(it->path_prefix, 0) == 0) {
          hit = *it;
          if (--it->times <= 0) impl_->faults.erase(it);
          break;
        }
      }
    }
    if (!hit) return httplib::Server::HandlerResponse::Unhandled;
    record(req);
    if (hit->delay.count() > 0) std::this_thread::sleep_for(hit->delay);
    res.status = hit->status;
    res.set_header("X-Sim-Fault", "1");
    res.set_content(hit->body, hit->content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  register_auth_routes(*this);
  register_credentials_routes(*this);
  register_events_routes(*this);
  register_node_instance_routes(*this);
  register_supabase_routes(*this);
  register_model_routes(*this);
  register_test_site_routes(*this);
}

PlatformSim::~PlatformSim() { stop(); }

bool PlatformSim::start(const std::string& host, int port) {
  impl_->runner = std::make_unique<server::BackgroundServer>(impl_->server);
  return impl_->runner->start(host, port) > 0;
}

void PlatformSim::stop() {
  if (impl_->runner) impl_->runner->stop();
}

int PlatformSim::port() const { return impl_->runner ? impl_->runner->port() : -1; }

std::string PlatformSim::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> PlatformSim::requests() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->log;
}

std::vector<RecordedRequest> PlatformSim::requests_to(const std::string& path_prefix,
                                                      const std::string& method) const {
  std::lock_guard lock(impl_->log_mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path.rfind(path_prefix, 0) == 0 && (method.empty() || r.method == method)) out.push_back(r);
  return out;
}

void PlatformSim::clear_requests() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
}

void PlatformSim::inject(Fault fault) {
  std::lock_guard lock(impl_->log_mutex);
  impl_->faults.push_back(std::move(fault));
}

void PlatformSim::clear_faults() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->faults.clear();
}

httplib::Server& PlatformSim::server() { return impl_->server; }

}  // namespace vt::sim
