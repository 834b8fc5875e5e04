/*
 * Answers the node host's node routes, either at once or, for the extended route, with a 202 and a
 * note written later. An extended request whose IDs convert is first entered in the accepted
 * requests, then admitted to the background pool, where a worker runs the node and writes the
 * result note. A worker and a stop can both want to write that last note, and the claim on the
 * entry decides between them. Entries left by a stop or a killed run get a failure note at the
 * stop or at the next start. Defaults must be filled in before the routes, the journal or a drain
 * use the context.
 */
#include "node_api.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "app_context.h"
#include "health_routes.h"
#include "node_manager.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "platform/clock.h"
#include "services/node_service/accepted_requests.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"

namespace vt {

namespace {
std::shared_ptr<spdlog::logger> logger() { return log::get("node_api"); }

using Reply = NodeApi::Reply;

Reply error_reply(int status, const std::string& message) {
  Json body;
  body["status"] = "error";
  body["message"] = message;
  return {status, std::move(body)};
}

// A route's 500 answer: its prefix and the cause, logged as well.
Reply failed(const char* prefix, const std::string& cause) {
  std::string message = prefix + cause;
  logger()->error("{}", message);
  return error_reply(500, message);
}

// The route's answer; an exception from the services it calls becomes the
// route's 500 answer.
template <class Answer>
Reply answering(const char* prefix, Answer&& answer) {
  // Only exceptions derived from std::exception become an answer; others pass through.
  try {
    return answer();
  } catch (const std::exception& e) {
    return failed(prefix, e.what());
  }
}

Result<Json> read_json_body(const NodeApi::Body& body) {
  if (!body.json_content_type)
    return Status::failure("the request body must be sent with the Content-Type application/json");
  Json parsed = vt::parse_json(body.text, false);
  if (parsed.is_discarded()) return Status::failure("the request body is not valid JSON");
  return parsed;
}

// The route's answer to a request it cannot take, or nullopt: 500 (logged)
// for a body that cannot be read, 400 `missing` for an empty body or one
// without one of `keys`.
std::optional<Reply> refusal(const Result<Json>& request, const char* prefix,
                             std::initializer_list<const char*> keys, const char* missing) {
  if (!request) return failed(prefix, request.error());
  const Json& body = *request;
  // Without keys, a non-empty body of another kind, such as the array [1], is accepted; with keys
  // it must be an object. Only presence is tested: {"node_id": null} passes here, and the route
  // has to check the type itself.
  bool complete = !json_is_empty(body) && (keys.size() == 0 || body.is_object());
  for (const char* k : keys) complete = complete && body.contains(k);
  if (!complete) return error_reply(400, missing);
  return std::nullopt;
}

// An absent member and an explicit null look the same to the callers from here on.
Json member_or_null(const Json& body, const char* key) { return body.contains(key) ? body[key] : Json(nullptr); }

// Text is shown without JSON quotes: "abc" gives abc, while 7 gives 7.
std::string display(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Reads a positive number from the environment. Zero, a negative, an out-of-range number or plain
// words give the fallback, so none of these settings can be set to 0. std::stoll stops at the
// first non-digit, so "8x" counts as 8.
size_t setting(const char* name, size_t fallback) {
  std::string v = text::trim(env::get_or(name));
  if (v.empty()) return fallback;
  try {
    long long n = std::stoll(v);
    return n > 0 ? static_cast<size_t>(n) : fallback;
  } catch (...) {
    return fallback;
  }
}

// A refusal that a client should try again later: 503 with Retry-After.
Reply busy(const char* prefix, const std::string& cause) {
  std::string message = prefix + cause;
  logger()->warn("{}", message);
  Reply reply = error_reply(503, message);
  reply.retry_after = kRetryAfterSeconds;
  return reply;
}

// Writes a request's final note that says why it failed; true when written.
bool write_failure_note(const AppContext::NoteWriter& create_node_note, const AcceptedRequests::Request& request,
                        const std::string& reason) {
  try {
    return create_node_note(Json(request.event_id), reason, request.task_id, request.person_id);
  } catch (const std::exception& e) {
    logger()->error("❌ Error creating node note: {}", e.what());
    return false;
  }
}

// The request's entry once its final note is written, or could not be.
void settle(AcceptedRequests& accepted, std::int64_t key, bool written, const std::string& reason) {
  if (written) accepted.done(key);
  else accepted.keep_for_next_start(key, reason);
}

// Owns copies of all it needs, because the task runs after the HTTP request and its body are gone.
struct Extended {
  Json node_id, prompt, person_id, task_id, event_id;
  std::optional<AcceptedRequests::Request> final_note;  // when a result note can be written
  std::string request_id;  // the asker's, or our own: in every log line of the request
};

// The background half of /api/node/use_node/extended. `key`: its entry in
// `accepted`, whose claim decides who writes the final note.
void run_extended(NodeService& service, const AppContext::NoteWriter& create_node_note, AcceptedRequests& accepted,
                  std::optional<std::int64_t> key, const Extended& r) {
  auto log = logger();
  if (key) accepted.started(*key);
  try {
    // The first note is attempted even without an event ID, and a false answer does not stop the
    // work. An exception does: it goes to the outer handler and the node is not asked.
    create_node_note(r.event_id, in_progress_note_text(r.task_id), r.task_id, r.person_id);
    Json result = service.use_node(r.node_id, r.prompt, r.person_id);
    std::string note = result_note_text(result);
    if (json_is_empty(r.event_id) || note.empty()) {
      if (key) accepted.done(*key);
      return;
    }
    // Returning through this lambda leaves no entry open: a request gets a key only if
    // final_note_of converted the same two IDs, so one that fails here has none.
    auto refuse_id = [&](const std::string& why) { log->error("❌ Invalid event_id or task_id format: {}", why); };
    auto event_number = whole_number_id(r.event_id);
    if (!event_number) return refuse_id(event_number.error());
    Json task_value = nullptr;
    if (!json_is_empty(r.task_id)) {
      auto task_number = whole_number_id(r.task_id);
      if (!task_number) return refuse_id(task_number.error());
      task_value = *task_number;
    }
    // The node host is stopping and has told the event already.
    if (key && !accepted.claim(*key)) return;
    // From here the entry is claimed, so an exception from the note writer is caught right here.
    // It then counts as not written and the entry is settled below; in the outer handler the same
    // entry would be claimed a second time.
    bool written = false;
    try {
      written = create_node_note(Json(*event_number), note, task_value, r.person_id);
      if (written)
        log->info("✅ Created node note for event {}", *event_number);
      else
        log->warn("⚠️ Failed to create node note for event {}", *event_number);
    } catch (const std::exception& e) {
      log->error("❌ Error creating node note: {}", e.what());
    }
    // The lines above are the ones people know; this one ties them to the asker's request.
    log->info("[request {}] Result note for event {} {}", r.request_id, *event_number,
              written ? "written" : "not written");
    if (key) settle(accepted, *key, written, "The node host could not write this request's result note");
  } catch (const std::exception& e) {
    log->error("Error using node in extended thread: {}", e.what());
    log->info("[request {}] Failed: {}", r.request_id, e.what());
    // The event is told rather than left waiting for a note that never comes.
    if (key && r.final_note && accepted.claim(*key)) {
      const std::string reason = std::string("The node host could not finish this request: ") + e.what();
      settle(accepted, *key, write_failure_note(create_node_note, *r.final_note, reason), reason);
    } else if (key) {
      accepted.done(*key);
    }
  }
}

// The final note's IDs when the request names an event both IDs of which
// convert (only then is a result note written).
std::optional<AcceptedRequests::Request> final_note_of(const Extended& r) {
  // An ID that does not convert gives nullopt, and the request then runs without an entry: event
  // "42" with task "7" gets one, event "42" with task "abc" does not.
  if (json_is_empty(r.event_id)) return std::nullopt;
  auto event_number = whole_number_id(r.event_id);
  if (!event_number) return std::nullopt;
  AcceptedRequests::Request request;
  request.event_id = *event_number;
  if (!json_is_empty(r.task_id)) {
    auto task_number = whole_number_id(r.task_id);
    if (!task_number) return std::nullopt;
    request.task_id = *task_number;
  }
  request.person_id = r.person_id;
  request.node_id = r.node_id.is_string() ? r.node_id.get<std::string>() : r.node_id.dump();
  request.accepted_at = timeutil::iso_utc_now();
  // Must be the very text run_extended writes as its first note, since the search for a final note
  // tells the two apart by comparing it.
  request.first_note = in_progress_note_text(r.task_id);
  return request;
}

// Writes failure notes at once on a few threads, so that many dropped
// requests do not wait for each other's retries; the entry of each is settled.
// `has_final_note` (an earlier run's requests only): a request whose result
// note landed just before the crash is not told again.
size_t write_failure_notes(const AppContext::NoteWriter& create_node_note, AcceptedRequests& accepted,
                           const std::vector<AcceptedRequests::Entry>& entries, bool earlier_run,
                           const AppContext::FinalNoteFinder& has_final_note = nullptr) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> written{0};
  auto work = [&] {
    // The shared counter hands each index to exactly one thread, so no event is told twice by this
    // call. A thread ends when the counter has passed the last entry.
    for (size_t i; (i = next++) < entries.size();) {
      const auto& e = entries[i];
      if (earlier_run && has_final_note) {
        const auto found = has_final_note(e.request.event_id, e.request.accepted_at, e.request.first_note);
        if (!found) continue;  // the tables cannot say now: the next start asks again
        if (*found) {
          logger()->info("Event {} has its final note already", e.request.event_id);
          accepted.forget_earlier(e.key);
          // Counted although nothing is written now: the total says how many events have their
          // final note.
          ++written;
          continue;
        }
      }
      const bool ok = write_failure_note(create_node_note, e.request, e.reason);
      if (ok) ++written;
      if (earlier_run) {
        // When the note fails, the earlier run's entry is simply left as it is, for the next start
        // to try again.
        if (ok) accepted.forget_earlier(e.key);
      } else {
        settle(accepted, e.key, ok, e.reason);
      }
    }
  };
  std::vector<std::thread> threads;
  // At most 16 threads including the caller: 40 entries start 15 more, a single entry starts none,
  // and with no entries the caller's own pass ends at once.
  const size_t n = std::min<size_t>(entries.size(), 16);
  for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
  work();
  // The threads use this call's locals and arguments by reference, so they must all end before it
  // returns.
  for (auto& t : threads) t.join();
  return written;
}

}  // namespace

const char* const kExtendedAcceptedMessage =
    "\n        Your request has been sent to the node agent.\n"
    "        A note will be created once the node agent has completed the task. \n"
    "        This note will contain the results and status of the task.\n"
    "        ";

// A variable that is unset or unusable keeps the default of the settings struct; for the grace
// period that is 30 seconds.
NodeApiSettings node_api_settings_from_env() {
  NodeApiSettings s;
  s.background_workers = setting("NODE_API_BACKGROUND_WORKERS", s.background_workers);
  s.background_queue = setting("NODE_API_BACKGROUND_QUEUE", s.background_queue);
  s.background_queue_bytes = setting("NODE_API_BACKGROUND_QUEUE_BYTES", s.background_queue_bytes);
  s.stop_grace = std::chrono::seconds(setting("NODE_HOST_STOP_GRACE_SECONDS", 30));
  return s;
}

// Turns a JSON ID into a number, dropping a fraction toward zero: 12.9 gives 12, -3.7 gives -3,
// true gives 1 and " +7 " gives 7. Text must be digits with at most one sign, so "7.0", "12abc"
// and "" are refused, as are null, arrays and objects.
Result<long long> whole_number_id(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The limit lies below the largest long long, about 9.22e18, because casting a double outside
    // that range is undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return Status::failure("not a whole number: " + value.dump());
    return static_cast<long long>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1LL : 0LL;
  if (!value.is_string()) return Status::failure("not a whole number: " + value.dump());
  std::string t = text::trim(value.get<std::string>());
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Checked before the conversion because std::stoll would take "12abc" as 12. After this only a
  // number too large or too small can make it throw.
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
    return Status::failure("not a decimal whole number: " + value.dump());
  try {
    return std::stoll(t);
  } catch (...) {
    return Status::failure("out of range: " + value.dump());
  }
}

// Picks the first non-empty member in the order response, message, result: {"message": "done",
// "result": 5} gives done. Values other than text are written as JSON, and a result with none of
// the three, such as {"status": "error"}, becomes the note as a whole.
std::string result_note_text(const Json& result) {
  for (const char* key : {"response", "message", "result"}) {
    if (!result.contains(key)) continue;
    const auto& v = result[key];
    if (!json_is_empty(v)) return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return result.dump();
}

// Task 7 gives "Task 7 in progress." and a null ID gives "Task in progress.". The text depends on
// the ID alone, so the copy kept with an accepted request equals the note that was written.
std::string in_progress_note_text(const Json& task_id) {
  std::string task;
  if (!task_id.is_null()) task.append(" ").append(display(task_id));
  return "Task" + task +
         " in progress. Node agent is still processing your request. A new note with the results will be created "
         "once the task is completed.";
}

// Fills only the members still empty, so what a caller has set stays and a second call changes
// nothing. The order matters: the node service is built from the recent requests and the primary
// node, which must exist by then.
void add_node_api_defaults(AppContext& context) {
  if (!context.recent_requests) context.recent_requests = std::make_shared<RecentRequests>();
  if (!context.primary_node)  // the process's one primary node, never destroyed
    context.primary_node = std::shared_ptr<PrimaryNode>(&get_primary_node(), [](PrimaryNode*) {});
  if (!context.node_service)
    context.node_service = std::make_shared<NodeService>(context.recent_requests, context.primary_node.get());
  if (!context.node_tasks) {
    NodeApiSettings s = node_api_settings_from_env();
    context.node_tasks = std::make_shared<BackgroundPool>(s.background_workers, s.background_queue, "node_api",
                                                          s.background_queue_bytes);
  }
  // In memory until the port is bound (open_node_api_journal).
  if (!context.accepted_requests) context.accepted_requests = std::move(AcceptedRequests::open("")).value();
  if (!context.create_node_note) {
    // One state store client for the process; it is enabled only when the
    // environment holds a Supabase URL and key, and answers false otherwise.
    auto store = std::make_shared<SupabaseStateService>("", "", context.http, context.clock);
    // The writer and the finder below share the client and keep it alive for as long as either is
    // held. A null person becomes empty text.
    context.create_node_note = [store](const Json& event_id, const std::string& note, const Json& task_id,
                                       const Json& person_id) {
      return store->create_node_note(event_id, note, task_id, person_id.is_null() ? "" : display(person_id));
    };
    // Set only along with the default writer. With a caller's own writer and no finder, an earlier
    // run's requests are told without looking for a final note first.
    if (!context.has_final_note)
      context.has_final_note = [store](long long event_id, const std::string& since,
                                       const std::string& first_note) -> std::optional<bool> {
        auto notes = store->get_node_notes_by_event_since(Json(event_id), since);
        if (!notes) return std::nullopt;
        // A row whose text differs from the first note counts as the final one; rows equal to it
        // prove only that the work had begun. A failed query gives nullopt, which is kept apart
        // from "no such note".
        for (const auto& row : *notes)
          if (row.is_object() && row.contains("note") && row["note"] != first_note) return true;
        return false;
      };
  }
}

// Shares ownership of the context's services, so handlers and queued tasks do not depend on the
// context itself. Except for the accepted requests, which fall back to a list in memory, a missing
// service is not replaced here; add_node_api_defaults has to run first.
NodeApi::NodeApi(const AppContext& context)
    : ring_(context.recent_requests),
      primary_(context.primary_node),
      service_(context.node_service),
      tasks_(context.node_tasks),
      accepted_(context.accepted_requests ? context.accepted_requests
                                          : std::move(AcceptedRequests::open("")).value()),
      notes_(context.create_node_note),
      http_(context.http) {}

Reply NodeApi::recent_requests() const {
  Json list = Json::array();
  for (auto& r : ring_->copy()) list.push_back(std::move(r));
  return {200, {{"requests", list}}};
}

Reply NodeApi::status() const { return {200, primary_->get_status()}; }

// Runs the node while the caller waits. A stop is checked before the body is read, so even a
// malformed request gets the 503 once stopping has begun.
Reply NodeApi::process(const Body& body) const {
  RecentRequests::Timer timer;  // the dashboard's time per node
  const char* prefix = "Error processing request: ";
  return answering(prefix, [&]() -> Reply {
    if (accepted_->stopping()) return busy(prefix, "the node host is stopping");
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {}, "No request data provided")) return *refused;
    Json result = primary_->process_request(*request);
    // Only requests that got a result are listed; a refusal or an exception leaves before this. A
    // result without a status is listed as an error, and one without a node ID under default.
    ring_->append({{"timestamp", timeutil::iso_local_now()},
                   {"node_id", result.contains("node_id") ? result["node_id"] : Json("default")},
                   {"status", result.contains("status") ? result["status"] : Json("error")},
                   {"request_type", "Text Generation"}},
                  result);
    return {200, std::move(result)};
  });
}

