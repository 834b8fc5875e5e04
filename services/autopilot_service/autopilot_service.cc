#include "services/autopilot_service/autopilot_service.h"
#include "platform/json.h"
#include "platform/value_text.h"
#include "platform/json_parse.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/autopilot_config.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/time_util.h"
#include "services/autopilot_service/execution_timing.h"
#include "services/autopilot_service/supabase_state_service.h"

namespace vt {
namespace {

// The match is exact and case-sensitive. An event with no status, or with a status such as
// "Completed", counts as not completed and therefore stays eligible for execution.
bool is_status_completed(const Json& event) {
  return event.is_object() && event.contains("status") && event.at("status") == "completed";
}

// Returns a copy, so callers may keep the list while the cache changes. A missing key and a value
// that is not an array both give an empty list, which covers the executable and skipped lists:
// start_autopilot does not seed them, so they are absent after a failed retrieval.
Json list_or_empty(const Json& cache, const char* key) {
  if (cache.contains(key) && cache.at(key).is_array()) return cache.at(key);
  return Json::array();
}

}  // namespace

AutopilotService::AutopilotService(bool enable_supabase, AutopilotServiceDeps deps)
    : http_(deps.http ? deps.http : http::default_client()),
      clock_(deps.clock ? deps.clock : real_clock()),
      machine_offset_(deps.machine_offset ? deps.machine_offset
                                          : [](std::chrono::system_clock::time_point t, std::string* abbr) {
                                              return timeutil::machine_offset_at(t, abbr);
                                            }),
      log_(log::get("autopilot_service")),
      held_(log_) {
  // State store: kept only when it answers.
  if (enable_supabase) {
    try {
      auto store = deps.make_state_store ? deps.make_state_store()
                                         : std::make_unique<SupabaseStateService>("", "", http_, clock_);
      if (store && store->test_connection()) {
        supabase_service_ = std::move(store);
        log_->info("✅ Supabase state tracking enabled (autopilot_state + node_event)");
      } else {
        log_->warn("⚠️ Supabase connection failed - state tracking disabled");
        if (store && store->enabled()) {
          log_->info("The connection is tested again at each cycle's launch; answers are held until then");
          unreachable_store_ = std::move(store);
          store_just_tested_ = true;
        }
      }
    } catch (const std::exception& e) {
      log_->warn("⚠️ Failed to initialize Supabase service: {}", e.what());
    }
  } else {
    log_->info("📍 Supabase state tracking disabled");
  }

  // Orchestrator.
  OrchestratorFactory factory = deps.make_orchestrator ? *deps.make_orchestrator : default_orchestrator_factory();
  if (factory) {
    try {
      orchestrator_service_ = factory();
      if (orchestrator_service_) log_->info("✅ Orchestrator service enabled for event execution");
      else log_->warn("⚠️ Failed to initialize Orchestrator service: no orchestrator was built");
    } catch (const std::exception& e) {
      log_->warn("⚠️ Failed to initialize Orchestrator service: {}", e.what());
    }
  } else {
    // Only a build without the orchestrator says so; one that failed to build
    // it has logged why above.
    log_->warn("⚠️ OrchestratorService not available - event execution will be simulated");
    log_->info("📍 Orchestrator service not available - using simulation");
  }

  // Time zones.
  TimeZone user = AutopilotConfig::get_user_timezone();
  TimeZone server = AutopilotConfig::get_server_timezone();
  log_->info("AutopilotService initialized with timezone configuration:");
  log_->info("  User timezone: {} ({})", AutopilotConfig::USER_TIMEZONE, user.name());
  log_->info("  Server timezone: {} ({})", AutopilotConfig::SERVER_TIMEZONE, server.name());
  auto now = clock_->now();
  auto wall = now + machine_offset_(now, nullptr);  // the machine's wall-clock reading
  auto server_instant = server.from_local(
      TimeZone::LocalTime{std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch())},
      LocalTimeRule::kBeforeChange);
  log_->info("  Current server time: {}", server.iso_format(server_instant));
  log_->info("  Current user time: {}", user.iso_format(server_instant));

  if (orchestrator_service_) {
    log_->info("⚡ Event execution: Orchestrator service (Node ID: {})", AutopilotConfig::NODE_ID);
    log_->info("📚 Historical context: {} recent notes per task", AutopilotConfig::ORCHESTRATOR_CONTEXT_NOTES);
  } else {
    log_->info("🎭 Event execution: Simulation mode");
  }
  log_->info("AutopilotService initialized");
}

AutopilotService::~AutopilotService() = default;

