#pragma once
// What the node host's route modules share: the web application (app.cc) builds
// one AppContext at start and hands it to each module's register function.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vt {

class RecentRequests;
class Clock;
namespace http { class Client; }
namespace proc { class Launcher; }

struct AppContext {
  std::string app_dir;  // folder holding templates/, static/ and swagger.yaml
  std::shared_ptr<RecentRequests> recent_requests;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<proc::Launcher> launcher;
  // The signed-in user's name for this request, or nullopt (login guard).
  std::function<std::optional<std::string>(const httplib::Request&)> signed_in_user;
};

// Route modules. Each is defined in its own module file.
void register_node_api_routes(httplib::Server& server, AppContext& context);   // node_api.cc
void register_skill_routes(httplib::Server& server, AppContext& context);      // services/hybrid_computer_service/skill_routes.cc

}  // namespace vt
