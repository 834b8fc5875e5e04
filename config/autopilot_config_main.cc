// The settings check: validates the autopilot settings and prints the report.
#include "config/autopilot_config.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  vt::cli::Options options("autopilot-config-check",
                           "Checks the autopilot settings (app_config.json or .env in the working folder)\n"
                           "and prints the errors, the warnings and the configuration in use.");
  options.epilog("Exit status: 0 when the settings are valid, 1 when errors were reported.");
  if (auto status = options.parse(argc, argv)) return *status;
  return vt::run_autopilot_config_check();
}
