#pragma once
// One autopilot cycle: a finite state machine of thirteen states walked in a
// fixed order on the caller's thread. It gathers the person's scheduled events
// from the cloud platform service, adds its own system events, executes each
// event at its time with the orchestrator (or simulates it), records every
// state and event status in the state store so that the cloud application can
// follow the cycle, and rests.
//
// Thread-safety: one cycle at a time per instance; start_autopilot and
// reset_autopilot must not overlap. get_current_state() and request_cancel()
// may be called from any thread while a cycle runs.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "services/autopilot_service/autopilot_states.h"
#include "services/autopilot_service/held_results.h"

namespace spdlog {
class logger;
}

namespace vt {

class SupabaseStateService;
namespace http {
class Client;
struct Response;
}  // namespace http

// The orchestrator as event execution sees it.
class EventOrchestrator {
 public:
  virtual ~EventOrchestrator() = default;
  // The agent's final answer to `message`. `session_id` empty: the
  // orchestrator makes one up. `on_log` receives progress lines. Throws
  // std::exception on any failure; the caller catches it.
  virtual std::string chat(const std::string& node_id, const std::string& message,
                           const std::optional<std::string>& session_id,
                           const std::function<void(const std::string&)>& on_log) = 0;
};

// Builds the orchestrator of a cycle service; throwing reports a failure to
// build it (the service then simulates execution).
using OrchestratorFactory = std::function<std::unique_ptr<EventOrchestrator>()>;

// The orchestrator of this build: an empty function while the build has none,
// in which case every cycle simulates event execution.
OrchestratorFactory default_orchestrator_factory();

// What the continuous engine needs of a cycle service.
class CycleService {
 public:
  virtual ~CycleService() = default;
  virtual Json start_autopilot() = 0;
  virtual Json reset_autopilot() = 0;
  virtual std::string get_current_state() const = 0;
  // Asks a running cycle to wind down: its waits and pauses end at once and
  // no further event starts; it still closes its states. Cleared by reset.
  virtual void request_cancel() = 0;
};

// Collaborators; empty members take the production defaults.
struct AutopilotServiceDeps {
  std::shared_ptr<http::Client> http;  // cloud service and state store requests
  std::shared_ptr<Clock> clock;        // every pause, wait and time stamp
  // Builds the state store client (default: from the environment over `http`).
  std::function<std::unique_ptr<SupabaseStateService>()> make_state_store;
  // nullopt: default_orchestrator_factory(); an empty function: no orchestrator.
  std::optional<OrchestratorFactory> make_orchestrator;
  // The machine's UTC offset at an instant and its abbreviation (default: the
  // machine's local zone).
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point, std::string*)> machine_offset;
};

class AutopilotService : public CycleService {
 public:
  explicit AutopilotService(bool enable_supabase = true, AutopilotServiceDeps deps = {});
  ~AutopilotService() override;
  AutopilotService(const AutopilotService&) = delete;
  AutopilotService& operator=(const AutopilotService&) = delete;

  Json start_autopilot() override;
  std::string get_current_state() const override;
  Json get_session_summary() const;
  Json reset_autopilot() override;
  void request_cancel() override;

  bool has_state_store() const { return supabase_service_ != nullptr; }
  bool has_orchestrator() const { return orchestrator_service_ != nullptr; }
  const Json& data_cache() const { return data_cache_; }
  const Json& events() const { return events_; }
  const Json& session_data() const { return session_data_; }
  // Test hook: runs the execution state alone on the given session.
  void execute_events_for_testing(Json data_cache, Json events) {
    data_cache_ = std::move(data_cache);
    events_ = std::move(events);
    _execute_events_for_current_session();
  }

  // Seconds until an execution time (0: now); never throws.
  double _calculate_wait_time(const std::string& execution_time_str);
  // Returns when the time has come; false only when the cycle was cancelled.
  bool _wait_until_execution_time(const std::string& execution_time_str, const std::string& event_id);

  // The context blocks of an event's prompt; empty for empty lists.
  // Conversation messages arrive newest first and are shown oldest first.
  static std::string _format_conversation_history(const std::vector<Json>& messages);
  static std::string _format_historical_notes(const std::vector<Json>& notes);
  // The event prompt: task, description, the two blocks, the session ID, and
  // on the first attempt the task and event IDs (null: the piece is left out).
  static std::string _build_event_prompt(const std::string& summary, const std::string& description,
                                         const std::string& conversation_block, const std::string& notes_block,
                                         const std::string& session_id, const Json& task_id,
                                         const Json& event_id);

  // Marks in the state store; nothing happens without one, failures are ignored.
  void _mark_state_in_progress(AutopilotState state, const std::string& log_message = "");
  void _mark_state_completed(AutopilotState state, const std::string& log_message = "");
  void _update_node_event_status(const Json& event_id, const std::string& status,
                                 const std::string& log_message = "");
  void _mark_node_event_in_progress(const Json& event_id, const std::string& log_message = "");
  void _mark_node_event_completed(const Json& event_id, const std::string& log_message = "");
  void _mark_node_event_failed(const Json& event_id, const std::string& log_message = "");
  // An event's answer or error as a note; held for a later cycle when the
  // configured store does not take it. True when it was written now.
  bool _record_note(const Json& event_id, const Json& task_id, const std::string& note);

 private:
  struct Attempt;

  void enter_state_(AutopilotState state, const std::string& header, const std::string& what,
                    const std::string& in_progress_text);
  void pause_(double seconds);
  http::Response brevane_request_(const std::string& method, const std::string& url,
                                  const std::optional<Json>& body);
  std::string local_now_iso_() const;
  // A cloud call's failure, triaged alike by every state that makes one: the
  // log line names the call (`logged`: "Brevane API call"), the printed line
  // (when `printed` names it: "API call") tells the user, and the state is
  // completed with what went wrong. True when the answer is a 200.
  bool cloud_answer_ok_(AutopilotState state, const http::Response& response, const std::string& logged,
                        const std::optional<std::string>& printed);
  std::string utc_now_iso_() const;

  void _get_task_list();
  void _get_event_workflows();
  std::vector<Json> _fetch_existing_events();
  void _get_notes();
  void _get_updated_account_info();
  void _get_conversation_history();
  void _get_current_schedule();
  void _create_events_for_tasks();
  void _create_system_event_update_schedule();
  void _create_system_event_cleanup_memory();
  void _create_system_event_reflection();
  void _execute_events_for_current_session();
  void _rest();

  Attempt _attempt_with_orchestrator(const Json& event, bool retry);
  // An event's final mark, held like a note when the store does not take it.
  void record_final_mark_(const Json& event_id, const std::string& status, const std::string& log_message);
  // At a cycle's launch: the unreachable store tested again, then what earlier
  // cycles could not write.
  void reconnect_state_store_();
  void write_held_results_();
  Json _execute_workflow_event(const Json& event);

  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point, std::string*)> machine_offset_;
  std::shared_ptr<spdlog::logger> log_;
  StopSignal cancel_;

  std::atomic<AutopilotState> current_state_{AutopilotState::LAUNCH};
  Json data_cache_ = Json::object();
  Json events_ = Json::array();
  Json session_data_ = Json::object();
  std::unique_ptr<SupabaseStateService> supabase_service_;
  // A configured store that did not answer the connection test: tested
  // again at each cycle's launch until it answers.
  std::unique_ptr<SupabaseStateService> unreachable_store_;
  bool store_just_tested_ = false;  // the constructor's test stands for the first launch
  HeldResults held_;
  std::unique_ptr<EventOrchestrator> orchestrator_service_;
};

}  // namespace vt
