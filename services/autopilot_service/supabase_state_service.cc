/*
 * Reads and writes the autopilot's Supabase tables over HTTP. The constructor settles URL, key,
 * headers, retry policy and cipher once, and a client lacking URL or key stays disabled and sends
 * nothing. Most operations pass a lambda to `guarded`, which turns the disabled state and
 * exceptions into the empty answer; inside it, make_request_ builds the request and send_,
 * read_rows_ or send_retrying_ carries it out. Node event updates and node notes take the retrying
 * path, whose counters are shared by the whole process. Chat messages pass through encrypt_message
 * on the way out and decrypt_message_row on the way back.
 */
#include "services/autopilot_service/supabase_state_service.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/value_text.h"

#include <algorithm>
#include <exception>
#include <random>
#include <initializer_list>
#include <type_traits>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/crypto/fernet.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time_util.h"

namespace vt {

// Filled during static initialisation from kAutopilotStateTable, so static initialisers in other
// source files must not rely on it being ready. `emplace` keeps the first description if a value
// were listed twice.
const std::map<std::string, std::string> STATE_DESCRIPTIONS = [] {
  std::map<std::string, std::string> descriptions;
  for (const auto& state : kAutopilotStateTable) descriptions.emplace(state.value, state.description);
  return descriptions;
}();

// An unknown value comes back unchanged rather than as an error, so an update built from it
// filters on that text.
std::string get_state_description(const std::string& autopilot_state) {
  auto it = STATE_DESCRIPTIONS.find(autopilot_state);
  return it == STATE_DESCRIPTIONS.end() ? autopilot_state : it->second;
}

namespace {
constexpr const char* kNotAvailable = "[Encrypted message - decryption not available]";
constexpr const char* kDecryptionFailed = "[Encrypted message - decryption failed]";
constexpr const char* kNoData = "[Unable to decrypt message - no encrypted data found]";

// The function-local static looks the logger up on first use, not at program start, and the
// language makes that first use thread-safe.
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = vt::log::get("supabase_state_service");
  return log;
}

// A field as text; missing or null: empty.
std::string text_or_empty(const Json& row, const char* key) {
  // The `contains` test has to come before `row[key]`: on a const object the operator does not add
  // a missing key, so it may only be used on one that exists.
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return "";
  return value_text(row[key]);
}

// A number, a null or an empty string counts as absent here. decrypt_message_row relies on this to
// treat a row as encrypted only when all three parts hold text.
bool non_empty_text(const Json& row, const char* key) {
  return row.contains(key) && row[key].is_string() && !row[key].get<std::string>().empty();
}

}  // namespace

// The answer keeps two cases apart: `available` false means the client is disabled, while
// `available` true without `ids` means that no row was found or the read failed. The lambda
// captures nothing, so it can be kept and called for as long as the caller likes.
AutopilotConfig::NodeIdsLookup SupabaseStateService::node_ids_lookup() {
  return [](const std::string& person_id, std::shared_ptr<http::Client> http) {
    AutopilotConfig::NodeIdsAnswer answer;
    SupabaseStateService service("", "", std::move(http));
    answer.available = service.enabled();
    if (!answer.available) return answer;
    if (auto info = service.get_node_host_autopilot_info(person_id))
      answer.ids = std::make_pair(info->node_id, info->node_host_autopilot_id);
    return answer;
  };
}

