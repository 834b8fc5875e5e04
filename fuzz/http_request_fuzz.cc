// Raw bytes as a client writes them on the node host's socket (any number of
// pipelined requests), through the whole request path: the framing, the
// HTTP library's parsing and routing, and the node API's routes. Every
// answer must be an HTTP response. Nothing leaves the process: the models
// answer through a stand-in transport at once, the nodes' runners are
// stand-ins, and background node tasks are refused (no room in their queue).
#include <cstdint>
#include <memory>
#include <string>

#include "app_context.h"
#include "fuzz/fuzz_support.h"
#include "node_api.h"
#include "node_manager.h"
#include "platform/http_server.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace {

// Every model call gets the same short answer at once (a refused call would
// be retried after real waits).
class AnsweringModel : public vt::http::Client {
 public:
  vt::http::Response send(const vt::http::Request&) override {
    return vt::fuzz::ScriptedHttp::answer(
        200, R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
             R"("content":"ok"},"finish_reason":"stop"}]})");
  }
};

vt::server::Server& node_api_server() {
  static vt::AppContext context;
  static vt::server::Server server;
  static const bool ready = [] {
    context.recent_requests = std::make_shared<vt::RecentRequests>(20);
    context.http = std::make_shared<AnsweringModel>();
    vt::llm::ProviderConfig model;
    model.provider = "openai";
    model.model = "gpt-4o";
    model.api_key = "sk-fuzz";
    model.base_url = "http://127.0.0.1:9/v1";
    model.max_retries = 0;
    context.primary_node = std::make_shared<vt::PrimaryNode>(
        vt::llm::make_chat_model(model, context.http).value_or(nullptr), vt::NodeRunners{});
    vt::NodeRunners runners;
    runners.browser = [](const std::optional<std::string>&, const std::string& task) -> vt::NodeResult {
      return "browsed " + task;
    };
    runners.mcp = [](const std::string& task) -> vt::NodeResult { return "listed " + task; };
    runners.claude_code = [](const std::string& prompt, const std::string&) -> vt::NodeResult {
      return "coded " + prompt;
    };
    context.node_service =
        std::make_shared<vt::NodeService>(context.recent_requests, context.primary_node.get(), runners);
    context.node_tasks = std::make_shared<vt::BackgroundPool>(1, 0, "fuzz");
    context.create_node_note = [](const vt::Json&, const std::string&, const vt::Json&, const vt::Json&) {
      return true;
    };
    vt::server::tune(server, 64 * 1024);
    vt::register_node_api_routes(server, context);
    return true;
  }();
  (void)ready;
  return server;
}

}  // namespace

VT_FUZZ_TARGET(http_request_fuzz) {
  vt::fuzz::quiet_logs();
  const std::string answers = node_api_server().serve_bytes(vt::fuzz::as_text(data, size));
  if (!answers.empty() && answers.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
