#pragma once
// A chat model that answers from a script, for tests and the benchmark: each
// call takes the next reply function, which sees the messages it was given.
// After the script ends every call fails. Thread-safe.
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/llm/chat_model.h"

namespace vt::browser {

class ScriptedChatModel : public llm::ChatModel {
 public:
  using Reply = std::function<llm::ChatResult(const std::vector<llm::Message>&)>;

  explicit ScriptedChatModel(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  // A reply that calls these tools in order.
  static Reply calls(std::vector<std::pair<std::string, Json>> tool_calls) {
    return [tool_calls](const std::vector<llm::Message>&) { return result_with(tool_calls); };
  }
  static llm::ChatResult result_with(const std::vector<std::pair<std::string, Json>>& tool_calls) {
    llm::ChatResult r;
    r.ok = true;
    r.message.role = llm::Role::kAssistant;
    int n = 0;
    for (const auto& [name, args] : tool_calls)
      r.message.tool_calls.push_back({"call_" + std::to_string(++n), name, args});
    return r;
  }

  llm::ChatResult invoke(const std::vector<llm::Message>& messages, const std::vector<llm::ToolSpec>& tools,
                         const llm::ChatOptions&) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(messages);
      tools_ = tools;
      if (next_ < replies_.size()) reply = replies_[next_++];
    }
    if (!reply) {
      llm::ChatResult r;
      r.error = "the script has no more replies";
      return r;
    }
    return reply(messages);
  }
  std::string provider() const override { return "scripted"; }
  std::string model_name() const override { return "scripted"; }

  std::vector<std::vector<llm::Message>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<llm::ToolSpec> tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  size_t next_ = 0;
  std::vector<std::vector<llm::Message>> seen_;
  std::vector<llm::ToolSpec> tools_;
};

// A chat model that acts, as a model would, only on what the agent shows it:
// a policy reads each step's prompt (the task, the history, the element list)
// and picks the actions, finding element numbers by their labels. For tests
// and the benchmark. Thread-safe.
class PolicyChatModel : public llm::ChatModel {
 public:
  using Calls = std::vector<std::pair<std::string, Json>>;
  struct Turn {
    std::string thought;  // said besides the actions
    Calls calls;
  };
  // `step` counts the calls from 1; an empty list of calls fails that step.
  using Policy = std::function<Turn(const std::string& prompt, int step)>;

  explicit PolicyChatModel(Policy policy) : policy_(std::move(policy)) {}

  // The text of the prompt's user message.
  static std::string prompt_text(const std::vector<llm::Message>& messages) {
    for (const auto& m : messages)
      if (m.role == llm::Role::kUser) return m.text();
    return "";
  }
  // The line of the first listed element whose own part (before the text
  // around it) holds `label`; empty when none.
  static std::string element_line(const std::string& prompt, const std::string& label) {
    size_t list = prompt.find("\nInteractive elements");
    if (list == std::string::npos) return "";
    size_t pos = prompt.find('\n', list + 1);
    while (pos != std::string::npos && pos + 1 < prompt.size() && prompt[pos + 1] == '[') {
      size_t end = prompt.find('\n', pos + 1);
      std::string line = prompt.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
      if (line.substr(0, line.find(" near: \"")).find(label) != std::string::npos) return line;
      pos = end;
    }
    return "";
  }
  // The [index] of that element; -1 when none is listed.
  static int element_index(const std::string& prompt, const std::string& label) {
    std::string line = element_line(prompt, label);
    return line.empty() ? -1 : std::atoi(line.c_str() + 1);
  }

  llm::ChatResult invoke(const std::vector<llm::Message>& messages, const std::vector<llm::ToolSpec>&,
                         const llm::ChatOptions&) override {
    const std::string prompt = prompt_text(messages);
    int step;
    {
      std::lock_guard lock(mutex_);
      prompts_.push_back(prompt);
      media_types_.push_back(messages.size() > 1 && messages[1].content.size() > 1 ? messages[1].content[1].media_type : "");
      step = static_cast<int>(prompts_.size());
    }
    Turn turn = policy_(prompt, step);
    llm::ChatResult r = ScriptedChatModel::result_with(turn.calls);
    if (!turn.thought.empty()) r.message.content.insert(r.message.content.begin(), llm::ContentPart{llm::ContentPart::Kind::kText, turn.thought, "", ""});
    return r;
  }
  std::string provider() const override { return "scripted"; }
  std::string model_name() const override { return "policy"; }

  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<std::string> media_types() const {
    std::lock_guard lock(mutex_);
    return media_types_;
  }

 private:
  Policy policy_;
  mutable std::mutex mutex_;
  std::vector<std::string> prompts_;
  std::vector<std::string> media_types_;
};

}  // namespace vt::browser