// A null `http` or `clock` is replaced in the initialiser list, so the methods use both pointers
// without checking them.
SupabaseStateService::SupabaseStateService(const std::string& supabase_url, const std::string& api_key,
                                           std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
    : http_(http ? std::move(http) : http::default_client()), clock_(clock ? std::move(clock) : real_clock()) {
  // The .env merge must precede every environment read below, including those in
  // retry_policy_from_env and setup_fernet_, or values set only in that file would be missed.
  env::merge_dotenv_once();
  supabase_url_ = !supabase_url.empty() ? supabase_url : env::get_or("SUPABASE_URL");
  api_key_ = !api_key.empty() ? api_key : env::get_or("SUPABASE_ANON_KEY");
  // One missing value is enough to disable the client. The early return leaves base_url_ and
  // headers_ empty, fernet_ null and retry_ at its defaults.
  if (supabase_url_.empty() || api_key_.empty()) {
    logger()->warn("Supabase URL or API key not provided. State updates will be disabled.");
    enabled_ = false;
    return;
  }
  // Trailing slashes are removed next because base_url_ adds its own; a URL ending in one would
  // otherwise produce a double slash before `rest`.
  enabled_ = true;
  while (!supabase_url_.empty() && supabase_url_.back() == '/') supabase_url_.pop_back();
  base_url_ = supabase_url_ + "/rest/v1";
  retry_ = retry_policy_from_env();
  // make_request_ copies these headers into each request, reads included. `return=minimal` asks
  // PostgREST to leave the written row out of its answer, which is why the writes look at the
  // status and never at a body.
  headers_ = {{"apikey", api_key_},
              {"Authorization", "Bearer " + api_key_},
              {"Content-Type", "application/json"},
              {"Prefer", "return=minimal"}};
  // Runs last because encryption is optional: whatever happens to the key, the client stays
  // enabled.
  setup_fernet_();
  logger()->info("SupabaseStateService initialized successfully");
}

SupabaseStateService SupabaseStateService::from_environment(std::shared_ptr<http::Client> http,
                                                            std::shared_ptr<Clock> clock) {
  return SupabaseStateService("", "", std::move(http), std::move(clock));
}

// Defined here rather than in the header because crypto::Fernet is only forward-declared there,
// and destroying a unique_ptr needs the complete type.
SupabaseStateService::~SupabaseStateService() = default;
// Moving empties http_ and clock_ in the source but merely copies enabled_, so a moved-from client
// still reports itself enabled and must not be used until it is assigned again.
SupabaseStateService::SupabaseStateService(SupabaseStateService&&) noexcept = default;
SupabaseStateService& SupabaseStateService::operator=(SupabaseStateService&&) noexcept = default;

// Leaves fernet_ null when the key is missing, unusable or causes an exception. A null fernet_ is
// the one sign of "no encryption" that encrypt_message, decrypt_message_row and has_fernet look
// at.
void SupabaseStateService::setup_fernet_() {
  try {
    std::string key = env::get_or("ENCRYPTION_KEY");
    if (key.empty()) {
      logger()->warn("ENCRYPTION_KEY environment variable not found - encryption disabled");
      return;
    }
    auto fernet = crypto::Fernet::from_key(key);
    if (!fernet) {
      // The key itself never goes to the log.
      logger()->warn("Invalid encryption key format, attempting to fix...");
      logger()->error("Unable to initialize encryption with provided key - encryption disabled");
      return;
    }
    fernet_ = std::make_unique<crypto::Fernet>(*fernet);
  } catch (const std::exception& e) {
    logger()->error("Failed to initialize encryption: {}", e.what());
    fernet_.reset();
  }
}

// Applies to requests built afterwards. The limit on the whole exchange follows at twice the
// value: 200 ms here allows 400 ms in all.
void SupabaseStateService::set_timeout_for_testing(std::chrono::milliseconds timeout) { timeout_ = timeout; }

// Only the window can be set from the environment; the back-off steps keep their defaults. A value
// that cannot be used is logged and the default window stays, so a typing error never stops the
// client from being built.
SupabaseStateService::RetryPolicy SupabaseStateService::retry_policy_from_env() {
  RetryPolicy policy;
  const std::string v = text::trim(env::get_or("STATE_STORE_RETRY_SECONDS"));
  if (v.empty()) return policy;
  try {
    size_t used = 0;
    const double seconds = std::stod(v, &used);
    // `used` catches trailing text: for "5s" stod reads one character of two, and the value is
    // refused. The comparison is written as !(seconds >= 0) so that NaN is refused along with
    // negative numbers.
    if (used != v.size() || !(seconds >= 0)) throw std::invalid_argument(v);
    // "1.5" becomes a window of 1500 ms. The clamp comes before the cast because converting a
    // floating-point value too large for the integer type is undefined. `policy.window` is
    // assigned only here, so the warning below still prints the default, 60.
    policy.window = std::chrono::duration_cast<std::chrono::milliseconds>(clamp_wait(std::chrono::duration<double>(seconds)));
  } catch (const std::exception&) {
    logger()->warn("STATE_STORE_RETRY_SECONDS must be a number of seconds, not '{}'; using {}", v,
                   policy.window.count() / 1000);
  }
  return policy;
}

std::string SupabaseStateService::utc_now_text_() const { return timeutil::iso_utc(clock_->now()); }

// Gives a request with no query and no body; each caller adds its own. A PATCH sent without a
// query filter addresses the whole table, as reset_all_states does on purpose.
http::Request SupabaseStateService::make_request_(const std::string& method, const std::string& table) const {
  http::Request req;
  req.method = method;
  req.url = base_url_ + "/" + table;
  req.headers = headers_;
  // Connecting and waiting for the answer get their own limit each; the
  // whole exchange is still bound, so a trickling answer cannot hold a cycle.
  req.connect_timeout = timeout_;
  req.answer_wait = timeout_;
  // With the default of 10 seconds, connecting and waiting may take 10 seconds each and the
  // complete exchange 20.
  req.timeout = 2 * timeout_;
  return req;
}

namespace {
bool status_is(int status, std::initializer_list<int> ok) {
  for (int s : ok)
    if (status == s) return true;
  return false;
}

// A failure worth another try: the request may not have arrived, or the
// service (or a proxy before it) was briefly unable to answer.
bool retryable(const http::Response& res) {
  if (!res.transport_ok()) return true;
  // Other statuses, such as 400 or 409, are a verdict on the request itself, so sending the same
  // bytes again would gain nothing.
  return res.status >= 500 || res.status == 408 || res.status == 429;
}

// Equal jitter: half the back-off fixed, half random, so that many clients
// failing together do not all come back at the same moment.
std::chrono::milliseconds jittered(std::chrono::milliseconds backoff) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // For a back-off of 250 ms, half is 125 and the result lies between 125 and 250 ms. The lower
  // bound of 1 means a wait is never zero, and that is what makes a window of 0 stop after the
  // first try.
  const auto half = std::max<long long>(backoff.count() / 2, 1);
  std::uniform_int_distribution<long long> pick(0, half);
  return std::chrono::milliseconds(half + pick(random));
}

// Reason text for the retry line, for example "503 - " followed by the body, or the transport's
// own message when no answer came.
std::string failure_text(const http::Response& res) {
  return res.transport_ok() ? std::to_string(res.status) + " - " + res.body : res.error_message;
}
}  // namespace

