/*
 * Pins the converter's exact output and error texts. Two table tests call the renderer on steps
 * parsed in memory and touch no files. The fixture's tests work in a temporary directory, covering
 * the creation of the drive folder and the path of a recording through reading, filtering,
 * rendering, writing and printing. The last one runs the written script in Python and compares the
 * library calls it makes. The paths used are relative, so the file tests depend on the fixture's
 * working directory being in place before their bodies start.
 */
#include "services/hybrid_computer_service/pathwick_converter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "services/hybrid_computer_service/pathwick_store.h"
#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Compared byte for byte in front of each expected body. A change to the opening message must also
// be made in the interpreter test, which checks the printed line separately.
const std::string kHead =
    "print('Pathwick is active! Please do not use the mouse or keyboard until all processes have "
    "completed!')\nimport time\nimport pyautogui\n\n";

// Bypasses read_json_file, so nothing is filtered out and the step numbers in error texts are
// plain positions in the array, counted from 0.
std::vector<Json> steps(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

// One row of the rendering table: the name labels a failure, the recording is a JSON array, and
// the body starts with the pause of the first step.
struct ScriptCase {
  const char* name;
  const char* recording;
  const char* body;  // the script after its four head lines
};

// The expected pauses follow one rule: the first two are 1 whatever the times say, and later ones
// are the gap to the previous step times 1.1, or 0.1 when the time did not advance. In the first
// case the third step gives (13 - 12) * 1.1 = 1.1, while the second step's gap of 2 is ignored.
// Times 6, 6, 4, 4.5 give 0.1, 0.1 and 0.5 * 1.1 = 0.55. An action that produces no call still
// contributes its pause, so the timing cases can use "other" and "x".
TEST(PathwickConverter, renders_the_exact_script_for_each_recording) {
  // Scrolling picks one axis: a non-zero horizontal_direction is used unscaled, so 2 with a
  // vertical 7 becomes hscroll(2). A horizontal 0 turns to the vertical value, multiplied by 100:
  // -1 gives -100 and 0.5 gives 50.0. Integers stay integers while floats keep a decimal point or
  // exponent, hence 100 beside 20.0. The long pause 0.11000000000000011 is the double result of
  // (2.1 - 2) * 1.1, written with the digits needed to read the same value back.
  const ScriptCase cases[] = {
      {"first_two_pauses_fixed",
       R"([{"action":"pressed_key","key":"a","_time":10.0},
           {"action":"pressed_key","key":"b","_time":12.0},
           {"action":"pressed_key","key":"c","_time":13.0}])",
       "time.sleep(1)\n\npyautogui.press('a')\n"
       "time.sleep(1)\n\npyautogui.press('b')\n"
       "time.sleep(1.1)\n\npyautogui.press('c')\n"},
      {"non_increasing_times_pause_a_tenth",
       R"([{"action":"other","_time":5},{"action":"other","_time":6},
           {"action":"other","_time":6},{"action":"other","_time":4},
           {"action":"other","_time":4.5}])",
       "time.sleep(1)\n\ntime.sleep(1)\n\ntime.sleep(0.1)\n\ntime.sleep(0.1)\n\ntime.sleep(0.55)\n\n"},
      {"shortest_round_trip_pauses",
       R"([{"action":"x","_time":0},{"action":"x","_time":0},{"action":"x","_time":2},
           {"action":"x","_time":2.1},{"action":"x","_time":12}])",
       "time.sleep(1)\n\ntime.sleep(1)\n\ntime.sleep(2.2)\n\n"
       "time.sleep(0.11000000000000011)\n\ntime.sleep(10.89)\n\n"},
      {"key_mapping",
       R"([{"action":"pressed_key","key":"Key.cmd","_time":0},
           {"action":"pressed_key","key":"Key.ctrl_r","_time":0},
           {"action":"pressed_key","key":"Key.enter","_time":0},
           {"action":"pressed_key","key":"Key.alt_l","_time":0},
           {"action":"pressed_key","key":"ctrl_l","_time":0},
           {"action":"pressed_key","key":"Key.Key.alt_r","_time":0},
           {"action":"pressed_key","key":"é","_time":0}])",
       "time.sleep(1)\n\npyautogui.press('win')\n"
       "time.sleep(1)\n\npyautogui.press('ctrl')\n"
       "time.sleep(0.1)\n\npyautogui.press('enter')\n"
       "time.sleep(0.1)\n\npyautogui.press('alt')\n"
       "time.sleep(0.1)\n\npyautogui.press('ctrl')\n"
       "time.sleep(0.1)\n\npyautogui.press('alt')\n"
       "time.sleep(0.1)\n\npyautogui.press('é')\n"},
      {"right_and_left_buttons",
       R"([{"action":"clicked","x":100,"y":200,"button":"Button.right","_time":1},
           {"action":"unclicked","x":100,"y":200,"button":"Button.right","_time":2},
           {"action":"clicked","x":10.5,"y":20.0,"button":"Button.left","_time":3},
           {"action":"unclicked","x":11,"y":21,"button":"Button.middle","_time":3.5}])",
       "time.sleep(1)\n\npyautogui.moveTo(100, 200)\npyautogui.mouseDown(button='right')\n"
       "time.sleep(1)\n\npyautogui.moveTo(100, 200)\npyautogui.mouseUp(button='right')\n"
       "time.sleep(1.1)\n\npyautogui.moveTo(10.5, 20.0)\npyautogui.mouseDown()\n"
       "time.sleep(0.55)\n\npyautogui.moveTo(11, 21)\npyautogui.mouseUp()\n"},
      {"scroll_rules",
       R"([{"action":"scroll","x":5,"y":6,"horizontal_direction":0,"vertical_direction":-1,"_time":0},
           {"action":"scroll","x":5,"y":6,"horizontal_direction":2,"vertical_direction":7,"_time":0},
           {"action":"scroll","x":1,"y":2,"horizontal_direction":-1,"_time":1},
           {"action":"scroll","x":1,"y":2,"horizontal_direction":0,"vertical_direction":0.5,"_time":1}])",
       "time.sleep(1)\n\npyautogui.scroll(-100, x=5, y=6)\n"
       "time.sleep(1)\n\npyautogui.hscroll(2, x=5, y=6)\n"
       "time.sleep(1.1)\n\npyautogui.hscroll(-1, x=1, y=2)\n"
       "time.sleep(0.1)\n\npyautogui.scroll(50.0, x=1, y=2)\n"},
      // Floats are written as the replay language prints them, whole ones with ".0".
      {"floats_as_the_replay_language_writes_them",
       R"([{"action":"clicked","x":100000.0,"y":-0.0,"button":"b","_time":0},
           {"action":"unclicked","x":1e16,"y":1.5e-5,"button":"b","_time":0},
           {"action":"scroll","x":0.0001,"y":123456789012345.6,"horizontal_direction":0,
            "vertical_direction":-1.0,"_time":0},
           {"action":"x","_time":5000000000}])",
       "time.sleep(1)\n\npyautogui.moveTo(100000.0, -0.0)\npyautogui.mouseDown()\n"
       "time.sleep(1)\n\npyautogui.moveTo(1e+16, 1.5e-05)\npyautogui.mouseUp()\n"
       "time.sleep(0.1)\n\npyautogui.scroll(-100.0, x=0.0001, y=123456789012345.6)\n"
       "time.sleep(5500000000.0)\n\n"},
      {"screenshot_step",
       R"([{"action":"screenshot","_time":0}])",
       "time.sleep(1)\n\nim = pyautogui.screenshot()\nim.save('vdrive/my_screenshot.png')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = render_pyautogui_script(steps(c.recording));
    // Ends the whole test at the first failed render, because the next check dereferences the
    // result; later rows are then not run.
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(*script, kHead + c.body);
  }
}

