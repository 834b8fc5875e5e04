/*
 * Reads the autopilot's settings from a key/value store into static fields that the rest of the
 * program shares, converting each text to its type. ensure_loaded() does this once per process and
 * keeps the outcome; the getters, the summary and the validation then work on whatever the fields
 * hold at that moment. The person and node ids are not settings of the store: they arrive later
 * through set_person_id(), load_node_ids() or set_node_ids(). The end of the file writes a starter
 * .env and runs a printed check with an exit code.
 */
#include "config/autopilot_config.h"

// The OS time-zone database (/usr/share/zoneinfo), as the installed library
// was built; the heavy header stays in this file.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif
#include <date/tz.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/value_text.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vt {

// The map is const, so look states up with find() or at(); operator[] does not compile on it.
const std::map<std::string, std::string> ENGINE_STATES = {
    {"STOPPED", "stopped"}, {"STARTING", "starting"}, {"RUNNING", "running"},
    {"PAUSED", "paused"},   {"STOPPING", "stopping"}, {"ERROR", "error"},
};

// ---------------------------------------------------------- conversions

namespace {

// Held for the whole first load, so concurrent callers of ensure_loaded() wait for it and get the
// same result. The setting fields themselves are read without it.
std::mutex g_load_mutex;
std::optional<Status> g_loaded;  // guarded by g_load_mutex
// Unset means the database is really probed; a value replaces the answer of
// tz_database_available().
std::optional<bool> g_tzdb_override;
std::shared_ptr<Clock> g_clock_override;

// Thrown by Reader and turned into a failed Status by load(), so it stays inside this file.
struct ConversionError {
  std::string message;
};

// Reads one setting; a text that does not convert names the key, the value
// and the expected type.
class Reader {
 public:
  explicit Reader(const SetupConfig& store) : store_(store) {}

  std::string text(const char* key, const char* fallback) const { return store_.get(key, fallback); }

  long long integer(const char* key, const char* fallback) const {
    std::string raw = text(key, fallback);
    if (auto v = parse_int(raw)) return *v;
    throw ConversionError{fail(key, raw, "an integer")};
  }

  // Accepts what strtod consumes to the last character, so "2.0" and "1e3" pass and "2.0s" does
  // not. strtod would also read hexadecimal, hence the check for x before the call.
  double floating(const char* key, const char* fallback) const {
    std::string raw = text(key, fallback);
    std::string t = strip_underscores(text::trim(raw));
    if (!t.empty() && t.find_first_of("xX") == std::string::npos) {
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (end == t.c_str() + t.size()) return v;
    }
    throw ConversionError{fail(key, raw, "a number")};
  }

  // Only "true", in any letter case, counts as true; "1", "yes" or a misspelling silently reads as
  // false, even where the fallback is "true".
  bool boolean(const char* key, const char* fallback) const { return text::to_lower(text(key, fallback)) == "true"; }

  // More lenient than integer(): empty text means no limit, and text with anything but digits (a
  // sign, a space, "1_000") prints a warning and also means no limit. It throws only for a number
  // too large to hold.
  std::optional<long long> digits_or_null(const char* key, const char* fallback) const {
    std::string raw = text(key, fallback);
    if (raw.empty()) return std::nullopt;
    if (raw.find_first_not_of("0123456789") != std::string::npos) {
      print_line(fmt::format("⚠️  {}: '{}' is not a whole number; no limit is used", key, raw));
      return std::nullopt;
    }
    long long v = 0;
    // The text is all digits here, so the conversion can fail only by overflow:
    // 9223372036854775807 is returned, 9223372036854775808 is reported as invalid.
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || p != raw.data() + raw.size()) throw ConversionError{fail(key, raw, "an integer")};
    return v;
  }

