// autopilot: the command-line program that runs autopilot cycles.
#include "autopilot.h"

int main(int argc, char** argv) {
  // First, before any thread starts, so that every thread leaves the two
  // signals to the watcher.
  vt::start_signal_watcher();
  return vt::run_autopilot(argc, argv);
}
