#include "sign_in_client.h"

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/value_text.h"

namespace vt {
namespace {
// The web application's log, where sign-in has always been recorded.
std::shared_ptr<spdlog::logger> logger() { return log::get("app"); }

// The page shows one of two general texts for what the person cannot fix;
// the cause goes to the log only.
Status network_error(const std::string& cause) {
  logger()->error("Network error during authentication: {}", cause);
  return Status::failure("Network error during authentication. Please try again.");
}

Status other_error(const std::string& cause) {
  logger()->error("Authentication error: {}", cause);
  return Status::failure("Authentication failed. Please try again.");
}

const char* json_type_name(const Json& v) {
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a flag";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  if (v.is_null()) return "null";
  return "text";
}

// Names the address, so that a stopped service (or simulator) is told from a slow one.
std::string transport_text(const std::string& service, const std::string& url, const http::Response& r) {
  if (r.is_timeout()) return "the " + service + " at " + url + " did not answer in time (" + r.error_message + ")";
  return "cannot reach the " + service + " at " + url + " (" + r.error_message + ")";
}

// What one of the two calls says when it fails.
struct Call {
  const char* service;     // as named in the cause of a transport failure
  const char* refused;     // the page text for an answer other than 200
  const char* not_json;    // the cause logged for an answer that is not JSON
  const char* not_object;  // the cause logged for JSON that is not an object
};

// POSTs `body` as JSON and returns the answer's JSON object.
Result<Json> post_json(http::Client& http, const SignInSettings& settings, const std::string& url,
                       http::Fields headers, const Json& body, const Call& call) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.timeout = settings.timeout;
  r.headers = std::move(headers);
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  http::Response reply = http.send(r);
  if (!reply.transport_ok()) return network_error(transport_text(call.service, url, reply));
  if (reply.status != 200) return Status::failure(call.refused);
  auto data = reply.json();
  if (!data) return network_error(call.not_json);
  if (!data->is_object()) return other_error(call.not_object);
  return std::move(*data);
}

Result<SignedIn> attempt(http::Client& http, const SignInSettings& settings, const std::string& username,
                         const std::string& access_code) {
  Json auth_body;
  auth_body["username"] = username;
  auth_body["access_code"] = access_code;
  auth_body["resource"] = "veltrane";
  auto data = post_json(http, settings, settings.auth_base_url + "/api/auth/access-code",
                        {{"accept", "*/*"}, {"content-type", "application/json"}}, auth_body,
                        {"authentication service", "Invalid username or access code",
                         "the authentication service's reply is not JSON",
                         "the authentication reply is not a JSON object"});
  if (!data) return data.status();
  Json token = data->value("token", Json());
  Json person = data->value("person", Json());
  if (data->contains("person") && !person.is_object())  // null included: it is not an object either
    return other_error(std::string("'person' is ") + json_type_name(person) + ", not an object");
  Json person_token = person.is_object() ? person.value("person_token", Json()) : Json();
  Json person_id = person.is_object() ? person.value("person_id", Json()) : Json();
  if (json_is_empty(token) || json_is_empty(person_token) || json_is_empty(person_id))
    return Status::failure("Authentication failed - missing tokens or person ID");

  logger()->info("Getting Brevane token...");
  Json tok_body;
  tok_body["person_token"] = person_token;
  tok_body["key"] = token;
  auto tok_data = post_json(http, settings, settings.credentials_base_url + "/node-secure-credentials/auth/token",
                            {{"accept", "application/json"}, {"Content-Type", "application/json"}}, tok_body,
                            {"cloud service", "Failed to get Brevane token",
                             "the cloud service's token reply is not JSON", "the token reply is not a JSON object"});
  if (!tok_data) return tok_data.status();
  Json brevane_token = tok_data->value("token", Json());
  if (json_is_empty(brevane_token)) return Status::failure("Failed to get Brevane token");

  // The runtime credentials are environment texts; a value of another type is
  // refused here, before the caller writes any of them.
  std::string bad;
  if (!brevane_token.is_string()) bad = std::string("BREVANE_TOKEN must be text, not ") + json_type_name(brevane_token);
  else if (!person_id.is_string()) bad = std::string("PERSON_ID must be text, not ") + json_type_name(person_id);
  if (!bad.empty()) {
    logger()->error("Failed to update runtime credentials: {}", bad);
    return Status::failure("Failed to update runtime credentials");
  }
  return SignedIn{token, person_token, person, person_id.get<std::string>(), brevane_token.get<std::string>()};
}

}  // namespace

Result<SignedIn> sign_in(http::Client& http, const SignInSettings& settings, const std::string& username,
                         const std::string& access_code) {
  try {
    return attempt(http, settings, username, access_code);
  } catch (const std::exception& e) {
    return other_error(e.what());
  }
}

}  // namespace vt
