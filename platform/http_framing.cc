/*
 * Cuts a byte stream into HTTP/1.x requests and refuses malformed ones with a status and message.
 * The caller appends received bytes to a buffer and passes it to feed(), which takes what it can
 * use from the front and keeps its place between calls. The head is checked and rebuilt first,
 * then a fixed or chunked body is collected behind it. Either way the finished request carries a
 * single Content-Length and a plain body, so later readers need not know about chunks. A finished
 * or refused framer stays so until reset().
 */
#include "platform/http_framing.h"

#include <algorithm>
#include <cctype>

#include "platform/json.h"

namespace vt::server {

namespace {

// Bounds how much is buffered while a chunk size line has no end in sight.
constexpr size_t kMaxChunkLine = 4096;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs, not CR or LF. The result points into the argument's bytes and must not
// outlive them.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Bytes no field line may hold: controls other than a tab, and DEL. A bare CR
// or LF is one of them, so a line cannot end in two places.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "METHOD SP target SP HTTP/d.d", one space each: a tab, two spaces or a
// space at either end is read differently by different parsers. Gives the
// version's minor digit, or -1 when the line is malformed.
int request_line_minor_version(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return -1;
  size_t second = line.find(' ', first + 1);
  // A third space fails too, so "GET /a b HTTP/1.1" is refused, not cut at a guessed place.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return -1;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty()) return -1;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return -1;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return -1;
  // "1.0" gives 0 and "1.1" gives 1. Any other major digit gives 9, so parse_head demands a Host
  // header there as it does for 1.1.
  return version[5] == '1' ? version[7] - '0' : 9;  // a later major version counts as past 1.1
}

// A Host value: host [":" port], no blanks, no path, no user part.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // The colon is allowed, for a port and for addresses such as "[::1]:8080"; whether the port is a
  // number is not checked.
  return std::none_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || std::string_view("/?#@\\\"<>{}|^`").find(ch) != std::string_view::npos;
  });
}