// A missing node_id is answered with 400, but a value of the wrong type or an ID that is too long
// with 500. The defaults apply to absent members only: {"node_id": "a"} gets gpt-3.5-turbo at 0.7,
// while "model_name": null is refused as not being text.
Reply NodeApi::register_node(const Body& body, const std::string& openai_api_key) const {
  const char* prefix = "Error registering node: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_id"}, "Node ID is required")) return *refused;
    const Json& node_id = request->at("node_id");
    if (!node_id.is_string()) return failed(prefix, "node_id must be text");
    if (node_id.get_ref<const std::string&>().size() > kMaxNodeIdBytes)
      return failed(prefix, "node_id must be at most " + std::to_string(kMaxNodeIdBytes) + " bytes long");
    Json model_name = request->contains("model_name") ? request->at("model_name") : Json("gpt-3.5-turbo");
    Json temperature = request->contains("temperature") ? request->at("temperature") : Json(0.7);
    if (!model_name.is_string()) return failed(prefix, "model_name must be text");
    if (!temperature.is_number()) return failed(prefix, "temperature must be a number");
    auto model = make_openai_model(model_name.get<std::string>(), temperature.get<double>(), openai_api_key, http_);
    if (!model) return failed(prefix, model.error());
    return {200, primary_->register_node(node_id.get<std::string>(), std::move(model).value())};
  });
}

