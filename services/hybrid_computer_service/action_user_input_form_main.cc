// Opens the action input form and runs its window until it is closed.
#include <cstdio>
#include <string>

#include "services/hybrid_computer_service/action_user_input_form.h"
#include "services/hybrid_computer_service/tk_root.h"

int main() {
  std::string error;
  auto root = vt::TkRoot::create(&error);
  if (!root) {
    std::fprintf(stderr, "Cannot open the window: %s\n", error.c_str());
    return 1;
  }
  {
    vt::ActionUserInputForm form(*root);
    root->main_loop();
  }
  return 0;
}
