// Converts vdrive/recording.json into vdrive/action_script.py (run by the node
// host after each successful recording). Exit status 0 on success, 1 otherwise.
#include <cstdio>
#include <string>

#include "services/hybrid_computer_service/pathwick_converter.h"

int main() {
  std::string error;
  if (!vt::run_pathwick_conversion(&error)) {
    std::fprintf(stderr, "Conversion failed: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
