// Opens the action input form and runs its window until it is closed.
#include <cstdio>
#include <string>

#include "platform/command_line.h"
#include "services/hybrid_computer_service/action_user_input_form.h"
#include "services/hybrid_computer_service/tk_root.h"

int main(int argc, char** argv) {
  vt::cli::Options options("action-input-form",
                           "Opens the action input form (the window in which a recorded skill's inputs\n"
                           "are typed) and runs it until it is closed. Needs a display.");
  if (auto status = options.parse(argc, argv)) return *status;
  auto created = vt::TkRoot::create();
  if (!created) {
    std::fprintf(stderr, "Cannot open the window: %s\n", created.error().c_str());
    return 1;
  }
  auto root = std::move(created).value();
  {
    vt::ActionUserInputForm form(*root);
    root->main_loop();
  }
  return 0;
}