// The text after a chunk's size: chunk extensions, each
// `;name[=token or quoted-string]` with optional blanks around the
// separators, and nothing else.
bool valid_chunk_extensions(std::string_view s) {
  // `i` moves over the text once and the helpers advance it. An empty text or blanks alone pass;
  // `;a=1;b="x;y"` passes as two extensions, since the quoted ";" does not separate.
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t from = i;
    while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  skip_blanks();
  while (i < s.size()) {
    if (s[i] != ';') return false;
    ++i;
    skip_blanks();
    if (!token()) return false;
    skip_blanks();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip_blanks();
      if (i < s.size() && s[i] == '"') {
        for (++i;; ++i) {
          if (i >= s.size()) return false;
          auto c = static_cast<unsigned char>(s[i]);
          if (c == '"') break;
          // A backslash takes the next byte literally, so an escaped quote does not end the
          // string. The escaped byte still has to pass the control check below.
          if (c == '\\') {
            if (++i >= s.size()) return false;
            c = static_cast<unsigned char>(s[i]);
          }
          if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        }
        ++i;
      } else if (!token()) {
        return false;
      }
      skip_blanks();
    }
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

// `extra_headers` is inserted as it stands, so it must be empty or whole lines that each end in
// CRLF. The length is taken from the finished JSON text, after replaced bytes may have changed its
// size.
std::string plain_error_response(int status, std::string_view message, std::string_view extra_headers) {
  // The message may quote the client's own bytes, which need not be UTF-8.
  std::string body = Json{{"status", "error"}, {"message", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

// Prepares for the next request on the same connection. The limits stay, and so does the caller's
// buffer, which may already hold the start of that request.
void RequestFramer::reset() {
  phase_ = Phase::kHead;
  started_ = false;
  scanned_ = 0;
  request_.clear();
  head_size_ = 0;
  body_expected_ = 0;
  chunk_left_ = 0;
  trailer_bytes_ = 0;
  continue_pending_ = false;
  error_status_ = 0;
  error_message_.clear();
}

// Gives true at most once per request, so the caller does not send the interim "100 Continue"
// twice. A refusal clears the flag.
bool RequestFramer::take_continue() {
  bool pending = continue_pending_;
  continue_pending_ = false;
  return pending;
}

// kDone with a non-zero status is how feed() later tells a refused request from a complete one, so
// `status` must not be 0.
RequestFramer::State RequestFramer::refuse(int status, std::string message) {
  error_status_ = status;
  error_message_ = std::move(message);
  continue_pending_ = false;
  phase_ = Phase::kDone;
  return State::kRefused;
}

// Bytes after the end of a complete request stay in `in`: they belong to the next one. kNeedMore
// means to append more to the same buffer and call again.
RequestFramer::State RequestFramer::feed(std::string& in) {
  if (phase_ == Phase::kDone) return error_status_ ? State::kRefused : State::kComplete;
  if (phase_ == Phase::kHead) {
    if (!started_) {
      // Blank lines before a request line are ignored (a client's stray CRLF after a body).
      size_t skip = 0;
      while (skip + 1 < in.size() && in[skip] == '\r' && in[skip + 1] == '\n') skip += 2;
      if (skip) in.erase(0, skip);
      // A lone CR may be the first half of another blank line, so the decision waits for the next
      // byte.
      if (in.empty() || (in.size() == 1 && in[0] == '\r')) return State::kNeedMore;
      started_ = true;
    }
    // Resumes the search where the last call stopped, less 3 bytes, as the four-byte end mark may
    // be split between calls. If 100 bytes ended in "\r\n\r" and "\n" follows, the search starts
    // at 97 and finds it there.
    size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    size_t end = in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      scanned_ = in.size();
      if (in.size() > limits_.max_head_bytes) return refuse(431, "Request header too large");
      return State::kNeedMore;
    }
    // Needed besides the check above: a head that arrives whole in one piece never passes through
    // that branch. The 4 counts the end mark.
    if (end + 4 > limits_.max_head_bytes) return refuse(431, "Request header too large");
    State s = parse_head(in, end);
    // kNeedMore from parse_head means the head was accepted, not that input ran out, so the body
    // is tried at once. A request without a body completes in this same call, with nothing left to
    // take.
    if (s != State::kNeedMore || phase_ == Phase::kDone) return s;
  }
  if (phase_ == Phase::kFixedBody) {
    // The part still missing: with 10 bytes announced and 4 collected, 6 are wanted; of 8 in the
    // buffer, 2 stay for the next request.
    size_t want = body_expected_ - (request_.size() - head_size_);
    size_t take = std::min(want, in.size());
    request_.append(in, 0, take);
    in.erase(0, take);
    if (take < want) return State::kNeedMore;
    phase_ = Phase::kDone;
    return State::kComplete;
  }
  return feed_chunked(in);
}

// Checks the head line by line and copies it to `kept` without Content-Length, Transfer-Encoding
// and Expect. These describe how the body travelled, and a single new Content-Length is written
// instead. `head_end` is the position of the end mark, so `head` excludes it.
RequestFramer::State RequestFramer::parse_head(std::string& in, size_t head_end) {
  std::string_view head(in.data(), head_end);
  if (head.find('\0') != std::string_view::npos) return refuse(400, "Bad request");
  size_t line_end = head.find("\r\n");
  // With no header lines there is no CRLF in `head`; substr then takes all of it, and the loop
  // below does not run.
  std::string_view request_line = head.substr(0, line_end);
  const int minor_version = request_line_minor_version(request_line);
  if (minor_version < 0) return refuse(400, "Bad request: malformed request line");

  std::string kept(request_line);
  kept += "\r\n";
  bool has_length = false;
  unsigned long long length = 0;
  std::string transfer_encoding;
  bool has_transfer_encoding = false;
  bool expect_continue = false;
  std::string content_encoding;
  int hosts = 0;
  bool host_valid = true;
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    // Folded lines, bare CR or LF, and names with blanks before the colon are
    // read differently by different parsers: refused, as the standard asks.
    if (has_control(line)) return refuse(400, "Bad request");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400, "Bad request");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_token_char(static_cast<unsigned char>(c))) return refuse(400, "Bad request");
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "Host")) {
      ++hosts;
      host_valid = host_valid && valid_host(value);
    }
    if (iequals(name, "Content-Length")) {
      // 18 digits always fit in 64 bits, so stoull cannot throw. Signs and lists such as "5, 5"
      // fail the digit test.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return refuse(400, "Bad request: invalid Content-Length");
      unsigned long long n = std::stoull(std::string(value));
      // Repeating the same value is accepted; 5 followed by 6 is refused, as the end of the body
      // would be ambiguous.
      if (has_length && n != length) return refuse(400, "Bad request: conflicting Content-Length");
      has_length = true;
      length = n;
      continue;
    }
    if (iequals(name, "Transfer-Encoding")) {
      // Several lines count as one list: "gzip" and "chunked" become "gzip,chunked", which is
      // refused below. The separate flag makes an empty value count as present, so it is refused
      // as well.
      if (!transfer_encoding.empty()) transfer_encoding += ",";
      transfer_encoding += std::string(value);
      has_transfer_encoding = true;
      continue;
    }
    if (iequals(name, "Expect")) {
      expect_continue = expect_continue || iequals(value, "100-continue");
      continue;
    }
    if (iequals(name, "Content-Encoding")) content_encoding = std::string(value);
    kept.append(line.data(), line.size());
    kept += "\r\n";
  }
  // From here on `head` and the views cut from it are invalid; the checks below use just copies
  // and numbers.
  in.erase(0, head_end + 4);
  // The routes and the logs take the host from this header: an HTTP/1.1
  // request needs exactly one, and no request may name two.
  if (hosts > 1) return refuse(400, "Bad request: more than one Host header");
  if (hosts == 1 && !host_valid) return refuse(400, "Bad request: invalid Host header");
  if (hosts == 0 && minor_version >= 1) return refuse(400, "Bad request: missing Host header");

  bool chunked = false;
  if (has_transfer_encoding) {
    // The two headers could give the body two different ends, and a proxy in front may choose the
    // other one.
    if (has_length) return refuse(400, "Bad request: both Content-Length and Transfer-Encoding");
    if (!iequals(trim_ows(transfer_encoding), "chunked"))
      return refuse(501, "Transfer-Encoding not supported: " + transfer_encoding.substr(0, 64));
    chunked = true;
  }
  // An encoding named without a body, or with a Content-Length of 0, does no harm and is let
  // through.
  bool body_follows = chunked || length > 0;
  std::string_view encoding = trim_ows(content_encoding);
  if (body_follows && !encoding.empty() && !iequals(encoding, "identity"))
    return refuse(415, "Compressed request bodies are not accepted");
  // A chunked body has length 0 here; feed_chunked applies the same limit as the sizes arrive.
  if (length > limits_.max_body_bytes) return refuse(413, "Request body too large");

  request_ = std::move(kept);
  // For a chunked body the head is still open, without its blank line. This position is where the
  // body starts and where the length line is inserted later.
  head_size_ = request_.size();
  // Without a body the client has nothing to hold back, so no interim answer is due.
  continue_pending_ = expect_continue && body_follows;
  if (chunked) {
    phase_ = Phase::kChunkSize;
    return State::kNeedMore;
  }
  body_expected_ = static_cast<size_t>(length);
  request_ += "Content-Length: " + std::to_string(body_expected_) + "\r\n\r\n";
  // Moved past the added line, so that the request size less head_size_ counts body bytes alone.
  head_size_ = request_.size();
  phase_ = Phase::kFixedBody;
  return State::kNeedMore;
}

