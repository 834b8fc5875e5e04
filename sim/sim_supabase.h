#pragma once
// Test access to the simulator's PostgREST tables (sim_supabase.cc).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::sim {

class PlatformSim;

// The anonymous key the simulated project accepts unless the seed's
// "supabase_api_key" names another.
inline constexpr const char* kSupabaseSimApiKey = "sim-anon-key";

// The rows of one table, in insertion order (a copy).
std::vector<nlohmann::json> table_rows(PlatformSim& sim, const std::string& table);
// Every request that reached the tables (faults excluded), oldest first:
// {"method", "table", "query" (raw), "body" (text)}.
std::vector<nlohmann::json> supabase_requests(PlatformSim& sim);
// Replaces the rows of one table (its columns grow to cover the rows).
void set_table_rows(PlatformSim& sim, const std::string& table, const std::vector<nlohmann::json>& rows);

}  // namespace vt::sim
