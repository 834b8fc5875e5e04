#pragma once
// The client of the Supabase REST tables (PostgREST) shared by both programs:
// cycle states (autopilot_state), the person's node record
// (node_host_autopilot), node events and notes (node_event, node_note), chat
// sessions and their messages (autopilot_chat_session, node_chat_conversation),
// the messages stored in a split Fernet form.
//
// Every operation answers false (writes) or nullopt (reads) on failure or while
// the client is disabled, logs why, and never throws. A client is fixed once
// built and keeps no connection or cache, so one instance may serve several
// threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/autopilot_config.h"
#include "platform/json.h"
#include "services/autopilot_service/autopilot_states.h"

namespace vt {

class Clock;
namespace http {
class Client;
struct Request;
struct Response;
}  // namespace http
namespace crypto {
class Fernet;
}  // namespace crypto

// Cycle state value -> the `description` key of its autopilot_state row.
extern const std::map<std::string, std::string> STATE_DESCRIPTIONS;
// The description of a state value, or the value itself when the map lacks it.
std::string get_state_description(const std::string& autopilot_state);

// The person's node record, both IDs as text ("" when the row lacks them or
// holds null).
struct NodeHostAutopilotInfo {
  std::string node_id;
  std::string node_host_autopilot_id;
};

class SupabaseStateService {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  // Writes of this process tried again after a failure, and failed for good
  // (the node host's metrics).
  static std::atomic<uint64_t> writes_retried;
  static std::atomic<uint64_t> writes_failed;

  // `supabase_url` and `api_key` when non-empty, else SUPABASE_URL and
  // SUPABASE_ANON_KEY from the environment (after the once-per-process .env
  // merge). ENCRYPTION_KEY is read from the environment when enabled. Sends
  // nothing. `http` and `clock` default to the libcurl client and the real clock.
  explicit SupabaseStateService(const std::string& supabase_url = "", const std::string& api_key = "",
                                std::shared_ptr<http::Client> http = nullptr,
                                std::shared_ptr<Clock> clock = nullptr);
  // From the environment alone.
  static SupabaseStateService from_environment(std::shared_ptr<http::Client> http = nullptr,
                                               std::shared_ptr<Clock> clock = nullptr);
  ~SupabaseStateService();
  SupabaseStateService(SupabaseStateService&&) noexcept;
  SupabaseStateService& operator=(SupabaseStateService&&) noexcept;
  SupabaseStateService(const SupabaseStateService&) = delete;
  SupabaseStateService& operator=(const SupabaseStateService&) = delete;

  bool enabled() const { return enabled_; }
  const std::string& supabase_url() const { return supabase_url_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }  // "" when disabled
  // apikey, Authorization, Content-Type, Prefer; empty when disabled.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool has_fernet() const { return fernet_ != nullptr; }

  // --- cycle states (autopilot_state) and the node record ---
  bool update_state_status(const std::string& state_description, const std::string& status,
                           const std::string& log_message = "");
  bool reset_all_states();
  std::optional<std::vector<Json>> get_all_states();
  bool mark_state_in_progress(const std::string& state_description, const std::string& log_message = "");
  bool mark_state_completed(const std::string& state_description, const std::string& log_message = "");
  bool mark_state_not_started(const std::string& state_description, const std::string& log_message = "");
  bool test_connection();
  std::optional<NodeHostAutopilotInfo> get_node_host_autopilot_info(const std::string& person_id);
  // AutopilotConfig::load_node_ids's way to the store: a client made from
  // the environment for each call.
  static AutopilotConfig::NodeIdsLookup node_ids_lookup();

  // --- node events and notes; IDs go out in the JSON type given ---
  // The log message is logged locally, not stored.
  bool update_node_event_status(const Json& event_id, const std::string& status,
                                const std::string& log_message = "");
  bool mark_node_event_in_progress(const Json& event_id, const std::string& log_message = "");
  bool mark_node_event_completed(const Json& event_id, const std::string& log_message = "");
  bool mark_node_event_failed(const Json& event_id, const std::string& log_message = "");
  std::optional<std::vector<Json>> get_node_events_by_person(const std::string& person_id);
  // Items are objects with `id`, `status` and optionally `log_message`; true
  // when every item succeeded.
  bool batch_update_node_events(const std::vector<Json>& event_updates);
  // `task_id` is sent only when it is neither null, empty text nor 0;
  // `person_id` "" means AutopilotConfig::PERSON_ID.
  bool create_node_note(const Json& event_id, const std::string& note_content,
                        const Json& task_id = nullptr, const std::string& person_id = "");
  std::optional<std::vector<Json>> get_node_notes_by_event(const Json& event_id);
  // The event's notes written at or after `since` (UTC time text), with
  // their `note` and `created_at` only.
  std::optional<std::vector<Json>> get_node_notes_by_event_since(const Json& event_id, const std::string& since);
  std::optional<std::vector<Json>> get_recent_notes_by_task(const Json& task_id,
                                                                      int limit = 5);

  // --- chat sessions and messages ---
  std::optional<Json> get_autopilot_chat_session(const Json& task_id,
                                                          const std::string& person_id);
  // Newest first, each row's `message` replaced by its readable text.
  std::optional<std::vector<Json>> get_conversation_history(const std::string& session_id,
                                                                      int limit = 10);
  // "" IDs default to AutopilotConfig::NODE_ID (initiator) and PERSON_ID (recipient).
  bool create_conversation_message(const std::string& session_id, const std::string& message,
                                   const std::string& initiator_id = "",
                                   const std::string& recipient_id = "");

  // The stored form of a message text: {"cipher","iv","tag"} or {"message"}.
  Json encrypt_message(const std::string& message) const;
  // The readable text of a stored row (or a placeholder text).
  std::string decrypt_message_row(const Json& row) const;

  // Test hook: a shorter time-out than the 10 seconds, for stalled-server tests.
  void set_timeout_for_testing(std::chrono::milliseconds timeout);

  // Note writes and node_event status updates that fail on the way (no
  // connection, a reset, a time-out, a 5xx, 408 or 429) are tried again with
  // jittered, doubling back-off until `window` has passed since the first
  // try; any other status is final at once. Other operations are tried once.
  struct RetryPolicy {
    std::chrono::milliseconds window{60000};  // 0: one try only
    std::chrono::milliseconds first_backoff{250};
    std::chrono::milliseconds max_backoff{8000};
  };
  // STATE_STORE_RETRY_SECONDS (a number of seconds, 0 for one try), else the default.
  static RetryPolicy retry_policy_from_env();
  void set_retry_policy(const RetryPolicy& policy) { retry_ = policy; }
  const RetryPolicy& retry_policy() const { return retry_; }

 private:
  http::Request make_request_(const std::string& method, const std::string& table) const;
  std::optional<http::Response> send_(const http::Request& request, std::initializer_list<int> ok,
                                      const std::string& failure, const std::string& subject) const;
  void log_failure_(const http::Response& res, const std::string& failure, const std::string& subject) const;
  bool send_retrying_(const http::Request& request, std::initializer_list<int> ok, const std::string& failure,
                      const std::string& subject, const std::function<std::optional<bool>()>& landed) const;
  std::optional<std::vector<Json>> read_rows_(const http::Request& request, const std::string& failure,
                                                        const std::string& subject) const;
  void setup_fernet_();
  std::string utc_now_text_() const;

  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds timeout_{kRequestTimeout};
  RetryPolicy retry_;
  std::string supabase_url_;
  std::string api_key_;
  bool enabled_ = false;
  std::string base_url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<crypto::Fernet> fernet_;
};

}  // namespace vt
