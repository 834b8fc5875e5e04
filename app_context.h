#pragma once
// What the node host's route modules share: the web application (app.cc) builds
// one AppContext at start and hands it to each module's register function.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json_fwd.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vt {

class RecentRequests;
class Clock;
class PrimaryNode;
class NodeService;
class BackgroundPool;
struct NodeHostHealth;
class AcceptedRequests;
namespace http { class Client; }
namespace server { class Server; }
namespace proc { class Launcher; }

struct AppContext {
  std::string app_dir;  // folder holding templates/, static/ and swagger.yaml
  std::string data_dir;  // the node host's data folder; "" keeps nothing on disk
  std::shared_ptr<RecentRequests> recent_requests;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<proc::Launcher> launcher;
  // The signed-in user's name for this request, or nullopt (login guard).
  std::function<std::optional<std::string>(const httplib::Request&)> signed_in_user;

  // Node API collaborators (node_api.cc); register_node_api_routes makes the
  // ones left null: the process's primary node, a NodeService on the ring, a
  // background pool sized by NODE_API_BACKGROUND_WORKERS/_QUEUE, and notes
  // written through a SupabaseStateService made from the environment.
  std::shared_ptr<PrimaryNode> primary_node;
  std::shared_ptr<NodeService> node_service;
  std::shared_ptr<BackgroundPool> node_tasks;
  // The background requests answered 202 and not yet finished, journaled in
  // data_dir (in memory only when it is "").
  std::shared_ptr<AcceptedRequests> accepted_requests;
  // create_node_note(event_id, note, task_id, person_id) -> written
  using NoteWriter = std::function<bool(const Json& event_id, const std::string& note,
                                        const Json& task_id, const Json& person_id)>;
  NoteWriter create_node_note;
  // Whether the event has a note written since `since` (UTC time text) other
  // than `first_note`: a final note that landed just before a crash.
  // nullopt when the tables cannot say. Null: every event is taken to have none.
  using FinalNoteFinder = std::function<std::optional<bool>(long long event_id, const std::string& since,
                                                            const std::string& first_note)>;
  FinalNoteFinder has_final_note;

  // What /readyz and /metrics read (health_routes.h); made by the web application.
  std::shared_ptr<NodeHostHealth> health;
};

// Route modules. Each is defined in its own module file.
void register_node_api_routes(httplib::Server& server, AppContext& context);   // node_api.cc
// On the node host's own server, also: background node tasks hold back (a few
// milliseconds at most) while requests are being answered, so that a burst of
// requests gets its answers before the work it started takes the cores.
void register_node_api_routes(server::Server& server, AppContext& context);   // node_api.cc
void register_skill_routes(httplib::Server& server, AppContext& context);      // services/hybrid_computer_service/skill_routes.cc

}  // namespace vt
