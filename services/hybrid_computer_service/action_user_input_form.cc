/*
 * Builds a Tk form by sending Tcl commands through the caller's TkRoot and links its button back
 * to C++. The constructor registers a Tcl command that carries the form's address, sets the
 * window's looks and defaults, then creates the widgets from top to bottom. Pressing the button
 * runs that command, which calls submit() to read the entries, show the warning and print the
 * values.
 */
#include "services/hybrid_computer_service/action_user_input_form.h"

#include "platform/log.h"
#include "services/hybrid_computer_service/tk_root.h"

namespace vt {
namespace {

constexpr const char* kSubmitCommand = "vt_action_user_input_form_submit";
constexpr const char* kPanel = "#222222";

}  // namespace

ActionUserInputForm::ActionUserInputForm(TkRoot& tk) : root_(tk) {
  // The lambda captures nothing and finds the form through self, the pointer passed as the last
  // argument. Copying is deleted in the class, so that address stays right while the form lives.
  root_.add_command(kSubmitCommand, [](void* self) { static_cast<ActionUserInputForm*>(self)->submit(); },
                    this);
  // Here root is the Tk window name "."; root_ is the TkRoot that runs the command.
  root_.call({"wm", "title", root, "Action Input Form"});
  root_.call({"wm", "geometry", root, "500x500"});
  root_.call({root, "configure", "-bg", kPanel});
  // Window-wide defaults for the widgets created below.
  const std::pair<const char*, const char*> defaults[] = {
      {"*Background", "#333333"},       {"*Foreground", "white"},
      {"*activeBackground", "#555555"}, {"*activeForeground", "white"},
      {"*Font", "Arial 12"},            {"*Button.relief", "flat"},
      {"*Button.overRelief", "ridge"},  {"*Button.background", kPanel},
      {"*Button.foreground", "white"}};
  // Tk consults these defaults only when a widget is created, so they must be added before the
  // first one. Options given on a widget win: the labels are cyan, not white.
  for (const auto& [pattern, value] : defaults) root_.call({"option", "add", pattern, value});

  // pady is a pair of outer margins, top then bottom: "20 0" leaves 20 pixels above and none
  // below.
  auto add_label = [&](const std::string& name, const std::string& text, const char* pady) {
    root_.call({"label", name, "-text", text, "-fg", "cyan", "-bg", kPanel});
    root_.call({"pack", name, "-anchor", "w", "-padx", "10", "-pady", pady});
  };
  auto add_entry = [&](const std::string& name, const std::string& text) {
    root_.call({"entry", name, "-width", "60", "-font", "Arial 12", "-fg", "white", "-insertbackground",
                "white", "-bg", kPanel, "-bd", "0"});
    // The hint is ordinary entry text, so it is submitted as the value if left unedited.
    root_.call({name, "insert", "0", text});
    root_.call({"pack", name, "-padx", "10", "-pady", "10 30", "-ipady", "10"});
  };
  add_label(prompt_label, "Prompt", "20 0");
  add_entry(prompt_entry, "Enter your prompt here...");
  add_label(action_type_label, "Action Type", "10 0");
  add_entry(action_type_entry, "Enter action type here...");
  root_.call({"button", submit_button, "-text", "Submit", "-command", kSubmitCommand});
  root_.call({"pack", submit_button, "-pady", "0 20"});
  root_.call({"label", status_label, "-text", "", "-fg", "cyan", "-bg", kPanel});
  root_.call({"pack", status_label, "-pady", "10 0"});
}

// The widgets stay in the window, so without this a later click would reach a destroyed form.
ActionUserInputForm::~ActionUserInputForm() { root_.remove_command(kSubmitCommand); }

void ActionUserInputForm::submit() {
  std::string prompt, action_type;
  // Both entries are read before the dialog opens, so events handled while it waits cannot change
  // what is reported.
  root_.call({prompt_entry, "get"}, &prompt);
  root_.call({action_type_entry, "get"}, &action_type);
  // Blocks (events still run) until the person closes the dialog.
  root_.call({"tk_messageBox", "-type", "ok", "-icon", "info", "-title", "Warning", "-message",
              "This service uses a network of AI models to generate code. Please be careful sharing "
              "sensitive data with machine learning models."});
  // Both texts are set without a redraw in between: only the second is seen.
  root_.call({status_label, "configure", "-text", "Autogen is running..."});
  print_line("Prompt: " + prompt + ", Action Type: " + action_type);
  root_.call({status_label, "configure", "-text", "Autogen has completed!"});
}

}  // namespace vt
