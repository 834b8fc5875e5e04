#pragma once
// The node API (/api/node/...): prompts handed to the primary node or, by
// node ID, to the node dispatch, answered at once or in the background with
// notes on an event. No route needs sign-in.
//
// NodeApi computes each route's answer from the parsed request, without a
// socket; register_node_api_routes (declared in app_context.h) only adapts
// them to HTTP.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app_context.h"
#include "platform/json.h"
#include "platform/status.h"

namespace vt {

struct NodeApiSettings {
  size_t background_workers = 8;   // node tasks running at once
  size_t background_queue = 1000;  // node tasks waiting; more are refused
  size_t background_queue_bytes = 64 * 1024 * 1024;  // request bytes they may hold; more are refused
  std::chrono::milliseconds stop_grace{30000};  // running tasks may finish within this at a stop
};

// NODE_API_BACKGROUND_WORKERS, NODE_API_BACKGROUND_QUEUE,
// NODE_API_BACKGROUND_QUEUE_BYTES and NODE_HOST_STOP_GRACE_SECONDS from the
// environment (the node host copies its settings there), else the defaults.
NodeApiSettings node_api_settings_from_env();

// The seconds a refused client is asked to wait (Retry-After) when the
// background queue is full or the node host is stopping.
inline constexpr int kRetryAfterSeconds = 5;

// The node host stops (SIGTERM, SIGINT): node work is refused from now on
// (503 with Retry-After), queued tasks are dropped, running ones may finish
// within `grace`; every background request left then gets a failure note,
// and the count is logged. Returns the number dropped.
size_t drain_node_api(AppContext& context, std::chrono::milliseconds grace);

// Writes the failure notes of the requests an earlier run accepted and never
// finished (it was killed), on the background pool; logs their count.
void report_earlier_run(AppContext& context);
// Once the port is bound: journals accepted background requests in the data
// folder under `instance` (the bound host and port) and writes the failure
// notes of what an earlier run there left unfinished.
void open_node_api_journal(AppContext& context, const std::string& instance);

// Fills the node API collaborators the context leaves null (see AppContext).
void add_node_api_defaults(AppContext& context);

// An event or task ID as a whole number: a JSON number cut to its whole part,
// or a text holding a decimal whole number, blanks around it allowed.
Result<long long> whole_number_id(const Json& value);

// The note text made from a dispatch result: the first non-empty of
// `response`, `message` and `result`, else the whole record as JSON text.
std::string result_note_text(const Json& result);

// The first note of a background request.
std::string in_progress_note_text(const Json& task_id);

// The longest node ID that /api/node/register accepts.
inline constexpr size_t kMaxNodeIdBytes = 256;

// The `message` of the 202 answer.
extern const char* const kExtendedAcceptedMessage;

// Thread-safe as its collaborators are: the routes call it from many threads.
class NodeApi {
 public:
  // An answer: HTTP status and JSON body. Errors are {"status": "error",
  // "message": ...}; a 500's message is logged as well.
  struct Reply {
    int status;
    Json body;
    int retry_after = 0;  // seconds, sent as Retry-After when above zero
  };
  // A POST body as the routes read it.
  struct Body {
    bool json_content_type;  // sent as application/json or application/*+json
    std::string_view text;
    std::string_view request_id = {};  // the asker's X-Request-ID, as sent
  };

  // REQUIRES: the context's node API collaborators are set (add_node_api_defaults).
  explicit NodeApi(const AppContext& context);

  Reply recent_requests() const;
  Reply status() const;
  Reply process(const Body& body) const;
  // `openai_api_key`: the key the registered model calls with.
  Reply register_node(const Body& body, const std::string& openai_api_key) const;
  // `person_id`: the person the runtime credentials belong to, or null.
  Reply use_node(const Body& body, const Json& person_id) const;
  // Queues the request on the background pool and answers 202 at once.
  Reply use_node_extended(const Body& body) const;

 private:
  std::shared_ptr<RecentRequests> ring_;
  std::shared_ptr<PrimaryNode> primary_;
  std::shared_ptr<NodeService> service_;
  std::shared_ptr<BackgroundPool> tasks_;
  std::shared_ptr<AcceptedRequests> accepted_;
  AppContext::NoteWriter notes_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace vt