 private:
  static std::string strip_underscores(std::string t) {
    // Digit-group separators as in "1_000"; a separator elsewhere is invalid.
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '_') {
        // A separator needs a digit on both sides, so "1_000" becomes "1000", while "_1", "1_" and
        // "1__0" give "!". That text is no number to either parser, so the caller rejects it
        // without a separate error path.
        if (i == 0 || i + 1 == t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
            !std::isdigit(static_cast<unsigned char>(t[i + 1])))
          return "!";
        continue;
      }
      out += t[i];
    }
    return out;
  }

  static std::optional<long long> parse_int(const std::string& raw) {
    std::string t = strip_underscores(text::trim(raw));
    // Skips one optional sign for the digit check. A lone "-" has size 1 equal to start 1 and is
    // refused, as is empty text with both at 0.
    std::size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (t.size() == start || t.find_first_not_of("0123456789", start) != std::string::npos) return std::nullopt;
    long long v = 0;
    // from_chars understands a leading minus but not a plus, so "+42" is converted from its second
    // character.
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(first, t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  }

  static std::string fail(const char* key, const std::string& raw, const char* expected) {
    return fmt::format("Invalid setting {}: '{}' is not {}", key, raw, expected);
  }

  // A reference, not a copy: the store must outlive the Reader. load() keeps its Reader on the
  // stack, within the life of its argument.
  const SetupConfig& store_;
};