// The line of a failed request: "{failure}: {code} - {body}", the network
// error line (no connection, time-out) or the unexpected error line (any
// other transport failure).
void SupabaseStateService::log_failure_(const http::Response& res, const std::string& failure,
                                        const std::string& subject) const {
  if (res.error == http::ErrorKind::kTimeout || res.error == http::ErrorKind::kConnection)
    logger()->error("❌ Network error {}: {}", subject, res.error_message);
  else if (!res.transport_ok())
    logger()->error("❌ Unexpected error {}: {}", subject, res.error_message);
  else
    logger()->error("{}: {} - {}", failure, res.status, res.body);
}

// Sends one request. Gives the answer when its status is one of `ok`; else
// logs the failure and gives nullopt.
std::optional<http::Response> SupabaseStateService::send_(const http::Request& request, std::initializer_list<int> ok,
                                                          const std::string& failure,
                                                          const std::string& subject) const {
  // One try only. transport_ok is tested before the status, since a status means something only
  // once an answer has arrived.
  http::Response res = http_->send(request);
  if (res.transport_ok() && status_is(res.status, ok)) return res;
  log_failure_(res, failure, subject);
  return std::nullopt;
}

// A write that is retried while it fails on the way (see RetryPolicy). After a
// failed try the request may still have landed, so before each new try
// `landed()` asks the tables: true, it did (done); false, it did not (send
// again); nullopt, the question itself failed (wait and ask again). Null
// `landed`: the write is idempotent and is simply sent again. Retries log at
// info; only the final outcome logs its usual line.
std::atomic<uint64_t> SupabaseStateService::writes_retried{0};
// Both counters are shared by all clients of the process, hence atomic. Only send_retrying_ raises
// them in this code, so failures of operations that go through send_ are not included.
std::atomic<uint64_t> SupabaseStateService::writes_failed{0};

// Blocks the calling thread while it waits. The window decides whether another round may begin,
// not when the last one ends: a round started just before 60 seconds can still spend its lookup's
// and its write's full time-outs.
bool SupabaseStateService::send_retrying_(const http::Request& request, std::initializer_list<int> ok,
                                          const std::string& failure, const std::string& subject,
                                          const std::function<std::optional<bool>()>& landed) const {
  // The steady clock keeps the window independent of changes to the system time. It starts before
  // the first send, so time spent in requests counts against the window as well as the sleeps.
  const auto first = clock_->steady_now();
  auto backoff = retry_.first_backoff;
  bool check = false;  // a try failed after it may have reached the tables
  http::Response last;  // the last write's failure, which the final line reports
  for (int attempt = 1;; ++attempt) {
    // On the first round `check` is false, so `found` is false and the write goes out at once.
    // This also guarantees that `last` holds a real failure before any line below reports it. With
    // a null `landed` every round takes this path and simply sends again.
    std::optional<bool> found = check && landed ? landed() : std::optional<bool>(false);
    if (found && *found) {
      logger()->info("{}: an earlier try had reached the tables", subject);
      return true;
    }
    std::string why = "could not look up whether an earlier try had reached the tables";
    // Skipped when the lookup itself failed: sending without knowing could store the row twice.
    // That round only waits, and `last` keeps the failure of the latest write.
    if (found) {
      last = http_->send(request);
      if (last.transport_ok() && status_is(last.status, ok)) return true;
      if (!retryable(last)) {
        log_failure_(last, failure, subject);
        ++writes_failed;
        return false;
      }
      // Set after any retryable failure, even a 5xx, because a proxy can report an error for a
      // write that the service had already carried out.
      check = true;
      why = failure_text(last);
    }
    const auto wait = jittered(backoff);
    // Tested before sleeping, so a wait that would end outside the window is not begun. With a
    // window of 1000 ms, 900 ms gone and a wait of 150 ms, the write is given up now.
    if (clock_->steady_now() + wait - first > retry_.window) {
      log_failure_(last, failure, subject);
      ++writes_failed;
      return false;
    }
    // Counts rounds that wait, so a round in which only the lookup failed adds one too.
    ++writes_retried;
    logger()->info("Retrying {} in {} ms (try {} failed: {})", subject, wait.count(), attempt, why);
    clock_->sleep_for(std::chrono::duration_cast<Clock::Duration>(wait));
    // The defaults give 250, 500, 1000, 2000, 4000 and then 8000 ms for every later round, each
    // shortened by the jitter.
    backoff = std::min(backoff * 2, retry_.max_backoff);
  }
}

