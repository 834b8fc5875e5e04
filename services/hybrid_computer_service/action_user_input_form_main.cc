// Opens the action input form and runs its window until it is closed.
#include <cstdio>
#include <string>

#include "services/hybrid_computer_service/action_user_input_form.h"
#include "services/hybrid_computer_service/tk_root.h"

int main() {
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
