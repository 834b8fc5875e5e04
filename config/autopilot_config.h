#pragma once
// The typed settings of the autopilot program: read once from the settings
// store, converted, and kept for the whole run. One record per process: every
// value and operation belongs to the class; no instances are made.
//
// Thread-safety: the stored values are written only by load() at start and the
// identity values (PERSON_ID, NODE_ID, NODE_HOST_AUTOPILOT_ID) only by the main
// thread before cycles start; afterwards every thread only reads them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_fwd.h"
#include "platform/time_zone.h"
#include "setup_config.h"

#include "platform/status.h"

namespace vt {

class Clock;
namespace http {
class Client;
}  // namespace http

// Engine states, name to stored text.
extern const std::map<std::string, std::string> ENGINE_STATES;

class AutopilotConfig {
 public:
  AutopilotConfig() = delete;

  // Stored settings (read once by load()); the initial values are those in
  // force when no file sets the key.
  static inline long long CYCLE_INTERVAL = 30;
  static inline std::optional<long long> MAX_CYCLES;  // nullopt: no limit
  static inline bool AUTO_RESTART_ON_FAILURE = true;
  static inline long long MAX_CONSECUTIVE_FAILURES = 3;
  static inline double FAILURE_BACKOFF_MULTIPLIER = 2.0;
  static inline bool ENABLE_PAUSE_BETWEEN_CYCLES = true;
  static inline long long MEMORY_CLEANUP_INTERVAL = 10;
  static inline long long HEALTH_CHECK_INTERVAL = 60;
  static inline long long MAX_CYCLE_DURATION = 300;
  static inline long long SHUTDOWN_TIMEOUT = 30;
  static inline std::string LOG_LEVEL = "INFO";
  static inline bool LOG_CYCLE_DETAILS = true;
  static inline std::string BREVANE_BASE_URL = kDefaultBrevaneBaseUrl;
  static inline std::string BREVANE_TOKEN;
  static inline long long BREVANE_TIMEOUT = 30;
  static inline long long ORCHESTRATOR_CONTEXT_NOTES = 10;
  static inline long long CLEANUP_DAYS = 0;
  static inline std::string SUPABASE_URL;
  static inline std::string SUPABASE_ANON_KEY;
  static inline bool SUPABASE_ENABLED = false;
  static inline std::string ENCRYPTION_KEY;
  static inline std::string USER_TIMEZONE = "America/Chicago";
  static inline std::string SERVER_TIMEZONE = "UTC";

  // Identity values, set at run time; empty at start.
  static inline std::string PERSON_ID;
  static inline std::string NODE_ID;
  static inline std::string NODE_HOST_AUTOPILOT_ID;

  // Reads and converts every stored setting from `store`. On a text that does
  // not convert, fails naming the key, the value and the expected type; values
  // read before it keep their new contents.
  static Status load(const SetupConfig& store);
  // load(get_config()) the first time it is called; later calls give the
  // first call's outcome without reading again.
  static Status ensure_loaded();

  static std::map<std::string, std::string> get_brevane_headers();
  static std::string get_brevane_api_url(const std::string& endpoint_path);
  static std::string get_brevane_create_events_url();
  static std::string get_brevane_list_events_url();
  static bool is_brevane_configured();

  // Looked up anew on every call (see the .cc for the fall-backs).
  static TimeZone get_user_timezone();
  static TimeZone get_server_timezone();

  static void set_person_id(const std::string& person_id);
  // Fills NODE_ID and NODE_HOST_AUTOPILOT_ID from the state store; every outcome
  // is a printed line. `http` is for tests (default: the libcurl client).
  static void load_node_ids(const std::string& person_id = "",
                            std::shared_ptr<http::Client> http = nullptr);
  // How load_node_ids asks the state store, which lives in a layer above this
  // one: the program installs the lookup (SupabaseStateService::node_ids_lookup).
  // Without one, the store counts as not available.
  struct NodeIdsAnswer {
    bool available = false;  // false: "Supabase service not available"
    std::optional<std::pair<std::string, std::string>> ids;  // NODE_ID, NODE_HOST_AUTOPILOT_ID
  };
  using NodeIdsLookup =
      std::function<NodeIdsAnswer(const std::string& person_id, std::shared_ptr<http::Client> http)>;
  static void set_node_ids_lookup(NodeIdsLookup lookup);
  static void set_node_ids(const std::string& node_id, const std::string& node_host_autopilot_id);

  // The fifteen entries, in print order; values are numbers, booleans, null or text.
  static Json get_config_summary();
  // A summary value as printed: decimal, "True"/"False", "None", text unchanged.
  static std::string format_summary_value(const Json& value);

  struct Validation {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  static Validation validate_config();

  // Test hooks. The availability override replaces the check for an OS
  // time-zone database (nullopt: check for real); the clock gives the date
  // used for the fixed offsets (nullptr: the real clock).
  static void set_timezone_database_available_for_testing(std::optional<bool> available);
  static void set_clock_for_testing(std::shared_ptr<Clock> clock);
  // Restores every value to its initial state and forgets ensure_loaded().
  static void reset_for_testing();
};

// Writes the template .env into the working directory unless one exists.
void create_default_env_file();

// The settings check program: validates, prints the report, and gives the exit
// status (0; 1 when the stored settings do not convert).
int run_autopilot_config_check();

}  // namespace vt
