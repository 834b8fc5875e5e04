#pragma once
// The node API's collaborators for fuzzing the request path: nothing leaves
// the process. Models answer through a stand-in transport at once, the nodes'
// runners are stand-ins, and background node tasks are refused (their queue
// has no room).
#include <memory>
#include <optional>
#include <string>

#include "app_context.h"
#include "fuzz/fuzz_support.h"
#include "node_manager.h"
#include "platform/http_server.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace vt::fuzz {

// Every call gets the same short model answer at once (a refused call would
// be retried after real waits).
class AnsweringHttp : public http::Client {
 public:
  http::Response send(const http::Request&) override {
    return ScriptedHttp::answer(
        200, R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
             R"("content":"ok"},"finish_reason":"stop"}]})");
  }
};

struct NodeApiStandIns {
  std::shared_ptr<http::Client> http;
  std::shared_ptr<RecentRequests> recent_requests;
  std::shared_ptr<PrimaryNode> primary_node;
  std::shared_ptr<NodeService> node_service;
  std::shared_ptr<BackgroundPool> node_tasks;
  AppContext::NoteWriter create_node_note;

  void apply_to(AppContext& context) const {
    context.http = http;
    context.recent_requests = recent_requests;
    context.primary_node = primary_node;
    context.node_service = node_service;
    context.node_tasks = node_tasks;
    context.create_node_note = create_node_note;
  }
};

inline NodeApiStandIns node_api_stand_ins() {
  NodeApiStandIns s;
  s.http = std::make_shared<AnsweringHttp>();
  s.recent_requests = std::make_shared<RecentRequests>(20);
  llm::ProviderConfig model;
  model.provider = "openai";
  model.model = "gpt-4o";
  model.api_key = "sk-fuzz";
  model.base_url = "http://127.0.0.1:9/v1";
  model.max_retries = 0;
  s.primary_node =
      std::make_shared<PrimaryNode>(llm::make_chat_model(model, s.http).value_or(nullptr), NodeRunners{});
  NodeRunners runners;
  runners.browser = [](const std::optional<std::string>&, const std::string& task) -> NodeResult {
    return "browsed " + task;
  };
  runners.mcp = [](const std::string& task) -> NodeResult { return "listed " + task; };
  runners.claude_code = [](const std::string& prompt, const std::string&) -> NodeResult { return "coded " + prompt; };
  s.node_service = std::make_shared<NodeService>(s.recent_requests, s.primary_node.get(), runners);
  s.node_tasks = std::make_shared<BackgroundPool>(1, 0, "fuzz");
  s.create_node_note = [](const Json&, const std::string&, const Json&, const Json&) { return true; };
  return s;
}

// One input as raw bytes on the server's socket; every answer must be an
// HTTP response.
inline int serve_raw_request(server::Server& server, const uint8_t* data, size_t size) {
  quiet_logs();
  const std::string answers = server.serve_bytes(as_text(data, size));
  if (!answers.empty() && answers.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}

}  // namespace vt::fuzz
