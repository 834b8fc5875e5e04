#pragma once
// The thirteen states of an autopilot cycle, in the order a cycle walks them:
// one table holds each state's stored text, its member name and the
// description the state store writes beside it.
#include <array>
#include <cstddef>

namespace vt {

enum class AutopilotState {
  LAUNCH,
  GET_TASK_LIST,
  GET_EVENT_WORKFLOWS,
  GET_NOTES,
  GET_UPDATED_ACCOUNT_INFO,
  GET_CONVERSATION_HISTORY,
  GET_CURRENT_SCHEDULE,
  CREATE_EVENTS_FOR_TASKS,
  CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE,
  CREATE_SYSTEM_EVENT_CLEANUP_MEMORY,
  CREATE_SYSTEM_EVENT_REFLECTION,
  EXECUTE_CURRENT_EVENTS,
  REST,
};

struct AutopilotStateInfo {
  AutopilotState state;
  const char* value;        // stored and sent: "get_task_list"
  const char* name;         // the member's name: "GET_TASK_LIST"
  const char* description;  // written beside the state: "Get Task list"
};

inline constexpr std::array<AutopilotStateInfo, 13> kAutopilotStateTable = {{
    {AutopilotState::LAUNCH, "launch", "LAUNCH", "Launch"},
    {AutopilotState::GET_TASK_LIST, "get_task_list", "GET_TASK_LIST", "Get Task list"},
    {AutopilotState::GET_EVENT_WORKFLOWS, "get_event_workflows", "GET_EVENT_WORKFLOWS",
     "Get Event workflows for each task"},
    {AutopilotState::GET_NOTES, "get_notes", "GET_NOTES", "Get Notes for each task"},
    {AutopilotState::GET_UPDATED_ACCOUNT_INFO, "get_updated_account_info", "GET_UPDATED_ACCOUNT_INFO",
     "Get Updated account info"},
    {AutopilotState::GET_CONVERSATION_HISTORY, "get_conversation_history", "GET_CONVERSATION_HISTORY",
     "Get last N conversation history for each task"},
    {AutopilotState::GET_CURRENT_SCHEDULE, "get_current_schedule", "GET_CURRENT_SCHEDULE", "Get Current Schedule"},
    {AutopilotState::CREATE_EVENTS_FOR_TASKS, "create_events_for_tasks", "CREATE_EVENTS_FOR_TASKS",
     "Create events for each task"},
    {AutopilotState::CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE, "create_system_event_update_schedule",
     "CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE", "Create system event to update schedule"},
    {AutopilotState::CREATE_SYSTEM_EVENT_CLEANUP_MEMORY, "create_system_event_cleanup_memory",
     "CREATE_SYSTEM_EVENT_CLEANUP_MEMORY", "Create system event to clean up memory"},
    {AutopilotState::CREATE_SYSTEM_EVENT_REFLECTION, "create_system_event_reflection",
     "CREATE_SYSTEM_EVENT_REFLECTION", "Create system event for Reflection"},
    {AutopilotState::EXECUTE_CURRENT_EVENTS, "execute_current_events", "EXECUTE_CURRENT_EVENTS",
     "Execute events for the current session"},
    {AutopilotState::REST, "rest", "REST", "rest"},
}};

// The table is indexed by the enumerator's value.
constexpr bool autopilot_state_table_in_order() {
  for (std::size_t i = 0; i < kAutopilotStateTable.size(); ++i)
    if (static_cast<std::size_t>(kAutopilotStateTable[i].state) != i) return false;
  return true;
}
static_assert(autopilot_state_table_in_order());

constexpr const AutopilotStateInfo& autopilot_state_info(AutopilotState state) {
  return kAutopilotStateTable[static_cast<std::size_t>(state)];
}

// Every state, in declaration order.
inline constexpr std::array<AutopilotState, 13> kAutopilotStates = [] {
  std::array<AutopilotState, 13> states{};
  for (std::size_t i = 0; i < states.size(); ++i) states[i] = kAutopilotStateTable[i].state;
  return states;
}();

// The state's text value ("get_task_list") and member name ("GET_TASK_LIST").
constexpr const char* autopilot_state_value(AutopilotState state) { return autopilot_state_info(state).value; }
constexpr const char* autopilot_state_name(AutopilotState state) { return autopilot_state_info(state).name; }

}  // namespace vt
