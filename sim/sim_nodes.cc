#include <httplib.h>

#include "sim/platform_sim.h"

namespace vt::sim {

void register_node_instance_routes(PlatformSim& sim) { (void)sim; }

}  // namespace vt::sim
