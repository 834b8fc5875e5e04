#pragma once
// Internal to the chat-model providers: the HTTP round trip with retries, and
// the error texts built from a provider's answer. Not for other modules.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"

namespace vt { class Clock; }

namespace vt::llm::detail {

// Longest Retry-After we are willing to sleep in a request thread; a longer
// one ends the call with the provider's error instead.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds first_backoff{500};
  std::chrono::milliseconds max_backoff{8000};
};

// How long the answer asks us to wait (Retry-After in seconds or as an HTTP
// date, or retry-after-ms); nullopt when it says nothing usable.
std::optional<std::chrono::milliseconds> retry_after(const http::Response& response,
                                                     std::chrono::system_clock::time_point now);

// Sends the request; answers 429, 5xx and connection failures are retried up
// to policy.max_retries times, sleeping on `clock` between attempts.
// `label` names the provider in log lines (never the key).
http::Response send_with_retries(http::Client& client, const http::Request& request, const RetryPolicy& policy,
                                 Clock& clock, const std::string& label);

// The provider's message from an error answer ({"error":{"message"}},
// {"message"}, {"Message"}), else the start of the body.
std::string provider_error_message(const http::Response& response);

// The request's address as a person would recognise it (no query).
std::string address_of(const http::Request& request);

// A failed ChatResult for a transport error or an HTTP error answer to
// `request`; an address that could not be reached is named.
ChatResult failure_from(const http::Response& response, const std::string& label, const http::Request& request);

// A failed ChatResult for a request that was not sent because `missing`
// (a key, say) is not set: "{label} request not sent: {missing}".
ChatResult not_sent(const std::string& label, const std::string& missing);

// Sends the request with retries and parses a 2xx answer with `parse`; any
// failure becomes a failed ChatResult (`malformed` when the answer does not parse).
ChatResult exchange(http::Client& client, const http::Request& request, int max_retries, Clock& clock,
                    const std::string& label, const std::string& malformed,
                    const std::function<bool(const Json&, ChatResult&)>& parse);

// Strips one trailing slash.
std::string trim_base_url(std::string url);

// Shared request-building steps.
Json merged_extra(Json body, const ChatOptions& options);
std::string data_url(const ContentPart& image);

// Provider constructors behind make_chat_model. `config` already holds the
// resolved base URL, keys and region; they fail when a required value is
// missing.
Result<std::unique_ptr<ChatModel>> make_openai_style(const ProviderConfig& config, std::shared_ptr<http::Client> http,
                                                     std::shared_ptr<Clock> clock);
Result<std::unique_ptr<ChatModel>> make_anthropic_style(const ProviderConfig& config,
                                                        std::shared_ptr<http::Client> http,
                                                        std::shared_ptr<Clock> clock);

}  // namespace vt::llm::detail
