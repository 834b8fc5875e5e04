/*
 * Runs the loop between a chat model and its tools: the model is asked, the calls in its answer
 * are carried out in order, and their results go into the next request, until an answer has no
 * calls or the step limit is reached. The scratchpad in AgentResult is what links the steps; the
 * executor's own members are not changed by a run. A failing tool call becomes either text for the
 * model or an abort error that ends the run.
 */
#include "platform/llm/agent_executor.h"

#include "platform/log.h"

namespace vt::llm {

namespace {

std::string joined_names(const std::vector<AgentTool>& tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ", ") + t.spec.name;
  return out;
}

}  // namespace

AgentExecutor::AgentExecutor(std::shared_ptr<ChatModel> model, std::vector<AgentTool> tools, AgentOptions options)
    : model_(std::move(model)), tools_(std::move(tools)), options_(std::move(options)) {
  // With a limit below 1 the loop would be skipped, and the run would report a step-limit stop
  // without having asked the model.
  if (options_.max_steps < 1) options_.max_steps = 1;
}

std::string AgentExecutor::step_limit_answer(int max_steps) {
  return "Agent stopped: the limit of " + std::to_string(max_steps) + " steps was reached before a final answer.";
}

AgentResult AgentExecutor::run(const std::vector<Message>& prompt) const {
  // Capturing `prompt` by reference works because the builder is used only until this call
  // returns.
  return run([&prompt](const std::vector<Message>& scratchpad) {
    std::vector<Message> all = prompt;
    all.insert(all.end(), scratchpad.begin(), scratchpad.end());
    return all;
  });
}

AgentResult AgentExecutor::run(const PromptBuilder& build_prompt) const {
  auto log = log::get("agent_executor");
  AgentResult result;
  std::vector<ToolSpec> specs;
  for (const auto& t : tools_) specs.push_back(t.spec);
  if (!model_) {
    result.error = "The agent has no chat model";
    return result;
  }
  for (int step = 1; step <= options_.max_steps; ++step) {
    ChatResult answer = model_->invoke(build_prompt(result.scratchpad), specs, options_.chat);
    result.steps = step;
    if (!answer.ok) {
      // The failed call counts as a step, and the scratchpad gathered so far stays in the result.
      result.error = answer.error;
      return result;
    }
    Message turn = std::move(answer.message);
    turn.role = Role::kAssistant;
    if (turn.tool_calls.empty()) {
      result.ok = true;
      result.output = turn.text();
      // The final turn is reported but not added to the scratchpad, so after a finished run that
      // is either empty or ends with a tool result.
      if (options_.on_message) options_.on_message(turn);
      return result;
    }
    // A result names its call by id, so a call without one gets it from its step and position: the
    // second call of step 3 becomes "call_3_2". This must come before the turn is copied into the
    // scratchpad, or the call and its result would not match.
    for (size_t i = 0; i < turn.tool_calls.size(); ++i)
      if (turn.tool_calls[i].id.empty())
        turn.tool_calls[i].id = "call_" + std::to_string(step) + "_" + std::to_string(i + 1);
    result.scratchpad.push_back(turn);
    if (options_.on_message) options_.on_message(turn);
    for (const auto& call : turn.tool_calls) {
      log->debug("agent step {}: calling tool {}", step, call.name);
      std::string abort_error;
      std::string observation = call_tool(call, &abort_error);
      // An abort leaves the turn in the scratchpad without a result for this call and those after
      // it.
      if (!abort_error.empty()) {
        result.error = abort_error;
        return result;
      }
      result.scratchpad.push_back(Message::tool_result(call.id, call.name, observation));
      if (options_.on_message) options_.on_message(result.scratchpad.back());
    }
  }
  // The tools asked for in the last step have already run by now, though no further model call
  // reads their results.
  log->warn("agent stopped at its step limit of {}", options_.max_steps);
  result.ok = true;
  result.stopped_by_step_limit = true;
  result.output = step_limit_answer(options_.max_steps);
  return result;
}

std::string AgentExecutor::call_tool(const ToolCall& call, std::string* abort_error) const {
  const AgentTool* tool = nullptr;
  // The search goes on to the end, so of two tools with the same name the later one is used.
  for (const auto& t : tools_)
    if (t.spec.name == call.name) tool = &t;
  // Mistakes of the model are told to the model, whatever the error policy:
  // it can correct them on its next turn.
  if (!tool) return "Error: there is no tool named \"" + call.name + "\"; the tools are: " + joined_names(tools_);
  if (!call.arguments.is_object())
    return "Error: the arguments for " + call.name + " must be a JSON object, got: " +
           (call.arguments.is_string() ? call.arguments.get<std::string>() : call.arguments.dump());
  const auto& schema = tool->spec.parameters;
  if (schema.is_object() && schema.contains("required") && schema["required"].is_array()) {
    std::string missing;
    // All missing keys are gathered before answering, so the model can mend its call in one turn.
    // Only presence is checked, not the type of a value.
    for (const auto& key : schema["required"])
      if (key.is_string() && !call.arguments.contains(key.get<std::string>()))
        missing += (missing.empty() ? "" : ", ") + key.get<std::string>();
    if (!missing.empty()) return "Error: missing required argument(s) for " + call.name + ": " + missing;
  }
  try {
    return tool->run(call.arguments);
  } catch (const std::exception& e) {
    if (options_.tool_errors == ToolErrorPolicy::kAbort) {
      *abort_error = e.what();
      // run() takes an empty abort_error for success, so an exception without text needs a
      // substitute here.
      if (abort_error->empty()) *abort_error = "tool " + call.name + " failed";
      return "";
    }
    return std::string("Error: ") + e.what();
  } catch (...) {
    if (options_.tool_errors == ToolErrorPolicy::kAbort) {
      *abort_error = "tool " + call.name + " failed";
      return "";
    }
    return "Error: tool " + call.name + " failed";
  }
}

std::string scratchpad_text(const std::vector<Message>& scratchpad) {
  std::string out;
  for (const auto& m : scratchpad) {
    if (m.role == Role::kAssistant) {
      std::string thought = m.text();
      if (!thought.empty()) out += "Thought: " + thought + "\n";
      // String arguments are written bare, without the quotes and escapes that dump() would add.
      for (const auto& c : m.tool_calls)
        out += "Action: " + c.name + "\nAction Input: " +
               (c.arguments.is_string() ? c.arguments.get<std::string>() : c.arguments.dump()) + "\n";
    } else if (m.role == Role::kTool) {
      out += "Observation: " + m.text() + "\n";
    }
  }
  return out;
}

}  // namespace vt::llm
