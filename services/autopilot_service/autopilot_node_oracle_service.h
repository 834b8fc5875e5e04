#pragma once
// The node oracle: puts one question to another node instance for the
// orchestrator's agent and gives back the answer as text. A node instance on a
// server pod is asked through that pod's node host (which accepts the task and
// answers later as a note on the event); any other node instance through the
// cloud service's oracle endpoint, within the current chat session.
//
// Failures are exceptions: NodeOracleValidationError (the pod cannot be
// found), NodeOracleRuntimeError (a failed request, a body that is not JSON),
// and plain OrchestratorError for anything else (no answer at all, a pod
// record without its URL). Nothing is retried. Between calls only the pod
// list is kept, for kPodListTtl.
#include <chrono>
#include <optional>
#include <string>

#include "platform/json.h"

namespace vt {

class OrchestratorService;
namespace http { struct Response; }

class AutopilotNodeOracleService {
 public:
  static constexpr int kFetchTimeoutSeconds = 10;    // pod list and node record
  static constexpr int kRequestTimeoutSeconds = 30;  // the request that asks the node
  // How long a fetched pod list answers for the pods it holds.
  static constexpr std::chrono::seconds kPodListTtl{30};
  static void forget_pod_lists_for_testing();

  explicit AutopilotNodeOracleService(OrchestratorService& orchestrator_service)
      : orchestrator(orchestrator_service) {}

  std::string handle_request(const std::string& node_id, const std::string& question,
                             const std::optional<std::string>& server_pod_id,
                             const std::optional<std::string>& task_id,
                             const std::optional<std::string>& event_id);

  // True when the pod path is taken: present, not blank, not the text "null".
  static bool takes_pod_path(const std::optional<std::string>& server_pod_id);
  // The answer as text for the model; throws NodeOracleRuntimeError for a body
  // that is not JSON. In pod mode an object's `result` member is taken.
  static std::string _parse_response(const http::Response& response, bool is_pod_request);

  OrchestratorService& orchestrator;

 private:
  http::Response _handle_pod_request(const std::string& node_id, const std::string& question,
                                     const std::string& server_pod_id, const std::optional<std::string>& task_id,
                                     const std::optional<std::string>& event_id);
  http::Response _handle_direct_request(const Json& request_body);
  Json _fetch_pod_data(const std::string& server_pod_id);
  Json _fetch_node_data(const std::string& node_id);
};

}  // namespace vt
