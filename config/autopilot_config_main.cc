// The settings check: validates the autopilot settings and prints the report.
#include "config/autopilot_config.h"

int main() { return vt::run_autopilot_config_check(); }