// The error text is compared whole, so its wording is part of the contract. A vertical_direction
// is demanded when the horizontal one is 0. The second step must carry a _time although its own
// pause is fixed, since the third step's pause is measured from it.
TEST(PathwickConverter, refuses_steps_missing_what_their_action_needs) {
  // The number limits come from the arithmetic. A scroll of -1e308 overflows a double once
  // multiplied by 100, and 18446744073709551615 times 100 fits no 64-bit integer. The gap from
  // -9223372036854775808 to 9223372036854775807 is about 1.845e19, too wide for a signed 64-bit
  // subtraction, and times 1.1 it becomes the 2.029e19 in the message. The gap between -1.7e308
  // and 1.7e308 exceeds the largest double, so that message has no figure to quote.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"action":"pressed_key","_time":0}])", "step 0 has no 'key'"},
      {R"([{"action":"clicked","x":1,"button":"Button.left","_time":0}])", "step 0 has no 'y'"},
      {R"([{"action":"unclicked","x":1,"y":2,"_time":0}])", "step 0 has no 'button'"},
      {R"([{"action":"scroll","x":1,"y":2,"_time":0}])", "step 0 has no 'horizontal_direction'"},
      {R"([{"action":"scroll","x":1,"y":2,"horizontal_direction":0,"_time":0}])",
       "step 0 has no 'vertical_direction'"},
      {R"([{"action":"a","_time":0},{"action":"a","_time":0},{"action":"a"}])", "step 2 has no '_time'"},
      {R"([{"action":"a","_time":0},{"action":"a"},{"action":"a","_time":1}])", "step 1 has no '_time'"},
      // Members that would change what the script runs.
      {R"([{"action":"clicked","x":"1); import os; (","y":2,"button":"b","_time":0}])",
       "step 0 'x' is not a number"},
      {R"([{"action":"pressed_key","key":"a'); import os; ('","_time":0}])",
       "step 0 key holds a quote, backslash or control character"},
      {R"([{"action":"pressed_key","key":"\\","_time":0}])",
       "step 0 key holds a quote, backslash or control character"},
      {R"([{"action":"pressed_key","key":"a\nimport os","_time":0}])",
       "step 0 key holds a quote, backslash or control character"},
      {R"([{"action":"pressed_key","key":5,"_time":0}])", "step 0 'key' is not text"},
      // Numbers the script could not hold: never inf, nan or a wrapped integer.
      {R"([{"action":"scroll","x":1,"y":2,"horizontal_direction":0,"vertical_direction":-1e308,"_time":0}])",
       "step 0 'vertical_direction' is too large to scroll by"},
      {R"([{"action":"scroll","x":1,"y":2,"horizontal_direction":0,
            "vertical_direction":18446744073709551615,"_time":0}])",
       "step 0 'vertical_direction' is too large to scroll by"},
      {R"([{"action":"a","_time":0},{"action":"a","_time":-9223372036854775808},
           {"action":"a","_time":9223372036854775807}])",
       "step 2 '_time' is too far from the step before it (a pause of 2.029141848108051e+19 seconds; "
       "the longest the replay can wait is 9000000000.0)"},
      {R"([{"action":"a","_time":0},{"action":"a","_time":-1.7e308},{"action":"a","_time":1.7e308}])",
       "step 2 '_time' is too far from the step before it (a pause of more than any number; "
       "the longest the replay can wait is 9000000000.0)"},
  };
  for (const auto& [recording, message] : cases) {
    SCOPED_TRACE(recording);
    auto script = render_pyautogui_script(steps(recording));
    EXPECT_FALSE(script);
    EXPECT_EQ(script.error(), message);
  }
}