// Waits for the node and answers with its result; nothing is journaled and no note is written
// here, unlike in the extended route.
Reply NodeApi::use_node(const Body& body, const Json& person_id) const {
  const char* prefix = "Error using node: ";
  return answering(prefix, [&]() -> Reply {
    if (accepted_->stopping()) return busy(prefix, "the node host is stopping");
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_referenced_id", "prompt"}, "Node ID and prompt are required"))
      return *refused;
    return {200, service_->use_node(request->at("node_referenced_id"), request->at("prompt"), person_id)};
  });
}

// Checks the request, enters it, then offers it to the pool, in that order, so that a task never
// runs before its entry exists. Each way out after the entry is made either leaves the entry to
// the queued task or closes it.
Reply NodeApi::use_node_extended(const Body& body) const {
  const char* prefix = "Error initiating extended node service call: ";
  return answering(prefix, [&]() -> Reply {
    auto request = read_json_body(body);
    if (auto refused = refusal(request, prefix, {"node_referenced_id", "prompt"}, "Node ID and prompt are required"))
      return *refused;
    if (accepted_->stopping()) return busy(prefix, "the node host is stopping");
    // The two members can be moved out because refusal has just proved them present. An asker's
    // request ID that does not pass the check comes back empty and is replaced by a new one.
    Extended r{std::move(request->at("node_referenced_id")), std::move(request->at("prompt")),
               member_or_null(*request, "person_id"), member_or_null(*request, "task_id"),
               member_or_null(*request, "event_id"), std::nullopt, http::checked_request_id(body.request_id)};
    if (r.request_id.empty()) r.request_id = http::new_request_id();
    r.final_note = final_note_of(r);
    Reply accepted{202,
                   {{"status", "success"},
                    {"message", kExtendedAcceptedMessage},
                    {"node_id", r.node_id},
                    {"person_id", r.person_id},
                    {"task_id", r.task_id},
                    {"event_id", r.event_id}}};
    // Journaled before the 202 leaves: a crash from here on is told at the next start.
    std::optional<std::int64_t> key;
    if (r.final_note) {
      auto journaled = accepted_->accept(*r.final_note);
      if (!journaled) {
        // A stop may begin between the check above and this call. The asker then gets a 503 and
        // may try again, rather than a 500.
        if (accepted_->stopping()) return busy(prefix, journaled.error());
        return failed(prefix, journaled.error());
      }
      key = *journaled;
    }
    // The length of the request's text is what the task counts for in the pool's byte budget. The
    // copies below serve the log line, since r is moved into the task before it is written.
    const size_t bytes = body.text.size();
    const std::string request_id = r.request_id;
    const Json node_id = r.node_id, event_id = r.event_id, task_id = r.task_id;
    // The task holds its own shared pointers to the services, so it can run after this call has
    // returned.
    auto admission = tasks_->admit(
        [service = service_, notes = notes_, accepted = accepted_, key, r = std::move(r)] {
          run_extended(*service, notes, *accepted, key, r);
        },
        bytes);
    if (admission == BackgroundPool::Admission::kQueued) {
      logger()->info("[request {}] Accepted a background request for node {} (event {}, task {})", request_id,
                     display(node_id), display(event_id), display(task_id));
      return accepted;
    }
    // The pool did not take the task and the asker is told so with a 503. An entry left open would
    // bring the event a failure note for a request that was never accepted.
    if (key) accepted_->done(*key);
    switch (admission) {
      case BackgroundPool::Admission::kOverBudget:
        return busy(prefix, "the node host is busy: its background requests hold " +
                                std::to_string(tasks_->held_bytes()) + " of their " +
                                std::to_string(tasks_->byte_budget()) + " bytes");
      case BackgroundPool::Admission::kClosed:
        return busy(prefix, "the node host is stopping");
      // What remains is a full queue. The figures in these messages are read after the refusal, so
      // they may have changed since.
      default:
        return busy(prefix, "the node host is busy: " + std::to_string(tasks_->queued()) +
                                " background requests are waiting");
    }
  });
}

