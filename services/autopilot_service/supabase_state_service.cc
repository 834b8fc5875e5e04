#include "services/autopilot_service/supabase_state_service.h"

#include "platform/crypto/fernet.h"
#include "platform/http_client.h"

namespace vt {

const std::map<std::string, std::string> STATE_DESCRIPTIONS = {
    {"launch", "Launch"},
    {"get_task_list", "Get Task list"},
    {"get_event_workflows", "Get Event workflows for each task"},
    {"get_notes", "Get Notes for each task"},
    {"get_updated_account_info", "Get Updated account info"},
    {"get_conversation_history", "Get last N conversation history for each task"},
    {"get_current_schedule", "Get Current Schedule"},
    {"create_events_for_tasks", "Create events for each task"},
    {"create_system_event_update_schedule", "Create system event to update schedule"},
    {"create_system_event_cleanup_memory", "Create system event to clean up memory"},
    {"create_system_event_reflection", "Create system event for Reflection"},
    {"execute_current_events", "Execute events for the current session"},
    {"rest", "rest"},
};

std::string get_state_description(const std::string& autopilot_state) {
  auto it = STATE_DESCRIPTIONS.find(autopilot_state);
  return it == STATE_DESCRIPTIONS.end() ? autopilot_state : it->second;
}

SupabaseStateService::SupabaseStateService(const std::string&, const std::string&,
                                           std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
    : http_(std::move(http)), clock_(std::move(clock)) {}
SupabaseStateService SupabaseStateService::from_environment(std::shared_ptr<http::Client> http,
                                                            std::shared_ptr<Clock> clock) {
  return SupabaseStateService("", "", std::move(http), std::move(clock));
}
SupabaseStateService::~SupabaseStateService() = default;
SupabaseStateService::SupabaseStateService(SupabaseStateService&&) noexcept = default;
SupabaseStateService& SupabaseStateService::operator=(SupabaseStateService&&) noexcept = default;

bool SupabaseStateService::update_state_status(const std::string&, const std::string&, const std::string&) { return false; }
bool SupabaseStateService::reset_all_states() { return false; }
std::optional<std::vector<nlohmann::json>> SupabaseStateService::get_all_states() { return std::nullopt; }
bool SupabaseStateService::mark_state_in_progress(const std::string& d, const std::string& m) { return update_state_status(d, "in progress", m); }
bool SupabaseStateService::mark_state_completed(const std::string& d, const std::string& m) { return update_state_status(d, "completed", m); }
bool SupabaseStateService::mark_state_not_started(const std::string& d, const std::string& m) { return update_state_status(d, "not started", m); }
bool SupabaseStateService::test_connection() { return false; }
std::optional<NodeHostAutopilotInfo> SupabaseStateService::get_node_host_autopilot_info(const std::string&) { return std::nullopt; }
bool SupabaseStateService::update_node_event_status(const nlohmann::json&, const std::string&, const std::string&) { return false; }
bool SupabaseStateService::mark_node_event_in_progress(const nlohmann::json& id, const std::string& m) { return update_node_event_status(id, "in progress", m); }
bool SupabaseStateService::mark_node_event_completed(const nlohmann::json& id, const std::string& m) { return update_node_event_status(id, "completed", m); }
bool SupabaseStateService::mark_node_event_failed(const nlohmann::json& id, const std::string& m) { return update_node_event_status(id, "failed", m); }
std::optional<std::vector<nlohmann::json>> SupabaseStateService::get_node_events_by_person(const std::string&) { return std::nullopt; }
bool SupabaseStateService::batch_update_node_events(const std::vector<nlohmann::json>&) { return false; }
bool SupabaseStateService::create_node_note(const nlohmann::json&, const std::string&, const nlohmann::json&, const std::string&) { return false; }
std::optional<std::vector<nlohmann::json>> SupabaseStateService::get_node_notes_by_event(const nlohmann::json&) { return std::nullopt; }
std::optional<std::vector<nlohmann::json>> SupabaseStateService::get_recent_notes_by_task(const nlohmann::json&, int) { return std::nullopt; }
std::optional<nlohmann::json> SupabaseStateService::get_autopilot_chat_session(const nlohmann::json&, const std::string&) { return std::nullopt; }
std::optional<std::vector<nlohmann::json>> SupabaseStateService::get_conversation_history(const std::string&, int) { return std::nullopt; }
bool SupabaseStateService::create_conversation_message(const std::string&, const std::string&, const std::string&, const std::string&) { return false; }
nlohmann::json SupabaseStateService::encrypt_message(const std::string& message) const { return {{"message", message}}; }
std::string SupabaseStateService::decrypt_message_row(const nlohmann::json&) const { return ""; }

}  // namespace vt