RequestFramer::State RequestFramer::feed_chunked(std::string& in) {
  // The decoded body is collected after the head; the Content-Length line is
  // inserted at the end, once its value is known.
  size_t used = 0;
  // `used` marks how far `in` has been read; the bytes are erased once at the end, which avoids
  // shifting the buffer for each chunk. Unfinished lines are not counted and stay for the next
  // call. "5\r\nhello\r\n0\r\n\r\n" passes through size, data, data end, size and trailers, and
  // leaves "hello" with Content-Length 5.
  auto line_at = [&](size_t from) { return in.find("\r\n", from); };
  State result = State::kNeedMore;
  while (result == State::kNeedMore) {
    if (phase_ == Phase::kChunkSize) {
      size_t end = line_at(used);
      if (end == std::string::npos) {
        if (in.size() - used > kMaxChunkLine) result = refuse(400, "Bad request: chunk size line too long");
        break;
      }
      std::string_view line(in.data() + used, end - used);
      size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
      // 15 hex digits are 60 bits, so the conversion cannot overflow. In "0x5" the digits end
      // after "0", and "x5" is not an extension, so it is refused.
      if (digits == 0 || digits > 15 || !valid_chunk_extensions(line.substr(digits))) {
        result = refuse(400, "Bad request: invalid chunk size");
        break;
      }
      size_t size = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
      size_t body_so_far = request_.size() - head_size_;
      // Subtracting avoids an overflow in the sum, and the body collected so far is within the
      // limit because each chunk passed here first. With a limit of 100 and 90 collected, a chunk
      // of "10" (16 bytes) is refused before its data is read.
      if (size > limits_.max_body_bytes - body_so_far) {
        result = refuse(413, "Request body too large");
        break;
      }
      used = end + 2;
      if (size == 0) {
        phase_ = Phase::kTrailers;
      } else {
        chunk_left_ = size;
        phase_ = Phase::kChunkData;
      }
    } else if (phase_ == Phase::kChunkData) {
      size_t take = std::min(chunk_left_, in.size() - used);
      request_.append(in, used, take);
      used += take;
      chunk_left_ -= take;
      // The buffer is used up in the middle of a chunk; chunk_left_ carries the rest over to the
      // next call.
      if (chunk_left_ > 0) break;
      phase_ = Phase::kChunkDataEnd;
    } else if (phase_ == Phase::kChunkDataEnd) {
      if (in.size() - used < 2) break;
      if (in[used] != '\r' || in[used + 1] != '\n') {
        result = refuse(400, "Bad request: chunk not followed by CRLF");
        break;
      }
      used += 2;
      phase_ = Phase::kChunkSize;
    } else {  // trailers: read and dropped
      size_t end = line_at(used);
      if (end == std::string::npos) {
        // The partial line is weighed but not added to trailer_bytes_, since it is counted in full
        // once its end arrives.
        if (trailer_bytes_ + (in.size() - used) > limits_.max_head_bytes)
          result = refuse(431, "Request header too large");
        break;
      }
      trailer_bytes_ += end - used + 2;
      if (has_control(std::string_view(in.data() + used, end - used))) {
        result = refuse(400, "Bad request: invalid trailer");
        break;
      }
      if (trailer_bytes_ > limits_.max_head_bytes) {
        result = refuse(431, "Request header too large");
        break;
      }
      // An empty line ends the trailers, and comes right after the "0" line when there are none.
      // It is tested before `used` moves on.
      bool last = end == used;
      used = end + 2;
      if (last) {
        // In place: a copy of the body would double what a large request holds.
        const size_t body_size = request_.size() - head_size_;
        request_.insert(head_size_, "Content-Length: " + std::to_string(body_size) + "\r\n\r\n");
        phase_ = Phase::kDone;
        result = State::kComplete;
      }
    }
  }
  // Done after the loop because the line views and offsets above refer to the unshifted buffer.
  in.erase(0, used);
  return result;
}

}  // namespace vt::server