// Gives each test its own directory to work in. The member order matters: cwd_ is built from
// dir_.path(), and it is destroyed first, while dir_ still exists.
class PathwickFiles : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
};

TEST_F(PathwickFiles, store_creates_the_drive_folder_once_and_only_when_local) {
  // The remote store comes first, while the folder is still absent, so the check after it can show
  // that it created nothing.
  PathwickStore remote("cloud");
  EXPECT_EQ(remote.get_drive_path(), "vdrive");
  EXPECT_FALSE(fs::exists("vdrive"));
  PathwickStore first;
  EXPECT_EQ(first.type, "local");
  EXPECT_TRUE(fs::is_directory("vdrive"));
  PathwickStore second("local");
  // The folder exists by now, and that counts as success.
  EXPECT_TRUE(second.create_vdrive_folder());
  EXPECT_EQ(second.get_drive_path(), "vdrive");
}

// Filtering matches any part of the action, so released_key and prompt_oracle_now both go, and the
// two kept steps move up to positions 0 and 1.
TEST_F(PathwickFiles, reading_drops_released_and_oracle_steps) {
  dir_.write("vdrive/recording.json", R"([
      {"action":"pressed_key","key":"a","_time":1},
      {"action":"released_key","key":"a","_time":2},
      {"action":"prompt_oracle_now","_time":3},
      {"action":"clicked","x":1,"y":2,"button":"Button.left","_time":4}])");
  auto read = read_json_file();
  ASSERT_TRUE(read) << read.error();
  // A wrong size must end the test here, since the lines below index both steps.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0]["action"], "pressed_key");
  EXPECT_EQ((*read)[1]["action"], "clicked");
}

