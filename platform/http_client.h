#pragma once
// Outgoing HTTP, on libcurl. Every request of the system goes through HttpClient
// so that tests aim it at the local simulator and base URLs stay settings.
// The client never throws and never logs header values (Authorization, apikey,
// api-key, x-api-key carry secrets).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_fwd.h"

namespace vt::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The most bytes of an answer's body a call keeps, by the kind of peer; an
// answer past its limit ends the call with ErrorKind::kTooLarge. The limits
// are far above what each peer sends, and bound what a hostile or broken
// one can make us hold.
inline constexpr std::size_t kCloudAnswerLimit = 64u << 20;  // the cloud service, the tables, sign-in
inline constexpr std::size_t kModelAnswerLimit = 16u << 20;  // a model's answer
inline constexpr std::size_t kPodAnswerLimit = 4u << 20;     // a pod node host's answer

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;            // sent in this order
  Fields query;              // form-encoded and appended to the URL, in this order
  std::string body;          // sent as is
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  // When set: the longest time to connect, and the longest wait after that
  // with no byte of the answer arriving, each on its own (whole seconds for
  // the wait). Unset: connecting gets at most 10 s of `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds answer_wait{0};
  std::size_t max_answer_bytes = kCloudAnswerLimit;  // of the body, after decompression

  // Sets the body to the JSON text and the Content-Type header when absent.
  Request& json(const Json& value);
  Request& header(std::string name, std::string value);
};

enum class ErrorKind { kNone, kTimeout, kConnection, kTooLarge, kOther };

struct Response {
  int status = 0;            // 0 when no HTTP answer arrived
  std::string body;
  Fields headers;            // names as sent by the server
  ErrorKind error = ErrorKind::kNone;
  std::string error_message;  // transport error text, empty when an answer arrived

  bool transport_ok() const { return error == ErrorKind::kNone; }
  bool is_timeout() const { return error == ErrorKind::kTimeout; }
  bool is_too_large() const { return error == ErrorKind::kTooLarge; }
  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
  // Parses the body; nullopt when it is not JSON.
  std::optional<Json> json() const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Response send(const Request& request) = 0;
};

// The libcurl client; thread-safe (one easy handle per request).
std::shared_ptr<Client> default_client();

// URL-encodes a query string "k=v&k2=v2" in the given order (form encoding:
// a space is "+").
std::string encode_query(const Fields& query);
// Percent-encodes text for one segment of a URL path: everything but letters,
// digits and "-_.~" is escaped, a space as "%20" ("+" means a plus in a path);
// a segment of only "." or ".." has its dots escaped. Every outside value put
// into a URL path goes through here, so it stays one segment.
std::string url_encode(std::string_view text);

// The header that follows one request across machines (the asker sets it,
// the node host logs it with the work it does for the request).
inline constexpr const char* kRequestIdHeader = "X-Request-ID";
// A fresh request ID: 32 random lower-case hex digits.
std::string new_request_id();
// A request ID as sent, when it is one we log as it is: 1 to 64 letters,
// digits, '-', '_' or '.'; else empty.
std::string checked_request_id(std::string_view text);

// Header names whose values must never appear in logs.
bool is_secret_header(std::string_view name);

}  // namespace vt::http
