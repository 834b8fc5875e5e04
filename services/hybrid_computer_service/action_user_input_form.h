#pragma once
// The action input form: asks for a prompt and an action type, and on
// "Submit" shows a warning about sharing data with AI models and reports the
// two values on standard output. Built on a caller's Tk main window; the form
// must not outlive it.
#include <string>

namespace vt {

class TkRoot;

class ActionUserInputForm {
 public:
  explicit ActionUserInputForm(TkRoot& root);
  ~ActionUserInputForm();
  ActionUserInputForm(const ActionUserInputForm&) = delete;
  ActionUserInputForm& operator=(const ActionUserInputForm&) = delete;

  // Shows the warning dialog and waits until it is closed, then reports.
  void submit();

  // Tk names of the window and the widgets.
  const std::string root = ".";
  const std::string prompt_label = ".prompt_label";
  const std::string prompt_entry = ".prompt_entry";
  const std::string action_type_label = ".action_type_label";
  const std::string action_type_entry = ".action_type_entry";
  const std::string submit_button = ".submit";
  const std::string status_label = ".status_label";

 private:
  TkRoot& root_;
};

}  // namespace vt
