#include "autopilot.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono;

// The settings as a run without a config file prints them. Both the status and the config command
// are expected to end their own heading with this same block, so a new or changed setting is
// edited once here.
const std::string kConfigLines =
    "  cycle_interval: 30\n"
    "  max_cycles: None\n"
    "  auto_restart: True\n"
    "  max_failures: 3\n"
    "  pause_enabled: True\n"
    "  log_level: INFO\n"
    "  brevane_configured: False\n"
    "  orchestrator_configured: False\n"
    "  node_host_autopilot_configured: False\n"
    "  orchestrator_context_notes: 10\n"
    "  supabase_enabled: False\n"
    "  supabase_configured: False\n"
    "  encryption_configured: False\n"
    "  user_timezone: America/Chicago\n"
    "  server_timezone: UTC\n";

// These comparisons are byte for byte. Each text starts with a newline and ends in eight blanks
// without one, which is why the program tests below add "\n" after the text.
TEST(AutopilotViewTest, fixed_texts) {
  EXPECT_EQ(AutopilotView::welcome_text(),
            "\n"
            "╔══════════════════════════════════════════════════════════════╗\n"
            "║                    Veltrane Autopilot FSM                    ║\n"
            "║         Finite State Machine for Enterprise Servers          ║\n"
            "╚══════════════════════════════════════════════════════════════╝\n"
            "        ");
  // The two separator lines that hold just two blanks are part of the expected text; an editor
  // that strips trailing blanks from the output's source would break this.
  EXPECT_EQ(AutopilotView::help_text(),
            "\n"
            "Usage: autopilot [command]\n"
            "\n"
            "Engine Commands:\n"
            "  start-engine    Start the continuous autopilot engine\n"
            "  stop-engine     Stop the autopilot engine\n"
            "  pause-engine    Pause the engine (after current cycle)\n"
            "  resume-engine   Resume the paused engine\n"
            "  \n"
            "Single Cycle Commands:\n"
            "  start-cycle     Run a single autopilot cycle\n"
            "  start           Alias for start-cycle\n"
            "  \n"
            "Information Commands:\n"
            "  status          Show comprehensive engine and cycle status\n"
            "  config          Show current configuration\n"
            "  reset           Reset autopilot to initial state\n"
            "  diagram         Show FSM diagram\n"
            "  interactive     Run in interactive mode\n"
            "  help            Show this help message\n"
            "\n"
            "Examples:\n"
            "  autopilot start-engine     # Start continuous engine\n"
            "  autopilot start-cycle      # Run single cycle\n"
            "  autopilot status           # Check status\n"
            "  autopilot interactive      # Interactive mode\n"
            "  autopilot config           # Show configuration\n"
            "        ");
  EXPECT_EQ(AutopilotView::fsm_diagram_text(),
            "\n"
            "FSM Flow:\n"
            "            ┌─────────────────┐\n"
            "            │      Launch     │\n"
            "            └────────┬────────┘\n"
            "                     │\n"
            "                     ▼\n"
            "            ┌─────────────────┐\n"
            "            │  Download Data  │\n"
            "            │    into Cache   │\n"
            "            └────────┬────────┘\n"
            "                     │\n"
            "                     ▼\n"
            "    ┌─────────────┐     ┌──────────────────┐\n"
            "    │ Data Branch │     │   Event Branch   │\n"
            "    │             │     │                  │\n"
            "    │ • Tasks     │     │ • Create Events  │\n"
            "    │ • Workflows │     │ • Schedule Event │\n"
            "    │ • Notes     │     │ • Cleanup Event  │\n"
            "    │ • Account   │     │ • Reflection     │\n"
            "    │ • History   │     │   Event          │\n"
            "    │ • Schedule  │     │                  │\n"
            "    └──────┬──────┘     └────────┬─────────┘\n"
            "           │                     │\n"
            "           └─────────┬───────────┘\n"
            "                     ▼\n"
            "          ┌─────────────────────┐\n"
            "          │  Execute Events for │\n"
            "          │   Current Session   │\n"
            "          └──────────┬──────────┘\n"
            "                     │\n"
            "                     ▼\n"
            "          ┌─────────────────────┐\n"
            "          │         Rest        │\n"
            "          └─────────────────────┘\n"
            "        ");
}

