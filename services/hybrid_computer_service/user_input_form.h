#pragma once
// The event action form: shows a screenshot of the desktop and asks for an
// optional file, a prompt, the desired output and where the output will be
// used; "Submit" appends the answers to vdrive/user_inputs.csv and closes the
// window. Built on a caller's Tk main window; the form must not outlive it.
#include <string>
#include <vector>

namespace vt {

class TkRoot;

class UserInputForm {
 public:
  // Takes a screenshot of the whole screen into vdrive/temp_screenshot.png and
  // fills the main window. When the screenshot cannot be saved (no vdrive
  // folder, no display) the window is left empty and ok() is false.
  explicit UserInputForm(TkRoot& root);
  ~UserInputForm();
  UserInputForm(const UserInputForm&) = delete;
  UserInputForm& operator=(const UserInputForm&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Appends one row (and the header to an empty file), prints where, and
  // closes the window. False, with the window left open, when the file cannot
  // be appended to.
  bool submit();
  // Opens the file chooser; a chosen file's full path is shown in `label`,
  // a cancelled choice leaves the label as it was.
  void open_file(const std::string& label);

  // Tk names of the window, the image and the widgets.
  const std::string root = ".";
  const std::string screenshot_image = "vt_screenshot";
  const std::string screenshot_label = ".screenshot_label";
  const std::string file_label = ".file_label";
  const std::string browse_button = ".browse";
  const std::string code_engine_entry = ".code_engine_entry";
  const std::string output_entry = ".output_entry";
  const std::string usage_entry = ".usage_entry";
  const std::string submit_button = ".submit";

 private:
  std::string text_of(const std::string& text_area);
  TkRoot& root_;
  std::string error_;
};

// One CSV row: fields quoted only when they hold a comma, a double quote or a
// line break (quotes doubled), ended by CR LF.
std::string csv_row(const std::vector<std::string>& fields);

}  // namespace vt
