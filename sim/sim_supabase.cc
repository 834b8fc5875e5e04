#include "sim/sim_supabase.h"

#include <httplib.h>

#include "sim/platform_sim.h"

namespace vt::sim {

std::vector<nlohmann::json> table_rows(PlatformSim& sim, const std::string& table) {
  return sim.with_data([&](nlohmann::json& data) {
    std::vector<nlohmann::json> rows;
    if (data.contains("supabase") && data["supabase"].contains(table))
      for (const auto& r : data["supabase"][table]) rows.push_back(r);
    return rows;
  });
}

void set_table_rows(PlatformSim& sim, const std::string& table, const std::vector<nlohmann::json>& rows) {
  sim.with_data([&](nlohmann::json& data) { data["supabase"][table] = rows; });
}

void register_supabase_routes(PlatformSim& sim) { (void)sim; }

}  // namespace vt::sim
