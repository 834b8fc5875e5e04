#pragma once
// Test helper: one private X server (Xvfb) on a free display, shared by every
// test of the process. It lives until the process ends, because Tk keeps its
// connection to a display open until then and ends the process when that
// server goes away. Include from tests only.
#include <chrono>
#include <memory>
#include <string>

#include "platform/process.h"
#include "tests/process_probe.h"

namespace vt::testing {

// The display name (":N") of the shared server, started on first use with a
// screen of 1280x1024x24; empty when Xvfb cannot start.
inline const std::string& shared_xvfb_display() {
  [[maybe_unused]] static proc::Child* kept_server = nullptr;  // reachable to the end, not a leak
  static const std::string display = [] {
    if (proc::find_executable("Xvfb").empty()) return std::string();
    // -displayfd 1: the server writes its display number to our pipe once ready.
    // The server ends with us (the launcher's parent-death signal).
    auto started = proc::default_launcher()->spawn(
        proc::Spec{.program = "Xvfb",
                   .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                   .stderr_mode = proc::StderrMode::kDiscard});
    if (!started) return std::string();
    std::unique_ptr<proc::Child> server = std::move(started).value();
    auto line = server->read_line(std::chrono::seconds(15));
    if (!line || line->empty()) return std::string();
    keep_for_the_run(server->pid());  // not a child a test left behind
    kept_server = server.release();  // deliberately kept running for the rest of the process
    return ":" + *line;
  }();
  return display;
}

}  // namespace vt::testing