// A read: status 200 and a JSON array of rows.
std::optional<std::vector<Json>> SupabaseStateService::read_rows_(const http::Request& request,
                                                                  const std::string& failure,
                                                                  const std::string& subject) const {
  // nullopt means the read failed, whereas an empty vector means that it worked and matched no
  // rows. Callers depend on the difference.
  auto res = send_(request, {200}, failure, subject);
  if (!res) return std::nullopt;
  // Malformed text gives a discarded value instead of an exception, so it ends in the same error
  // line as valid JSON that is not an array, such as an error object.
  auto body = vt::parse_json(res->body, false);
  if (body.is_discarded() || !body.is_array()) {
    logger()->error("❌ Unexpected error {}: answer is not a JSON array", subject);
    return std::nullopt;
  }
  std::vector<Json> rows;
  rows.reserve(body.size());
  for (auto& r : body) rows.push_back(std::move(r));
  return rows;
}

// The shell every operation shares: with the store disabled, its debug line
// and the empty answer; an unexpected failure inside, one error line naming what
// was being done, and the fallback.
struct Shell {
  std::string disabled;  // the debug line when the store is disabled
  std::string subject;   // "❌ Unexpected error {subject}: …"
};

// The fallback is the operation's empty answer: false or nothing.
template <typename Operation, typename T = std::invoke_result_t<Operation&>>
T guarded(bool enabled, const Shell& shell, Operation&& operation) {
  // T is the lambda's return type, which is why the operations spell it out: T{} is false for bool
  // and nullopt for an optional. The operation is not run at all when the store is disabled.
  if (!enabled) {
    logger()->debug("{}", shell.disabled);
    return T{};
  }
  try {
    return operation();
  } catch (const std::exception& e) {
    logger()->error("❌ Unexpected error {}: {}", shell.subject, e.what());
    return T{};
  }
}

// ---- cycle states and the node record ----

bool SupabaseStateService::update_state_status(const std::string& state_description, const std::string& status,
                                               const std::string& log_message) {
  const std::string subject = "updating state '" + state_description + "'";
  const Shell shell{fmt::format("Supabase disabled - would update {} to {}", state_description, status), subject};
  // `state_description` selects the row and must be the description text, as get_state_description
  // returns it. Success rests on the status alone; whether any row matched the filter is not
  // checked.
  return guarded(enabled_, shell, [&]() -> bool {
    Json body = {{"status", status}, {"updated_at", utc_now_text_()}};
    // An empty message leaves the key out, so the row keeps its previous log instead of having it
    // blanked.
    if (!log_message.empty()) body["log"] = log_message;
    auto req = make_request_("PATCH", "autopilot_state");
    req.query = {{"description", "eq." + state_description}};
    req.body = body.dump();
    if (!send_(req, {200, 204}, "❌ Failed to update state '" + state_description + "'", subject)) return false;
    logger()->info("✅ Updated state '{}' to '{}'", state_description, status);
    return true;
  });
}

bool SupabaseStateService::reset_all_states() {
  const Shell shell{"Supabase disabled - would reset all states to 'not started'", "resetting states"};
  return guarded(enabled_, shell, [&]() -> bool {
    Json body = {
        {"status", "not started"}, {"updated_at", utc_now_text_()}, {"log", "Reset by autopilot engine"}};
    // There is deliberately no query here: without a filter the PATCH covers all rows of the
    // table.
    auto req = make_request_("PATCH", "autopilot_state");
    req.body = body.dump();
    if (!send_(req, {200, 204}, "❌ Failed to reset states", "resetting states")) return false;
    logger()->info("✅ Reset all autopilot states to 'not started'");
    return true;
  });
}

