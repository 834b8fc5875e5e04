#pragma once
// Request framing for the node host's server: finds where one HTTP/1.1
// request ends in the bytes a client sent, with limits, before any route runs.
//
// The framer reads the head (request line and headers), decides how long the
// body is (Content-Length, chunked, or none at all: a request without either
// has an empty body), collects the body, and hands back the request with a
// normalised head: the framing headers (Content-Length, Transfer-Encoding,
// Expect) are replaced by one `Content-Length` of the collected body, so the
// routing layer behind it never reads past the request.
//
// Refusals are decided as early as the bytes allow: a declared length past the
// limit as soon as the head is read, a chunked body as soon as its decoded size
// passes the limit, a head as soon as it passes its limit. Memory held is at
// most the head limit plus the body limit plus one read.
//
// Pure and single-threaded: no sockets, no clock (the server applies the
// time-outs). A fuzz target can drive it with any bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::server {

struct FramingLimits {
  size_t max_head_bytes = 64 * 1024;        // request line + headers + blank line
  size_t max_body_bytes = 8 * 1024 * 1024;  // decoded body
};

class RequestFramer {
 public:
  enum class State {
    kNeedMore,  // give it more bytes
    kComplete,  // request() holds a whole request
    kRefused,   // error_status()/error_message() say why; close the connection afterwards
  };

  explicit RequestFramer(FramingLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `in` (erasing what it used) and says where
  // the request stands. After kComplete or kRefused, call reset() before the
  // next request; bytes of a next (pipelined) request stay in `in`.
  State feed(std::string& in);
  void reset();

  // Whole request: normalised head + body. Valid after kComplete.
  const std::string& request() const { return request_; }
  std::string take_request() { return std::move(request_); }
  // True once per request when the head asked for "100-continue" and the body
  // is still to come: the server should send the interim answer now.
  bool take_continue();
  // True once any byte of the current request has been seen.
  bool started() const { return started_; }
  // True while the head is still being read.
  bool in_head() const { return phase_ == Phase::kHead; }
  // Bytes held for the current request (head so far, or body so far).
  size_t held_bytes() const { return request_.size(); }

  int error_status() const { return error_status_; }
  const std::string& error_message() const { return error_message_; }

 private:
  enum class Phase { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailers, kDone };

  State refuse(int status, std::string message);
  State parse_head(std::string& in, size_t head_end);
  State feed_chunked(std::string& in);

  FramingLimits limits_;
  Phase phase_ = Phase::kHead;
  bool started_ = false;
  size_t scanned_ = 0;        // head bytes already searched for the blank line
  std::string request_;       // normalised head, then head + body
  size_t head_size_ = 0;      // size of the normalised head without its Content-Length line
  size_t body_expected_ = 0;  // fixed-length body
  size_t chunk_left_ = 0;
  size_t trailer_bytes_ = 0;
  bool continue_pending_ = false;
  int error_status_ = 0;
  std::string error_message_;
};

// A minimal answer written by the server itself (framing refusals, overload):
// JSON {"status": "error", "message": ...}, `Connection: close`.
// `extra_headers`: whole header lines ("Name: value\r\n") to add.
std::string plain_error_response(int status, std::string_view message, std::string_view extra_headers = "");

}  // namespace vt::server
