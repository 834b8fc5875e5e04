/*
 * Keeps a list of uniquely named actions and runs one of them on arguments supplied as JSON. A
 * call copies the list under the lock, finds the name in the copy, checks the arguments and
 * converts them in place, then passes them to the handler. The lock is released before the handler
 * starts, so a slow handler holds up no other caller and may itself use the controller.
 */
#include "platform/browser/controller.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/browser/webdriver.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"

namespace vt::browser {
namespace {

const char* schema_type(ActionParam::Type t) {
  switch (t) {
    case ActionParam::Type::kInteger: return "integer";
    case ActionParam::Type::kNumber: return "number";
    case ActionParam::Type::kBoolean: return "boolean";
    // Text shares the final return, which also covers a value outside the enum.
    case ActionParam::Type::kString: break;
  }
  return "string";
}

}  // namespace

bool Controller::register_action(Action action) {
  if (action.name.empty() || !action.handler) return false;
  std::lock_guard lock(mutex_);
  // The search and the insertion share one lock, so two threads registering the same name cannot
  // both succeed.
  for (const auto& a : actions_)
    if (a.name == action.name) return false;
  actions_.push_back(std::move(action));
  return true;
}

std::vector<Action> Controller::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

bool Controller::has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : actions_)
    if (a.name == name) return true;
  return false;
}

llm::ToolSpec Controller::tool_spec(const Action& action) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : action.params) {
    Json prop = {{"type", schema_type(p.type)}};
    if (!p.description.empty()) prop["description"] = p.description;
    props[p.name] = prop;
    if (p.required) required.push_back(p.name);
  }
  Json schema = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) schema["required"] = required;
  return llm::ToolSpec{action.name, action.description, schema};
}

std::optional<std::string> Controller::check_arguments(const Action& action, Json& args) {
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return fmt::format("Invalid arguments for {}: expected an object", action.name);
  for (const auto& p : action.params) {
    // An explicit null counts as absent but stays in `args`, so a handler may find the key of an
    // optional parameter holding null.
    if (!args.contains(p.name) || args[p.name].is_null()) {
      if (p.required) return fmt::format("Invalid arguments for {}: missing '{}'", action.name, p.name);
      continue;
    }
    Json& v = args[p.name];
    bool fits = false;
    switch (p.type) {
      case ActionParam::Type::kString: fits = v.is_string(); break;
      case ActionParam::Type::kBoolean: fits = v.is_boolean(); break;
      case ActionParam::Type::kNumber: fits = v.is_number(); break;
      case ActionParam::Type::kInteger:
        if (v.is_number_integer()) {
          fits = true;
        } else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() &&
                   std::fabs(v.get<double>()) < 1e15) {
          // 4.0 is stored as 4, while 4.5 differs from its floor and is refused. The 1e15 bound
          // keeps the cast within long long and in the range where a double holds whole numbers
          // exactly.
          v = static_cast<long long>(v.get<double>());
          fits = true;
        } else if (v.is_string()) {
          const std::string s = v.get<std::string>();
          size_t used = 0;
          try {
            long long n = std::stoll(s, &used);
            // The whole text must be used up: "3" passes, but "3px" parses as 3 with one of three
            // characters used and is refused. Text without a number, or one out of range, throws
            // and leaves `fits` false.
            if (used == s.size()) {
              v = n;
              fits = true;
            }
          } catch (const std::exception&) {
          }
        }
        break;
    }
    if (!fits)
      return fmt::format("Invalid arguments for {}: '{}' must be {}", action.name, p.name,
                         p.type == ActionParam::Type::kInteger ? "an integer" : std::string("a ") + schema_type(p.type));
  }
  return std::nullopt;
}

ActionResult Controller::execute_in(const std::vector<Action>& actions, const std::string& name, Json args,
                                    ActionContext& ctx) {
  const Action* found = nullptr;
  // The scan does not stop at a match, so the later entry wins if a given list repeats a name.
  for (const auto& a : actions)
    if (a.name == name) found = &a;
  if (!found) return ActionResult::failure(fmt::format("Unknown action: {}", name));
  if (auto problem = check_arguments(*found, args)) return ActionResult::failure(*problem);
  try {
    return found->handler(args, ctx);
  } catch (const BrowserError&) {
    throw;  // the run cannot go on: not a failure of this action alone
  } catch (const std::exception& e) {
    return ActionResult::failure(fmt::format("{} failed: {}", name, e.what()));
  }
}

ActionResult Controller::execute(const std::string& name, Json args, ActionContext& ctx) const {
  return execute_in(actions(), name, std::move(args), ctx);
}

}  // namespace vt::browser
