// Converts vdrive/recording.json into vdrive/action_script.py (run by the node
// host after each successful recording). Exit status 0 on success, 1 otherwise.
#include <cstdio>
#include <string>

#include "platform/command_line.h"
#include "services/hybrid_computer_service/pathwick_converter.h"

int main(int argc, char** argv) {
  vt::cli::Options options("pathwick-converter",
                           "Converts the recording vdrive/recording.json of the working folder into the\n"
                           "replay script vdrive/action_script.py (the node host runs it after each\n"
                           "recording).");
  options.epilog("Exit status: 0 when the script was written, 1 otherwise.");
  if (auto status = options.parse(argc, argv)) return *status;
  if (vt::Status converted = vt::run_pathwick_conversion(); !converted) {
    std::fprintf(stderr, "Conversion failed: %s\n", converted.message().c_str());
    return 1;
  }
  return 0;
}