// Gives the state's text value, the same form used as input for get_state_description, and not the
// name that enter_state_ writes to the log.
std::string AutopilotService::get_current_state() const { return autopilot_state_value(current_state_.load()); }

// Only raises the stop request. It does not touch current_state_, the cache or the event list, and
// the request stays in place until reset_autopilot calls cancel_.reset().
void AutopilotService::request_cancel() { cancel_.request_stop(); }

std::string AutopilotService::local_now_iso_() const { return timeutil::iso_local(clock_->now()); }

std::string AutopilotService::utc_now_iso_() const {
  // Flooring cuts the time to whole microseconds instead of rounding it up, so a reading ending in
  // .1234567 s is written from .123456 and the stamp cannot lie ahead of the clock.
  return timeutil::iso_utc_with_offset(std::chrono::floor<std::chrono::microseconds>(clock_->now()));
}

void AutopilotService::pause_(double seconds) {
  // Converts to whole microseconds, so 0.5 becomes 500000 and anything below one microsecond is
  // dropped. Sleeping goes through cancel_ and clock_ so that the stop request and an injected
  // clock both take part; a direct thread sleep in a step would bypass them.
  cancel_.sleep_for(*clock_, std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// --- marks ---

void AutopilotService::_mark_state_in_progress(AutopilotState state, const std::string& log_message) {
  // The store is addressed by the state's description text, so changing a description also changes
  // which entry is updated. The result is discarded on purpose: a refused write must not change
  // the course of the cycle.
  if (supabase_service_)
    (void)supabase_service_->update_state_status(get_state_description(autopilot_state_value(state)),
                                                 "in progress", log_message);
}

// "Completed" means that the step has ended, not that it succeeded. Steps that fail call this as
// well, and the message is what tells the two apart.
void AutopilotService::_mark_state_completed(AutopilotState state, const std::string& log_message) {
  if (supabase_service_)
    (void)supabase_service_->update_state_status(get_state_description(autopilot_state_value(state)), "completed",
                                                 log_message);
}

// Single route by which the three node event helpers and the "queued" mark reach the store. It
// does nothing when tracking is off, and it does not change the event objects held in data_cache_
// or events_.
void AutopilotService::_update_node_event_status(const Json& event_id, const std::string& status,
                                                 const std::string& log_message) {
  if (supabase_service_) (void)supabase_service_->update_node_event_status(Json(event_id), status, log_message);
}

void AutopilotService::_mark_node_event_in_progress(const Json& event_id, const std::string& log_message) {
  _update_node_event_status(event_id, "in progress", log_message);
}

void AutopilotService::_mark_node_event_completed(const Json& event_id, const std::string& log_message) {
  record_final_mark_(event_id, "completed", log_message);
}

void AutopilotService::_mark_node_event_failed(const Json& event_id, const std::string& log_message) {
  record_final_mark_(event_id, "failed", log_message);
}

// --- results the store did not take ---

bool AutopilotService::_record_note(const Json& event_id, const Json& task_id, const std::string& note) {
  if (!supabase_service_ && !unreachable_store_) return false;  // no store configured: nothing to keep
  if (supabase_service_ && !held_.holds(event_id) && supabase_service_->create_node_note(event_id, note, task_id))
    return true;
  held_.hold_note(event_id, task_id, note);
  print_line("    📥 The state store did not take the note; it is held for a later cycle");
  return false;
}

void AutopilotService::record_final_mark_(const Json& event_id, const std::string& status,
                                          const std::string& log_message) {
  if (status == "completed") held_.completed(event_id);
  if (!supabase_service_ && !unreachable_store_) return;
  if (supabase_service_ && !held_.holds(event_id) &&
      supabase_service_->update_node_event_status(event_id, status, log_message))
    return;
  held_.hold_mark(event_id, status, log_message);
  log_->warn("Event {} is {}, but the state store did not take the mark; it is held for a later cycle",
             value_text(event_id), status);
}

void AutopilotService::reconnect_state_store_() {
  if (!unreachable_store_) return;
  if (std::exchange(store_just_tested_, false)) return;
  if (!unreachable_store_->test_connection()) {
    log_->warn("⚠️ Supabase still unreachable - state tracking stays off for this cycle ({} events' results held)",
               held_.held_events());
    return;
  }
  supabase_service_ = std::move(unreachable_store_);
  log_->info("✅ Supabase reachable again - state tracking enabled (autopilot_state + node_event)");
  print_line("✅ The state store answers again: state tracking is back on");
}

void AutopilotService::write_held_results_() {
  if (!supabase_service_ || held_.held_events() == 0) return;
  const std::size_t before = held_.held_events();
  HeldResults::Store store{
      [this](const Json& id, const std::string& note, const Json& task) {
        return supabase_service_->create_node_note(id, note, task);
      },
      [this](const Json& id, const std::string& status, const std::string& log) {
        return supabase_service_->update_node_event_status(id, status, log);
      }};
  const std::size_t written = held_.write(store);
  if (written > 0) {
    log_->info("📝 Wrote the held results of {} of {} events to the state store", written, before);
    print_line(fmt::format("📝 Wrote the held results of {} events to the state store", written));
  }
  if (held_.held_events() > 0)
    log_->warn("⚠️ The results of {} events are still held for the state store", held_.held_events());
}

void AutopilotService::enter_state_(AutopilotState state, const std::string& header, const std::string& what,
                                    const std::string& in_progress_text) {
  // current_state_ is set before the store is written, so a caller asking for the state sees the
  // new one even while the store call is still under way. Each call should be paired with a
  // _mark_state_completed on every path out of the step, or the store keeps showing "in progress".
  print_line(header);
  log_->info("State: {} - {}", autopilot_state_name(state), what);
  current_state_ = state;
  _mark_state_in_progress(state, in_progress_text);
}

// --- the cycle ---

Json AutopilotService::start_autopilot() {
  log_->info("Starting autopilot finite state machine");
  reconnect_state_store_();
  write_held_results_();
  print_line("🚀 Launching autopilot server...");
  log_->info("State: LAUNCH - Launching autopilot server");
  _mark_state_in_progress(AutopilotState::LAUNCH, "Autopilot server launching");

  print_line("📥 Downloading data into local cache memory...");
  log_->info("Downloading data into local cache memory");
  data_cache_ = Json::object();
  data_cache_["tasks"] = Json::array();
  data_cache_["events"] = Json::array();
  data_cache_["workflows"] = Json::array();
  data_cache_["notes"] = Json::array();
  data_cache_["account_info"] = Json::object();
  data_cache_["conversation_history"] = Json::array();
  data_cache_["schedule"] = Json::object();

  print_line("🔄 Transitioning to parallel data processing operations...");
  log_->info("Branching into parallel operations");

  _get_task_list();
  _get_event_workflows();
  _get_notes();
  _get_updated_account_info();
  _get_conversation_history();
  _get_current_schedule();

  _create_events_for_tasks();
  _create_system_event_update_schedule();
  _create_system_event_cleanup_memory();
  _create_system_event_reflection();

  _execute_events_for_current_session();  // ends by running REST

  _mark_state_completed(AutopilotState::LAUNCH, "Autopilot server launched successfully");
  // Once more at the end: a single cycle (start-cycle) has no next launch.
  write_held_results_();
  if (held_.held_events() > 0)
    print_line(fmt::format("⚠️ The results of {} events wait for the state store: the next cycle of this process "
                           "writes them; they are lost if it ends first",
                           held_.held_events()));
  Json result = Json::object();
  result["status"] = "success";
  result["message"] = "Data download initiated";
  return result;
}

void AutopilotService::_rest() {
  print_line("😴 Autopilot entering rest state...");
  log_->info("State: REST - Autopilot cycle complete, entering rest state");
  // REST is set directly instead of through enter_state_, so the store receives a single
  // "completed" write for it and no "in progress" one.
  current_state_ = AutopilotState::REST;
  _mark_state_completed(AutopilotState::REST, "Autopilot cycle completed successfully");
}

Json AutopilotService::get_session_summary() const {
  Json summary = Json::object();
  summary["current_state"] = get_current_state();
  Json keys = Json::array();
  // Lists the key names alone, which keeps the summary small however much data the cache holds.
  for (auto it = data_cache_.begin(); it != data_cache_.end(); ++it) keys.push_back(it.key());
  summary["data_cache_keys"] = keys;
  // This count and the "total" below measure different things: events_ holds executable task
  // events plus system events, while "total" counts every received workflow event, skipped ones
  // included.
  summary["events_count"] = events_.size();
  summary["session_data"] = session_data_;

  Json node_events = Json::object();
  Json workflows = list_or_empty(data_cache_, "workflows");
  node_events["total"] = workflows.size();
  node_events["by_task"] = Json::object();
  node_events["by_status"] = Json::object();
  if (!workflows.empty()) {
    Json ids = Json::array();
    for (const auto& event : workflows) {
      // Events without a task are left out of by_task but still counted in by_status, so the
      // by_task counts can add up to less than the total.
      if (has_value(event, "task_id")) {
        std::string task = value_text(event.at("task_id"));
        node_events["by_task"][task] = node_events["by_task"].value(task, 0) + 1;
      }
      std::string status = field_text(event, "status", "unknown");
      // Tallies by reading the old count, or 0 for a new key, and adding one. Statuses "pending",
      // "completed", "pending" give {"pending": 2, "completed": 1}.
      node_events["by_status"][status] = node_events["by_status"].value(status, 0) + 1;
      if (has_value(event, "id")) ids.push_back(event.at("id"));
    }
    // Present only when there were workflow events, so readers of the summary must allow for the
    // key being absent. The two count objects are always there, if need be empty.
    node_events["event_ids"] = ids;
  }
  summary["node_events_summary"] = node_events;
  return summary;
}

Json AutopilotService::reset_autopilot() {
  log_->info("Resetting autopilot to initial state");
  log_->info("Resetting all states to 'not started'");
  if (supabase_service_) {
    // Writes one "not started" entry per state with its own message. This comes before the
    // in-memory reset and apart from reset_all_states below, and it is skipped when tracking is
    // off.
    for (AutopilotState state : kAutopilotStates) {
      std::string value = autopilot_state_value(state);
      (void)supabase_service_->update_state_status(get_state_description(value), "not started",
                                                   "Session reset - " + value + " set to not started");
    }
  }
  print_line("🔄 All states reset to 'not started'");
  current_state_ = AutopilotState::LAUNCH;
  data_cache_ = Json::object();
  session_data_ = Json::object();
  // events_ has to be emptied together with the cache. start_autopilot rebuilds data_cache_ but
  // does not clear this list, and the creation steps only append to it.
  events_ = Json::array();
  // Clears an earlier stop request; without this it would still be in force for the pauses of the
  // next cycle.
  cancel_.reset();
  if (supabase_service_) (void)supabase_service_->reset_all_states();
  print_line("🔄 Autopilot reset to initial state");
  Json result = Json::object();
  result["status"] = "reset";
  result["message"] = "Autopilot reset successfully";
  return result;
}

// --- cloud requests ---

http::Response AutopilotService::brevane_request_(const std::string& method, const std::string& url,
                                                  const std::optional<Json>& body) {
  // Shared by all Brevane calls, so the headers and the time limit in seconds are set in one
  // place. A body of std::nullopt leaves the request body unset, which differs from sending an
  // empty JSON object. Callers must examine the response themselves, either with cloud_answer_ok_
  // or with their own checks.
  http::Request request;
  request.method = method;
  request.url = url;
  for (const auto& [name, value] : AutopilotConfig::get_brevane_headers()) request.header(name, value);
  if (body) request.body = body->dump();
  request.timeout = std::chrono::seconds(AutopilotConfig::BREVANE_TIMEOUT);
  return http_->send(request);
}

// --- data branch ---

void AutopilotService::_get_task_list() {
  enter_state_(AutopilotState::GET_TASK_LIST, "📋 Getting task list...", "Retrieving task list",
               "Retrieving task list");
  // No request is made here: after the pause a built-in list of two tasks is stored, and the
  // closing message reads "Retrieved 2 tasks".
  pause_(2.0);
  Json tasks = Json::array();
  tasks.push_back({{"id", 1}, {"name", "Task 1"}, {"priority", "high"}});
  tasks.push_back({{"id", 2}, {"name", "Task 2"}, {"priority", "medium"}});
  data_cache_["tasks"] = tasks;
  _mark_state_completed(AutopilotState::GET_TASK_LIST, fmt::format("Retrieved {} tasks", tasks.size()));
}

bool AutopilotService::cloud_answer_ok_(AutopilotState state, const http::Response& response, const std::string& logged,
                                        const std::optional<std::string>& printed) {
  // On false the state has already been closed with the cause, so the caller must simply return;
  // marking it again would overwrite that text. A timeout is checked first so that it gets its own
  // wording instead of the general transport message. Passing std::nullopt for printed keeps the
  // failure off the console, while the log entry is still written.
  if (response.is_timeout()) {
    log_->error("{} timed out", logged);
    if (printed) print_line(fmt::format("  ⏰ {} timed out after {}s", *printed, AutopilotConfig::BREVANE_TIMEOUT));
    _mark_state_completed(state, "API call timed out");
    return false;
  }
  if (!response.transport_ok()) {
    log_->error("{} failed: {}", logged, response.error_message);
    if (printed) print_line("  ❌ " + *printed + " failed: " + response.error_message);
    _mark_state_completed(state, "API call failed: " + response.error_message);
    return false;
  }
  // Exactly 200 is accepted. Other success codes such as 201 or 204 are handled as failures too.
  if (response.status != 200) {
    log_->error("{} failed with status {}: {}", logged, response.status, response.body);
    if (printed) print_line(fmt::format("  ❌ {} failed with status {}", *printed, response.status));
    _mark_state_completed(state, fmt::format("API call failed with status {}", response.status));
    return false;
  }
  return true;
}

std::vector<Json> AutopilotService::_fetch_existing_events() {
  // Does its own response checks instead of using cloud_answer_ok_, because that would close the
  // caller's state in the middle of its step. Every failure gives an empty list, so the caller
  // cannot tell a failed request from a person without events; the log holds the difference.
  log_->info("Making GET request to fetch existing node events");
  try {
    auto response = brevane_request_("GET", AutopilotConfig::get_brevane_list_events_url(), std::nullopt);
    if (response.is_timeout()) {
      log_->error("GET request to Brevane API timed out");
      return {};
    }
    if (!response.transport_ok()) {
      log_->error("GET request to Brevane API failed: {}", response.error_message);
      return {};
    }
    if (response.status != 200) {
      log_->error("GET request failed with status {}: {}", response.status, response.body);
      return {};
    }
    Json body = vt::parse_json(response.body);
    if (!body.is_array()) {
      log_->warn("GET request returned unexpected format: {}", body.type_name());
      return {};
    }
    std::vector<Json> mine;
    for (const auto& event : body) {
      // The answer may contain other people's events, so they are filtered here. The id must be a
      // JSON string equal to PERSON_ID; an event carrying it as a number is dropped, and the type
      // check keeps get<std::string>() from throwing.
      if (event.is_object() && event.contains("person_id") && event.at("person_id").is_string() &&
          event.at("person_id").get<std::string>() == AutopilotConfig::PERSON_ID)
        mine.push_back(event);
    }
    log_->info("GET request found {} events for person {}", mine.size(), AutopilotConfig::PERSON_ID);
    return mine;
  } catch (const std::exception& e) {
    log_->error("Unexpected error during GET request: {}", e.what());
    return {};
  }
}

void AutopilotService::_get_event_workflows() {
  const auto state = AutopilotState::GET_EVENT_WORKFLOWS;
  enter_state_(state, "🔄 Getting event workflows for each task...", "Retrieving event workflows",
               "Retrieving event workflows");
  if (!AutopilotConfig::is_brevane_configured()) {
    log_->error("Brevane API not configured: Missing PERSON_ID or BREVANE_TOKEN");
    _mark_state_completed(state, "Failed - Brevane API not configured");
    return;
  }
  log_->info("Making API call to Brevane service for person ID: {}", AutopilotConfig::PERSON_ID);
  try {
    Json request_body = Json::object();
    request_body["person_id"] = AutopilotConfig::PERSON_ID;
    request_body["time_delta"] = 2;
    auto response = brevane_request_("POST", AutopilotConfig::get_brevane_create_events_url(), request_body);
    if (!cloud_answer_ok_(state, response, "Brevane API call", std::nullopt)) return;
    Json body = vt::parse_json(response.body);
    if (!body.is_object()) throw std::runtime_error(std::string("answer is a JSON ") + body.type_name() + ", not an object");
    bool success = body.contains("success") && body.at("success").is_boolean() && body.at("success").get<bool>();
    if (!success) {
      std::string message = body.contains("message") && !body.at("message").is_null()
                                ? value_text(body.at("message"))
                                : "Unknown error";
      log_->error("Brevane API returned unsuccessful response: {}", message);
      _mark_state_completed(state, "API error: " + message);
      return;
    }
    std::vector<Json> received;
    if (body.contains("data") && !body.at("data").is_null()) {
      const auto& data = body.at("data");
      if (!data.is_object()) throw std::runtime_error("'data' is not an object");
      if (data.contains("created") && !data.at("created").is_null()) {
        if (!data.at("created").is_array()) throw std::runtime_error("'created' is not a list");
        for (const auto& event : data.at("created")) received.push_back(event);
      }
    }
    for (const auto& event : received)
      if (!event.is_object()) throw std::runtime_error("an event is not an object");

    if (received.empty()) {
      log_->info("No new events created by POST request, fetching existing events...");
      print_line("  📋 No new events created, checking for existing events...");
      received = _fetch_existing_events();
      if (!received.empty()) {
        log_->info("Retrieved {} existing events from Brevane API", received.size());
        print_line(fmt::format("  📋 Found {} existing events", received.size()));
      } else {
        log_->warn("No existing events found either");
        print_line("  ⚠️ No existing events found");
      }
    }

    Json workflows = Json::array();
    Json executable = Json::array();
    Json skipped = Json::array();
    if (!received.empty()) {
      for (const auto& event : received) {
        workflows.push_back(event);
        std::string id = field_text(event, "id", "unknown");
        std::string summary = field_text(event, "summary", "No summary");
        if (is_status_completed(event)) {
          print_line(fmt::format("    ⏭️ Skipping completed event {}: {}", id, summary));
          log_->info("Skipping completed event {}: {}", id, summary);
          skipped.push_back(event);
        } else if (has_value(event, "id") && held_.ran_here(event.at("id"))) {
          // Listed as unfinished only because its record lags: running it
          // again would do its work twice.
          print_line(fmt::format("    ⏭️ Skipping event {} (ran already, its record is on its way): {}", id, summary));
          log_->info("Skipping event {}: it ran in this autopilot already (status listed: {})", id,
                     field_text(event, "status", "unknown"));
          skipped.push_back(event);
        } else {
          log_->debug("Including event {} with status '{}': {}", id, field_text(event, "status", "unknown"), summary);
          executable.push_back(event);
        }
      }
      log_->info("Successfully retrieved {} workflow events from Brevane API", received.size());
      print_line(fmt::format("  📋 Retrieved {} workflow events from API", received.size()));
      if (!skipped.empty()) {
        print_line(fmt::format("  ⏭️ Skipped {} already completed events", skipped.size()));
        log_->info("Skipped {} completed events", skipped.size());
      }
      if (!executable.empty()) {
        print_line(fmt::format("  ✅ {} events eligible for execution", executable.size()));
        log_->info("{} events eligible for execution", executable.size());
      } else {
        print_line("  ⚠️ No executable events found (all events already completed)");
        log_->warn("No executable events found - all events already completed");
      }
    }
    data_cache_["workflows"] = workflows;
    data_cache_["executable_workflows"] = executable;
    data_cache_["skipped_workflows"] = skipped;
    for (const auto& event : executable) events_.push_back(event);

    if (!executable.empty()) {
      std::vector<std::pair<std::string, int>> per_task;
      for (const auto& event : executable) {
        std::string task = field_text(event, "task_id", "None");
        auto it = std::find_if(per_task.begin(), per_task.end(), [&](const auto& p) { return p.first == task; });
        if (it == per_task.end()) per_task.emplace_back(task, 1);
        else ++it->second;
        if (has_value(event, "id"))
          _update_node_event_status(event.at("id"), "queued",
                                    "Event queued for autopilot execution - " + field_text(event, "summary", "No summary"));
      }
      for (const auto& [task, count] : per_task)
        print_line(fmt::format("    Task {}: {} events queued for execution", task, count));
    }

    if (!received.empty()) {
      _mark_state_completed(state, fmt::format("Retrieved {} events from API: {} queued, {} skipped (completed)",
                                               received.size(), executable.size(), skipped.size()));
    } else {
      _mark_state_completed(state, "No workflow events found - both create and fetch returned empty");
    }
  } catch (const std::exception& e) {
    log_->error("Unexpected error during workflow retrieval: {}", e.what());
    _mark_state_completed(state, std::string("Unexpected error: ") + e.what());
  }
}

void AutopilotService::_get_notes() {
  enter_state_(AutopilotState::GET_NOTES, "📝 Getting notes for each task...", "Retrieving task notes",
               "Retrieving task notes");
  pause_(1.0);
  // The notes are built in and refer to task ids 1 and 2, the same ids that _get_task_list stores,
  // so the two lists should be changed together.
  Json notes = Json::array();
  notes.push_back({{"task_id", 1}, {"note", "Important task requiring immediate attention"}});
  notes.push_back({{"task_id", 2}, {"note", "Task with dependencies on external resources"}});
  data_cache_["notes"] = notes;
  _mark_state_completed(AutopilotState::GET_NOTES, fmt::format("Retrieved notes for {} tasks", notes.size()));
}

void AutopilotService::_get_updated_account_info() {
  enter_state_(AutopilotState::GET_UPDATED_ACCOUNT_INFO, "👤 Getting updated account info...",
               "Retrieving account information", "Retrieving account information");
  pause_(1.8);
  // Filled with fixed values apart from last_login, which takes the clock's local time at this
  // moment. user_id is a string, not a number.
  Json info = Json::object();
  info["user_id"] = "12345";
  info["username"] = "autopilot_user";
  info["permissions"] = {"read", "write", "execute"};
  info["last_login"] = local_now_iso_();
  data_cache_["account_info"] = info;
  _mark_state_completed(AutopilotState::GET_UPDATED_ACCOUNT_INFO, "Account information retrieved");
}

void AutopilotService::_get_conversation_history() {
  const auto state = AutopilotState::GET_CONVERSATION_HISTORY;
  enter_state_(state, "💬 Getting last N conversation history for each task...", "Retrieving conversation history",
               "Retrieving conversation history");
  if (!AutopilotConfig::is_brevane_configured()) {
    log_->error("Brevane API not configured: Missing PERSON_ID or BREVANE_TOKEN");
    _mark_state_completed(state, "Failed - Brevane API not configured");
    return;
  }
  const std::string id = AutopilotConfig::NODE_HOST_AUTOPILOT_ID;
  if (id.empty()) {
    log_->error("NODE_HOST_AUTOPILOT_ID not configured for conversation history retrieval");
    _mark_state_completed(state, "Failed - NODE_HOST_AUTOPILOT_ID not configured");
    return;
  }
  try {
    std::string url = AutopilotConfig::get_brevane_api_url("node-chat/sessions/autopilot/" + http::url_encode(id));
    log_->info("Making POST request to retrieve conversation history for NODE_HOST_AUTOPILOT_ID: {}", id);
    print_line("  🌐 Calling Brevane API: " + url);
    auto response = brevane_request_("POST", url, std::nullopt);
    if (!cloud_answer_ok_(state, response, "Brevane API call", "API call")) return;
    Json body = vt::parse_json(response.body);
    log_->info("Successfully triggered conversation history initialization for NODE_HOST_AUTOPILOT_ID: {}", id);
    print_line("  ✅ Conversation history initialization triggered successfully");
    Json history = Json::object();
    history["status"] = "initialized";
    history["node_id"] = id;
    history["initialized_at"] = local_now_iso_();
    history["api_response"] = body;
    data_cache_["conversation_history"] = history;
    _mark_state_completed(state, "Conversation history system initialized for NODE_HOST_AUTOPILOT_ID: " + id);
  } catch (const std::exception& e) {
    log_->error("Unexpected error during conversation history retrieval: {}", e.what());
    print_line(std::string("  ❌ Unexpected error: ") + e.what());
    _mark_state_completed(state, std::string("Unexpected error: ") + e.what());
  }
}

void AutopilotService::_get_current_schedule() {
  enter_state_(AutopilotState::GET_CURRENT_SCHEDULE, "📅 Getting current schedule...", "Retrieving current schedule",
               "Retrieving current schedule");
  pause_(4.3);
  // Apart from current_time the schedule is fixed, and no request is made. The time is read after
  // the pause, so it reflects the end of the wait.
  Json schedule = Json::object();
  schedule["current_time"] = local_now_iso_();
  schedule["upcoming_events"] = {"Event 1", "Event 2"};
  schedule["scheduled_tasks"] = {"Scheduled Task 1", "Scheduled Task 2"};
  data_cache_["schedule"] = schedule;
  _mark_state_completed(AutopilotState::GET_CURRENT_SCHEDULE, "Current schedule retrieved");
}

// --- event branch ---

void AutopilotService::_create_events_for_tasks() {
  const auto state = AutopilotState::CREATE_EVENTS_FOR_TASKS;
  enter_state_(state, "🎯 Processing events for each task...", "Processing task events", "Processing events for tasks");
  // This step only reports. _get_event_workflows has already put the executable events into
  // events_, so pushing them here would queue them twice. With 2 executable and 1 skipped, n is 3
  // and the closing text reads "Processed 3 task events from Brevane API: 2 executable, 1 skipped
  // (completed)".
  Json executable = list_or_empty(data_cache_, "executable_workflows");
  Json skipped = list_or_empty(data_cache_, "skipped_workflows");
  size_t m = executable.size(), k = skipped.size(), n = m + k;
  if (n > 0) {
    print_line("  📋 Processing workflow events from Brevane API:");
    print_line(fmt::format("    📊 Total events retrieved: {}", n));
    if (k > 0) print_line(fmt::format("    ⏭️ Already completed (skipped): {}", k));
    if (m > 0) {
      print_line(fmt::format("    ⚡ Ready for execution: {}", m));
      // Groups in order of first appearance, as the count in _get_event_workflows does, so both
      // console listings show the tasks in the same order.
      std::vector<std::pair<std::string, std::vector<Json>>> groups;
      for (const auto& event : executable) {
        std::string task = field_text(event, "task_id", "None");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == task; });
        if (it == groups.end()) groups.push_back({task, {event}});
        else it->second.push_back(event);
      }
      for (const auto& [task, list] : groups) {
        print_line(fmt::format("      Task {}: {} events ready for execution", task, list.size()));
        for (const auto& event : list)
          print_line(fmt::format("        - {} (ID: {}) (status: {})", field_text(event, "summary", "No summary"),
                                 field_text(event, "id", "None"), field_text(event, "status", "unknown")));
      }
    } else {
      print_line(fmt::format("    ⚠️ No executable events found (all {} events already completed)", k));
    }
    _mark_state_completed(state, fmt::format("Processed {} task events from Brevane API: {} executable, {} skipped (completed)",
                                             n, m, k));
  } else {
    // Also reached when the retrieval step failed, since the lists are then absent and read as
    // empty. The cause is in the text of GET_EVENT_WORKFLOWS, not here.
    log_->warn("No workflow events found from Brevane API");
    print_line("  ⚠️ No workflow events found to process");
    _mark_state_completed(state, "No task events found from Brevane API");
  }
}

