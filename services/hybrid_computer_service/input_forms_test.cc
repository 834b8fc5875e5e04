#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/env.h"
#include "services/hybrid_computer_service/action_user_input_form.h"
#include "services/hybrid_computer_service/screen_capture.h"
#include "services/hybrid_computer_service/tk_root.h"
#include "services/hybrid_computer_service/user_input_form.h"
#include "tests/xvfb_for_testing.h"
#include "tests/test_support.h"

// Tk's fonts come from fontconfig, which keeps its caches to the end of the
// process; the leak checker would report them. Weak, so that a suppression
// list defined elsewhere in the test binary takes precedence.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  // A leak is dropped when the text after "leak:" matches a function, source file or module in its
  // allocation stack.
  return "leak:libfontconfig.so\n";
}

namespace vt {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test gets a fresh X server, working folder (with vdrive) and Tk window.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp also keeps the test body from running, so root_ is set
    // wherever a test uses it.
    if (testing::shared_xvfb_display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    // Must come before TkRoot::create(), since Tk takes the display to open from this variable.
    env_.set("DISPLAY", testing::shared_xvfb_display());
    fs::create_directory(dir_.path() / "vdrive");
    auto created = TkRoot::create();
    ASSERT_TRUE(created) << created.error();
    root_ = std::move(created).value();
  }
  // Runs a script and returns its result as text, so sizes and colours are compared as strings. A
  // script error is recorded as a failure with Tcl's message, but the test goes on.
  std::string tcl(const std::string& script) {
    std::string result;
    EXPECT_TRUE(root_->eval(script, &result)) << script << ": " << result;
    return result;
  }
  // For a look by eye: VT_FORM_SHOT_DIR=folder saves the screen with the form.
  void show_and_save_shot_if_asked(const std::string& name) {
    // Handles pending layout and drawing. It runs even when no shot is wanted, so the geometry
    // checks that follow see the window after layout.
    root_->update();
    auto folder = env::get("VT_FORM_SHOT_DIR");
    if (!folder) return;
    Status saved = save_screenshot_png(*folder + "/" + name + ".png");
    EXPECT_TRUE(saved.ok()) << saved.message();
  }
  // Each row holds widget, option and expected text. Tk returns a colour as it was written, so
  // "black" and "#000000" would not match.
  void expect_options(const std::vector<std::tuple<std::string, std::string, std::string>>& table) {
    for (const auto& [widget, option, value] : table)
      EXPECT_EQ(tcl(widget + " cget " + option), value) << widget << " " << option;
  }

  // Members are destroyed in reverse order: root_ goes first, while the folder and the display
  // setting are still in place, and dir_ must precede cwd_, which reads its path.
  env::ScopedEnv env_;
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  std::unique_ptr<TkRoot> root_;
};

// The two subclasses only give each form a suite name of its own, so either group can be filtered.
class UserInputFormTest : public FormTest {};
class ActionUserInputFormTest : public FormTest {};


TEST_F(UserInputFormTest, builds_the_window_with_a_quarter_size_screenshot) {
  UserInputForm form(*root_);
  ASSERT_TRUE(form.ok()) << form.error();
  std::string png = testing::read_file("vdrive/temp_screenshot.png");
  // A PNG holds its width and height as two big-endian 32-bit numbers at bytes 16 to 23, so the
  // file must be longer than that before they are compared.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The explicit length 8 is needed because the text contains zero bytes; 0x0500 is 1280 and
  // 0x0400 is 1024.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x05\x00\0\0\x04\x00", 8));  // 1280 x 1024
  // A quarter of each side: 1280 / 4 = 320 and 1024 / 4 = 256. The file on disk keeps the full
  // size.
  EXPECT_EQ(tcl("image width vt_screenshot") + "x" + tcl("image height vt_screenshot"), "320x256");

  show_and_save_shot_if_asked("user_input_form");
  EXPECT_EQ(tcl("wm title ."), "New Node Event Action");
  // The full answer also has the window's position, as in 850x1200+0+0, so only the first eight
  // characters are compared.
  EXPECT_EQ(tcl("wm geometry .").substr(0, 8), "850x1200");
  EXPECT_EQ(tcl(". cget -bg"), "black");
  // Tk lists the widgets in packing order, so this pins their sequence in the window as well as
  // their names.
  EXPECT_EQ(tcl("pack slaves ."),
            ".spacer1 .title1 .screenshot_label .spacer2 .spacer3 .title2 .file_label .browse "
            ".spacer4 .spacer5 .title3 .code_engine_entry .spacer6 .title4 .output_entry .spacer7 "
            ".title5 .usage_entry .spacer8 .submit");
  std::string titles;
  for (int i = 1; i <= 5; ++i) {
    std::string w = ".title" + std::to_string(i);
    titles += tcl(w + " cget -text") + "|";
    expect_options({{w, "-fg", "white"}, {w, "-bg", "black"}, {w, "-font", "Arial 14"}});
  }
  EXPECT_EQ(titles,
            "Screenshot|upload file:|Prompt|Please describe the desired output:|"
            "Please describe where and how the output will be used:|");
  expect_options({{".spacer1", "-text", ""},
                  {".spacer1", "-bg", "black"},
                  {".screenshot_label", "-image", "vt_screenshot"},
                  {".file_label", "-text", "No file selected"},
                  {".file_label", "-fg", "white"},
                  {".file_label", "-font", "Arial 10"},
                  {".browse", "-text", "Browse"},
                  {".submit", "-text", "Submit"},
                  {".code_engine_entry", "-height", "5"},
                  {".code_engine_entry", "-width", "50"},
                  {".output_entry", "-height", "5"},
                  {".usage_entry", "-width", "50"}});
}

