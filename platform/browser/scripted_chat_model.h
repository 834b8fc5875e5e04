#pragma once
// A chat model that answers from a script, for tests and the benchmark: each
// call takes the next reply function, which sees the messages it was given.
// After the script ends every call fails. Thread-safe.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/llm/chat_model.h"

namespace vt::browser {

class ScriptedChatModel : public llm::ChatModel {
 public:
  using Reply = std::function<llm::ChatResult(const std::vector<llm::Message>&)>;

  explicit ScriptedChatModel(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  // A reply that calls these tools in order.
  static Reply calls(std::vector<std::pair<std::string, nlohmann::json>> tool_calls) {
    return [tool_calls](const std::vector<llm::Message>&) { return result_with(tool_calls); };
  }
  static llm::ChatResult result_with(const std::vector<std::pair<std::string, nlohmann::json>>& tool_calls) {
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

}  // namespace vt::browser
