#pragma once
// Test access to the simulator's PostgREST tables (sim_supabase.cc).
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::sim {

class PlatformSim;

// The anonymous key the simulated project accepts unless the seed's
// "supabase_api_key" names another.
inline constexpr const char* kSupabaseSimApiKey = "sim-anon-key";

// The rows of one table, in insertion order (a copy).
std::vector<Json> table_rows(PlatformSim& sim, const std::string& table);
// Every request that reached the tables (faults excluded), oldest first:
// {"method", "table", "query" (raw), "body" (text)}.
std::vector<Json> supabase_requests(PlatformSim& sim);
// Replaces the rows of one table (its columns grow to cover the rows).
void set_table_rows(PlatformSim& sim, const std::string& table, const std::vector<Json>& rows);

}  // namespace vt::sim