// Runs the built program in an empty folder with a bare environment.
proc::RunResult run_program(const std::vector<std::string>& args, const std::string& input = "",
                            std::map<std::string, std::string> extra_env = {}) {
  // Static, so the calls in one test process share a folder, made on the first call. Whatever one
  // run leaves there the next one sees; a test that needs a config file must therefore use a
  // folder of its own.
  static testing::TempDir dir;
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "autopilot").string();
  spec.args = args;
  spec.cwd = dir.str();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}, {"TZ", "UTC"}};
  // Entries of extra_env are applied last and win over the defaults: passing TZ, for instance,
  // replaces UTC.
  for (auto& [k, v] : extra_env) env[k] = v;
  spec.env = env;
  return proc::default_launcher()->run(spec, seconds{30}, input);
}

// Opens the stdout of a run in a folder without a config file, whichever command is given. The
// tests below put it in front of each whole-output comparison.
const std::string kDefaultsNotice = "ℹ️  Using default configuration (no config file found)\n";

TEST(AutopilotProgramTest, argument_commands_print_their_texts) {
  auto status = run_program({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, kDefaultsNotice +
                            "📊 Engine Status:\n"
                            "  State: stopped\n"
                            "  Cycles: 0 (Total: 0)\n"
                            "  Failures: 0\n"
                            "  Uptime: 0.0s\n"
                            "  Success Rate: 0.0%\n"
                            "\n"
                            "Configuration:\n" +
                            kConfigLines);

  auto config = run_program({"config"});
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_EQ(config.out, kDefaultsNotice + "⚙️  Autopilot Configuration:\n" + kConfigLines +
                            "\n🔗 Supabase Status:\n  ⏸️ Disabled\n\n✅ Configuration is valid\n");

  auto unknown = run_program({"Bogus"});
  EXPECT_EQ(unknown.exit_code, 1);
  // Neither the help nor a word that is no command builds anything first.
  EXPECT_EQ(unknown.out, "❓ Unknown command: bogus\n" + AutopilotView::help_text() + "\n");
  EXPECT_EQ(unknown.err, "");

  auto stop = run_program({"STOP-ENGINE"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, kDefaultsNotice +
                          "🛑 Stopping autopilot engine...\n"
                          "❌ Failed to stop engine: Engine is already stopped\n"
                          "🛑 Engine is already stopped\n");
  EXPECT_NE(stop.err.find(" - autopilot_engine - WARNING - Engine is already stopped\n"), std::string::npos)
      << stop.err;

  auto pause = run_program({"pause-engine"});
  EXPECT_EQ(pause.out, kDefaultsNotice + "⏸️  Cannot pause engine in state: stopped\n");
  auto resume = run_program({"resume-engine"});
  EXPECT_EQ(resume.out, kDefaultsNotice + "▶️  Cannot resume engine in state: stopped\n");
  auto diagram = run_program({"diagram"});
  EXPECT_EQ(diagram.out, kDefaultsNotice + AutopilotView::fsm_diagram_text() + "\n");
  for (const char* word : {"--help", "-h", "HELP"}) {
    auto help = run_program({word});
    EXPECT_EQ(help.exit_code, 0) << word;
    EXPECT_EQ(help.out, AutopilotView::help_text() + "\n") << word;
    EXPECT_EQ(help.err, "") << word;
  }
}

// Keys that the autopilot's services read from the environment only are
// named, once, when app_config.json alone gives them.
TEST(AutopilotProgramTest, settings_it_cannot_read_from_app_config_are_named_once) {
  testing::TempDir dir;
  dir.write("app_config.json",
            R"({"SUPABASE_URL": "http://127.0.0.1:9", "BREVANE_TOKEN": "t", "ENCRYPTION_KEY": "k",
                "AUTOPILOT_MAX_CYCLES": "two"})");
  dir.write(".env", "ENCRYPTION_KEY=k\n");
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "autopilot").string();
  spec.args = {"status"};
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}, {"TZ", "UTC"}};
  auto run = proc::default_launcher()->run(spec, seconds{30});
  const std::string warning = "⚠️  SUPABASE_URL, BREVANE_TOKEN in " + (dir.path() / "app_config.json").string() +
                              " are not read by the autopilot: put them in the .env file of this folder or in "
                              "the environment\n";
  auto at = run.out.find(warning);
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(warning, at + 1), std::string::npos) << "once";
  EXPECT_NE(run.out.find("⚠️  AUTOPILOT_MAX_CYCLES: 'two' is not a whole number; no limit is used\n"),
            std::string::npos)
      << run.out;
}

