/*
 * Carries one chat request over HTTP and turns whatever comes back into a ChatResult. The main
 * path is exchange: it hands the request to send_with_retries, which resends while retryable
 * allows it and takes each pause from retry_after or from a doubling backoff. The final response
 * then goes to failure_from, which words the error with help from provider_error_message, or to
 * the caller's parse function. No state is kept between calls.
 */
#include "platform/llm/provider_http.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vt::llm::detail {

namespace {

bool retryable(const http::Response& r) {
  if (r.error == http::ErrorKind::kConnection) return true;
  return r.status == 429 || (r.status >= 500 && r.status <= 599);
}

// Accepts only a finite, non-negative number that fills the whole text. On its own stod would read
// "12abc" as 12, hence the check on used; it throws on empty or non-numeric text, which also ends
// as nullopt.
std::optional<double> parse_seconds(const std::string& text) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// What a failed attempt was, for the log: the status of an answer, or that
// the address could not be reached.
std::string attempt_outcome(const http::Response& r, const std::string& url) {
  if (r.status) return "answered " + std::to_string(r.status);
  if (r.error == http::ErrorKind::kConnection) return "could not reach " + url + " (" + r.error_message + ")";
  return "answered " + r.error_message;
}

}  // namespace

std::string address_of(const http::Request& request) {
  // The query is left out: it is not part of the address a person sets.
  return request.url.substr(0, request.url.find('?'));
}

std::optional<std::chrono::milliseconds> retry_after(const http::Response& response,
                                                     std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (auto ms = response.header("retry-after-ms")) {
    // An unusable value here falls through to the other header instead of ending the search.
    // Fractions of a millisecond are dropped, so "250.7" gives 250.
    if (auto v = parse_seconds(text::trim(*ms))) return milliseconds(static_cast<long long>(*v));
  }
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  std::string t = text::trim(*value);
  if (auto v = parse_seconds(t)) return milliseconds(static_cast<long long>(*v * 1000.0));
  // HTTP date, e.g. "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  // strptime stops after the seconds and leaves " GMT" unread, so only a null result counts as
  // failure. timegm then reads the fields as UTC, where mktime would apply the local time zone.
  const char* end = strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto wait = std::chrono::duration_cast<milliseconds>(when - now);
  return std::max(wait, milliseconds(0));
}

http::Response send_with_retries(http::Client& client, const http::Request& request, const RetryPolicy& policy,
                                 Clock& clock, const std::string& label) {
  auto backoff = policy.first_backoff;
  for (int attempt = 0;; ++attempt) {
    http::Response r = client.send(request);
    // attempt counts the retries already made, so max_retries of 2 allows three sends. The last
    // response is returned even when it is a failure, and the caller has to check it.
    if (!retryable(r) || attempt >= policy.max_retries) return r;
    std::chrono::milliseconds wait = backoff;
    if (auto asked = retry_after(r, clock.now())) {
      if (*asked > kMaxRetryAfter) {
        log::get("chat_model")->warn("{} asked to retry after {} ms, longer than we wait; giving up", label,
                                        asked->count());
        return r;
      }
      wait = *asked;
    }
    // Doubles even when the server named the wait, so the pause after a later answer without that
    // header has still grown. With the default limits and enough retries the steps are 500, 1000,
    // 2000, 4000, 8000 and then 8000 again.
    backoff = std::min(backoff * 2, policy.max_backoff);
    log::get("chat_model")
        ->warn("{} {}; retrying in {} ms (retry {} of {})", label, attempt_outcome(r, address_of(request)),
               wait.count(), attempt + 1, policy.max_retries);
    clock.sleep_for(wait);
  }
}

std::string provider_error_message(const http::Response& response) {
  if (auto j = response.json()) {
    const Json& v = *j;
    if (v.is_object()) {
      if (v.contains("error")) {
        const auto& e = v["error"];
        if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"];
        if (e.is_string()) return e;
      }
      for (const char* key : {"message", "Message"})
        if (v.contains(key) && v[key].is_string()) return v[key];
    }
  }
  std::string body = text::trim(response.body);
  if (body.empty()) return "no details in the answer";
  return text::char_count(body) > 500 ? text::first_chars(body, 500) + "..." : body;
}

ChatResult failure_from(const http::Response& response, const std::string& label, const http::Request& request) {
  ChatResult result;
  result.ok = false;
  result.http_status = response.status;
  if (response.is_timeout()) {
    result.error = label + " request timed out after " + std::to_string(request.timeout.count()) + " ms";
  } else if (response.error == http::ErrorKind::kConnection) {
    result.error = label + " request failed: could not reach " + address_of(request) + " (" +
                   response.error_message + ")";
  } else if (!response.transport_ok()) {
    result.error = label + " request failed: " + response.error_message;
  } else {
    result.error = label + " API error (HTTP " + std::to_string(response.status) + "): " +
                   provider_error_message(response);
  }
  return result;
}

ChatResult exchange(http::Client& client, const http::Request& request, int max_retries, Clock& clock,
                    const std::string& label, const std::string& malformed,
                    const std::function<bool(const Json&, ChatResult&)>& parse) {
  RetryPolicy policy;
  policy.max_retries = max_retries;
  http::Response resp = send_with_retries(client, request, policy, clock, label);
  if (!resp.transport_ok() || resp.status < 200 || resp.status >= 300)
    return failure_from(resp, label, request);
  ChatResult result;
  result.http_status = resp.status;
  auto parsed = resp.json();
  // parse runs only if the body was valid JSON. When it returns false, any error text it set is
  // replaced by malformed, while other fields it filled stay in the result.
  result.ok = parsed && parse(*parsed, result);
  if (!result.ok) result.error = malformed;
  return result;
}

ChatResult not_sent(const std::string& label, const std::string& missing) {
  ChatResult result;
  result.ok = false;
  result.error = label + " request not sent: " + missing;
  return result;
}

// Removes all trailing slashes, so "v1//" becomes "v1"; a string of slashes alone becomes empty.
std::string trim_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Json merged_extra(Json body, const ChatOptions& options) {
  // Keys in extra win over those already in body. The merge is one level deep: a nested object
  // replaces the whole value under its key.
  if (options.extra.is_object())
    for (const auto& [k, v] : options.extra.items()) body[k] = v;
  return body;
}

std::string data_url(const ContentPart& image) {
  return "data:" + image.media_type + ";base64," + image.data_base64;
}

}  // namespace vt::llm::detail
