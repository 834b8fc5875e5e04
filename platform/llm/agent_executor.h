#pragma once
// A tool-calling agent: a chat model with named tools, run until the model
// answers without asking for a tool. The work so far (the scratchpad) is kept
// as messages: the model's tool-calling turns and one tool message per call.
//
// Each run is independent; an AgentExecutor may be run from several threads
// at once if its tools and model allow it (the shipped models do).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/llm/chat_model.h"

namespace vt::llm {

// A tool: what the model is told (name, description, JSON Schema of the
// arguments) and the C++ callback that runs it and returns its text result.
struct AgentTool {
  ToolSpec spec;
  std::function<std::string(const Json& arguments)> run;
};

// What becomes of a tool callback that throws.
enum class ToolErrorPolicy {
  kReturnAsText,  // the model reads "Error: {what}" as the tool's result and goes on
  kAbort,         // the run ends with ok = false and the error's text
};

struct AgentOptions {
  // Most model calls in one run. When the model still asks for tools after the
  // last one, the run ends with ok = true, stopped_by_step_limit = true and
  // step_limit_answer() as its output.
  int max_steps = 15;
  ToolErrorPolicy tool_errors = ToolErrorPolicy::kReturnAsText;
  ChatOptions chat;  // passed to every model call of the run
  // Called after every model turn and every tool result (progress output).
  std::function<void(const Message&)> on_message;
};

// Builds the messages of one model call from the scratchpad. The default
// sends the run's prompt messages followed by the scratchpad.
using PromptBuilder = std::function<std::vector<Message>(const std::vector<Message>& scratchpad)>;

struct AgentResult {
  bool ok = false;
  std::string output;                // the final answer (ok)
  std::string error;                 // why the run failed (!ok)
  std::vector<Message> scratchpad;   // the model's tool-calling turns and the tool results
  int steps = 0;                     // model calls made
  bool stopped_by_step_limit = false;
};

class AgentExecutor {
 public:
  AgentExecutor(std::shared_ptr<ChatModel> model, std::vector<AgentTool> tools, AgentOptions options = {});

  // Runs with `prompt` (system message, history, user input ...) followed by
  // the scratchpad on each call.
  AgentResult run(const std::vector<Message>& prompt) const;
  // Runs with a prompt that is rebuilt from the scratchpad on every call.
  AgentResult run(const PromptBuilder& build_prompt) const;

  const std::vector<AgentTool>& tools() const { return tools_; }
  const AgentOptions& options() const { return options_; }

  // The answer of a run that reached the step limit.
  static std::string step_limit_answer(int max_steps);

 private:
  std::string call_tool(const ToolCall& call, std::string* abort_error) const;

  std::shared_ptr<ChatModel> model_;
  std::vector<AgentTool> tools_;
  AgentOptions options_;
};

// The scratchpad in text form: "Thought"/"Action"/"Action Input"/"Observation"
// lines, for prompts that show the work so far inside a text.
std::string scratchpad_text(const std::vector<Message>& scratchpad);

}  // namespace vt::llm
