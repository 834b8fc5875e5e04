/*
 * Starts an Xvfb server in the constructor, learns the display number from the first line of its
 * output, and shuts the server down in the destructor.
 */
#include "platform/browser/virtual_display.h"

#include "platform/process.h"

namespace vt::browser {

VirtualDisplay::VirtualDisplay() {
  if (proc::find_executable("Xvfb").empty()) {
    error_ = "Xvfb is not installed";
    return;
  }
  proc::Spec spec;
  spec.program = "Xvfb";
  // -displayfd writes the chosen display number once the server is ready.
  spec.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  spec.stderr_mode = proc::StderrMode::kDiscard;
  server_ = proc::default_launcher()->spawn(spec, &error_);
  if (!server_) return;
  // Blocks until the server writes its number, for at most 20 seconds; a line of "99" makes
  // display_ ":99".
  auto line = server_->read_line(std::chrono::seconds(20));
  if (!line || line->empty()) {
    error_ = "Xvfb did not report a display";
    server_->shutdown(std::chrono::milliseconds(200));
    server_.reset();
    return;
  }
  display_ = ":" + *line;
}

VirtualDisplay::~VirtualDisplay() {
  if (server_) server_->shutdown(std::chrono::milliseconds(500));
}

}  // namespace vt::browser
