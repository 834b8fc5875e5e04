#pragma once
// The autopilot program: one cycle, the continuous engine, or an interactive
// prompt, plus status, configuration, help and a diagram of the cycle.
// AutopilotController holds the services and carries out the commands;
// AutopilotView prints the fixed texts; run_autopilot is the main routine.
#include <atomic>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/json.h"
#include "services/autopilot_service/autopilot_engine.h"
#include "services/autopilot_service/autopilot_service.h"

namespace vt {

// The command that launches the program, as the help text shows it.
inline constexpr const char* kAutopilotCommand = "autopilot";

class AutopilotView {
 public:
  static std::string welcome_text();
  static std::string help_text();
  static std::string fsm_diagram_text();
  void display_welcome() const;
  void display_help() const;
  void display_fsm_diagram() const;
};

// Standard input ended at a question or at the prompt: the program ends as
// `quit` does.
struct EndOfInput : std::runtime_error {
  EndOfInput() : std::runtime_error("end of input") {}
};

struct AutopilotControllerDeps {
  AutopilotServiceDeps service;     // for both cycle services
  std::shared_ptr<Clock> clock;     // following the engine (default: real clock)
  std::istream* input = nullptr;    // answers and prompt commands (default: std::cin)
  // Runs the engine on this cycle service and these settings instead of its own.
  std::shared_ptr<CycleService> engine_service;
  std::optional<EngineSettings> engine_settings;
  bool install_signal_handlers = true;
};

class AutopilotController {
 public:
  explicit AutopilotController(AutopilotControllerDeps deps = {});
  ~AutopilotController();
  AutopilotController(const AutopilotController&) = delete;
  AutopilotController& operator=(const AutopilotController&) = delete;

  std::string prompt_for_person_id();
  Json start();
  void stop();
  Json get_status() const;
  Json reset();
  Json start_engine();
  Json stop_engine();
  Json pause_engine();
  Json resume_engine();
  Json get_engine_status() const;
  void run_interactive_mode();

  // The reports of the `status` and `config` arguments and of `status` at the prompt.
  void print_status_report() const;
  void print_prompt_status_report() const;
  void print_config_report() const;

  AutopilotService& autopilot_service() { return *autopilot_service_; }
  AutopilotEngine& autopilot_engine() { return *autopilot_engine_; }
  bool is_running() const { return is_running_; }

 private:
  std::string read_line_(const std::string& question);
  void run_prompt_command_(const std::string& command, bool& leave);

  AutopilotControllerDeps deps_;
  std::istream& input_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<AutopilotService> autopilot_service_;
  std::unique_ptr<AutopilotEngine> autopilot_engine_;
  std::atomic<bool> is_running_{false};
};

// Blocks SIGINT and SIGTERM in the process and handles them on a thread of its
// own, so that the work done for a signal is ordinary code, not a handler.
// Before a controller is attached a signal ends the program with the
// "terminated by user" lines; afterwards it stops the engine and ends it.
// Call before any other thread starts.
void start_signal_watcher();

// The main routine: the command of argv[1] (or the interactive prompt), with
// logging set up; gives the exit status.
int run_autopilot(int argc, char** argv);

}  // namespace vt
