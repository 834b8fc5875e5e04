#pragma once
// Test access to the simulator's PostgREST tables (sim_supabase.cc).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::sim {

class PlatformSim;

// The rows of one table, in insertion order (a copy).
std::vector<nlohmann::json> table_rows(PlatformSim& sim, const std::string& table);
// Replaces the rows of one table.
void set_table_rows(PlatformSim& sim, const std::string& table, const std::vector<nlohmann::json>& rows);

}  // namespace vt::sim
