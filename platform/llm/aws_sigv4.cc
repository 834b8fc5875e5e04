/*
 * Signs HTTP requests with AWS Signature Version 4 and takes such an Authorization header apart
 * again. sign_request sets the date and token headers and gathers the parts into an Input; sign
 * turns that into a canonical request, hashes it into the string to sign and computes the MAC with
 * a derived key. The receiver rebuilds the same text from what arrives, so the canonical forms
 * must agree with the request sent byte for byte. Nothing is kept between calls, and the time is
 * passed in.
 */
#include "platform/llm/aws_sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace vt::llm::sigv4 {
namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

// High half first, so byte 0x2f gives "2f". SigV4 wants small letters here but capitals in percent
// escapes, hence the other digit table in uri_encode.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because sign uses each result as the key of the next step.
// They may contain zeros, so the string is built with an explicit size.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so the char goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds each run of blanks into one, as the canonical
// headers require.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A blank is only noted here and written once another character follows, so blanks at either
      // end vanish: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Removes "." and ".." segments (RFC 3986 5.2.4) and empty segments.
std::vector<std::string> normalized_segments(std::string_view path) {
  // For "/a//b/../c" the list ends up as a, c: the empty segment is skipped and ".." takes b away
  // again. A ".." with nothing before it has no effect.
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.emplace_back(seg);
    }
    start = end + 1;
  }
  return segments;
}

std::string host_of(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user info, so an earlier one inside it doesn't cut the host short.
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // A default port is left out of Host by every HTTP client.
  auto strip = [&](const char* scheme_name, const char* port) {
    if (url.rfind(scheme_name, 0) == 0 && authority.size() > std::string(port).size() &&
        authority.compare(authority.size() - std::string(port).size(), std::string::npos, port) == 0)
      authority.resize(authority.size() - std::string(port).size());
  };
  // Each port is dropped only under its own scheme: 443 goes with https but stays with http.
  strip("https://", ":443");
  strip("http://", ":80");
  return authority;
}

std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  // The search starts behind the scheme, whose own slashes would otherwise be taken for the path.
  std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  std::size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Works byte by byte, so a UTF-8 character can give several escapes: "é" becomes %C3%A9.
std::string uri_encode(std::string_view text, bool encode_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonical_uri(std::string_view wire_path) {
  auto segments = normalized_segments(wire_path);
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    // The path comes in as it stands in the URL, already escaped, and is encoded a second time, as
    // SigV4 asks for services other than S3: %3A becomes %253A.
    out += uri_encode(s, true);
  }
  // The final slash is kept only if a segment is left: "/a/" stays "/a/", while "/" and "/.." both
  // give "/" and not "//".
  bool trailing = !segments.empty() && !wire_path.empty() && wire_path.back() == '/';
  if (out.empty() || trailing) out += '/';
  return out;
}

std::string canonical_query(const http::Fields& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : query) pairs.emplace_back(uri_encode(k, true), uri_encode(v, true));
  // Sorting must come after encoding, since the order can differ: '[' sorts after 'A', but its
  // escape %5B sorts before it. Equal names are ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

// Uses UTC, as the closing Z promises. The text has 16 characters, which fit the buffer with their
// terminator.
std::string amz_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Signs exactly the headers it is given, so the caller must include Host and the date header. The
// intermediate texts are returned too, which helps to find where two signatures part.
Signature sign(const Input& input, const Credentials& credentials) {
  // Canonical headers: names in small letters, sorted; repeated names joined by ",".
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : input.headers) {
    std::string n = lower(name);
    std::string v = canonical_header_value(value);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == n; });
    if (it != headers.end())
      it->second += "," + v;
    else
      headers.emplace_back(std::move(n), std::move(v));
  }
  // Names are unique by now, so this orders by name. The header lines and the signed_headers list
  // come from one loop and thus share that order.
  std::sort(headers.begin(), headers.end());
  Signature s;
  std::string canonical_headers;
  for (const auto& [n, v] : headers) {
    canonical_headers += n + ":" + v + "\n";
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += n;
  }
  // Each header line already ends in a newline, so the extra one makes the blank line that the
  // format wants before the list of names.
  s.canonical_request = input.method + "\n" + canonical_uri(input.path) + "\n" + canonical_query(input.query) + "\n" +
                        canonical_headers + "\n" + s.signed_headers + "\n" + input.payload_hash;
  // The first 8 characters are the day. The scope and the key use the day alone, while the string
  // to sign also carries the full time.
  const std::string date = input.amz_date.substr(0, 8);
  const std::string scope = date + "/" + input.region + "/" + input.service + "/aws4_request";
  s.string_to_sign =
      std::string(kAlgorithm) + "\n" + input.amz_date + "\n" + scope + "\n" + sha256_hex(s.canonical_request);
  // Each result keys the next HMAC, which ties the final key to this day, region and service. A
  // different order would give a different key.
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, input.region);
  key = hmac(key, input.service);
  key = hmac(key, "aws4_request");
  const std::string mac = hmac(key, s.string_to_sign);
  s.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  s.authorization = std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

