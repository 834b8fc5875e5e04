#pragma once
// The browser node: carries out a task given in plain words with the browser
// agent in a visible browser. It picks the chat model from the node's
// credentials (fetched from the cloud service) or the settings, and offers the
// agent one extra action that hands out a person's plugin log-in data.
//
// Module-wide state (the controller with its custom action, one BrevaneService
// and the remembered person ID) is made on first use and shared by every
// BrowserUseNode; it is safe to use from several threads. A run occupies its
// calling thread; runs on different threads may overlap.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/browser/agent.h"

namespace vt {

class BrevaneService;

// The node whose credentials this node runs with; it also selects this node.
inline constexpr const char* BROWSER_NODE_ID = "257a11a0-49d2-41fd-9543-12516e4af42a";

class BrowserUseNode {
 public:
  using ModelFactory = std::function<std::unique_ptr<llm::ChatModel>(const llm::ProviderConfig&)>;
  struct Options {
    ModelFactory model_factory;             // null: make_chat_model over the default HTTP client
    browser::AgentSettings agent_settings;  // step limits, launcher, clock
  };

  explicit BrowserUseNode(std::optional<std::string> person_id = std::nullopt, Options options = {});

  // The agent's result (the text form of its run history), or a text that
  // begins "Browser task failed: ". Never throws; blocks until the task ends.
  std::string run_browser_task(const std::string& task);
  // The body of a run; throws on failure.
  std::string use_browser(const std::string& task);

  // Fetches the node credentials, fills them from the settings and applies the
  // model rules (setting the AWS variables for Bedrock). Throws when no rule holds.
  llm::ProviderConfig _choose_model();
  // The profile of every run: visible, fresh temporary profile, "chrome" on macOS.
  static browser::BrowserProfile _browser_profile();

  const std::optional<std::string>& person_id() const { return person_id_; }

  // Module-wide state, made on first use.
  static std::shared_ptr<browser::Controller> controller();
  static std::shared_ptr<BrevaneService> brevane_service();
  static std::optional<std::string> remembered_person_id();
  // Test hook: the next use builds the module-wide state again (reading the
  // settings afresh).
  static void reset_module_for_testing();

 private:
  std::optional<std::string> person_id_;
  Options options_;
};

}  // namespace vt
