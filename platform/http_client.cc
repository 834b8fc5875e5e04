/*
 * Sends outgoing requests through libcurl and turns each outcome, an HTTP answer or a transport
 * failure, into a Response. send() builds a fresh easy handle, and during curl_easy_perform
 * libcurl hands header lines to write_header and body bytes to write_body, which fill that
 * Response. The client object holds no state of its own, so concurrent calls share just the
 * one-time libcurl initialisation. The rest are the text helpers for requests: query and path
 * encoding, request IDs and the list of secret header names.
 */
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <random>

namespace vt::http {
namespace {

// std::tolower is undefined for negative values other than EOF, so bytes are cast to unsigned char
// first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The body as it arrives, up to its limit; past it the transfer stops (a
// short count makes libcurl end the call with a write error).
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * n;
  // Compares with the room left instead of adding, so nothing can wrap around. With a limit of 10
  // and 8 bytes held, 2 more fit and 3 are refused; the min keeps the room at 0 should the body
  // already be past the limit.
  if (bytes > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, bytes);
  return bytes;
}

std::string too_large_message(std::size_t limit) {
  return "the answer is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Called by libcurl once per complete header line, status line and closing blank line included.
// The blank line has no colon and is passed over. Returning anything but the full size would abort
// the transfer.
size_t write_header(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();  // a new response (after 100-continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // Trims blanks and the line's own CRLF: " text\r\n" becomes "text". A value of blanks alone
    // has no first character to start from and becomes empty.
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    resp->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// Runs the global set-up once even when several threads send their first request together; later
// callers wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient : public Client {
 public:
  // The handle, the header list and the sink live for this one call. Failures are reported in the
  // Response, with status 0 and an error kind.
  Response send(const Request& request) override {
    global_init();
    Response resp;
    CURL* curl = curl_easy_init();
    if (!curl) {
      resp.error = ErrorKind::kOther;
      resp.error_message = "could not create an HTTP handle";
      return resp;
    }
    std::string url = request.url;
    if (!request.query.empty()) {
      // Appended in two steps: GCC 12 warns falsely (-Wstringop-overflow) on
      // a literal joined to a temporary string here.
      url += url.find('?') == std::string::npos ? '?' : '&';
      url += encode_query(request.query);
    }
    curl_slist* headers = nullptr;
    bool has_expect = false;
    for (const auto& [k, v] : request.headers) {
      // libcurl copies the string into the list, so the temporary may die at once.
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
      if (iequals(k, "Expect")) has_expect = true;
    }
    // A name with nothing after the colon tells libcurl to leave out its own "Expect:
    // 100-continue", which can delay a larger body while it waits for the interim answer. A
    // caller's own Expect header is kept.
    if (!has_expect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Connecting never gets more than the whole exchange: with connect_timeout unset, a timeout of
    // 30000 gives 10000 ms and a timeout of 5000 gives 5000 ms.
    const auto connect_limit = request.connect_timeout.count() > 0 ? request.connect_timeout.count() : 10000;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(request.timeout.count(), connect_limit)));
    if (request.answer_wait.count() > 0) {  // less than a byte a second for that long ends the call
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Rounded up to whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 instead of 0, which
      // would switch the check off.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.answer_wait.count() + 999) / 1000));
    }
    BodySink sink{&resp.body, request.max_answer_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // An announced length past the limit is refused before any body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // CUSTOMREQUEST changes just the method word; POSTFIELDS is what attaches a body. POST, PUT
      // and PATCH get one even when empty, so that a length of 0 is announced, while an empty
      // DELETE goes without.
      if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
          request.method == "PATCH") {
        // libcurl keeps this pointer and does not copy, so request.body must stay unchanged until
        // the transfer ends. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
    }
    CURLcode rc = curl_easy_perform(curl);
    // An answer such as 404 or 500 also ends here with error kNone: the status tells of it, not
    // the error kind.
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      resp.status = static_cast<int>(code);
    } else {
      resp.status = 0;
      // clear() would keep the capacity, which may be many megabytes. Headers that had already
      // arrived stay in the Response.
      std::string().swap(resp.body);  // and its memory
      resp.error_message = curl_easy_strerror(rc);
      // An announced length over the limit gives FILESIZE_EXCEEDED, while a stop by write_body
      // shows up as a write error. Both are brought to one code so that the switch reports
      // kTooLarge.
      if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        rc = CURLE_FILESIZE_EXCEEDED;
        resp.error_message = too_large_message(request.max_answer_bytes);
      }
      switch (rc) {
        case CURLE_FILESIZE_EXCEEDED:
          resp.error = ErrorKind::kTooLarge;
          break;
        case CURLE_OPERATION_TIMEDOUT:
          resp.error = ErrorKind::kTimeout;
          break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:  // the certificate check failed: a transport failure
          resp.error = ErrorKind::kConnection;
          break;
        default:
          resp.error = ErrorKind::kOther;
      }
    }
    // The handle refers to this list and does not own it, so it is freed here, after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return resp;
  }
};

}  // namespace

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json(const Json& value) {
  body = value.dump();
  bool has = std::any_of(headers.begin(), headers.end(),
                         [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if (!has) headers.emplace_back("Content-Type", "application/json");
  return *this;
}

// Gives the first match when a name was sent several times; the others are found in `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<Json> Response::json() const {
  auto parsed = vt::parse_json(body, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::shared_ptr<Client> default_client() {
  static auto client = std::make_shared<CurlClient>();
  return client;
}

namespace {

// Works byte by byte, so a multi-byte character gives several escapes. For "/" (0x2F) the high
// half picks '2' and the low half 'F', giving "%2F".
std::string percent_encode(std::string_view text, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string url_encode(std::string_view text) {
  // "." and ".." are left as they are by the escaping above, yet as a whole
  // segment they mean "this folder" and "the parent" and are resolved away
  // (by us or a proxy) before the request leaves: escape their dots too.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2) {
    // ".." becomes "%2E%2E"; "..." has no special meaning and takes the ordinary path below.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode(text, false);
}

// Separators inside names and values are escaped, so pairs stay apart: a="x y", b="1&2" gives
// "a=x+y&b=1%262".
std::string encode_query(const Fields& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += percent_encode(k, true) + "=" + percent_encode(v, true);
  }
  return out;
}

std::string new_request_id() {
  // One generator per thread, so no lock is needed. Each 64-bit draw gives 16 digits, four bits at
  // a time.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) out += hex[bits & 15];
  }
  return out;
}

std::string checked_request_id(std::string_view text) {
  // The allowed characters include no blank or line break, so an accepted ID cannot split a log
  // line.
  if (text.empty() || text.size() > 64) return "";
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return "";
  return std::string(text);
}

bool is_secret_header(std::string_view name) {
  for (auto s : {"authorization", "apikey", "api-key", "x-api-key", "cookie", "proxy-authorization"})
    if (iequals(name, s)) return true;
  return false;
}

}  // namespace vt::http