TEST_F(UserInputFormTest, submissions_append_csv_rows_with_one_header) {
  {
    // The inner block destroys this form before root_ is replaced below.
    UserInputForm form(*root_);
    ASSERT_TRUE(form.ok()) << form.error();
    // Two layers of escapes: C++ leaves \" and \n in the script, and Tcl turns those into a quote
    // and a line break in the widget.
    tcl(".code_engine_entry insert 1.0 \"  Sum, then \\\"report\\\"\\nline two \\n\"");
    tcl(".output_entry insert 1.0 {A table é中}");
    tcl(".usage_entry insert 1.0 {\n\tIn the weekly mail\n}");
    CaptureStdout();
    tcl(".submit invoke");
    EXPECT_EQ(GetCapturedStdout(), "Data appended to vdrive/user_inputs.csv\n");
    // A successful submission closes the window, which is why the second form needs a new TkRoot.
    EXPECT_FALSE(root_->alive());
  }
  // A second form, with a file chosen in the real chooser, then a cancelled choice.
  auto created = TkRoot::create();
  ASSERT_TRUE(created) << created.error();
  root_ = std::move(created).value();
  // The comma in the name forces quotes around the File column in the expected row.
  auto chosen = dir_.write("notes, v2.txt", "x");
  UserInputForm form(*root_);
  ASSERT_TRUE(form.ok()) << form.error();
  // Queued first because the invoke below returns only when the chooser closes. The braces keep
  // the path, which contains a space, as one Tcl word.
  root_->call({"after", "300",
               ".__tk_filedialog.contents.f2.ent delete 0 end; .__tk_filedialog.contents.f2.ent insert 0 {" +
                   chosen.string() + "}; .__tk_filedialog.contents.f2.ok invoke"});
  tcl(".browse invoke");
  EXPECT_EQ(tcl(".file_label cget -text"), chosen.string());
  // Cancelling must keep the earlier choice, so the label is expected to be unchanged.
  tcl("after 300 {.__tk_filedialog.contents.f2.cancel invoke}");
  tcl(".browse invoke");
  EXPECT_EQ(tcl(".file_label cget -text"), chosen.string());
  CaptureStdout();
  EXPECT_TRUE(form.submit());
  // Only ends the capture; the message was already checked for the first form.
  GetCapturedStdout();

  // The first row shows the cleaning and quoting: outer blanks are trimmed, inner quotes doubled,
  // and the line break inside the field stays a bare \n while rows end in \r\n. Without a chosen
  // file the label's text is stored. The second row adds no header.
  EXPECT_EQ(testing::read_file("vdrive/user_inputs.csv"),
            "Image,File,Sound,Code Engine,Output,Usage\r\n"
            ",No file selected,,\"Sum, then \"\"report\"\"\nline two\",A table é中,In the weekly mail\r\n"
            ",\"" + chosen.string() + "\",,,,\r\n");
}

TEST_F(UserInputFormTest, failures_leave_the_window_as_it_was) {
  // Works because the folder is still empty; without it the form cannot save its screenshot.
  fs::remove("vdrive");
  {
    UserInputForm form(*root_);
    EXPECT_FALSE(form.ok());
    EXPECT_EQ(form.error(), "cannot write vdrive/temp_screenshot.png");
    // No child widgets means the constructor gave up before building anything.
    EXPECT_EQ(tcl("winfo children ."), "");
  }
  // Also brings vdrive back, so the screenshot succeeds and only the append fails.
  fs::create_directories("vdrive/user_inputs.csv");  // a folder cannot be appended to
  UserInputForm form(*root_);
  ASSERT_TRUE(form.ok()) << form.error();
  CaptureStdout();
  EXPECT_FALSE(form.submit());
  EXPECT_EQ(GetCapturedStdout(), "");
  // The window stays open, unlike after a successful submission.
  EXPECT_TRUE(root_->alive());
}

// Links planted in the drive folder lead nowhere: the screenshot replaces the
// link, and the form data is not appended through one.
TEST_F(UserInputFormTest, links_planted_in_the_drive_folder_are_not_written_through) {
  testing::TempDir outside;
  const fs::path secret = outside.write("secret", "keep");
  fs::create_symlink(secret, "vdrive/temp_screenshot.png");
  fs::create_symlink(secret, "vdrive/user_inputs.csv");
  UserInputForm form(*root_);
  ASSERT_TRUE(form.ok()) << form.error();
  EXPECT_FALSE(fs::is_symlink("vdrive/temp_screenshot.png"));
  EXPECT_EQ(testing::read_file("vdrive/temp_screenshot.png").substr(1, 3), "PNG");
  CaptureStdout();
  EXPECT_FALSE(form.submit());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(testing::read_file(secret), "keep");
}

