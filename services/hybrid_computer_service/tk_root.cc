/*
 * Runs Tcl/Tk scripts from C++ in an interpreter that each TkRoot owns. create() starts it, eval()
 * and call() run commands in it, add_command() lets scripts call back into C++, and main_loop() or
 * update() deliver the events that set those callbacks off. Text is converted between UTF-8 and
 * Tcl's own form at the border.
 */
#include "services/hybrid_computer_service/tk_root.h"

#include <tcl.h>
#include <tk.h>

#include <mutex>

// Xlib defines `Status` as a macro for its own int results; from here on the
// name is ours.
#undef Status

namespace vt {
namespace {

std::string to_utf8(const char* tcl_text) {
  // Tcl keeps text in its own UTF-8 variant (NUL as two bytes); convert it.
  Tcl_DString ds;
  Tcl_UtfToExternalDString(nullptr, tcl_text, -1, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

// The new object has a reference count of zero; the caller must take a reference before using it
// and drop it afterwards.
Tcl_Obj* from_utf8(const std::string& text) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(nullptr, text.data(), static_cast<int>(text.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

// Belongs to the Tcl command and is freed by delete_callback; data stays the caller's.
struct Callback {
  void (*fn)(void*);
  void* data;
};

int run_callback(ClientData client, Tcl_Interp*, int, Tcl_Obj* const*) {
  auto* cb = static_cast<Callback*>(client);
  cb->fn(cb->data);
  return TCL_OK;
}

void delete_callback(ClientData client) { delete static_cast<Callback*>(client); }

}  // namespace

Result<std::unique_ptr<TkRoot>> TkRoot::create() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_FindExecutable(nullptr);
    // The system encoding decides how our UTF-8 is read: make it UTF-8
    // whatever the locale of the process.
    Tcl_SetSystemEncoding(nullptr, "utf-8");
  });
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    // Copy the message first, since it belongs to the interpreter deleted next.
    Status failed = Status::failure(to_utf8(Tcl_GetStringResult(interp)));
    Tcl_DeleteInterp(interp);
    return failed;
  }
  return std::unique_ptr<TkRoot>(new TkRoot(interp));
}

TkRoot::~TkRoot() {
  if (alive()) eval("destroy .");
  Tcl_DeleteInterp(interp_);
}

bool TkRoot::eval(const std::string& script, std::string* result) {
  Tcl_Obj* obj = from_utf8(script);
  Tcl_IncrRefCount(obj);
  int code = Tcl_EvalObjEx(interp_, obj, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(obj);
  if (result) *result = to_utf8(Tcl_GetStringResult(interp_));
  return code == TCL_OK;
}

// Each word is passed as a finished argument without parsing, so "a b" or "$x" stays one literal
// word, unlike in eval().
bool TkRoot::call(const std::vector<std::string>& words, std::string* result) {
  std::vector<Tcl_Obj*> objs;
  for (const auto& w : words) {
    objs.push_back(from_utf8(w));
    Tcl_IncrRefCount(objs.back());
  }
  int code = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  for (auto* o : objs) Tcl_DecrRefCount(o);
  if (result) *result = to_utf8(Tcl_GetStringResult(interp_));
  return code == TCL_OK;
}

void TkRoot::add_command(const std::string& name, void (*fn)(void*), void* data) {
  Tcl_CreateObjCommand(interp_, name.c_str(), run_callback, new Callback{fn, data}, delete_callback);
}

void TkRoot::remove_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

// Tk has no main window once "." is destroyed, which is what ends main_loop().
bool TkRoot::alive() { return Tk_MainWindow(interp_) != nullptr; }

void TkRoot::main_loop() {
  while (alive()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

// Handles what is already pending and returns without waiting for more.
void TkRoot::update() {
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

}  // namespace vt