// Stops the background work and returns how many requests were dropped, not how many notes were
// written. The pool and the accepted requests must be set; health and clock may be null.
size_t drain_node_api(AppContext& context, std::chrono::milliseconds grace) {
  auto log = logger();
  if (context.health) context.health->draining = true;  // readiness fails from now on
  // Queued tasks never start (they would only be cut short); the pool's
  // workers finish what they run.
  context.node_tasks->close();
  // Comes after the pool is closed, so that the grace period is spent on tasks already running and
  // no queued one starts meanwhile.
  auto dropped = context.accepted_requests->stop(grace, context.clock ? *context.clock : *real_clock());
  if (dropped.entries.empty()) {
    log->info("Stopping: every accepted background request has finished");
    return 0;
  }
  if (context.health) context.health->dropped_at_stop += dropped.entries.size();
  // These are this run's entries, so each is settled: a note that cannot be written now keeps its
  // entry for the next start.
  const size_t written = write_failure_notes(context.create_node_note, *context.accepted_requests,
                                             dropped.entries, false);
  log->warn("Stopping: dropped {} background request(s) ({} running past the {} s grace period, {} queued); "
            "wrote the failure note of {}{}",
            dropped.entries.size(), dropped.running, grace.count() / 1000, dropped.queued, written,
            written == dropped.entries.size() ? "" : ", the rest are written at the next start");
  return dropped.entries.size();
}

