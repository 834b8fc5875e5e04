// Converts vdrive/recording.json into vdrive/action_script.py (run by the node
// host after each successful recording). Exit status 0 on success, 1 otherwise.
#include <cstdio>
#include <string>

#include "services/hybrid_computer_service/pathwick_converter.h"

int main() {
  if (vt::Status converted = vt::run_pathwick_conversion(); !converted) {
    std::fprintf(stderr, "Conversion failed: %s\n", converted.message().c_str());
    return 1;
  }
  return 0;
}