std::optional<std::vector<Json>> SupabaseStateService::get_all_states() {
  const Shell shell{"Supabase disabled - cannot fetch states", "getting states"};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    auto req = make_request_("GET", "autopilot_state");
    // Rows come sorted by `state_bit`, lowest first, so callers need not sort them.
    req.query = {{"select", "*"}, {"order", "state_bit.asc"}};
    auto rows = read_rows_(req, "❌ Failed to get states", "getting states");
    if (rows) logger()->info("✅ Retrieved {} autopilot states", rows->size());
    return rows;
  });
}

// This wrapper and the two below fix the exact status words that go into the table; other text in
// that column would be a different state to its readers.
bool SupabaseStateService::mark_state_in_progress(const std::string& d, const std::string& m) {
  return update_state_status(d, "in progress", m);
}
bool SupabaseStateService::mark_state_completed(const std::string& d, const std::string& m) {
  return update_state_status(d, "completed", m);
}
bool SupabaseStateService::mark_state_not_started(const std::string& d, const std::string& m) {
  return update_state_status(d, "not started", m);
}

// Written without `guarded` because a disabled client is worth a warning here rather than a debug
// line. It asks for one `id` only, so the check stays cheap however large the table is.
bool SupabaseStateService::test_connection() {
  if (!enabled_) {
    logger()->warn("Supabase connection is disabled");
    return false;
  }
  try {
    auto req = make_request_("GET", "autopilot_state");
    req.query = {{"select", "id"}, {"limit", "1"}};
    http::Response res = http_->send(req);
    if (!res.transport_ok()) {
      logger()->error("❌ Supabase connection test error: {}", res.error_message);
      return false;
    }
    if (res.status == 200) {
      logger()->info("✅ Supabase connection test successful");
      return true;
    }
    logger()->error("❌ Supabase connection test failed: {}", res.status);
    return false;
  } catch (const std::exception& e) {
    logger()->error("❌ Supabase connection test error: {}", e.what());
    return false;
  }
}

std::optional<NodeHostAutopilotInfo> SupabaseStateService::get_node_host_autopilot_info(
    const std::string& person_id) {
  const std::string subject = "getting node host autopilot info";
  const Shell shell{"Supabase disabled - cannot fetch node host autopilot info", subject};
  using Answer = std::optional<NodeHostAutopilotInfo>;
  return guarded(enabled_, shell, [&]() -> Answer {
    auto req = make_request_("GET", "node_host_autopilot");
    // A person may have several records; ordering by creation time, newest first, with a limit of
    // 1 picks the latest.
    req.query = {{"select", "node_instance_id,node_host_autopilot_id"},
                 {"person_id", "eq." + person_id},
                 {"order", "created_at.desc"},
                 {"limit", "1"}};
    auto rows = read_rows_(req, "❌ Failed to get node host autopilot info", subject);
    if (!rows) return std::nullopt;
    // No row and a failed read both give nullopt, and only the log tells them apart: this case is
    // an info line, a failure an error line.
    if (rows->empty()) {
      logger()->info("📭 No node host autopilot info found for person {}", person_id);
      return std::nullopt;
    }
    const Json& row = rows->front();
    NodeHostAutopilotInfo info{text_or_empty(row, "node_instance_id"), text_or_empty(row, "node_host_autopilot_id")};
    logger()->info("✅ Retrieved node info for person {}: NODE_ID={}, NODE_HOST_AUTOPILOT_ID={}", person_id,
                   info.node_id, info.node_host_autopilot_id);
    return info;
  });
}

// ---- node events and notes ----

bool SupabaseStateService::update_node_event_status(const Json& event_id, const std::string& status,
                                                    const std::string& log_message) {
  const std::string id = value_text(event_id);
  const std::string subject = "updating node event " + id;
  const Shell shell{fmt::format("Supabase disabled - would update event {} to {}", id, status), subject};
  return guarded(enabled_, shell, [&]() -> bool {
    // Logged before the request goes out, so the message is kept even when the update then fails.
    if (!log_message.empty()) logger()->info("Node event {}: {}", id, log_message);
    auto req = make_request_("PATCH", "node_event");
    req.query = {{"id", "eq." + id}};
    req.body = Json{{"status", status}}.dump();
    // A status update is idempotent: sent again as it is.
    if (!send_retrying_(req, {200, 204}, "❌ Failed to update node event " + id, subject, nullptr)) return false;
    logger()->info("✅ Updated node event {} to '{}'", id, status);
    return true;
  });
}

