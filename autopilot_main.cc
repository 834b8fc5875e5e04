// autopilot: the command-line program that runs autopilot cycles.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <spdlog/spdlog.h>

#include "autopilot.h"
#include "platform/env.h"
#include "platform/process.h"
#include "services/autopilot_service/autopilot_engine.h"

int main(int argc, char** argv) {
  // A core dump would hold the keys, the platform token and the person's
  // conversation key: none unless the environment asks for one.
  vt::proc::set_core_dumps(vt::proc::core_dumps_asked(vt::env::get_or("ALLOW_CORE_DUMPS")));
  // First, before any thread starts, so that every thread leaves the two
  // signals to the watcher.
  vt::start_signal_watcher();
  int status = vt::run_autopilot(argc, argv);
  if (vt::AutopilotEngine::live_cycle_workers() > 0) {
    // A cycle that outlived its time-out still runs on a thread of its own:
    // end without the static destructors, which it may still be using.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}
