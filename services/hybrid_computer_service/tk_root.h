#pragma once
// A Tk main window with its own Tcl interpreter: the "root" the desktop forms
// fill. Widgets are built and read with Tcl commands; text crosses the border
// as UTF-8. An interpreter belongs to the thread that created it: use a root
// only on that thread. Forms built on a root must not outlive it.
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

struct Tcl_Interp;

namespace vt {

class TkRoot {
 public:
  // Fails when Tk cannot start (for example with no display).
  static Result<std::unique_ptr<TkRoot>> create();
  ~TkRoot();
  TkRoot(const TkRoot&) = delete;
  TkRoot& operator=(const TkRoot&) = delete;

  Tcl_Interp* interp() const { return interp_; }
  // Evaluates a Tcl script; its result (or error message) goes to `result`.
  bool eval(const std::string& script, std::string* result = nullptr);
  // Runs one command whose words are passed as they are (no Tcl quoting
  // involved, so any text is safe as a word).
  bool call(const std::vector<std::string>& words, std::string* result = nullptr);
  // Registers `name` as a Tcl command that runs `fn`. The command is removed
  // with the root or by remove_command.
  void add_command(const std::string& name, void (*fn)(void* data), void* data);
  void remove_command(const std::string& name);
  // True while the main window "." exists.
  bool alive();
  // Processes events until the main window is destroyed.
  void main_loop();
  // Processes pending events without waiting.
  void update();

 private:
  explicit TkRoot(Tcl_Interp* interp) : interp_(interp) {}
  Tcl_Interp* interp_;
};

}  // namespace vt
