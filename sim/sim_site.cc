#include <httplib.h>

#include "sim/platform_sim.h"

namespace vt::sim {

void register_test_site_routes(PlatformSim& sim) { (void)sim; }

}  // namespace vt::sim
