// The execution state of the cycle: each executable event at its time, with the
// orchestrator or simulated, one retry after a failure, then the system events
// and the session's execution summary.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/autopilot_config.h"
#include "platform/json.h"
#include "platform/value_text.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/autopilot_service/autopilot_service.h"
#include "services/autopilot_service/execution_timing.h"
#include "services/autopilot_service/supabase_state_service.h"

namespace vt {
namespace {

const std::string kRule(50, '=');
// Comes on top of the limit given to cut(), so a shortened text is 15 characters longer than that
// limit.
const char* kTruncated = "... [truncated]";

// A field that is missing or null shows as the stand-in.
std::string field_or(const Json& record, const char* key, const std::string& stand_in) {
  if (!record.is_object() || !record.contains(key) || record.at(key).is_null()) return stand_in;
  return value_text(record.at(key));
}

// Gives the value with its JSON type kept, and null for a missing key or a record that is no
// object, so callers cannot tell missing from null.
Json field_value(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return nullptr;
  return record.at(key);
}

std::string cut(const std::string& text, size_t limit) {
  // A text of exactly the limit stays whole. With a limit of 300, a text of 400 characters becomes
  // its first 300 plus the marker.
  if (text::char_count(text) <= limit) return text;
  return text::first_chars(text, limit) + kTruncated;
}

// "{YYYY-MM-DD HH:MM:SS} UTC" from the fields of an ISO-8601 text, unconverted.
std::string display_time(const Json& record) {
  if (!record.contains("created_at") || record.at("created_at").is_null()) return "Unknown time";
  const auto& value = record.at("created_at");
  // A value that is not a string is turned into its JSON text, so that it can still be shown if it
  // does not parse as a time.
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  try {
    auto parsed = timing::parse_iso8601(text);
    // The ISO text is cut at fixed places, characters 0 to 9 for the date and 11 to 18 for the
    // time, so "2024-05-01T09:30:00..." becomes "2024-05-01 09:30:00 UTC". Fractions of a second
    // are dropped first.
    std::string iso = timeutil::iso_utc_with_offset(std::chrono::floor<std::chrono::seconds>(parsed.fields));
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
  } catch (const std::exception&) {
    // A time that cannot be read is shown as it came, so one bad record does not cost the whole
    // block.
    return text;
  }
}

}  // namespace

// Builds the block that _build_event_prompt puts into the prompt. No messages give an empty
// string, which that method takes as "leave the block out", so no bare heading appears.
std::string AutopilotService::_format_conversation_history(const std::vector<Json>& messages) {
  if (messages.empty()) return "";
  std::vector<std::string> lines = {"CONVERSATION HISTORY:", "Recent conversations for this task:", kRule};
  int n = 0;
  // Walks the list backwards: the last message given becomes [1].
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& message = *it;
    std::string speaker;
    // A missing sender reads "User (Unknown)", a null or empty one plain "Unknown". Numbers and
    // booleans are kept out of the emptiness test, so a sender of 0 reads "User (0)".
    if (!message.contains("initiator_id")) speaker = "User (Unknown)";
    else if (json_is_empty(message.at("initiator_id")) && !message.at("initiator_id").is_number() &&
             !message.at("initiator_id").is_boolean())
      speaker = "Unknown";
    else speaker = "User (" + value_text(message.at("initiator_id")) + ")";
    std::string recipient;
    // The arrow appears only for a recipient worth naming; missing, null, empty and "Unknown" all
    // leave it out.
    if (message.contains("recipient_id") && !message.at("recipient_id").is_null()) {
      std::string r = value_text(message.at("recipient_id"));
      if (!r.empty() && r != "Unknown") recipient = " → " + r;
    }
    std::string body;
    // Missing content gives an empty body, null a note that it is unavailable, and a string is
    // taken as it is, even when empty. Of the other types, an empty one gives "[Empty message]"
    // and the rest show as JSON text.
    if (!message.contains("message")) body = "";
    else if (message.at("message").is_null()) body = "[Message content unavailable]";
    else if (message.at("message").is_string()) body = message.at("message").get<std::string>();
    else body = json_is_empty(message.at("message")) ? "[Empty message]" : message.at("message").dump();
    // The leading line break and the one added when the lines are joined leave a blank line before
    // each entry.
    lines.push_back(fmt::format("\n[{}] {}{} - {}:", ++n, speaker, recipient, display_time(message)));
    lines.push_back(cut(body, 300));
  }
  lines.push_back(kRule);
  lines.push_back("END CONVERSATION HISTORY\n");
  std::string out;
  // The line break goes between lines only, none before the first.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Same layout as the conversation block, but the notes keep the order they are given in and may
// run to 500 characters each.
std::string AutopilotService::_format_historical_notes(const std::vector<Json>& notes) {
  if (notes.empty()) return "";
  std::vector<std::string> lines = {"HISTORICAL CONTEXT:", "Previous actions and responses for this task:", kRule};
  int n = 0;
  for (const Json& note : notes) {
    // "Unknown" stands for a missing event id only; one that is present but null goes through
    // value_text.
    std::string event_id = note.contains("event_id") ? value_text(note.at("event_id")) : "Unknown";
    std::string body;
    // A missing or null note leaves the body empty, yet its heading is still listed and numbered.
    if (note.contains("note") && !note.at("note").is_null()) body = value_text(note.at("note"));
    lines.push_back(fmt::format("\n[{}] Event {} - {}:", ++n, event_id, display_time(note)));
    lines.push_back(cut(body, 500));
  }
  lines.push_back(kRule);
  lines.push_back("END HISTORICAL CONTEXT\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Joins the parts in a fixed order: task text, conversation, notes, then the ids. A part that is
// empty or null is left out with its heading and hint, which is how the caller keeps the task and
// event ids out of a retry prompt.
std::string AutopilotService::_build_event_prompt(const std::string& summary, const std::string& description,
                                                  const std::string& conversation_block,
                                                  const std::string& notes_block, const std::string& session_id,
                                                  const Json& task_id, const Json& event_id) {
  std::string prompt = "Task: " + summary + "\nDescription: " + description;
  if (!conversation_block.empty()) prompt += "\n\n" + conversation_block;
  if (!notes_block.empty()) prompt += "\n\n" + notes_block;
  if (!session_id.empty())
    prompt += "\n\nCHAT SESSION ID: " + session_id +
              "\n(Use this session ID if you need to add new conversation messages or respond to existing ones)\n";
  if (!task_id.is_null())
    prompt += "\n\nTASK ID: " + value_text(task_id) +
              "\n(Use this task ID if you need to reference the task in your response)\n";
  if (!event_id.is_null())
    prompt += "\n\nEVENT ID: " + value_text(event_id) +
              "\n(Use this event ID if you need to reference the event in your response)\n";
  return prompt;
}

// Gives the seconds until the event is due; zero or less means due now. The clock is read once, so
// the machine's offset and the wait are worked out for the same moment.
double AutopilotService::_calculate_wait_time(const std::string& execution_time_str) {
  auto now = clock_->now();
  timing::WaitContext context;
  context.user_timezone_setting = AutopilotConfig::USER_TIMEZONE;
  context.server_timezone_setting = AutopilotConfig::SERVER_TIMEZONE;
  context.user_zone = [] { return AutopilotConfig::get_user_timezone(); };
  // The call also fills in the zone name through the pointer, so it has to come before the context
  // is used.
  context.machine_offset = machine_offset_(now, &context.machine_zone_name);
  return timing::calculate_wait_time(execution_time_str, now, context, *log_);
}

// Returns true when the event should run now, either because it is due or because the wait ran to
// its end, and false when the wait was broken off. On false the caller starts no further event.
bool AutopilotService::_wait_until_execution_time(const std::string& execution_time_str,
                                                  const std::string& event_id) {
  double s = _calculate_wait_time(execution_time_str);
  if (s <= 0) {
    log_->info("Event {} execution time reached or passed, executing immediately", event_id);
    print_line("    ⚡ Execution time reached, executing immediately...");
    return true;
  }
  // Picks the largest unit that reaches 1: 5400 s shows as 1.50 hours, 3599 s as 59.98 minutes, 45
  // s as 45.00 seconds.
  if (s / 3600 >= 1) {
    log_->info("Event {} waiting {:.2f} hours ({:.1f}s) until execution time: {}", event_id, s / 3600, s,
               execution_time_str);
    print_line(fmt::format("    ⏰ Waiting {:.2f} hours until scheduled execution time...", s / 3600));
  } else if (s / 60 >= 1) {
    log_->info("Event {} waiting {:.2f} minutes ({:.1f}s) until execution time: {}", event_id, s / 60, s,
               execution_time_str);
    print_line(fmt::format("    ⏰ Waiting {:.2f} minutes until scheduled execution time...", s / 60));
  } else {
    log_->info("Event {} waiting {:.2f} seconds until execution time: {}", event_id, s, execution_time_str);
    print_line(fmt::format("    ⏰ Waiting {:.2f} seconds until scheduled execution time...", s));
  }
  // The wall clock counts nanoseconds and ends in April 2262: a later time
  // would overflow it (and the overflowed target lies in the past, so the
  // event would run at once). Such an event waits for the latest time the
  // clock holds instead.
  using WallTime = std::chrono::system_clock::time_point;
  const auto now = clock_->now();
  const double room = std::chrono::duration<double>(WallTime::max() - now).count();
  WallTime target = WallTime::max();
  // The margin of one second covers rounding in the double and the rounding up below, so the sum
  // stays within the clock's range. An infinite wait fails this test too and never reaches the
  // integer cast.
  if (s < room - 1) {
    // Rounded up to a whole microsecond so that the event does not start early: 1.2 microseconds
    // become 2.
    target = now + std::chrono::microseconds(static_cast<long long>(std::ceil(s * 1e6)));
  } else {
    log_->warn("Event {} is due at {}, past the latest time this clock holds ({}); it waits until then",
               event_id, execution_time_str, timeutil::iso_utc(target));
    print_line("    ⏰ The scheduled time lies past the latest time this clock holds; waiting until " +
               timeutil::iso_utc(target) + " instead...");
  }
  // Sleeps towards a point in time, with the cancel source passed along so that a cancelled cycle
  // need not sit out a long wait.
  if (!timing::sleep_until(*clock_, target, &cancel_)) return false;
  log_->info("Event {} wait period completed, proceeding with execution", event_id);
  print_line("    ✅ Wait period completed, executing now...");
  return true;
}

// What one try at the orchestrator gave. Look at ok first: an empty answer can still be a success,
// so the answer alone does not tell.
struct AutopilotService::Attempt {
  bool ok = false;
  std::string answer;
  std::string error;  // the error message of a failed attempt
};

// Gathers the context, builds the prompt and asks the orchestrator once. A standard exception on
// the way becomes a failed Attempt, so the caller can decide on a retry. A first attempt stores
// its answer or error as a note itself; a retry stores nothing here and leaves that to the caller.
AutopilotService::Attempt AutopilotService::_attempt_with_orchestrator(const Json& event, bool retry) {
  Attempt attempt;
  const std::string summary = field_text(event, "summary", "No summary");
  const std::string description = field_text(event, "description", "No description");
  const std::string id_text = field_text(event, "id", "None");
  // Without the state service or a task id no context is looked up, and the prompt goes out
  // without conversation, notes or session.
  const bool with_task = supabase_service_ && has_value(event, "task_id");
  const std::string retry_tag = retry ? "Retry: " : "";
  try {
    std::string session_id, conversation_block, notes_block;
    if (with_task) {
      Json task_id = Json(event.at("task_id"));
      auto session = supabase_service_->get_autopilot_chat_session(task_id, AutopilotConfig::PERSON_ID);
      // No session, an odd reply and an empty id all leave session_id empty. That in turn drops
      // the session part of the prompt and passes no session to the chat.
      if (session && session->is_object() && session->contains("session_id") &&
          !json_is_empty(session->at("session_id")))
        session_id = value_text(session->at("session_id"));
      if (!session_id.empty()) {
        print_line("    💬 " + retry_tag + "Found chat session: " + session_id);
        auto messages = supabase_service_->get_conversation_history(
            session_id, static_cast<int>(AutopilotConfig::ORCHESTRATOR_CONTEXT_NOTES));
        // No result and an empty list are treated alike: the prompt goes out without the block.
        if (messages && !messages->empty()) {
          print_line(fmt::format("    💬 {}Including {} conversation messages for context", retry_tag,
                                 messages->size()));
          conversation_block = _format_conversation_history(*messages);
        } else {
          print_line("    📭 " + retry_tag + "No conversation history found for session " + session_id);
        }
      } else {
        print_line("    📭 " + retry_tag + "No chat session found for task " + value_text(event.at("task_id")));
      }
      // Notes hang on the task, not on the session, so they are fetched even when no chat session
      // was found.
      auto notes = supabase_service_->get_recent_notes_by_task(
          task_id, static_cast<int>(AutopilotConfig::ORCHESTRATOR_CONTEXT_NOTES));
      if (notes && !notes->empty()) {
        print_line(retry ? fmt::format("    📚 Including {} historical notes for retry context", notes->size())
                         : fmt::format("    📚 Including {} historical notes for context", notes->size()));
        notes_block = _format_historical_notes(*notes);
      } else if (!retry) {
        print_line("    📭 No historical notes found for task " + value_text(event.at("task_id")));
      }
    }
    Json task_piece = nullptr, event_piece = nullptr;
    // On a retry both ids stay null, so the prompt then lacks the TASK ID and EVENT ID parts.
    if (!retry && has_value(event, "task_id")) task_piece = event.at("task_id");
    if (!retry && has_value(event, "id")) event_piece = event.at("id");
    std::string prompt =
        _build_event_prompt(summary, description, conversation_block, notes_block, session_id, task_piece, event_piece);
    // The console gets only the first 150 characters; the orchestrator gets the whole prompt.
    print_line("    🤖 " + retry_tag + "Sending task to orchestrator: " + text::first_chars(prompt, 150) + "...");
    // The callback below captures copies of the logger pointer and the prefix, not this object.
    auto logger = log_;
    std::string prefix = retry ? "Orchestrator (retry): " : "Orchestrator: ";
    // One chat at a time in the process: the orchestrator holds that rule.
    attempt.answer = orchestrator_service_->chat(
        AutopilotConfig::NODE_ID, prompt, session_id.empty() ? std::nullopt : std::optional<std::string>(session_id),
        [logger, prefix](const std::string& line) { logger->info("{}{}", prefix, line); });
    size_t length = text::char_count(attempt.answer);
    if (!retry) {
      print_line(fmt::format("    ✅ Orchestrator response received ({} chars)", length));
      // An empty answer is not stored, but the attempt still counts as a success.
      if (!attempt.answer.empty() &&
          _record_note(Json(field_value(event, "id")), Json(field_value(event, "task_id")), attempt.answer))
        print_line("    💾 Response saved to node_note table");
    }
    // Set last, so an exception anywhere above leaves the attempt failed.
    attempt.ok = true;
  } catch (const std::exception& e) {
    attempt.ok = false;
    // The prefix tells the two attempts apart wherever the text ends up: in the log, in a note or
    // in the event's final status.
    attempt.error = (retry ? "Orchestrator retry error: " : "Orchestrator error: ") + std::string(e.what());
    log_->error("{}", attempt.error);
    if (retry) {
      print_line("    ❌ Retry failed: " + attempt.error);
    } else {
      print_line("    ❌ " + attempt.error);
      (void)_record_note(Json(field_value(event, "id")), Json(field_value(event, "task_id")), attempt.error);
    }
  }
  return attempt;
}

// Takes one event from "in progress" to completed or failed and returns its record for the
// session. A failure reported by both attempts is returned as a record with status "failed" and
// not thrown, so the caller can go on to the next event.
Json AutopilotService::_execute_workflow_event(const Json& event) {
  const std::string id = field_text(event, "id", "None");
  const std::string summary = field_text(event, "summary", "No summary");
  const std::string description = field_text(event, "description", "No description");
  const Json event_id = field_value(event, "id");

  print_line("  🎯 Executing Brevane event: " + id + " - " + summary);
  _mark_node_event_in_progress(event_id, "Starting execution: " + summary);
  // Taken once, before the first attempt, so on a retry the recorded span covers the failed
  // attempt and the pause as well.
  const std::string start = utc_now_iso_();

  // The fields that executed and failed records share. Values from the event keep their JSON type,
  // and a missing one becomes null, so these keys are present in both kinds.
  auto record = [&] {
    Json r = Json::object();
    r["event_id"] = event_id;
    r["summary"] = summary;
    r["description"] = description;
    r["task_id"] = field_value(event, "task_id");
    r["map_node_id"] = field_value(event, "map_node_id");
    r["scheduled_execution_time"] = field_value(event, "execution_time");
    r["actual_execution_start"] = start;
    return r;
  };
  // The method is read from the answer's wording. The simulated answer built further down must
  // therefore keep the word "Simulated", or its record would say "orchestrator".
  auto method_of = [](const std::string& answer) {
    return !answer.empty() && answer.find("Simulated") == std::string::npos ? "orchestrator" : "simulation";
  };
  // An event that ran: when it ended, the answer and how it was reached.
  auto executed_record = [&](const std::string& answer) {
    Json r = record();
    // The end time is taken when the record is built, so build it only once the answer is there.
    r["actual_execution_end"] = utc_now_iso_();
    r["status"] = "executed";
    r["source"] = "brevane_api";
    r["orchestrator_response"] = answer;
    r["execution_method"] = method_of(answer);
    return r;
  };
  auto response_suffix = [](const std::string& answer) {
    return answer.empty() ? std::string() : fmt::format(" (Response: {} chars)", text::char_count(answer));
  };

  std::string answer;
  // Both the service and a node id are needed. With either one missing the event is simulated, and
  // no retry applies.
  if (orchestrator_service_ && !AutopilotConfig::NODE_ID.empty()) {
    Attempt first = _attempt_with_orchestrator(event, false);
    if (!first.ok) {
      const std::string& first_error = first.error;
      print_line("    ⚠️ Event " + id + " failed on first attempt: " + first_error);
      print_line("    🔄 Retrying event " + id + " once more...");
      log_->warn("Node event {} first attempt failed: {}. Retrying...", id, first_error);
      // Set before the pause, so the event already shows as retrying while the pause runs.
      _update_node_event_status(event_id, "retrying", "First attempt failed, retrying: " + first_error);
      pause_(5.0);
      // The retry looks up session, conversation and notes afresh and does not reuse what the
      // first attempt found.
      Attempt second = _attempt_with_orchestrator(event, true);
      if (second.ok) {
        answer = second.answer;
        print_line(fmt::format("    ✅ Retry successful: Orchestrator response received ({} chars)",
                               text::char_count(answer)));
        // The retry attempt stored no note of its own, so this is the one place where its answer
        // is saved; the tag marks it as a second try.
        if (!answer.empty() &&
            _record_note(Json(event_id), Json(field_value(event, "task_id")), "[RETRY SUCCESS] " + answer))
          print_line("    💾 Retry response saved to node_note table");
        Json r = executed_record(answer);
        _mark_node_event_completed(event_id, "Successfully executed on retry: " + summary +
                                                 " (First attempt failed: " + first_error + ")" +
                                                 response_suffix(answer));
        // Records carry retry_info only when a second attempt was made, so its absence means that
        // the first one was enough.
        r["retry_info"] = {{"retry_attempted", true}, {"retry_successful", true}, {"first_attempt_error", first_error}};
        print_line("    ✅ Event " + id + " completed successfully on retry");
        log_->info("Node event {} succeeded on retry after first failure: {}", id, first_error);
        return r;
      }
      const std::string& retry_error = second.error;
      print_line("    ❌ Event " + id + " failed on retry attempt: " + retry_error);
      log_->error("Node event {} failed on both attempts. First: {}, Retry: {}", id, first_error, retry_error);
      // Keeps both errors, as the second may differ from the first and hide the original cause.
      _mark_node_event_failed(event_id, "Execution failed after retry. First attempt: " + first_error +
                                            ". Retry attempt: " + retry_error);
      // A failed record has an error in place of an end time and an answer.
      Json r = record();
      r["status"] = "failed";
      r["error"] = retry_error;
      r["source"] = "brevane_api";
      // A value of its own keeps the event out of both the orchestrator and the simulation count
      // of the session summary.
      r["execution_method"] = "failed";
      r["retry_info"] = {{"retry_attempted", true},
                         {"retry_successful", false},
                         {"first_attempt_error", first_error},
                         {"retry_attempt_error", retry_error}};
      print_line("    ❌ Event " + id + " failed after retry. First error: " + first_error +
                 ", Retry error: " + retry_error);
      return r;
    }
    answer = first.answer;
  } else {
    print_line("    🎭 Simulating event execution (orchestrator not available)");
    pause_(15.0);
    // Names the event and carries the word by which method_of recognises a simulation.
    answer = "Simulated execution completed for: " + summary;
  }
  Json r = executed_record(answer);
  _mark_node_event_completed(event_id, "Successfully executed: " + summary + response_suffix(answer));
  print_line("    ✅ Event " + id + " completed successfully");
  return r;
}

// Takes the executable events in order of time, waits for each and runs it, then handles the
// remaining entries of events_ as system events, stores all the records in the session and ends in
// the rest state. A cancel ends the first loop early, but the steps after it still run.
void AutopilotService::_execute_events_for_current_session() {
  const auto state = AutopilotState::EXECUTE_CURRENT_EVENTS;
  enter_state_(state, "⚡ Executing events for the current session...", "Executing current session events",
               "Executing current session events");
  // A missing or malformed list counts as empty, so the state still runs through and reports
  // instead of failing.
  Json executable = data_cache_.contains("executable_workflows") &&
                                    data_cache_.at("executable_workflows").is_array()
                                ? data_cache_.at("executable_workflows")
                                : Json::array();
  size_t k = data_cache_.contains("skipped_workflows") && data_cache_.at("skipped_workflows").is_array()
                 ? data_cache_.at("skipped_workflows").size()
                 : 0;
  // Times are compared as text: "2025-01-01T09:00:00Z" sorts before "2025-01-01T10:00:00Z". A
  // missing or null time gives an empty key, which sorts first, so such events are not held up by
  // the waits of others.
  auto time_key = [](const Json& e) {
    if (!e.is_object() || !e.contains("execution_time") || e.at("execution_time").is_null()) return std::string();
    return value_text(e.at("execution_time"));
  };
  // Sorts a copy; the original list is needed again below to tell system events from these.
  std::vector<Json> sorted(executable.begin(), executable.end());
  // Stable, so events with the same time keep the order in which they were given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Json& a, const Json& b) { return time_key(a) < time_key(b); });
  const size_t m = sorted.size();

  if (m + k > 0) {
    print_line("  📊 Event Status Summary:");
    print_line(fmt::format("    📋 Total events processed: {}", m + k));
    if (k > 0) print_line(fmt::format("    ⏭️ Skipped (already completed): {}", k));
    print_line(fmt::format("    ⚡ Ready for execution: {}", m));
  }
  if (m > 0) {
    auto now = std::chrono::floor<std::chrono::microseconds>(clock_->now());
    print_line(fmt::format("  📋 Executing {} events in execution_time order:", m));
    print_line("  🕐 Current local time: " + timeutil::iso_with_offset(now, machine_offset_(now, nullptr)));
    print_line("  🕐 Current UTC time: " + timeutil::iso_utc_with_offset(now));
    print_line("  ⚙️ Configured user timezone: " + AutopilotConfig::USER_TIMEZONE);
    print_line("  ⚙️ Configured server timezone: " + AutopilotConfig::SERVER_TIMEZONE);
    int n = 0;
    for (const auto& event : sorted) {
      std::string time = time_key(event);
      bool has_time = has_value(event, "execution_time");
      std::string wait;
      if (has_time) {
        // Only a preview for the list. The wait is worked out again when the event's turn comes,
        // since earlier events may have used up some of it.
        double s = _calculate_wait_time(time);
        wait = s > 0 ? fmt::format(" (wait: {:.1f}s)", s) : " (execute now)";
      }
      print_line(fmt::format("    {}. Event ID {} (Task {}, Node {}) at {}: {}{}", ++n, field_text(event, "id", "None"),
                             field_text(event, "task_id", "None"), field_text(event, "map_node_id", "None"),
                             // Only a missing or null time is "No time"; an empty one prints as it is.
                             has_time || (event.contains("execution_time") && !event["execution_time"].is_null())
                                 ? time
                                 : "No time",
                             field_text(event, "summary", "No summary"), wait));
    }
  } else if (k > 0) {
    print_line(fmt::format("  ⏭️ All {} events were already completed - nothing to execute", k));
  } else {
    print_line("  ⚠️ No events found to execute");
  }

  Json records = Json::array();
  size_t handled = 0;
  for (const auto& event : sorted) {
    // Checked before every event, so a cancel during one lets that one finish and starts no other.
    if (cancel_.stop_requested()) break;
    const std::string id = field_text(event, "id", "None");
    print_line("  🎯 Preparing Brevane event: " + id + " - " + field_text(event, "summary", "No summary"));
    print_line("    Description: " + field_text(event, "description", "No description"));
    if (has_value(event, "execution_time")) {
      print_line("    Scheduled for: " + time_key(event));
      // Leaving here adds no record and does not count the event as handled, which is what marks
      // it as not started.
      if (!_wait_until_execution_time(time_key(event), id)) break;
    }
    records.push_back(_execute_workflow_event(event));
    // Counts failed events too, since they were started. With five events and a cancel during the
    // wait for the third, handled is 2 and three are reported as not started.
    ++handled;
  }
  if (handled < m)
    log_->warn("Cycle cancelled - {} events not started, left for the next cycle", m - handled);

  size_t y = 0;
  for (const auto& entry : events_) {
    // Entries equal to an executable event are passed over, including those a cancel kept from
    // starting, so none of them is recorded here as a system event. The comparison covers the
    // whole entry, not just its id.
    if (std::find(executable.begin(), executable.end(), entry) != executable.end()) continue;
    std::string id = field_or(entry, "id", "unknown");
    std::string action = field_or(entry, "action", "system action");
    print_line("  🔧 Executing system event: " + id + " - " + action);
    pause_(0.3);
    Json r = Json::object();
    // The record keeps the id as the event holds it (401 stays a number, null stays null).
    r["event_id"] = entry.is_object() && entry.contains("id") ? entry.at("id") : Json("unknown");
    r["action"] = action;
    r["status"] = "executed";
    // Local time, whereas the start and end times of the scheduled events come from utc_now_iso_.
    r["executed_at"] = local_now_iso_();
    r["source"] = "system";
    records.push_back(r);
    ++y;
  }

  // Replaces the session's list as a whole; failed events are in it beside executed ones.
  session_data_["executed_events"] = records;
  // x counts every record, failed ones included, while g counts only scheduled events that
  // succeeded. With three scheduled events of which one failed, two system events and one skipped,
  // x is 5, the total 6, w is 3 and g is 2.
  size_t x = records.size(), o = 0, s = 0, g = 0;
  for (const auto& r : records) {
    // System records have no execution_method, so they fall back to an empty text and count
    // towards neither method.
    std::string method = r.value("execution_method", "");
    if (method == "orchestrator") ++o;
    if (method == "simulation") ++s;
    if (r.value("source", "") == "brevane_api" && r.value("status", "") == "executed") ++g;
  }
  size_t w = handled;
  print_line("  ✅ Time-sensitive execution complete:");
  print_line("    📊 Execution Summary:");
  print_line(fmt::format("      - Total events processed: {}", x + k));
  print_line(fmt::format("      - Executed events: {}", x));
  print_line(fmt::format("        • Brevane events: {} (scheduled execution)", w));
  print_line(fmt::format("          - Orchestrator execution: {}", o));
  print_line(fmt::format("          - Simulation execution: {}", s));
  print_line(fmt::format("        • System events: {}", y));
  if (k > 0) print_line(fmt::format("      - Skipped events: {} (already completed)", k));
  if (g > 0) print_line(fmt::format("    📈 Timing accuracy: {} events executed at scheduled times", g));
  // Closes the state opened by enter_state_ at the top, before the service goes to rest; a
  // cancelled run comes through here as well, with the counts it reached.
  _mark_state_completed(state, fmt::format("Processed {} events: {} executed ({} Brevane, {} system), {} skipped (completed)",
                                           x + k, x, w, y, k));
  _rest();
}

}  // namespace vt