TEST_F(ActionUserInputFormTest, builds_the_widgets_with_their_looks) {
  ActionUserInputForm form(*root_);
  show_and_save_shot_if_asked("action_user_input_form");
  EXPECT_EQ(tcl("wm title ."), "Action Input Form");
  EXPECT_EQ(tcl("wm geometry .").substr(0, 7), "500x500");
  EXPECT_EQ(tcl("pack slaves ."), ".prompt_label .prompt_entry .action_type_label .action_type_entry .submit .status_label");
  // The form gives the label no -font and the button no -relief, so those rows check that the
  // window-wide defaults were added before the widgets.
  expect_options({{".", "-bg", "#222222"},
                  {".prompt_label", "-text", "Prompt"},
                  {".prompt_label", "-fg", "cyan"},
                  {".prompt_label", "-bg", "#222222"},
                  {".prompt_label", "-font", "Arial 12"},
                  {".action_type_label", "-text", "Action Type"},
                  {".prompt_entry", "-width", "60"},
                  {".prompt_entry", "-fg", "white"},
                  {".prompt_entry", "-insertbackground", "white"},
                  {".prompt_entry", "-bg", "#222222"},
                  {".prompt_entry", "-bd", "0"},
                  {".submit", "-text", "Submit"},
                  {".submit", "-relief", "flat"},
                  {".submit", "-overrelief", "ridge"},
                  {".submit", "-bg", "#222222"},
                  {".submit", "-fg", "white"},
                  {".submit", "-activebackground", "#555555"},
                  {".status_label", "-text", ""},
                  {".status_label", "-fg", "cyan"}});
  const std::pair<std::string, std::string> packing[] = {
      {".prompt_label", "-anchor w -padx 10 -pady {20 0}"},
      {".prompt_entry", "-ipady 10 -padx 10 -pady {10 30}"},
      {".action_type_label", "-anchor w -padx 10 -pady {10 0}"},
      {".action_type_entry", "-ipady 10 -padx 10 -pady {10 30}"},
      {".submit", "-pady {0 20}"},
      {".status_label", "-anchor center -pady {10 0}"}};
  // Each option is searched for separately, so the order in which Tk prints them does not matter.
  for (const auto& [widget, expected] : packing) {
    std::string info = tcl("pack info " + widget);
    std::istringstream words(expected);
    for (std::string option; words >> option;) {
      std::string value;
      words >> value;
      // Splitting at spaces cuts {20 0} into "{20" and "0}"; the second half is joined on again to
      // search for "-pady {20 0}".
      if (value.front() == '{') {
        std::string rest;
        words >> rest;
        value += " " + rest;
      }
      EXPECT_NE(info.find(option + " " + value), std::string::npos) << widget << ": " << info;
    }
  }
}

TEST_F(ActionUserInputFormTest, submit_warns_then_reports_the_values) {
  struct Case {
    const char* prompt;  // nullptr: leave the text as it is
    const char* printed;
  } cases[] = {
      {nullptr, "Prompt: Enter your prompt here..., Action Type: Enter action type here...\n"},
      {"Rename, the files", "Prompt: Rename, the files, Action Type: Enter action type here...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    ActionUserInputForm form(*root_);
    if (c.prompt) root_->call({"eval", ".prompt_entry delete 0 end; .prompt_entry insert 0 {" +
                                           std::string(c.prompt) + "}"});
    // The outer braces delay the script until the timer fires inside the dialog. It then stores
    // title, message and status text as a Tcl list before pressing OK, because the dialog's
    // widgets are gone once it closes.
    tcl("set ::seen {}; after 300 {set ::seen [list [wm title .__tk__messagebox] "
        "[.__tk__messagebox.msg cget -text] [.status_label cget -text]]; .__tk__messagebox.ok invoke}");
    CaptureStdout();
    // Returns only after the queued script has closed the dialog and submit() has finished.
    tcl(".submit invoke");
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    EXPECT_EQ(tcl("lindex $::seen 0"), "Warning");
    EXPECT_EQ(tcl("lindex $::seen 1"),
              "This service uses a network of AI models to generate code. Please be careful sharing "
              "sensitive data with machine learning models.");
    EXPECT_EQ(tcl("lindex $::seen 2"), "");  // nothing is reported before the dialog closes
    EXPECT_EQ(tcl(".status_label cget -text"), "Autogen has completed!");
    // The next form reuses the same widget names, which Tk refuses while they exist, and the
    // form's destructor removes only its command.
    tcl("foreach w [winfo children .] {destroy $w}");
  }
}

}  // namespace
}  // namespace vt