bool SupabaseStateService::mark_node_event_in_progress(const Json& id, const std::string& m) {
  return update_node_event_status(id, "in progress", m);
}
bool SupabaseStateService::mark_node_event_completed(const Json& id, const std::string& m) {
  return update_node_event_status(id, "completed", m);
}
bool SupabaseStateService::mark_node_event_failed(const Json& id, const std::string& m) {
  return update_node_event_status(id, "failed", m);
}

std::optional<std::vector<Json>> SupabaseStateService::get_node_events_by_person(const std::string& person_id) {
  const Shell shell{"Supabase disabled - cannot fetch node events", "getting node events"};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    auto req = make_request_("GET", "node_event");
    req.query = {{"select", "*"}, {"person_id", "eq." + person_id}, {"order", "created_at.desc"}};
    auto rows = read_rows_(req, "❌ Failed to get node events", "getting node events");
    if (rows) logger()->info("✅ Retrieved {} node events for person {}", rows->size(), person_id);
    return rows;
  });
}

// Updates are sent one after another, without a transaction: those made before a failure stay.
// Each has its own retry window, so during an outage three events can block the caller for about
// three windows.
bool SupabaseStateService::batch_update_node_events(const std::vector<Json>& event_updates) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - would batch update {} events", event_updates.size());
    return false;
  }
  std::size_t succeeded = 0;
  for (const auto& item : event_updates) {
    const Json id = item.is_object() && item.contains("id") ? item["id"] : Json();
    const Json status = item.is_object() && item.contains("status") ? item["status"] : Json();
    // An invalid item is skipped but still counts in the total, so one bad item among three gives
    // 2/3 and false, although the other two were stored.
    if (json_is_empty(id) || json_is_empty(status)) {
      logger()->warn("Invalid event update data: {}", value_repr(item));
      continue;
    }
    std::string log_message;
    if (item.contains("log_message") && !item["log_message"].is_null()) log_message = value_text(item["log_message"]);
    if (update_node_event_status(id, value_text(status), log_message)) ++succeeded;
  }
  logger()->info("✅ Batch updated {}/{} node events", succeeded, event_updates.size());
  // An empty list gives true on an enabled client, as 0 equals 0.
  return succeeded == event_updates.size();
}

bool SupabaseStateService::create_node_note(const Json& event_id, const std::string& note_content,
                                            const Json& task_id, const std::string& person_id) {
  const std::string id = value_text(event_id);
  const std::string subject = "creating node note for event " + id;
  const Shell shell{fmt::format("Supabase disabled - would create note for event {}", id), subject};
  return guarded(enabled_, shell, [&]() -> bool {
    // Taken once, before the body is built. All tries therefore send the same time, and `landed`
    // can find the note by it; taking the time again for each try would break that search.
    const std::string created_at = utc_now_text_();
    // `event_id` goes into the body in its own JSON type, while the filters and log lines use its
    // text form `id`.
    Json body = {{"event_id", event_id},
                 {"note", note_content},
                 {"created_at", created_at},
                 {"person_id", !person_id.empty() ? person_id : AutopilotConfig::PERSON_ID}};
    if (!json_is_empty(task_id)) body["task_id"] = task_id;
    auto req = make_request_("POST", "node_note");
    req.body = body.dump();
    // The note's time is this client's own, to the microsecond: a note of
    // this event with that time and this text is this very note, written by
    // a try whose answer was lost.
    auto landed = [&]() -> std::optional<bool> {
      auto look = make_request_("GET", "node_note");
      look.query = {{"select", "note"}, {"event_id", "eq." + id}, {"created_at", "eq." + created_at}};
      // Sent directly rather than through send_, so a failed lookup writes no error line of its
      // own while the write may still succeed.
      auto res = http_->send(look);
      if (!res.transport_ok() || res.status != 200) return std::nullopt;
      auto rows = vt::parse_json(res.body, false);
      // An unreadable answer is "unknown", not "absent": returning false here would send the note
      // again and could store it twice.
      if (!rows.is_array()) return std::nullopt;
      for (const auto& row : rows)
        if (row.is_object() && row.contains("note") && row["note"] == note_content) return true;
      return false;
    };
    if (!send_retrying_(req, {200, 201}, "❌ Failed to create node note for event " + id, subject, landed))
      return false;
    logger()->info("✅ Created node note for event {}", id);
    return true;
  });
}

