// Which orchestrator the autopilot's cycle services use in this build.
#include "services/autopilot_service/autopilot_service.h"
#include "services/autopilot_service/orchestrator_service.h"

namespace vt {

// The orchestrator agent (orchestrator_service.h). Building it throws without
// BREVANE_TOKEN; the cycle service then simulates execution.
OrchestratorFactory default_orchestrator_factory() {
  return [] { return make_event_orchestrator(); };
}

}  // namespace vt
