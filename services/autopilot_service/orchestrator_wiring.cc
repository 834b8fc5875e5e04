// Which orchestrator the autopilot's cycle services use in this build.
#include "services/autopilot_service/autopilot_service.h"

namespace vt {

// An empty factory means the build has no orchestrator: every cycle logs that
// execution is simulated and simulates it. To wire one in, return a factory
// that builds it, e.g.
//   return [] { return std::make_unique<OrchestratorEventAdapter>(); };
OrchestratorFactory default_orchestrator_factory() { return {}; }

}  // namespace vt
