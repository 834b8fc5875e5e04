/*
 * Turns one command word into an autopilot action and reports the outcome as text on the console.
 * run_autopilot() checks the word, loads the settings and builds a controller, which runs either a
 * single cycle through its own service or a continuous engine on a background thread. Settings
 * must be loaded before a controller is built, because its constructor reads them, and the signal
 * watcher must be started before it too, or the controller does not register for signals. The
 * watcher thread reaches the controller through a global pointer guarded by a mutex. Results
 * travel as JSON records with a status and a message, while the end of input travels up as an
 * EndOfInput exception.
 */
#include "autopilot.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/autopilot_config.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/value_text.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "setup_config.h"

namespace vt {
namespace {

const std::string kRule60(60, '=');

std::shared_ptr<spdlog::logger> logger() { return log::get("autopilot"); }

// Has the same status and message keys that the success checks and message_of() read, so a caught
// exception can be returned like any other result.
Json error_record(const std::string& message) {
  return Json{{"status", "error"}, {"message", message}};
}

// Takes a string as its piece because the box characters are several bytes long in UTF-8, which
// the fill constructor of std::string cannot repeat. A count of zero or less gives an empty
// string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Centres a text in a field the way the peers' text centring does: the odd
// blank goes right unless both the margin and the width are odd.
std::string center(const std::string& text, int width) {
  // Characters are counted, not bytes, since a multi-byte character would otherwise use up more
  // than its share of the field.
  int length = static_cast<int>(text::char_count(text));
  int margin = width - length;
  if (margin <= 0) return text;
  // "Launch" in a width of 17 has a margin of 11; both are odd, so 6 blanks go left and 5 right. A
  // text of 43 characters in a width of 62 has a margin of 19 but an even width, so 9 go left and
  // 10 right.
  int left = margin / 2 + (margin & width & 1);
  return std::string(left, ' ') + text + std::string(margin - left, ' ');
}

// Text that already fills the width comes back uncut, so an overlong word pushes whatever follows
// it to the right.
std::string pad_right(const std::string& text, int width) {
  int length = static_cast<int>(text::char_count(text));
  return length >= width ? text : text + std::string(width - length, ' ');
}

// A record without a message gives an empty string instead of throwing, so callers can append the
// result to a prefix unchecked.
std::string message_of(const Json& record) {
  return record.contains("message") ? value_text(record.at("message")) : "";
}

// Signals: handled on a thread of their own (see start_signal_watcher).
std::atomic<AutopilotController*> g_controller{nullptr};
// Read by the controller's constructor: a controller built while this is still false does not
// register itself in g_controller.
std::atomic<bool> g_watcher_started{false};
// Held by the signal thread from the moment it takes the controller until the
// process ends, so that the main routine cannot destroy the controller (and
// join the engine thread a second time) while the signal's stop runs.
std::mutex g_signal_mutex;

// The signal's own work, on the watcher thread (platform/shutdown.h), which
// afterwards ends any child process and the program, with status 0.
void on_signal(int signal_number) {
  // Locking comes before the pointer is read. Either the destructor held the mutex first and has
  // cleared the pointer, so null is seen here, or this thread holds it and the destructor waits.
  g_signal_mutex.lock();  // never released: the process ends after this
  AutopilotController* controller = g_controller.load();
  if (!controller) {
    print_line("");
    print_line("👋 Autopilot application terminated by user");
  } else {
    logger()->info("Received signal {}, shutting down gracefully...", signal_number);
    // A failing stop is logged and goes no further, so this function still returns to the watcher,
    // which then ends the process.
    try {
      controller->stop_engine();
    } catch (const std::exception& e) {
      logger()->error("Error while stopping the engine: {}", e.what());
    }
  }
}

}  // namespace

// --- view ---

std::string AutopilotView::welcome_text() {
  std::string out = "\n";
  out += "╔" + repeat("═", 62) + "╗\n";
  out += "║" + center("Veltrane Autopilot FSM", 62) + "║\n";
  out += "║" + center("Finite State Machine for Enterprise Servers", 62) + "║\n";
  out += "╚" + repeat("═", 62) + "╝\n";
  out += "        ";
  return out;
}

std::string AutopilotView::help_text() {
  const std::string cmd = kAutopilotCommand;
  // Descriptions line up at column 18, two blanks plus a field of 16. The longest word here,
  // resume-engine, has 13 characters; one of 16 or more would touch its description.
  auto row = [](const std::string& word, const std::string& description) {
    return "  " + pad_right(word, 16) + description + "\n";
  };
  auto example = [&](const std::string& word, const std::string& comment) {
    return "  " + cmd + " " + pad_right(word, 17) + comment + "\n";
  };
  std::string out = "\nUsage: " + cmd + " [command]\n\n";
  out += "Engine Commands:\n";
  out += row("start-engine", "Start the continuous autopilot engine");
  out += row("stop-engine", "Stop the autopilot engine");
  out += row("pause-engine", "Pause the engine (after current cycle)");
  out += row("resume-engine", "Resume the paused engine");
  out += "  \n";
  out += "Single Cycle Commands:\n";
  out += row("start-cycle", "Run a single autopilot cycle");
  out += row("start", "Alias for start-cycle");
  out += "  \n";
  out += "Information Commands:\n";
  out += row("status", "Show comprehensive engine and cycle status");
  out += row("config", "Show current configuration");
  out += row("reset", "Reset autopilot to initial state");
  out += row("diagram", "Show FSM diagram");
  out += row("interactive", "Run in interactive mode");
  out += row("help", "Show this help message");
  out += "\nExamples:\n";
  out += example("start-engine", "# Start continuous engine");
  out += example("start-cycle", "# Run single cycle");
  out += example("status", "# Check status");
  out += example("interactive", "# Interactive mode");
  out += example("config", "# Show configuration");
  out += "        ";
  return out;
}

// Draws the diagram line by line and joins the lines at the end. The box positions and widths are
// tied together: each junction in a bottom edge has to fall on the column of the stem drawn below
// it, so a changed width means recomputing the stem columns.
std::string AutopilotView::fsm_diagram_text() {
  // Boxes: a light frame around centred (or, in the branches, left-aligned) lines.
  auto top = [](int width) { return "┌" + repeat("─", width - 2) + "┐"; };
  auto bottom_plain = [](int width) { return "└" + repeat("─", width - 2) + "┘"; };
  // The junction sits at offset left + 1. A width of 19 gives left = 8 and offset 9, so a box at
  // column 12 meets the stem at column 21; a width of 23 gives offset 11, so a box at column 10
  // meets the same column.
  auto bottom_joined = [](int width) {
    int left = (width - 3) / 2;
    return "└" + repeat("─", left) + "┬" + repeat("─", width - 3 - left) + "┘";
  };
  auto centred = [](const std::string& t, int width) { return "│" + center(t, width - 2) + "│"; };
  auto left_aligned = [](const std::string& t, int width) { return "│" + pad_right(t, width - 2) + "│"; };
  auto at = [](int column, const std::string& t) { return std::string(column, ' ') + t; };

  std::vector<std::string> lines = {"", "FSM Flow:"};
  const int first = 12, first_width = 19, stem = first + 9;  // the stem runs down column 21
  lines.push_back(at(first, top(first_width)));
  lines.push_back(at(first, centred("Launch", first_width)));
  lines.push_back(at(first, bottom_joined(first_width)));
  lines.push_back(at(stem, "│"));
  lines.push_back(at(stem, "▼"));
  lines.push_back(at(first, top(first_width)));
  lines.push_back(at(first, centred("Download Data", first_width)));
  lines.push_back(at(first, centred("into Cache", first_width)));
  lines.push_back(at(first, bottom_joined(first_width)));
  lines.push_back(at(stem, "│"));
  lines.push_back(at(stem, "▼"));

  const int left_width = 15, right_width = 20;
  std::vector<std::string> left = {centred("Data Branch", left_width), left_aligned("", left_width)};
  for (const char* item : {"Tasks", "Workflows", "Notes", "Account", "History", "Schedule"})
    left.push_back(left_aligned(std::string(" • ") + item, left_width));
  std::vector<std::string> right = {centred("Event Branch", right_width), left_aligned("", right_width)};
  for (const char* item : {"Create Events", "Schedule Event", "Cleanup Event", "Reflection"})
    right.push_back(left_aligned(std::string(" • ") + item, right_width));
  // Continues the Reflection item on a second line, indented by three so that it starts under the
  // item's text.
  right.push_back(left_aligned("   Event", right_width));
  right.push_back(left_aligned("", right_width));
  lines.push_back("    " + top(left_width) + "     " + top(right_width));
  // Both branches must have the same number of lines, since the left one's size also indexes the
  // right one. Here each has eight: two of heading plus six items on the left, and two plus four
  // items plus two extra lines on the right.
  for (size_t i = 0; i < left.size(); ++i) lines.push_back("    " + left[i] + "     " + right[i]);
  lines.push_back("    " + bottom_joined(left_width) + "     " + bottom_joined(right_width));
  // Columns of the two stems: 4 + 7 and 4 + 15 + 5 + 9.
  const int left_stem = 11, right_stem = 33;
  // The first bar itself takes up column 11, so 33 - 11 - 1 = 21 blanks put the second one on
  // column 33.
  lines.push_back(at(left_stem, "│") + at(right_stem - left_stem - 1, "│"));
  // Merges both branches into the main stem: the corner is on column 11, 9 dashes fill 12 to 20,
  // the junction is on 21, 11 dashes fill 22 to 32 and the closing corner is on 33.
  lines.push_back(at(left_stem, "└") + repeat("─", stem - left_stem - 1) + "┬" + repeat("─", right_stem - stem - 1) +
                  "┘");
  lines.push_back(at(stem, "▼"));
  const int last = 10, last_width = 23;
  lines.push_back(at(last, top(last_width)));
  lines.push_back(at(last, centred("Execute Events for", last_width)));
  lines.push_back(at(last, centred("Current Session", last_width)));
  lines.push_back(at(last, bottom_joined(last_width)));
  lines.push_back(at(stem, "│"));
  lines.push_back(at(stem, "▼"));
  lines.push_back(at(last, top(last_width)));
  lines.push_back(at(last, centred("Rest", last_width)));
  lines.push_back(at(last, bottom_plain(last_width)));
  lines.push_back("        ");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void AutopilotView::display_welcome() const { print_line(welcome_text()); }
void AutopilotView::display_help() const { print_line(help_text()); }
void AutopilotView::display_fsm_diagram() const { print_line(fsm_diagram_text()); }

// --- controller ---

AutopilotController::AutopilotController(AutopilotControllerDeps deps)
    : deps_(std::move(deps)),
      input_(deps_.input ? *deps_.input : std::cin),
      clock_(deps_.clock ? deps_.clock : real_clock()) {
  // This service runs the single cycles and is what start(), reset() and get_status() act on. The
  // engine below works with a service object handed in or built separately.
  autopilot_service_ = std::make_unique<AutopilotService>(true, deps_.service);
  // The settings find the node IDs through the state store.
  AutopilotConfig::set_node_ids_lookup(SupabaseStateService::node_ids_lookup());
  // An engine service that is handed in is used as it is; otherwise one is built from the same
  // service dependencies. Engine settings that are handed in win over the configured ones, though
  // from_config() is evaluated in either case, being an argument of value_or().
  if (deps_.engine_service) {
    autopilot_engine_ = std::make_unique<AutopilotEngine>(
        deps_.engine_service, deps_.engine_settings.value_or(EngineSettings::from_config()), clock_);
  } else {
    AutopilotServiceDeps engine_deps = deps_.service;
    auto service = std::make_shared<AutopilotService>(AutopilotConfig::SUPABASE_ENABLED, engine_deps);
    autopilot_engine_ = std::make_unique<AutopilotEngine>(
        service, deps_.engine_settings.value_or(EngineSettings::from_config()), clock_);
  }
  // Registration comes last, when the engine already exists, so a signal cannot reach a half-built
  // controller.
  if (deps_.install_signal_handlers && g_watcher_started) g_controller = this;
  logger()->info("AutopilotController initialized");
}

AutopilotController::~AutopilotController() {
  // Waits for a signal's stop that is under way; the process ends with it.
  std::lock_guard lock(g_signal_mutex);
  // Clears the pointer only if it still names this object, so a controller registered later stays
  // registered. A copy of the address is needed because a failed exchange overwrites it. The mutex
  // is released at the end of this body, before the members are destroyed, and by then a signal no
  // longer finds this controller.
  AutopilotController* self = this;
  g_controller.compare_exchange_strong(self, nullptr);
}

// The question has no line break, so it is flushed by hand to appear before the read blocks. A
// last line without a line break is still returned; EndOfInput is thrown once nothing more can be
// read.
std::string AutopilotController::read_line_(const std::string& question) {
  std::cout << question << std::flush;
  std::string line;
  if (!std::getline(input_, line)) {
    std::cout << std::endl;
    throw EndOfInput();
  }
  return line;
}

// Returns at once when an ID is already set, so each starting method can call it first without
// asking twice. Otherwise it repeats the question until an answer is accepted, and EndOfInput is
// the other way out.
std::string AutopilotController::prompt_for_person_id() {
  if (!AutopilotConfig::PERSON_ID.empty()) return AutopilotConfig::PERSON_ID;
  print_line("");
  print_line("🔐 Person ID Required");
  print_line("   The autopilot system needs your Person ID to function properly.");
  print_line("   This ID is used to identify your tasks, events, and data.");
  while (true) {
    print_line("");
    // Reading stays outside the try block, so the end of input leaves the loop instead of being
    // reported as a bad ID and asked for again.
    std::string answer = text::trim(read_line_("👤 Please enter your Person ID: "));
    try {
      if (answer.empty()) {
        print_line("❌ Person ID cannot be empty. Please try again.");
        continue;
      }
      // Counts the trimmed answer: 9 characters are refused, 10 are accepted.
      if (text::char_count(answer) < 10) {
        print_line("⚠️  Person ID seems too short. Please verify and try again.");
        continue;
      }
      AutopilotConfig::set_person_id(answer);
      print_line("✅ Person ID set successfully: " + AutopilotConfig::PERSON_ID);
      print_line("📡 Loading node IDs from database...");
      // Runs after the ID has been set, as the lookup is made for that ID. An exception from
      // either step is printed and the question is put again.
      AutopilotConfig::load_node_ids(AutopilotConfig::PERSON_ID, deps_.service.http);
      return AutopilotConfig::PERSON_ID;
    } catch (const std::exception& e) {
      print_line(std::string("❌ Error setting Person ID: ") + e.what());
      print_line("Please try again.");
    }
  }
}

// Runs one cycle on the calling thread and returns when it is over. Standard exceptions other than
// EndOfInput become a printed message and an error record.
Json AutopilotController::start() {
  print_line(kRule60);
  print_line("🤖 Veltrane Autopilot FSM");
  print_line("   Autopilot finite state machine for veltrane servers");
  print_line("   Started at: " + timeutil::format_local(clock_->now(), "%Y-%m-%d %H:%M:%S"));
  print_line(kRule60);
  try {
    prompt_for_person_id();
    is_running_ = true;
    Json result = autopilot_service_->start_autopilot();
    print_line("");
    print_line(kRule60);
    print_line("✅ Autopilot cycle completed successfully!");
    print_line(kRule60);
    return result;
  } catch (const EndOfInput&) {
    // This handler has to stand before the general one, so that the end of input reaches the
    // caller as such and is not turned into an error record.
    throw;
  } catch (const std::exception& e) {
    print_line("");
    print_line(std::string("❌ Error occurred: ") + e.what());
    logger()->error("Error in autopilot: {}", e.what());
    stop();
    return error_record(e.what());
  }
}

// Clears the flag and reports it, without touching the engine; stop_engine() is the method for
// that.
void AutopilotController::stop() {
  is_running_ = false;
  print_line("🛑 Autopilot stopped");
  logger()->info("Autopilot stopped");
}

// Describes the single-cycle service. Only the running flag is shared with the engine commands,
// and it is atomic because a signal's stop writes it from the watcher thread.
Json AutopilotController::get_status() const {
  Json status = Json::object();
  status["is_running"] = is_running_.load();
  status["current_state"] = autopilot_service_->get_current_state();
  status["session_summary"] = autopilot_service_->get_session_summary();
  return status;
}

// The flag is cleared after the service has been reset, so it keeps its value if the reset throws.
Json AutopilotController::reset() {
  Json result = autopilot_service_->reset_autopilot();
  is_running_ = false;
  return result;
}

// Blocks while the engine runs, so at the interactive prompt the next question comes after the
// engine has ended. A start that does not report success returns its record at once. The person ID
// is asked for outside the try block, which lets EndOfInput through to the caller.
Json AutopilotController::start_engine() {
  prompt_for_person_id();
  print_line("🚀 Starting Autopilot Engine...");
  print_line("   Configuration: " + value_repr(AutopilotConfig::get_config_summary()));
  print_line(kRule60);
  try {
    Json result = autopilot_engine_->start_engine();
    if (result.value("status", "") == "success") {
      print_line("✅ Autopilot engine started successfully!");
      print_line("   Press Ctrl+C to stop gracefully");
      is_running_ = true;
      // The engine works on its own thread, so this one polls its state about once a second. Only
      // "stopped" and "error" end the wait; any other state keeps it going. Sleeping goes through
      // clock_, so a clock that was handed in governs the pace.
      while (true) {
        std::string state = autopilot_engine_->engine_state();
        if (state == "stopped" || state == "error") break;
        clock_->sleep_for(std::chrono::seconds{1});
      }
    }
    return result;
  } catch (const std::exception& e) {
    print_line(std::string("❌ Failed to start engine: ") + e.what());
    logger()->error("Failed to start engine: {}", e.what());
    return error_record(e.what());
  }
}

// Runs on the thread of its caller: the main one for a command, the watcher's for a signal.
Json AutopilotController::stop_engine() {
  print_line("🛑 Stopping autopilot engine...");
  Json result = autopilot_engine_->stop_engine();
  is_running_ = false;
  if (result.value("status", "") == "success") print_line("✅ Autopilot engine stopped successfully");
  else print_line("❌ Failed to stop engine: " + message_of(result));
  return result;
}

Json AutopilotController::pause_engine() { return autopilot_engine_->pause_engine(); }
Json AutopilotController::resume_engine() { return autopilot_engine_->resume_engine(); }
Json AutopilotController::get_engine_status() const { return autopilot_engine_->get_engine_status(); }

namespace {

// Shared by both status reports. The record must hold these five keys, with numbers in the last
// four, because a const Json cannot create a missing one.
void print_engine_lines(const Json& status) {
  print_line("  State: " + value_text(status["engine_state"]));
  print_line(fmt::format("  Cycles: {} (Total: {})", status["cycle_count"].get<long long>(),
                         status["total_cycles"].get<long long>()));
  print_line(fmt::format("  Failures: {}", status["consecutive_failures"].get<long long>()));
  print_line(fmt::format("  Uptime: {:.1f}s", status["uptime_seconds"].get<double>()));
}

}  // namespace

void AutopilotController::print_status_report() const {
  Json status = get_engine_status();
  print_line("📊 Engine Status:");
  print_engine_lines(status);
  const auto& stats = status["cycle_stats"];
  // The divisor is at least 1, so before the first cycle the rate is 0.0% and not the result of 0
  // / 0. With 3 successes in 4 cycles it is 75.0%.
  double rate = 100.0 * stats["successful_cycles"].get<double>() /
                std::max(1.0, stats["total_cycles"].get<double>());
  print_line(fmt::format("  Success Rate: {:.1f}%", rate));
  if (!status["last_error"].is_null()) print_line("  Last Error: " + value_text(status["last_error"]));
  print_line("");
  print_line("Configuration:");
  for (auto it = status["configuration"].begin(); it != status["configuration"].end(); ++it)
    print_line("  " + it.key() + ": " + AutopilotConfig::format_summary_value(it.value()));
}

// Combines two sources for the prompt: the engine's own record first, then get_status() for the
// single-cycle service.
void AutopilotController::print_prompt_status_report() const {
  Json status = get_engine_status();
  print_line("");
  print_line("📊 Engine Status:");
  print_engine_lines(status);
  print_line(fmt::format("  Last Cycle: {:.2f}s", status["cycle_stats"]["last_cycle_time"].get<double>()));
  print_line(fmt::format("  Average Cycle: {:.2f}s", status["cycle_stats"]["average_cycle_time"].get<double>()));
  if (!status["last_error"].is_null()) print_line("  Last Error: " + value_text(status["last_error"]));
  Json single = get_status();
  print_line("");
  print_line("📊 Single Cycle Status:");
  print_line(std::string("  Running: ") + (single["is_running"].get<bool>() ? "True" : "False"));
  print_line("  Current State: " + value_text(single["current_state"]));
}

void AutopilotController::print_config_report() const {
  Json summary = AutopilotConfig::get_config_summary();
  print_line("⚙️  Autopilot Configuration:");
  for (auto it = summary.begin(); it != summary.end(); ++it)
    print_line("  " + it.key() + ": " + AutopilotConfig::format_summary_value(it.value()));
  print_line("");
  print_line("🔗 Supabase Status:");
  // A key absent from the summary counts as false. The connection is tried only when Supabase is
  // both enabled and configured.
  if (!summary.value("supabase_enabled", false)) {
    print_line("  ⏸️ Disabled");
  } else if (!summary.value("supabase_configured", false)) {
    print_line("  ⚠️ Enabled but not configured (missing URL or API key)");
  } else {
    print_line("  ✅ Enabled and configured");
    // An exception from the test becomes a warning line, so the validation result below is still
    // printed.
    try {
      SupabaseStateService store("", "", deps_.service.http, deps_.service.clock);
      print_line(store.test_connection() ? "  ✅ Connection successful" : "  ❌ Connection failed");
    } catch (const std::exception& e) {
      print_line(std::string("  ⚠️ Connection test error: ") + e.what());
    }
  }
  auto validation = AutopilotConfig::validate_config();
  print_line("");
  if (!validation.errors.empty()) {
    print_line("❌ Configuration errors:");
    for (const auto& e : validation.errors) print_line("  - " + e);
  } else {
    print_line("✅ Configuration is valid");
  }
}

// Works on a word already trimmed and lower-cased. The prompt uses the short words pause and
// resume, while the command line expects pause-engine and resume-engine.
void AutopilotController::run_prompt_command_(const std::string& command, bool& leave) {
  if (command == "start-engine") {
    start_engine();
  } else if (command == "start-cycle" || command == "start") {
    start();
  } else if (command == "stop-engine") {
    print_line("🛑 " + message_of(stop_engine()));
  } else if (command == "pause") {
    print_line("⏸️  " + message_of(autopilot_engine_->pause_engine()));
  } else if (command == "resume") {
    print_line("▶️  " + message_of(autopilot_engine_->resume_engine()));
  } else if (command == "status") {
    print_prompt_status_report();
  } else if (command == "reset") {
    print_line("🔄 " + message_of(reset()));
  } else if (command == "quit" || command == "exit" || command == "q") {
    // Any state but "stopped" leads to a stop, including "error".
    if (autopilot_engine_->engine_state() != "stopped") {
      print_line("Stopping engine before exit...");
      stop_engine();
    }
    print_line("👋 Goodbye!");
    // Set last on purpose of order: if stop_engine() throws, the flag stays false, and for a typed
    // quit the prompt prints the error and carries on.
    leave = true;
  } else if (command == "help") {
    print_line("");
    print_line("📋 Available commands:");
    for (const char* line : {"start-engine - Start continuous autopilot engine", "start-cycle  - Run single autopilot cycle",
                             "stop-engine  - Stop the autopilot engine", "pause        - Pause the engine",
                             "resume       - Resume the engine", "status       - Show comprehensive status",
                             "reset        - Reset to initial state", "help         - Show this help message",
                             "quit         - Exit the application"})
      print_line(std::string("  ") + line);
  } else {
    print_line("❓ Unknown command. Type 'help' for available commands.");
  }
}

void AutopilotController::run_interactive_mode() {
  prompt_for_person_id();
  print_line("");
  print_line("🎮 Interactive Autopilot Mode");
  print_line("Commands: start-engine, start-cycle, pause, resume, status, reset, quit");
  bool leave = false;
  while (!leave) {
    print_line("");
    std::string command;
    try {
      // Trimming and lower-casing make " Status " the same as "status". A blank line becomes an
      // empty command, which is answered as unknown.
      command = text::to_lower(text::trim(read_line_("autopilot> ")));
    } catch (const EndOfInput&) {
      run_prompt_command_("quit", leave);  // end of input ends the prompt as quit does
      break;
    }
    try {
      run_prompt_command_(command, leave);
    } catch (const EndOfInput&) {
      // Passed on so that the end of input at a question asked inside a command ends the prompt,
      // where the handler below would print it and loop again.
      throw;
    } catch (const std::exception& e) {
      print_line(std::string("❌ Error: ") + e.what());
    }
  }
}

// --- signals and the main routine ---

void start_signal_watcher() {
  // The atomic exchange lets the first caller through and turns later ones away, so a single
  // watcher is started even if two threads call this at once.
  if (g_watcher_started.exchange(true)) return;
  shutdown::WatcherOptions options;
  options.on_signal = on_signal;
  options.finish = [](int) { shutdown::end_process(0); };
  shutdown::start_signal_watcher(std::move(options));
}

namespace {
// The autopilot's services read these from the process environment (and
// .env) only: given in app_config.json alone, they would silently be missing.
void warn_settings_read_from_environment_only() {
  const SetupConfig& config = get_config();
  // Has to precede the comparison below, so that values from .env count as part of the
  // environment.
  env::merge_dotenv_once();
  std::vector<std::string> missed;
  // A key is reported when its value comes from the JSON file, is not empty and differs from what
  // the environment gives. The same value in both places causes no warning.
  for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "BREVANE_TOKEN", "ENCRYPTION_KEY"})
    if (config.from_json_file(key) && !config.get(key).empty() && env::get_or(key) != config.get(key))
      missed.emplace_back(key);
  if (missed.empty()) return;
  std::string names;
  for (const auto& k : missed) names += (names.empty() ? "" : ", ") + k;
  // Prints the names of the keys but not their values. One key reads "is not read" and "put it",
  // two or more read "are not read" and "put them".
  print_line(fmt::format("⚠️  {} in {} {} not read by the autopilot: put {} in the .env file of this folder "
                         "or in the environment",
                         names, config.config_path(), missed.size() == 1 ? "is" : "are",
                         missed.size() == 1 ? "it" : "them"));
}

// Must be kept in step with the branches in run_autopilot(): a word listed here without a branch
// there would pass the check, do nothing and return 0.
const std::set<std::string, std::less<>> kCommands = {
    "start-engine", "start-cycle", "start", "stop-engine", "pause-engine", "resume-engine", "interactive",
    "status",       "reset",       "config", "diagram",    "help",         "-h",            "--help"};

}  // namespace

