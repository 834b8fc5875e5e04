#include "config/autopilot_config.h"

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace vt {

const std::map<std::string, std::string> ENGINE_STATES = {
    {"STOPPED", "stopped"}, {"STARTING", "starting"}, {"RUNNING", "running"},
    {"PAUSED", "paused"},   {"STOPPING", "stopping"}, {"ERROR", "error"},
};

TimeZone::TimeZone() = default;
TimeZone TimeZone::utc() { return TimeZone(); }
TimeZone TimeZone::fixed(std::chrono::minutes offset) {
  TimeZone tz;
  tz.offset_ = offset;
  return tz;
}
std::optional<TimeZone> TimeZone::locate(const std::string&, std::string* error) {
  if (error) *error = "not implemented";
  return std::nullopt;
}
std::chrono::seconds TimeZone::offset_at(Instant) const { return offset_; }
TimeZone::LocalTime TimeZone::to_local(Instant instant) const {
  return LocalTime{std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch() + offset_)};
}
TimeZone::Instant TimeZone::from_local(LocalTime local) const {
  return Instant{std::chrono::duration_cast<Instant::duration>(local.time_since_epoch() - offset_)};
}
std::string TimeZone::iso_format(Instant) const { return ""; }

bool AutopilotConfig::load(const SetupConfig&, std::string* error) {
  if (error) *error = "not implemented";
  return false;
}
bool AutopilotConfig::ensure_loaded(std::string* error) { return load(get_config(), error); }
std::map<std::string, std::string> AutopilotConfig::get_brevane_headers() { return {}; }
std::string AutopilotConfig::get_brevane_api_url(const std::string&) { return ""; }
std::string AutopilotConfig::get_brevane_create_events_url() { return ""; }
std::string AutopilotConfig::get_brevane_list_events_url() { return ""; }
bool AutopilotConfig::is_brevane_configured() { return !BREVANE_TOKEN.empty() && !PERSON_ID.empty(); }
TimeZone AutopilotConfig::get_user_timezone() { return TimeZone::utc(); }
TimeZone AutopilotConfig::get_server_timezone() { return TimeZone::utc(); }
void AutopilotConfig::set_person_id(const std::string& person_id) { PERSON_ID = person_id; }
void AutopilotConfig::load_node_ids(const std::string&, std::shared_ptr<http::Client>) {}
void AutopilotConfig::set_node_ids(const std::string& node_id, const std::string& node_host_autopilot_id) {
  NODE_ID = node_id;
  NODE_HOST_AUTOPILOT_ID = node_host_autopilot_id;
}
nlohmann::ordered_json AutopilotConfig::get_config_summary() { return nlohmann::ordered_json::object(); }
std::string AutopilotConfig::format_summary_value(const nlohmann::ordered_json&) { return ""; }
AutopilotConfig::Validation AutopilotConfig::validate_config() { return {}; }
void AutopilotConfig::set_timezone_database_available_for_testing(std::optional<bool>) {}
void AutopilotConfig::set_clock_for_testing(std::shared_ptr<Clock>) {}
void AutopilotConfig::reset_for_testing() {}

void create_default_env_file() {}
int run_autopilot_config_check() { return 0; }

}  // namespace vt
