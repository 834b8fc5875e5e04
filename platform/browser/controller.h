#pragma once
// The action controller of the browser agent: actions registered with a name,
// a description and typed parameters are offered to the model as tools next
// to the agent's own browser actions. Registration and look-up are guarded by
// one lock, so a controller made once can be shared by runs on several threads;
// handlers must be safe to call concurrently.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::llm { struct ToolSpec; }

namespace vt::browser {

class BrowserSession;

// What one action gives back.
struct ActionResult {
  bool ok = true;
  std::string content;   // what the model reads in the next step
  std::string error;     // when !ok
  bool is_done = false;  // the run ends with `content` as its result
  bool success = false;  // with is_done: whether the task was accomplished
  // Values that must never appear in the run's history, logs or files; the
  // model still reads them in `content`.
  std::vector<std::string> secrets;

  static ActionResult text(std::string content) { return ActionResult{true, std::move(content)}; }
  static ActionResult failure(std::string error) {
    ActionResult r;
    r.ok = false;
    r.error = std::move(error);
    return r;
  }
};

struct ActionParam {
  enum class Type { kString, kInteger, kNumber, kBoolean };
  std::string name;
  Type type = Type::kString;
  std::string description;
  bool required = true;
};

// Handed to a handler: the browser of the run (null for actions run outside one).
struct ActionContext {
  BrowserSession* browser = nullptr;
};

struct Action {
  std::string name;
  std::string description;
  std::vector<ActionParam> params;
  // Receives arguments already checked against `params`. May throw; the
  // controller turns any exception into a failed ActionResult.
  std::function<ActionResult(const Json& args, ActionContext& ctx)> handler;
};

class Controller {
 public:
  // False when the name is empty or already taken.
  bool register_action(Action action);
  std::vector<Action> actions() const;
  bool has(const std::string& name) const;
  // The tools offered to the model for these actions (JSON Schema parameters).
  static llm::ToolSpec tool_spec(const Action& action);
  // Checks the arguments against the parameters; an error text, or nullopt when
  // they fit. Whole numbers given as text (the "3" some models send) are accepted
  // for integer parameters and converted in `args`.
  static std::optional<std::string> check_arguments(const Action& action, Json& args);
  // Runs an action by name: unknown names, bad arguments and thrown errors
  // all come back as failed results, except BrowserError (the browser is
  // gone), which propagates.
  ActionResult execute(const std::string& name, Json args, ActionContext& ctx) const;
  // The same over a given list (the agent's own actions plus these).
  static ActionResult execute_in(const std::vector<Action>& actions, const std::string& name, Json args,
                                 ActionContext& ctx);

 private:
  mutable std::mutex mutex_;
  std::vector<Action> actions_;  // guarded by mutex_
};

}  // namespace vt::browser
