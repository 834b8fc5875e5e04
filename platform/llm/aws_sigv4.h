#pragma once
// AWS Signature Version 4 for the services we call (Bedrock runtime), built on
// OpenSSL's SHA-256 and HMAC. Our own canonical request, because libcurl's
// signer puts the path into it as written, while every service except S3
// expects each path segment URI-encoded once more (a model ID's "%3A" signs
// as "%253A"); requests signed that way are refused with 403.
//
// Pure functions of their inputs: the time is passed in, nothing is logged
// (the secret key and the session token must never be).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace vt::llm::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none; else sent and signed as X-Amz-Security-Token
};

// What one signature covers. `path` is the path as it goes on the wire
// (already percent-encoded where needed); `query` holds decoded pairs.
struct Input {
  std::string method;
  std::string path;
  http::Fields query;
  http::Fields headers;  // every header to sign, host and x-amz-date included
  std::string payload_hash;  // hex SHA-256 of the body
  std::string amz_date;      // YYYYMMDDTHHMMSSZ
  std::string region;
  std::string service;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header's value
};

// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters stay,
// everything else becomes %XX (capital hex); "/" stays unless encode_slash.
std::string uri_encode(std::string_view text, bool encode_slash);
// The canonical URI of a non-S3 service: dot segments removed, then every
// segment of the wire path encoded again.
std::string canonical_uri(std::string_view wire_path);
std::string canonical_query(const http::Fields& query);
std::string sha256_hex(std::string_view data);
std::string amz_date(std::chrono::system_clock::time_point when);

Signature sign(const Input& input, const Credentials& credentials);

// Signs an outgoing request in place: adds X-Amz-Date, X-Amz-Security-Token
// (with a session token) and Authorization, and moves `query` into the URL
// with the encoding that was signed. Every header the request already has is
// signed, plus Host taken from the URL.
void sign_request(http::Request& request, const Credentials& credentials, const std::string& region,
                  const std::string& service, std::chrono::system_clock::time_point now);

// The parts of an Authorization header of this scheme; nullopt when it is not one.
struct AuthorizationHeader {
  std::string access_key_id;
  std::string date;  // YYYYMMDD of the credential scope
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;
  std::string signature;
};
std::optional<AuthorizationHeader> parse_authorization(std::string_view value);

}  // namespace vt::llm::sigv4