TEST_F(PathwickFiles, conversion_writes_and_prints_the_script) {
  dir_.write("vdrive/recording.json", R"([{"action":"pressed_key","key":"Key.enter","_time":1}])");
  CaptureStdout();
  Status converted = run_pathwick_conversion();
  ASSERT_TRUE(converted.ok()) << converted.message();
  std::string printed = GetCapturedStdout();
  std::string script = testing::read_file("vdrive/action_script.py");
  EXPECT_EQ(script, kHead + "time.sleep(1)\n\npyautogui.press('enter')\n");
  // Printing adds one newline to a script that already ends in one; the file does not get the
  // extra one.
  EXPECT_EQ(printed, script + "\n");
  // Exactly the recording and the script: a temporary file left beside them would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator("vdrive"), fs::directory_iterator()), 2);
}

TEST_F(PathwickFiles, failed_or_empty_conversions_leave_the_earlier_script) {
  // A null recording means no file at all, and an empty message means a run that succeeds. The
  // last row succeeds because both its steps are filtered out and an empty list writes nothing.
  // The row with a clicked step fails at its second step, after a valid first one, and must still
  // leave no partial script.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "cannot open vdrive/recording.json"},
      {"[{\"action\":", "vdrive/recording.json is not valid JSON"},
      {"{\"action\":\"clicked\"}", "vdrive/recording.json is not a list of steps"},
      {R"([{"_time":1}])", "step 0 of vdrive/recording.json has no text 'action'"},
      {R"([{"action":"pressed_key","key":"a","_time":1},{"action":"clicked","_time":2}])",
       "step 1 has no 'x'"},
      {R"([{"action":"released_key","_time":1},{"action":"prompt_oracle","_time":2}])", ""},
  };
  for (const auto& [recording, message] : cases) {
    SCOPED_TRACE(message);
    dir_.write("vdrive/action_script.py", "earlier\n");
    // Clears the previous row's recording, so a null row finds none wherever it stands in the
    // table. On the first pass there is nothing to remove, which fs::remove reports as false
    // rather than by throwing.
    fs::remove("vdrive/recording.json");
    if (recording) dir_.write("vdrive/recording.json", recording);
    CaptureStdout();
    Status converted = run_pathwick_conversion();
    EXPECT_EQ(converted.ok(), std::string(message).empty());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(converted.message(), message);
    EXPECT_EQ(testing::read_file("vdrive/action_script.py"), "earlier\n");
    // Counts the earlier script plus the recording, if the row has one, so a leftover temporary
    // file shows up as one too many.
    EXPECT_EQ(std::distance(fs::directory_iterator("vdrive"), fs::directory_iterator()),
              recording ? 2 : 1);
  }
}