// Hands the notes to the background pool, so that a slow state store does not hold up the start.
// If the pool refuses the task, no entry has been touched and all stay for the next start.
void report_earlier_run(AppContext& context) {
  auto left = context.accepted_requests->left_by_earlier_run();
  if (left.empty()) return;
  logger()->warn("{} background request(s) accepted by an earlier run never finished (it was killed); "
                 "writing their failure notes",
                 left.size());
  bool queued = context.node_tasks->submit(
      [notes = context.create_node_note, finder = context.has_final_note, accepted = context.accepted_requests,
       left = std::move(left)] {
        const size_t written = write_failure_notes(notes, *accepted, left, true, finder);
        logger()->info("Told {} of {} background request(s) left by an earlier run", written, left.size());
      });
  if (!queued) logger()->warn("The failure notes of the earlier run's requests wait for the next start");
}

// The cast selects the overload for the plain HTTP server; without it this function would call
// itself. That call also fills in the pool, so the deferral can be set only afterwards.
void register_node_api_routes(server::Server& server, AppContext& context) {
  register_node_api_routes(static_cast<httplib::Server&>(server), context);
  // Quiet for 10 ms: the burst is over (a client that stalls a few
  // milliseconds mid-burst on a busy machine does not end it). 50 ms: the most
  // a task waits for that; node tasks take seconds anyway.
  context.node_tasks->defer_while(
      [activity = server.activity()] { return activity->quiet_in(std::chrono::milliseconds(10)); },
      std::chrono::milliseconds(50));
}