// With no override set, the first call makes the date library load the database, and it throws
// when it cannot read it; that exception is the sign that no zone can be looked up by name.
bool tz_database_available() {
  if (g_tzdb_override) return *g_tzdb_override;
  try {
    date::get_tzdb();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::chrono::system_clock::time_point current_time() {
  return g_clock_override ? g_clock_override->now() : std::chrono::system_clock::now();
}

}  // namespace

// Fields are assigned one by one and the first bad value ends the load: settings above it already
// have their new values, those below keep the old ones. Callers must therefore check the Status
// before relying on any field.
Status AutopilotConfig::load(const SetupConfig& store) {
  Reader r(store);
  try {
    CYCLE_INTERVAL = r.integer("AUTOPILOT_CYCLE_INTERVAL", "100");
    // A non-numeric text here lifts the limit with a warning, whereas the same text for
    // AUTOPILOT_CYCLE_INTERVAL fails the load.
    MAX_CYCLES = r.digits_or_null("AUTOPILOT_MAX_CYCLES", "20");
    AUTO_RESTART_ON_FAILURE = r.boolean("AUTOPILOT_AUTO_RESTART", "true");
    MAX_CONSECUTIVE_FAILURES = r.integer("AUTOPILOT_MAX_FAILURES", "3");
    FAILURE_BACKOFF_MULTIPLIER = r.floating("AUTOPILOT_BACKOFF_MULTIPLIER", "2.0");
    ENABLE_PAUSE_BETWEEN_CYCLES = r.boolean("AUTOPILOT_ENABLE_PAUSE", "true");
    MEMORY_CLEANUP_INTERVAL = r.integer("AUTOPILOT_MEMORY_CLEANUP", "10");
    HEALTH_CHECK_INTERVAL = r.integer("AUTOPILOT_HEALTH_CHECK", "60");
    MAX_CYCLE_DURATION = r.integer("AUTOPILOT_MAX_CYCLE_DURATION", "3600");
    SHUTDOWN_TIMEOUT = r.integer("AUTOPILOT_SHUTDOWN_TIMEOUT", "30");
    LOG_LEVEL = text::to_upper(r.text("AUTOPILOT_LOG_LEVEL", "INFO"));
    LOG_CYCLE_DETAILS = r.boolean("AUTOPILOT_LOG_DETAILS", "true");
    BREVANE_BASE_URL = r.text("BREVANE_BASE_URL", kDefaultBrevaneBaseUrl);
    BREVANE_TOKEN = r.text("BREVANE_TOKEN", "");
    BREVANE_TIMEOUT = r.integer("BREVANE_TIMEOUT", "30");
    ORCHESTRATOR_CONTEXT_NOTES = r.integer("ORCHESTRATOR_CONTEXT_NOTES", "10");
    CLEANUP_DAYS = r.integer("AUTOPILOT_CLEANUP_DAYS", "1");
    SUPABASE_URL = r.text("SUPABASE_URL", "");
    SUPABASE_ANON_KEY = r.text("SUPABASE_ANON_KEY", "");
    SUPABASE_ENABLED = r.boolean("AUTOPILOT_SUPABASE_ENABLED", "true");
    ENCRYPTION_KEY = r.text("ENCRYPTION_KEY", "");
    USER_TIMEZONE = r.text("AUTOPILOT_USER_TIMEZONE", "America/Chicago");
    SERVER_TIMEZONE = r.text("AUTOPILOT_SERVER_TIMEZONE", "UTC");
  } catch (const ConversionError& e) {
    return Status::failure(e.message);
  }
  return Status::success();
}

// A failure is kept as well as a success: later calls return the same Status without reading the
// store again, until reset_for_testing() clears it. Calling load() directly neither consults nor
// updates this result.
Status AutopilotConfig::ensure_loaded() {
  std::lock_guard lock(g_load_mutex);
  if (!g_loaded) g_loaded = load(get_config());
  return *g_loaded;
}

std::map<std::string, std::string> AutopilotConfig::get_brevane_headers() {
  return {{"accept", "application/json"}, {"Authorization", BREVANE_TOKEN}, {"Content-Type", "application/json"}};
}

// Joins with exactly one slash, however many end the base or begin the path; a trailing slash of
// the path is kept. An empty path, or one of slashes only, gives the base followed by "/".
std::string AutopilotConfig::get_brevane_api_url(const std::string& endpoint_path) {
  std::string base = BREVANE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::size_t start = endpoint_path.find_first_not_of('/');
  return base + "/" + (start == std::string::npos ? "" : endpoint_path.substr(start));
}

std::string AutopilotConfig::get_brevane_create_events_url() {
  return get_brevane_api_url("node-task-events/generate/task/events");
}

std::string AutopilotConfig::get_brevane_list_events_url() { return get_brevane_api_url("node-task-events/"); }

bool AutopilotConfig::is_brevane_configured() { return !BREVANE_TOKEN.empty() && !PERSON_ID.empty(); }

// USER_TIMEZONE is consulted only when the database is available; an unknown name then gives UTC
// with a warning.
TimeZone AutopilotConfig::get_user_timezone() {
  if (!tz_database_available()) {
    // Without any database: Central time's usual offsets by month.
    std::time_t t = std::chrono::system_clock::to_time_t(current_time());
    // The month is taken in the process's local zone. Whole months decide: March to October give
    // UTC-5, November to February UTC-6, so 1 March already counts as -5.
    std::tm tm{};
    localtime_r(&t, &tm);
    int month = tm.tm_mon + 1;
    return TimeZone::fixed(std::chrono::hours(month >= 3 && month <= 10 ? -5 : -6));
  }
  auto tz = TimeZone::locate(USER_TIMEZONE);
  if (tz) return *tz;
  print_line(fmt::format("Warning: Invalid user timezone '{}', falling back to UTC. Error: {}", USER_TIMEZONE,
                         tz.error()));
  return TimeZone::utc();
}

// Falls back to UTC without a message, whether the database is absent or the name unknown.
TimeZone AutopilotConfig::get_server_timezone() {
  if (tz_database_available())
    if (auto tz = TimeZone::locate(SERVER_TIMEZONE)) return *tz;
  return TimeZone::utc();
}

void AutopilotConfig::set_person_id(const std::string& person_id) { PERSON_ID = text::trim(person_id); }

namespace {
// Function-local statics are built on first use, so a lookup can be installed even while other
// files' globals are still being initialized.
std::mutex& node_ids_lookup_mutex() {
  static std::mutex m;
  return m;
}
AutopilotConfig::NodeIdsLookup& node_ids_lookup() {
  static AutopilotConfig::NodeIdsLookup lookup;  // guarded by node_ids_lookup_mutex()
  return lookup;
}
}  // namespace

// Replaces any earlier lookup; an empty function removes it. A load_node_ids() call that has
// already taken its copy finishes with the old one.
void AutopilotConfig::set_node_ids_lookup(NodeIdsLookup lookup) {
  std::lock_guard lock(node_ids_lookup_mutex());
  node_ids_lookup() = std::move(lookup);
}

// A non-empty argument wins over PERSON_ID and does not change it. Each failure is printed rather
// than returned, and NODE_ID and NODE_HOST_AUTOPILOT_ID then keep their values, so callers learn
// the outcome from those fields.
void AutopilotConfig::load_node_ids(const std::string& person_id, std::shared_ptr<http::Client> http) {
  const std::string pid = !person_id.empty() ? person_id : PERSON_ID;
  if (pid.empty()) {
    print_line("⚠️  Cannot load node IDs - PERSON_ID not set");
    return;
  }
  try {
    NodeIdsLookup lookup;
    {
      // The lookup is copied under the lock and called after its release, so a slow lookup does
      // not block others, and one that calls set_node_ids_lookup() does not deadlock.
      std::lock_guard lock(node_ids_lookup_mutex());
      lookup = node_ids_lookup();
    }
    NodeIdsAnswer answer = lookup ? lookup(pid, std::move(http)) : NodeIdsAnswer{};
    if (!answer.available) {
      print_line("⚠️  Cannot load node IDs - Supabase service not available");
      return;
    }
    if (!answer.ids) {
      print_line(fmt::format("⚠️  No node IDs found in database for person {}", pid));
      return;
    }
    NODE_ID = answer.ids->first;
    NODE_HOST_AUTOPILOT_ID = answer.ids->second;
    print_line(fmt::format("✅ Loaded node IDs from database: NODE_ID={}, NODE_HOST_AUTOPILOT_ID={}", NODE_ID,
                           NODE_HOST_AUTOPILOT_ID));
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Error loading node IDs from database: {}", e.what()));
  }
}

// Overwrites both ids together; a blank argument clears its id, which the summary then shows as
// not configured.
void AutopilotConfig::set_node_ids(const std::string& node_id, const std::string& node_host_autopilot_id) {
  NODE_ID = text::trim(node_id);
  NODE_HOST_AUTOPILOT_ID = text::trim(node_host_autopilot_id);
}

// The token, the keys and the ids appear only as "configured" flags, so their text does not reach
// the printed output. An unlimited MAX_CYCLES is shown as null.
Json AutopilotConfig::get_config_summary() {
  Json s = Json::object();
  s["cycle_interval"] = CYCLE_INTERVAL;
  s["max_cycles"] = MAX_CYCLES ? Json(*MAX_CYCLES) : Json();
  s["auto_restart"] = AUTO_RESTART_ON_FAILURE;
  s["max_failures"] = MAX_CONSECUTIVE_FAILURES;
  s["pause_enabled"] = ENABLE_PAUSE_BETWEEN_CYCLES;
  s["log_level"] = LOG_LEVEL;
  s["brevane_configured"] = is_brevane_configured();
  s["orchestrator_configured"] = !NODE_ID.empty();
  s["node_host_autopilot_configured"] = !NODE_HOST_AUTOPILOT_ID.empty();
  s["orchestrator_context_notes"] = ORCHESTRATOR_CONTEXT_NOTES;
  s["supabase_enabled"] = SUPABASE_ENABLED;
  s["supabase_configured"] = !SUPABASE_URL.empty() && !SUPABASE_ANON_KEY.empty();
  s["encryption_configured"] = !ENCRYPTION_KEY.empty();
  s["user_timezone"] = USER_TIMEZONE;
  s["server_timezone"] = SERVER_TIMEZONE;
  return s;
}

std::string AutopilotConfig::format_summary_value(const Json& value) { return value_text(value); }

// Runs all checks instead of stopping at the first, so one pass reports everything. Errors are
// values out of range and make run_autopilot_config_check() return 1; warnings are missing
// credentials or ids and do not.
AutopilotConfig::Validation AutopilotConfig::validate_config() {
  Validation v;
  if (CYCLE_INTERVAL < 1) v.errors.push_back("CYCLE_INTERVAL must be at least 1 second");
  // No limit passes; an explicit 0 is an error, not another way to say unlimited.
  if (MAX_CYCLES && *MAX_CYCLES < 1) v.errors.push_back("MAX_CYCLES must be positive or None");
  if (MAX_CONSECUTIVE_FAILURES < 1) v.errors.push_back("MAX_CONSECUTIVE_FAILURES must be at least 1");
  if (HEALTH_CHECK_INTERVAL < 10) v.errors.push_back("HEALTH_CHECK_INTERVAL must be at least 10 seconds");
  if (BREVANE_TOKEN.empty())
    v.warnings.push_back("BREVANE_TOKEN not configured - Brevane API integration will not work");
  if (PERSON_ID.empty()) v.warnings.push_back("PERSON_ID not set - will be prompted at autopilot startup");
  if (NODE_ID.empty())
    v.warnings.push_back("NODE_ID not loaded from database - call load_node_ids() after setting PERSON_ID");
  if (NODE_HOST_AUTOPILOT_ID.empty())
    v.warnings.push_back(
        "NODE_HOST_AUTOPILOT_ID not loaded from database - call load_node_ids() after setting PERSON_ID");
  if (BREVANE_TIMEOUT < 5) v.errors.push_back("BREVANE_TIMEOUT must be at least 5 seconds");
  if (ENCRYPTION_KEY.empty())
    v.warnings.push_back("ENCRYPTION_KEY not configured - Conversation messages will not be encrypted");
  return v;
}

// Passing false forces the month-based offsets in get_user_timezone(); nullopt returns to the real
// probe.
void AutopilotConfig::set_timezone_database_available_for_testing(std::optional<bool> available) {
  g_tzdb_override = available;
}

// A null pointer restores the system clock. In this file the clock matters only to the month-based
// fallback.
void AutopilotConfig::set_clock_for_testing(std::shared_ptr<Clock> clock) { g_clock_override = std::move(clock); }

// Sets its own values, not the fallbacks of load(): the interval is 30 rather than 100, and there
// is no cycle limit rather than 20. The installed node id lookup is left in place.
void AutopilotConfig::reset_for_testing() {
  CYCLE_INTERVAL = 30;
  MAX_CYCLES.reset();
  AUTO_RESTART_ON_FAILURE = true;
  MAX_CONSECUTIVE_FAILURES = 3;
  FAILURE_BACKOFF_MULTIPLIER = 2.0;
  ENABLE_PAUSE_BETWEEN_CYCLES = true;
  MEMORY_CLEANUP_INTERVAL = 10;
  HEALTH_CHECK_INTERVAL = 60;
  MAX_CYCLE_DURATION = 300;
  SHUTDOWN_TIMEOUT = 30;
  LOG_LEVEL = "INFO";
  LOG_CYCLE_DETAILS = true;
  BREVANE_BASE_URL = kDefaultBrevaneBaseUrl;
  BREVANE_TOKEN.clear();
  BREVANE_TIMEOUT = 30;
  ORCHESTRATOR_CONTEXT_NOTES = 10;
  CLEANUP_DAYS = 0;
  SUPABASE_URL.clear();
  SUPABASE_ANON_KEY.clear();
  SUPABASE_ENABLED = false;
  ENCRYPTION_KEY.clear();
  USER_TIMEZONE = "America/Chicago";
  SERVER_TIMEZONE = "UTC";
  PERSON_ID.clear();
  NODE_ID.clear();
  NODE_HOST_AUTOPILOT_ID.clear();
  g_tzdb_override.reset();
  g_clock_override.reset();
  std::lock_guard lock(g_load_mutex);
  // Makes the next ensure_loaded() read the store again and replace the values set above.
  g_loaded.reset();
}

// ------------------------------------------------------ template .env file

namespace {

std::string default_env_template() {
  const std::vector<std::string> lines = {
      "# Autopilot Engine Configuration",
      "AUTOPILOT_CYCLE_INTERVAL=30",
      "AUTOPILOT_MAX_CYCLES=",
      "AUTOPILOT_AUTO_RESTART=true",
      "AUTOPILOT_MAX_FAILURES=3",
      "AUTOPILOT_BACKOFF_MULTIPLIER=2.0",
      "AUTOPILOT_ENABLE_PAUSE=true",
      "AUTOPILOT_MEMORY_CLEANUP=10",
      "AUTOPILOT_HEALTH_CHECK=60",
      "AUTOPILOT_MAX_CYCLE_DURATION=300",
      "AUTOPILOT_SHUTDOWN_TIMEOUT=30",
      "AUTOPILOT_LOG_LEVEL=INFO",
      "AUTOPILOT_LOG_DETAILS=true",
      "",
      "# Brevane API Configuration",
      std::string("BREVANE_BASE_URL=") + kDefaultBrevaneBaseUrl,
      "BREVANE_TOKEN=your_brevane_token_here",
      "BREVANE_TIMEOUT=30",
      "ORCHESTRATOR_CONTEXT_NOTES=10",
      "AUTOPILOT_CLEANUP_DAYS=0",
      "",
      "# Supabase Configuration",
      "SUPABASE_URL=your_supabase_url_here",
      "SUPABASE_ANON_KEY=your_supabase_anon_key_here",
      "AUTOPILOT_SUPABASE_ENABLED=true",
      "",
      "# Encryption Configuration",
      "ENCRYPTION_KEY=your_encryption_key_here",
      "",
      "# Timezone Configuration",
      "# User's local timezone (Minnesota = America/Chicago for Central Time)",
      "AUTOPILOT_USER_TIMEZONE=America/Chicago",
      "# Server timezone (usually UTC for AWS EC2 instances)",
      "AUTOPILOT_SERVER_TIMEZONE=UTC",
  };
  std::string out;
  // The newline goes before every line but the first, so the text ends without one.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// Works on the current directory and leaves an existing .env untouched, so edited settings are not
// lost.
void create_default_env_file() {
  std::error_code ec;
  if (std::filesystem::exists(".env", ec)) {
    print_line(".env file already exists");
    return;
  }
  std::ofstream out(".env", std::ios::binary);
  out << default_env_template();
  out.close();
  // Tested after close(), which flushes the buffer: a failed open, a failed write and a disk that
  // fills at the flush all show up in this one check.
  if (!out) {
    print_line("❌ Could not write .env in the working directory");
    return;
  }
  print_line("Created default .env file with autopilot configuration");
}

// Returns 0 when the settings load and validate without errors, otherwise 1. The values are
// printed only when there are no errors.
int run_autopilot_config_check() {
  if (Status loaded = AutopilotConfig::ensure_loaded(); !loaded) {
    print_line("❌ " + loaded.message());
    return 1;
  }
  auto v = AutopilotConfig::validate_config();
  if (!v.errors.empty()) {
    print_line("❌ Configuration errors:");
    for (const auto& e : v.errors) print_line("  - " + e);
  } else {
    print_line("✅ Configuration is valid");
  }
  if (!v.warnings.empty()) {
    print_line("⚠️ Configuration warnings:");
    for (const auto& w : v.warnings) print_line("  - " + w);
  }
  if (v.errors.empty()) {
    print_line("");
    print_line("Current configuration:");
    // Kept in a named variable because items() refers into the object, which has to live as long
    // as the loop.
    const auto summary = AutopilotConfig::get_config_summary();
    for (const auto& [key, value] : summary.items())
      print_line("  " + key + ": " + AutopilotConfig::format_summary_value(value));
  }
  return v.errors.empty() ? 0 : 1;
}

}  // namespace vt