// The first half writes an interval of 0, one below the smallest valid value, into the working
// folder's config file. It builds its own Spec because run_program's shared folder has to stay
// without such a file.
TEST(AutopilotProgramTest, config_errors_and_end_of_input) {
  testing::TempDir dir;
  dir.write("app_config.json", R"({"AUTOPILOT_CYCLE_INTERVAL": "0"})");
  proc::Spec spec;
  spec.program = (testing::bin_dir() / "autopilot").string();
  spec.args = {"config"};
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  auto config = proc::default_launcher()->run(spec, seconds{30});
  EXPECT_NE(config.out.find("\n❌ Configuration errors:\n  - CYCLE_INTERVAL must be at least 1 second\n"),
            std::string::npos)
      << config.out;

  // Standard input closed at the person-ID question: the program ends as quit does.
  auto interactive = run_program({"interactive"}, "");
  EXPECT_EQ(interactive.exit_code, 0);
  EXPECT_NE(interactive.out.find("👤 Please enter your Person ID: \n👋 Goodbye!\n"), std::string::npos)
      << interactive.out;
}

// Fixture for controllers that run inside the test process. AutopilotConfig holds static values,
// such as the person ID that a test sets or types in, so it is reset both before and after: no
// test inherits another's ID and skips the question.
class AutopilotControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AutopilotConfig::reset_for_testing();
    // Without these two variables the Supabase service is unavailable, which the expected "Cannot
    // load node IDs" line depends on.
    env_.unset("SUPABASE_URL").unset("SUPABASE_ANON_KEY");
    // A loopback address, so that a request made by a cycle cannot leave this machine.
    AutopilotConfig::BREVANE_BASE_URL = "http://127.0.0.1:1";
  }
  void TearDown() override { AutopilotConfig::reset_for_testing(); }

  // The controller gets a bare pointer to the input, so the stream must outlive it; the caller
  // declares the stream first. Output printed during construction is captured and dropped. That
  // capture has to end before the test begins its own, because GoogleTest allows one stdout
  // capture at a time.
  std::unique_ptr<AutopilotController> make(std::istream& input) {
    AutopilotControllerDeps deps;
    deps.clock = clock_;
    // The service gets the same fake clock as the controller, so both agree on the time.
    deps.service.clock = clock_;
    deps.service.make_orchestrator = OrchestratorFactory{};
    deps.input = &input;
    deps.install_signal_handlers = false;
    ::testing::internal::CaptureStdout();
    auto controller = std::make_unique<AutopilotController>(deps);
    ::testing::internal::GetCapturedStdout();
    return controller;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  env::ScopedEnv env_;
};