void AutopilotService::_create_system_event_update_schedule() {
  const auto state = AutopilotState::CREATE_SYSTEM_EVENT_UPDATE_SCHEDULE;
  enter_state_(state, "📊 Creating system event to update schedule...", "Creating schedule update event",
               "Creating schedule update event");
  pause_(0.5);
  // System events carry a fixed id and a type of "system_event", unlike task events, whose fields
  // come from the cloud. The fixed id means that a second cycle without a reset in between appends
  // an event with the same id.
  Json event = Json::object();
  event["id"] = "schedule_update_event";
  event["type"] = "system_event";
  event["action"] = "update_schedule";
  event["created_at"] = local_now_iso_();
  events_.push_back(event);
  _mark_state_completed(state, "Schedule update event created");
}

void AutopilotService::_create_system_event_cleanup_memory() {
  const auto state = AutopilotState::CREATE_SYSTEM_EVENT_CLEANUP_MEMORY;
  enter_state_(state, "🧹 Creating system event to clean up memory...", "Creating memory cleanup event",
               "Creating memory cleanup event");
  if (!AutopilotConfig::is_brevane_configured()) {
    log_->error("Brevane API not configured: Missing PERSON_ID or BREVANE_TOKEN");
    _mark_state_completed(state, "Failed - Brevane API not configured");
    return;
  }
  try {
    // One local copy feeds the path, the messages and the event, so they agree on the number. With
    // 30 days the path is node-task-events/cleanup/30.
    long long days = AutopilotConfig::CLEANUP_DAYS;
    std::string url = AutopilotConfig::get_brevane_api_url(fmt::format("node-task-events/cleanup/{}", days));
    log_->info("Making DELETE request to Brevane cleanup API: {}", url);
    print_line(fmt::format("  🌐 Calling Brevane cleanup API for {} days: {}", days, url));
    // The deletion is requested right here, while the event is being created. The event is added
    // afterwards as a record with api_call "completed", and after a failed call none is added, so
    // events_ may hold one system event fewer.
    auto response = brevane_request_("DELETE", url, std::nullopt);
    if (!cloud_answer_ok_(state, response, "Brevane cleanup API call", "Cleanup API call")) return;
    log_->info("Successfully triggered Brevane memory cleanup");
    print_line("  ✅ Memory cleanup triggered successfully in the cloud");
    Json event = Json::object();
    event["id"] = "memory_cleanup_event";
    event["type"] = "system_event";
    event["action"] = "cleanup_memory";
    event["api_call"] = "completed";
    event["cleanup_days"] = days;
    event["created_at"] = local_now_iso_();
    events_.push_back(event);
    _mark_state_completed(state, fmt::format("Memory cleanup event created and API call completed for {} days", days));
  } catch (const std::exception& e) {
    log_->error("Unexpected error during memory cleanup: {}", e.what());
    print_line(std::string("  ❌ Unexpected error: ") + e.what());
    _mark_state_completed(state, std::string("Unexpected error: ") + e.what());
  }
}

void AutopilotService::_create_system_event_reflection() {
  const auto state = AutopilotState::CREATE_SYSTEM_EVENT_REFLECTION;
  enter_state_(state, "🤔 Creating system event for reflection...", "Creating reflection event",
               "Creating reflection event");
  pause_(0.7);
  // Appended last of the events created in the cycle, so it sits behind the task events and the
  // other system events in events_.
  Json event = Json::object();
  event["id"] = "reflection_event";
  event["type"] = "system_event";
  event["action"] = "reflection";
  event["created_at"] = local_now_iso_();
  events_.push_back(event);
  _mark_state_completed(state, "Reflection event created");
}

}  // namespace vt