int run_autopilot(int argc, char** argv) {
  // The help and a word that is no command are answered before anything is
  // built: asking for the usage starts no service and logs nothing.
  const std::string first = argc > 1 ? text::to_lower(argv[1]) : "";
  if (first == "help" || first == "-h" || first == "--help") {
    AutopilotView().display_help();
    return 0;
  }
  if (!first.empty() && !kCommands.contains(first)) {
    print_line("❓ Unknown command: " + first);
    AutopilotView().display_help();
    return 1;
  }
  // Records of every source from INFO up; the cycle and engine also from DEBUG.
  log::setup(log::Format::kAutopilot, spdlog::level::debug);
  // Also for the sources whose loggers are first used later, during a cycle.
  log::set_source_levels(spdlog::level::info, {"autopilot_service", "autopilot_engine"});
  try {
    // Loading comes before the controller is built, since its constructor reads the settings. A
    // failure is thrown so that it takes the fatal path below and returns 1.
    if (Status loaded = AutopilotConfig::ensure_loaded(); !loaded) throw std::runtime_error(loaded.message());
    warn_settings_read_from_environment_only();
    AutopilotView view;
    // Declared outside the inner try block so that it is still alive in the EndOfInput handler,
    // which may have to stop its engine.
    AutopilotController controller;
    const std::string& command = first;
    try {
      if (command == "start-engine") {
        view.display_welcome();
        controller.start_engine();
      } else if (command == "start-cycle" || command == "start") {
        view.display_welcome();
        controller.start();
      } else if (command == "stop-engine") {
        print_line("🛑 " + message_of(controller.stop_engine()));
      } else if (command == "pause-engine") {
        print_line("⏸️  " + message_of(controller.pause_engine()));
      } else if (command == "resume-engine") {
        print_line("▶️  " + message_of(controller.resume_engine()));
      } else if (command == "interactive" || command.empty()) {
        view.display_welcome();
        controller.run_interactive_mode();
      } else if (command == "status") {
        controller.print_status_report();
      } else if (command == "reset") {
        print_line("🔄 " + message_of(controller.reset()));
      } else if (command == "config") {
        controller.print_config_report();
      } else if (command == "diagram") {
        view.display_fsm_diagram();
      }
    } catch (const EndOfInput&) {
      // Standard input ended at a question: leave as `quit` does.
      if (controller.autopilot_engine().engine_state() != "stopped") {
        print_line("Stopping engine before exit...");
        controller.stop_engine();
      }
      print_line("👋 Goodbye!");
    }
    return 0;
  } catch (const std::exception& e) {
    logger()->error("Fatal error in autopilot application: {}", e.what());
    print_line(std::string("❌ Fatal error: ") + e.what());
    return 1;
  }
}

}  // namespace vt