TEST_F(AutopilotControllerTest, person_id_question_refuses_short_answers_and_is_asked_once) {
  // The answers in order: an empty line, a line of blanks and nine characters are refused; ten
  // characters between blanks are trimmed and accepted. The remaining lines are commands, and the
  // empty one after help is the source of the "Unknown command" reply.
  std::istringstream input("\n   \n123456789\n  1234567890  \nstart\nstart-cycle\nhelp\n\nstatus\nquit\n");
  auto controller = make(input);
  ::testing::internal::CaptureStdout();
  controller->run_interactive_mode();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(AutopilotConfig::PERSON_ID, "1234567890");
  // The input is a stream and nothing echoes it, so each reply stands on the same line as its
  // prompt, with no newline between them.
  const std::string opening =
      "\n🔐 Person ID Required\n"
      "   The autopilot system needs your Person ID to function properly.\n"
      "   This ID is used to identify your tasks, events, and data.\n"
      "\n👤 Please enter your Person ID: ❌ Person ID cannot be empty. Please try again.\n"
      "\n👤 Please enter your Person ID: ❌ Person ID cannot be empty. Please try again.\n"
      "\n👤 Please enter your Person ID: ⚠️  Person ID seems too short. Please verify and try again.\n"
      "\n👤 Please enter your Person ID: ✅ Person ID set successfully: 1234567890\n"
      "📡 Loading node IDs from database...\n"
      "⚠️  Cannot load node IDs - Supabase service not available\n"
      "\n🎮 Interactive Autopilot Mode\n"
      "Commands: start-engine, start-cycle, pause, resume, status, reset, quit\n";
  EXPECT_EQ(out.substr(0, opening.size()), opening);
  // The search starts behind the opening, which itself contains the heading once.
  EXPECT_EQ(out.find("Person ID Required", opening.size()), std::string::npos) << "asked only once";
  size_t cycles = 0;
  for (size_t p = out.find("✅ Autopilot cycle completed successfully!"); p != std::string::npos;
       p = out.find("✅ Autopilot cycle completed successfully!", p + 1))
    ++cycles;
  // One for start and one for start-cycle, which shows that the first is an alias of the second.
  EXPECT_EQ(cycles, 2u);
  EXPECT_NE(out.find("\n📋 Available commands:\n"
                     "  start-engine - Start continuous autopilot engine\n"
                     "  start-cycle  - Run single autopilot cycle\n"
                     "  stop-engine  - Stop the autopilot engine\n"
                     "  pause        - Pause the engine\n"
                     "  resume       - Resume the engine\n"
                     "  status       - Show comprehensive status\n"
                     "  reset        - Reset to initial state\n"
                     "  help         - Show this help message\n"
                     "  quit         - Exit the application\n"),
            std::string::npos);
  EXPECT_NE(out.find("autopilot> ❓ Unknown command. Type 'help' for available commands.\n"), std::string::npos);
  // The engine's counters stay at zero although two cycles have run: single cycles are not counted
  // as engine cycles and show up only in the second block.
  EXPECT_NE(out.find("\n📊 Engine Status:\n  State: stopped\n  Cycles: 0 (Total: 0)\n  Failures: 0\n  Uptime: 0.0s\n"
                     "  Last Cycle: 0.00s\n  Average Cycle: 0.00s\n\n📊 Single Cycle Status:\n  Running: True\n"
                     "  Current State: rest\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - std::string("autopilot> 👋 Goodbye!\n").size()), "autopilot> 👋 Goodbye!\n");
}

TEST_F(AutopilotControllerTest, engine_runs_to_its_limit_and_the_prompt_comes_back) {
  // With an ID already set the question is skipped. Otherwise the first input line,
  // "start-engine", would be taken as the answer.
  AutopilotConfig::PERSON_ID = "person-0000001";
  std::istringstream input("start-engine\npause\nresume\nreset\n");  // then end of input
  AutopilotControllerDeps deps;
  EngineSettings settings;
  // The limit lets the engine stop by itself after one cycle, so start-engine returns and the next
  // lines are read. It also explains why pause and resume then find the state "stopped".
  settings.max_cycles = 1;
  deps.clock = clock_;
  deps.service.clock = clock_;
  deps.service.make_orchestrator = OrchestratorFactory{};
  deps.input = &input;
  deps.install_signal_handlers = false;
  deps.engine_settings = settings;
  ::testing::internal::CaptureStdout();
  // Built by hand rather than with make(), which takes no engine settings. The capture is already
  // on, so construction output is included and the checks below search for parts instead of
  // comparing the whole.
  auto controller = std::make_unique<AutopilotController>(deps);
  controller->run_interactive_mode();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The printed configuration shows max_cycles as None, though this engine was given a limit of 1
  // through the deps.
  EXPECT_NE(out.find("🚀 Starting Autopilot Engine...\n   Configuration: {'cycle_interval': 30, 'max_cycles': None, "
                     "'auto_restart': True, "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✅ Autopilot engine started successfully!\n   Press Ctrl+C to stop gracefully\n"),
            std::string::npos);
  EXPECT_NE(out.find("autopilot> ⏸️  Cannot pause engine in state: stopped\n"), std::string::npos);
  EXPECT_NE(out.find("autopilot> ▶️  Cannot resume engine in state: stopped\n"), std::string::npos);
  EXPECT_NE(out.find("autopilot> 🔄 All states reset to 'not started'\n🔄 Autopilot reset to initial state\n"
                     "🔄 Autopilot reset successfully\n"),
            std::string::npos);
  // End of input puts a newline before the farewell, whereas quit prints it right behind the
  // prompt.
  EXPECT_NE(out.find("autopilot> \n👋 Goodbye!\n"), std::string::npos) << out;
  // The count is still 1 after the reset command, so reset does not clear it.
  EXPECT_EQ(controller->get_engine_status()["cycle_count"], 1);
}

// The interactive prompt on a terminal: commands typed, then Ctrl+C.
TEST(AutopilotTerminalTest, prompt_and_ctrl_c_through_tmux) {
  if (proc::default_launcher()->run({"tmux", {"-V"}}, seconds{10}).exit_code != 0) GTEST_SKIP() << "no tmux";
  testing::TempDir dir;
  std::string session = "aptest" + std::to_string(::getpid());
  // A socket in the test's own folder gives a separate tmux server, so kill-server at the end
  // cannot touch sessions of the person running the tests.
  std::string socket = (dir.path() / "tmux.sock").string();
  // The socket option is put in front because tmux expects it before the command name:
  // {"kill-server"} becomes "-S <socket> kill-server".
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket});
    proc::Spec spec{"tmux", args};
    spec.new_process_group = false;  // the tmux server must outlive the client that starts it
    spec.die_with_parent = false;
    return proc::default_launcher()->run(spec, seconds{10});
  };
  std::string program = (testing::bin_dir() / "autopilot").string();
  // The program runs as the pane's own process; the pane stays after it ends
  // so that its exit status can be read.
  ASSERT_EQ(tmux({"new-session", "-d", "-s", session, "-x", "160", "-y", "60", "-c", dir.str(), "env", "-u",
                  "SUPABASE_URL", "-u", "SUPABASE_ANON_KEY", "TZ=UTC", program})
                .exit_code,
            0);
  // This needs an existing session, so it follows new-session. The program does not end in
  // between, since it waits for the person ID.
  tmux({"set-option", "-t", session, "remain-on-exit", "on"});
  // Starts 200 lines up in the scrollback, so that text which has scrolled off the 60 rows is
  // still found.
  auto pane = [&] { return tmux({"capture-pane", "-p", "-t", session, "-S", "-200"}).out; };
  // send-keys returns before the program has reacted, so the screen is polled every 50 ms for up
  // to 15 s. Text from an earlier step matches too; each step must wait for something not yet on
  // the screen.
  auto wait_for = [&](const std::string& text) {
    auto deadline = steady_clock::now() + seconds{15};
    while (steady_clock::now() < deadline) {
      if (pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds{50});
    }
    return false;
  };
  ASSERT_TRUE(wait_for("👤 Please enter your Person ID:"))
      << pane();
  tmux({"send-keys", "-t", session, "short", "Enter"});
  ASSERT_TRUE(wait_for("Person ID seems too short")) << pane();
  tmux({"send-keys", "-t", session, "person-12345", "Enter"});
  ASSERT_TRUE(wait_for("autopilot>")) << pane();  // the pane drops trailing blanks
  tmux({"send-keys", "-t", session, "help", "Enter"});
  ASSERT_TRUE(wait_for("quit         - Exit the application")) << pane();
  // tmux types the control character and the terminal turns it into SIGINT, the "signal 2" of the
  // log line checked below.
  tmux({"send-keys", "-t", session, "C-c"});
  auto deadline = steady_clock::now() + seconds{15};
  std::string status;
  while (steady_clock::now() < deadline) {
    // Yields "0 " and no status while the program runs, and "1 0" once it has ended with status 0;
    // the loop looks at the first character only.
    status = tmux({"display-message", "-p", "-t", session, "#{pane_dead} #{pane_dead_status}"}).out;
    if (status.rfind("1", 0) == 0) break;
    std::this_thread::sleep_for(milliseconds{50});
  }
  // Read before kill-server, which discards the pane and its text.
  std::string screen = pane();
  tmux({"kill-server"});
  // The pane has ended; tmux does not always report the status of a process
  // that ended by _Exit at once, but when it does it must be 0.
  EXPECT_EQ(status.rfind("1", 0), 0u) << screen;
  EXPECT_TRUE(status == "1 0\n" || status == "1 \n") << status;
  // Log lines share the pane, so the two printed lines are looked for apart.
  auto stopping = screen.find("🛑 Stopping autopilot engine...");
  EXPECT_NE(stopping, std::string::npos) << screen;
  EXPECT_NE(screen.find("❌ Failed to stop engine: Engine is already stopped", stopping), std::string::npos) << screen;
  EXPECT_NE(screen.find(" - autopilot - INFO - Received signal 2, shutting down gracefully..."), std::string::npos)
      << screen;
}

}  // namespace
}  // namespace vt
