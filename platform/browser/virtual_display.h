#pragma once
// A virtual X display (Xvfb) for running a visible browser where no screen is
// attached: tests and the benchmark. The server picks a free display number
// itself and is ended with the object.
#include <memory>
#include <string>

namespace vt::proc { class Child; }

namespace vt::browser {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // False when Xvfb is not installed or did not come up (see error()).
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<proc::Child> server_;
  std::string display_;
  std::string error_;
};

}  // namespace vt::browser