std::optional<std::vector<Json>> SupabaseStateService::get_node_notes_by_event(const Json& event_id) {
  const Shell shell{"Supabase disabled - cannot fetch node notes", "getting node notes"};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    const std::string id = value_text(event_id);
    auto req = make_request_("GET", "node_note");
    req.query = {{"select", "*"}, {"event_id", "eq." + id}, {"order", "created_at.desc"}};
    auto rows = read_rows_(req, "❌ Failed to get node notes", "getting node notes");
    if (rows) logger()->info("✅ Retrieved {} notes for event {}", rows->size(), id);
    return rows;
  });
}

std::optional<std::vector<Json>> SupabaseStateService::get_node_notes_by_event_since(const Json& event_id,
                                                                                      const std::string& since) {
  const Shell shell{"Supabase disabled - cannot fetch node notes", "getting node notes"};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    const std::string id = value_text(event_id);
    auto req = make_request_("GET", "node_note");
    // `gte` includes the bound, so passing the time of the last note seen returns that note again.
    // No order is requested, unlike in get_node_notes_by_event, so callers must not count on one.
    req.query = {{"select", "note,created_at"}, {"event_id", "eq." + id}, {"created_at", "gte." + since}};
    return read_rows_(req, "❌ Failed to get node notes", "getting node notes");
  });
}

std::optional<std::vector<Json>> SupabaseStateService::get_recent_notes_by_task(const Json& task_id, int limit) {
  const Shell shell{"Supabase disabled - cannot fetch task notes", "getting task notes"};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    const std::string id = value_text(task_id);
    auto req = make_request_("GET", "node_note");
    req.query = {{"select", "id,created_at,event_id,note"},
                 {"task_id", "eq." + id},
                 {"order", "created_at.desc"},
                 {"limit", std::to_string(limit)}};
    auto rows = read_rows_(req, "❌ Failed to get task notes", "getting task notes");
    if (rows) logger()->info("✅ Retrieved {} recent notes for task {}", rows->size(), id);
    return rows;
  });
}

// ---- chat sessions and messages ----

std::optional<Json> SupabaseStateService::get_autopilot_chat_session(const Json& task_id,
                                                                     const std::string& person_id) {
  const std::string subject = "getting autopilot chat session";
  const Shell shell{"Supabase disabled - cannot fetch autopilot chat session", subject};
  return guarded(enabled_, shell, [&]() -> std::optional<Json> {
    const std::string id = value_text(task_id);
    auto req = make_request_("GET", "autopilot_chat_session");
    // If a task and person have several sessions, the most recently created one is returned, as
    // the complete row.
    req.query = {{"select", "*"},
                 {"task_id", "eq." + id},
                 {"person_id", "eq." + person_id},
                 {"order", "created_at.desc"},
                 {"limit", "1"}};
    auto rows = read_rows_(req, "❌ Failed to get autopilot chat session", subject);
    if (!rows) return std::nullopt;
    if (rows->empty()) {
      logger()->info("📭 No autopilot chat session found for task {} and person {}", id, person_id);
      return std::nullopt;
    }
    Json row = std::move(rows->front());
    logger()->info("✅ Retrieved autopilot chat session for task {}: {}", id,
                   row.is_object() && row.contains("session_id") ? value_text(row["session_id"]) : "None");
    return row;
  });
}

std::optional<std::vector<Json>> SupabaseStateService::get_conversation_history(const std::string& session_id,
                                                                                int limit) {
  const std::string subject = "getting conversation history";
  const Shell shell{"Supabase disabled - cannot fetch conversation history", subject};
  return guarded(enabled_, shell, [&]() -> std::optional<std::vector<Json>> {
    auto req = make_request_("GET", "node_chat_conversation");
    // The three encrypted parts are requested next to `message` because decrypt_message_row needs
    // all of them. With the newest rows first, `limit` keeps the latest messages, and a caller
    // wanting reading order must reverse them.
    req.query = {{"select", "id,created_at,node_chat_session_id,message,cipher,iv,tag,initiator_id,recipient_id"},
                 {"node_chat_session_id", "eq." + session_id},
                 {"order", "created_at.desc"},
                 {"limit", std::to_string(limit)}};
    auto rows = read_rows_(req, "❌ Failed to get conversation history", subject);
    if (!rows) return std::nullopt;
    for (auto& row : *rows) {
      // A row that is not an object is replaced by an empty one, since assigning a key to a number
      // or a string would throw and lose the whole history. It then shows the no-data placeholder.
      if (!row.is_object()) row = Json::object();
      // One undecryptable row gets a placeholder text and the others remain readable. The
      // encrypted parts stay in the row.
      row["message"] = decrypt_message_row(row);
    }
    logger()->info("✅ Retrieved and decrypted {} conversation messages for session {}", rows->size(), session_id);
    return rows;
  });
}