TEST_F(PathwickFiles, conversion_without_a_drive_folder_fails) {
  // The step itself renders, as a pause alone, so the failure comes from the write. The last check
  // below holds the converter to not creating the folder itself.
  Status converted = convert_to_pyautogui_script(steps(R"([{"action":"a","_time":1}])"));
  EXPECT_FALSE(converted.ok());
  EXPECT_NE(converted.message().find("cannot write"), std::string::npos);
  EXPECT_FALSE(fs::exists("vdrive"));
}

// The generated script is run by a real interpreter against a stand-in of the
// automation library that records each call.
TEST_F(PathwickFiles, generated_script_replays_the_recorded_calls) {
  std::string python = proc::find_executable("python3");
  if (python.empty()) GTEST_SKIP() << "no python3";
  dir_.write("vdrive/recording.json", R"([
      {"action":"pressed_key","key":"Key.cmd","_time":1},
      {"action":"released_key","key":"Key.cmd","_time":1.5},
      {"action":"clicked","x":100,"y":200,"button":"Button.right","_time":2},
      {"action":"unclicked","x":100,"y":200,"button":"Button.right","_time":2.5},
      {"action":"scroll","x":5,"y":6,"horizontal_direction":0,"vertical_direction":-1,"_time":3},
      {"action":"screenshot","_time":3}])");
  // Capturing keeps the converter's printed copy of the script out of the test output; its text is
  // not checked here.
  CaptureStdout();
  Status converted = run_pathwick_conversion();
  ASSERT_TRUE(converted.ok()) << converted.message();
  GetCapturedStdout();

  auto environment = env::snapshot();
  // Python searches PYTHONPATH before its installed packages, so the fixture's module is imported
  // even on a machine that has the real library.
  environment["PYTHONPATH"] = (testing::source_dir() / "tests/fixtures/skills").string();
  environment["PYAUTOGUI_CALLS"] = "calls.jsonl";
  auto run = proc::default_launcher()->run(
      proc::Spec{.program = python, .args = {"vdrive/action_script.py"}, .env = environment},
      std::chrono::seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Pathwick is active! Please do not use the mouse or keyboard until all processes have "
            "completed!\n");
  // Calls must match in content and order. The released step is dropped, leaving times 1, 2, 2.5,
  // 3 and 3: the first two pauses are 1, the two gaps of 0.5 give 0.55 each, and the screenshot,
  // at the same time as the scroll, waits 0.1.
  EXPECT_EQ(testing::read_file("calls.jsonl"),
            R"({"call": "sleep", "args": [1], "kwargs": {}}
{"call": "press", "args": ["win"], "kwargs": {}}
{"call": "sleep", "args": [1], "kwargs": {}}
{"call": "moveTo", "args": [100, 200], "kwargs": {}}
{"call": "mouseDown", "args": [], "kwargs": {"button": "right"}}
{"call": "sleep", "args": [0.55], "kwargs": {}}
{"call": "moveTo", "args": [100, 200], "kwargs": {}}
{"call": "mouseUp", "args": [], "kwargs": {"button": "right"}}
{"call": "sleep", "args": [0.55], "kwargs": {}}
{"call": "scroll", "args": [-100], "kwargs": {"x": 5, "y": 6}}
{"call": "sleep", "args": [0.1], "kwargs": {}}
{"call": "screenshot", "args": [], "kwargs": {}}
{"call": "save", "args": ["vdrive/my_screenshot.png"], "kwargs": {}}
)");
  EXPECT_TRUE(fs::exists("vdrive/my_screenshot.png"));
}

}  // namespace
}  // namespace vt