// Call it after the defaults are filled in, since the accepted requests are used unchecked. With
// an empty data folder there is no journal and requests stay in memory.
void open_node_api_journal(AppContext& context, const std::string& instance) {
  if (!context.data_dir.empty()) {
    // One journal per bound address: node hosts on other ports of the same
    // data folder keep their own, and never write notes for each other's work.
    std::string name = "node_requests-";
    for (char c : instance) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
    const auto journal = std::filesystem::path(context.data_dir) / (name + ".sqlite3");
    std::error_code ec;
    // A failure to create the folder is not reported here; it shows when the journal is opened in
    // it.
    std::filesystem::create_directories(context.data_dir, ec);
    if (Status s = context.accepted_requests->use_journal(journal.string()); !s.ok())
      logger()->error("{}; background requests are kept in memory only, so a crash loses them without a note",
                      s.message());
  }
  // Must follow the opening of the journal, which is where the requests of an earlier run come
  // from.
  report_earlier_run(context);
}

void register_node_api_routes(httplib::Server& server, AppContext& context) {
  add_node_api_defaults(context);
  // All handlers share this one object, which took its services from the context just now;
  // replacing a service in the context later does not reach them.
  auto api = std::make_shared<const NodeApi>(context);
  auto send = [](httplib::Response& res, const Reply& reply) {
    server::send_json(res, reply.status, reply.body);
    if (reply.retry_after > 0) res.set_header("Retry-After", std::to_string(reply.retry_after));
  };
  auto body_of = [](const httplib::Request& req) {
    auto id = req.headers.find(http::kRequestIdHeader);  // the map's names compare case-insensitively
    // The request ID is only a view into the request's headers, valid while the handler runs. The
    // extended route therefore stores its own copy for the background task.
    return NodeApi::Body{server::is_json_content_type(req), req.body,
                         id == req.headers.end() ? std::string_view() : std::string_view(id->second)};
  };

  server.Get("/api/node/recent-requests",
             [api, send](const httplib::Request&, httplib::Response& res) { send(res, api->recent_requests()); });
  server.Get("/api/node/status",
             [api, send](const httplib::Request&, httplib::Response& res) { send(res, api->status()); });
  server.Post("/api/node/process", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    send(res, api->process(body_of(req)));
  });
  server.Post("/api/node/register", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    // The key is read from the environment on each call, so a changed value applies to the next
    // registration.
    send(res, api->register_node(body_of(req), env::get_or("OPENAI_API_KEY")));
  });
  server.Post("/api/node/use_node", [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
    // The person comes from the environment here, not from the body as in the extended route; when
    // unset it is passed on as null.
    auto person = env::get("PERSON_ID");
    send(res, api->use_node(body_of(req), person ? Json(*person) : Json(nullptr)));
  });
  server.Post("/api/node/use_node/extended",
              [api, send, body_of](const httplib::Request& req, httplib::Response& res) {
                send(res, api->use_node_extended(body_of(req)));
              });
}

}  // namespace vt