bool SupabaseStateService::create_conversation_message(const std::string& session_id, const std::string& message,
                                                       const std::string& initiator_id,
                                                       const std::string& recipient_id) {
  const std::string subject = "creating conversation message for session " + session_id;
  const Shell shell{fmt::format("Supabase disabled - would create conversation message for session {}", session_id),
                    subject};
  return guarded(enabled_, shell, [&]() -> bool {
    const std::string initiator = !initiator_id.empty() ? initiator_id : AutopilotConfig::NODE_ID;
    const std::string recipient = !recipient_id.empty() ? recipient_id : AutopilotConfig::PERSON_ID;
    // Checked after the defaults are applied, so explicit IDs work even when AutopilotConfig holds
    // none.
    if (initiator.empty() || recipient.empty()) {
      logger()->error("Both NODE_ID and PERSON_ID must be configured to create conversation messages");
      return false;
    }
    Json stored = encrypt_message(message);
    Json body = {{"node_chat_session_id", session_id},
                         {"initiator_id", initiator},
                         {"recipient_id", recipient},
                         {"created_at", utc_now_text_()}};
    // encrypt_message returns either `message` or the three parts, never both, so the row is
    // written in just one of the two forms.
    if (stored.contains("message")) {
      body["message"] = stored["message"];
    } else {
      body["cipher"] = stored["cipher"];
      body["iv"] = stored["iv"];
      body["tag"] = stored["tag"];
    }
    auto req = make_request_("POST", "node_chat_conversation");
    req.body = body.dump();
    // Not retried: a time-out gives false even though the row may have been stored, so a caller
    // that repeats the call on false can create a second copy.
    if (!send_(req, {200, 201}, "❌ Failed to create conversation message for session " + session_id, subject))
      return false;
    logger()->info("✅ Created encrypted conversation message for session {}", session_id);
    return true;
  });
}

// The token text T is split at byte 16 and 16 bytes before its end; each piece
// goes out in standard Base64. Peers sharing the tables use the same form.
Json SupabaseStateService::encrypt_message(const std::string& message) const {
  if (message.empty()) return Json{{"cipher", ""}, {"iv", ""}, {"tag", ""}};
  if (!fernet_) {
    logger()->warn("Encryption not available, storing message unencrypted");
    return Json{{"message", message}};
  }
  auto token = fernet_->encrypt(message);
  // Both cuts take 16 bytes, so anything below 32 would make them overlap and `t.size() - 32` wrap
  // around, the size being unsigned. At exactly 32 the middle piece is empty.
  if (!token || token->size() < 32) {
    logger()->error("Fernet encryption failed: {}", token ? "token too short" : token.error());
    logger()->warn("Encryption failed, storing message unencrypted");
    return Json{{"message", message}};
  }
  const std::string& t = *token;
  // For a token of 100 bytes, `iv` takes bytes 0 to 15, `cipher` the 68 bytes from 16 to 83 and
  // `tag` bytes 84 to 99. Despite their names they are plain slices of the token text and mean
  // something only when joined again.
  return Json{{"iv", crypto::base64_encode(std::string_view(t).substr(0, 16))},
              {"cipher", crypto::base64_encode(std::string_view(t).substr(16, t.size() - 32))},
              {"tag", crypto::base64_encode(std::string_view(t).substr(t.size() - 16))}};
}

// The encrypted form wins when all three parts are present, even if `message` is filled as well.
// Failures come back as placeholder texts, so a caller cannot tell them from a message except by
// comparing the wording.
std::string SupabaseStateService::decrypt_message_row(const Json& row) const {
  if (row.is_object() && non_empty_text(row, "cipher") && non_empty_text(row, "iv") && non_empty_text(row, "tag")) {
    if (!fernet_) return kNotAvailable;
    auto iv = crypto::base64_decode_loose(row["iv"].get<std::string>());
    auto cipher = crypto::base64_decode_loose(row["cipher"].get<std::string>());
    auto tag = crypto::base64_decode_loose(row["tag"].get<std::string>());
    std::string error;
    if (!iv || !cipher || !tag) {
      error = "Invalid base64-encoded string";
    } else if (auto plain = fernet_->decrypt(*iv + *cipher + *tag); !plain) {
      error = plain.error();
    } else if (text::is_valid_utf8(*plain)) {
      return *plain;
    } else {
      error = "decrypted message is not valid UTF-8";
    }
    logger()->error("Fernet decryption error: {}", error);
    return kDecryptionFailed;
  }
  // Rows stored without encryption end here. A `message` that is not a string is given as its JSON
  // text, so the number 42 reads "42".
  if (row.is_object() && row.contains("message") && !row["message"].is_null())
    return row["message"].is_string() ? row["message"].get<std::string>() : row["message"].dump();
  return kNoData;
}

}  // namespace vt