void sign_request(http::Request& request, const Credentials& credentials, const std::string& region,
                  const std::string& service, std::chrono::system_clock::time_point now) {
  // The headers set here replace any the request had; those a hop may change
  // are sent but not signed.
  auto replaced = [](const std::string& name) {
    std::string n = lower(name);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token" || n == "host";
  };
  auto unsigned_header = [](const std::string& name) {
    std::string n = lower(name);
    return n == "expect" || n == "user-agent" || n == "content-length";
  };
  request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                       [&](const auto& h) { return replaced(h.first); }),
                        request.headers.end());
  Input input;
  input.method = request.method;
  input.path = path_of(request.url);
  input.query = request.query;
  input.amz_date = amz_date(now);
  input.region = region;
  input.service = service;
  input.payload_hash = sha256_hex(request.body);
  // Date and token are added before the headers are copied below, so that both are signed.
  request.header("X-Amz-Date", input.amz_date);
  if (!credentials.session_token.empty()) request.header("X-Amz-Security-Token", credentials.session_token);
  for (const auto& h : request.headers)
    if (!unsigned_header(h.first)) input.headers.push_back(h);
  // Host goes on the signed list but not into the request, so the value from host_of has to equal
  // the one the client sends.
  input.headers.emplace_back("Host", host_of(request.url));
  Signature s = sign(input, credentials);
  // Can only be added now, since it contains the signature over the other headers.
  request.header("Authorization", s.authorization);
  // The query moves into the URL in the same encoding that was signed. Its order may stay as given
  // because only the canonical form is sorted, and clearing the fields keeps them from being sent
  // twice.
  if (!request.query.empty()) {
    std::string encoded;
    for (const auto& [k, v] : request.query) {
      if (!encoded.empty()) encoded += '&';
      encoded += uri_encode(k, true) + "=" + uri_encode(v, true);
    }
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + encoded;
    request.query.clear();
  }
}

// Checks the form of the header only; no signature is computed or compared here.
std::optional<AuthorizationHeader> parse_authorization(std::string_view value) {
  const std::string prefix = std::string(kAlgorithm) + " ";
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  AuthorizationHeader out;
  std::string_view rest = value.substr(prefix.size());
  bool credential = false, signed_headers = false, signature = false;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Splits at the first '=', so the value may contain more of them.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = part.substr(0, eq), v = part.substr(eq + 1);
    if (name == "Credential") {
      std::vector<std::string> fields;
      std::size_t start = 0;
      while (true) {
        auto slash = v.find('/', start);
        fields.emplace_back(v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      // The credential is key ID, day, region, service and a fixed ending, so exactly four slashes
      // are accepted.
      if (fields.size() != 5 || fields[4] != "aws4_request") return std::nullopt;
      out.access_key_id = fields[0];
      out.date = fields[1];
      out.region = fields[2];
      out.service = fields[3];
      credential = true;
    } else if (name == "SignedHeaders") {
      std::size_t start = 0;
      while (start <= v.size()) {
        auto semi = v.find(';', start);
        std::string_view h = v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        // An empty list, a doubled ';' or one at the end all produce an empty name and reject the
        // header.
        if (h.empty()) return std::nullopt;
        out.signed_headers.emplace_back(h);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      signed_headers = true;
    } else if (name == "Signature") {
      out.signature = std::string(v);
      signature = true;
    }
  }
  // The parts may come in any order and unknown names are ignored, but all three of these must be
  // there.
  if (!credential || !signed_headers || !signature) return std::nullopt;
  return out;
}

}  // namespace vt::llm::sigv4
