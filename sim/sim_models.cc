/*
 * Serves the model endpoints of four providers out of one JSON store reached through with_data.
 * Each route hands its request to answer, which records it, checks the key or signature, checks
 * the body, and then picks a reply: next from the provider's script, then the sandbox rules, then
 * an echo of the user's text. A neutral reply object (text, tool_calls, status, raw) is turned
 * into the provider's wire format only at the end. The public functions below fill the scripts and
 * read the record back from the same store, under "models" and "model_requests".
 */
#include "sim/sim_models.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include <httplib.h>

#include "platform/llm/aws_sigv4.h"
#include "sim/platform_sim.h"
#include "sim/sim_brain.h"

namespace vt::sim {

namespace {
// Atomic because the HTTP server runs handlers on several threads. The counter is shared by all id
// prefixes and by all simulators in the process, so a number is not predictable from one test's
// requests alone.
std::atomic<long> g_next_id{1};

std::string next_id(const std::string& prefix) { return prefix + std::to_string(g_next_id++); }

// OpenAI and Azure share one body format. The answer, the error body and the sandbox call all
// branch on this; the other providers use Anthropic's message format.
bool openai_wire(const std::string& provider) { return provider == "openai" || provider == "azure"; }

// Takes the provider's next scripted reply out of the store, or returns null when there is none,
// which answer reads as the signal to fall back.
Json take_reply(PlatformSim& sim, const std::string& provider) {
  return sim.with_data([&](Json& data) -> Json {
    if (!data.contains("models") || !data["models"].is_object()) return nullptr;
    Json& script = data["models"][provider];
    if (!script.is_array() || script.empty()) return nullptr;
    Json reply = script.front();
    // The reply is erased in the same with_data call that read it, so it is used once and the rest
    // move up: [A, B] answers A now and leaves [B].
    script.erase(script.begin());
    return reply;
  });
}

// Message content comes either as a plain string or as a list of typed parts. Text parts are
// joined without a separator; other parts, such as images, add nothing.
std::string text_of(const Json& content) {
  if (content.is_string()) return content;
  std::string out;
  if (content.is_array())
    for (const auto& p : content)
      if (p.is_object() && p.value("type", "") == "text" && p.contains("text") && p["text"].is_string())
        out += p["text"].get<std::string>();
  return out;
}

// Searches from the newest message back and passes over user messages without text. In the
// Anthropic format a tool result is sent as a user message, so one holding only tool_result parts
// is skipped and the earlier question is found.
std::string last_user_text(const Json& body) {
  if (!body.contains("messages") || !body["messages"].is_array()) return "";
  const auto& msgs = body["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content")) {
      std::string t = text_of((*it)["content"]);
      if (!t.empty()) return t;
    }
  return "";
}

// Writes an error in the provider's own body shape. The type follows from the status: 401
// authentication_error, 429 rate_limit_error, 503 api_error, 404 invalid_request_error.
void send_error(httplib::Response& res, const std::string& provider, int status, const std::string& message,
                const Json& headers = Json::object()) {
  // Header values must be text, so a scripted number is written as its JSON text: 2 becomes "2".
  for (const auto& [k, v] : headers.items()) res.set_header(k.c_str(), v.is_string() ? v.get<std::string>() : v.dump());
  std::string type = status == 401 ? "authentication_error" : status == 429 ? "rate_limit_error"
                                                                           : status >= 500 ? "api_error"
                                                                                           : "invalid_request_error";
  if (openai_wire(provider)) {
    reply_json(res, status, {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}});
  } else if (provider == "anthropic") {
    reply_json(res, status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
  } else {
    res.set_header("x-amzn-ErrorType", status == 429 ? "ThrottlingException" : "ValidationException");
    reply_json(res, status, {{"message", message}});
  }
}

// A refusal of AWS's front door: 403 with the error type in x-amzn-ErrorType.
struct AwsRefusal {
  // Sent in the x-amzn-ErrorType header, while the message goes into the JSON body.
  std::string type;
  std::string message;
};

// The key pairs the simulated AWS account knows: the built-in one plus the
// seed's "aws_credentials" list.
std::optional<llm::sigv4::Credentials> aws_credentials_for(PlatformSim& sim, const std::string& access_key_id) {
  // The built-in pair is tried first, so a seed entry with the same access key id does not replace
  // it. Its empty session token means that it has none.
  if (access_key_id == kSimAwsAccessKeyId) return llm::sigv4::Credentials{kSimAwsAccessKeyId, kSimAwsSecretAccessKey, ""};
  return sim.with_data([&](Json& data) -> std::optional<llm::sigv4::Credentials> {
    if (!data.contains("aws_credentials") || !data["aws_credentials"].is_array()) return std::nullopt;
    for (const auto& c : data["aws_credentials"])
      if (c.is_object() && c.value("access_key_id", "") == access_key_id)
        return llm::sigv4::Credentials{access_key_id, c.value("secret_access_key", ""), c.value("session_token", "")};
    return std::nullopt;
  });
}

// The seed may pin the clock so that a request signed with a fixed date stays inside the time
// window. Without an integer "aws_now" the real clock is used.
std::chrono::system_clock::time_point aws_now(PlatformSim& sim) {
  auto seconds = sim.with_data([](Json& data) -> std::optional<long long> {
    if (data.contains("aws_now") && data["aws_now"].is_number_integer()) return data["aws_now"].get<long long>();
    return std::nullopt;
  });
  return seconds ? std::chrono::system_clock::time_point{std::chrono::seconds{*seconds}} : std::chrono::system_clock::now();
}

// Checks a SigV4 signature the way the service does: the same canonical
// request rebuilt from what arrived (the path as sent, encoded once more), the
// key pair looked up by its access key, the time within five minutes, and a
// session token exactly when the key pair has one.
std::optional<AwsRefusal> check_aws_signature(PlatformSim& sim, const httplib::Request& req) {
  namespace sigv4 = llm::sigv4;
  // The checks run in a fixed order and the first failure decides the error type, so moving one
  // changes which refusal a doubly wrong request gets. An empty optional at the end means
  // accepted.
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) return AwsRefusal{"MissingAuthenticationTokenException", "Missing Authentication Token"};
  auto auth = sigv4::parse_authorization(authorization);
  if (!auth)
    return AwsRefusal{"IncompleteSignatureException",
                      "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' parameters. "
                      "Authorization=" + authorization.substr(0, authorization.find(' '))};
  auto credentials = aws_credentials_for(sim, auth->access_key_id);
  // A missing header reads as an empty string, so this one comparison covers both cases: a pair
  // with a session token needs exactly that token, and a pair without one refuses a request that
  // sends any.
  if (!credentials || req.get_header_value("X-Amz-Security-Token") != credentials->session_token)
    return AwsRefusal{"UnrecognizedClientException", "The security token included in the request is invalid."};
  const std::string date = req.get_header_value("X-Amz-Date");
  std::tm tm{};
  // The form is 20260101T120000Z, 16 characters. The length is checked separately because strptime
  // also accepts fields with fewer digits.
  const char* end = date.size() == 16 ? strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) : nullptr;
  if (!end || *end != '\0')
    return AwsRefusal{"IncompleteSignatureException", "Authorization header requires existence of either a "
                                                      "'X-Amz-Date' or a 'Date' header."};
  // The Z means UTC, hence timegm; mktime would read the fields in the machine's local zone and
  // shift the window.
  const auto signed_at = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto now = aws_now(sim);
  // Both limits are inclusive: a request signed exactly five minutes before or after now still
  // passes.
  if (signed_at < now - std::chrono::minutes(5) || signed_at > now + std::chrono::minutes(5))
    return AwsRefusal{"InvalidSignatureException", "Signature expired: " + date + " is now earlier than " +
                                                       sigv4::amz_date(now - std::chrono::minutes(5)) + " (" +
                                                       sigv4::amz_date(now) + " - 5 min.)"};
  const auto& signed_names = auth->signed_headers;
  for (const char* required : {"host", "x-amz-date"})
    if (std::find(signed_names.begin(), signed_names.end(), required) == signed_names.end())
      return AwsRefusal{"InvalidSignatureException",
                        std::string("'") + required + "' must be a 'SignedHeader' in the AWS Authorization."};
  // The token must be covered by the signature too, but only for pairs that have one.
  if (!credentials->session_token.empty() &&
      std::find(signed_names.begin(), signed_names.end(), "x-amz-security-token") == signed_names.end())
    return AwsRefusal{"InvalidSignatureException", "'x-amz-security-token' must be a 'SignedHeader' in the AWS Authorization."};
  sigv4::Input input;
  input.method = req.method;
  // Uses the raw target and not req.path, which httplib has already decoded. With a decoded path,
  // a model id containing %3A would produce a different canonical request from the caller's.
  // Without a '?' the whole target is the path.
  input.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.params) input.query.emplace_back(k, v);
  // Only the headers the caller listed as signed go in, in the caller's order, so headers added on
  // the way do not disturb the result.
  for (const auto& name : signed_names) {
    std::string joined;
    // The lookup ignores case, as httplib's header map does. Repeated headers are joined with
    // commas into one value, and a listed header that did not arrive counts as empty.
    auto [first, last] = req.headers.equal_range(name);
    for (auto it = first; it != last; ++it) joined += (joined.empty() ? "" : ",") + it->second;
    input.headers.emplace_back(name, joined);
  }
  // Hashed from the body that arrived, so a body changed after signing makes the signatures
  // differ.
  input.payload_hash = sigv4::sha256_hex(req.body);
  input.amz_date = date;
  // Region and service come from the caller's own credential scope. The region is not compared
  // with anything, so a request signed for another region passes if its signature matches; the
  // service must be "bedrock".
  input.region = auth->region;
  input.service = auth->service;
  // The scope's date must be the day part of X-Amz-Date: 20260101 for 20260101T120000Z. These
  // cheap comparisons come first, and the signature is computed only when they hold.
  if (auth->date != date.substr(0, 8) || auth->service != "bedrock" ||
      sigv4::sign(input, *credentials).signature != auth->signature)
    return AwsRefusal{"InvalidSignatureException",
                      "The request signature we calculated does not match the signature you provided. Check your "
                      "AWS Secret Access Key and signing method. Consult the service documentation for details."};
  return std::nullopt;
}

// Builds a chat completion from a neutral reply. Content stays null when the reply has only tool
// calls, and tool_calls is left out when there are none.
Json openai_answer(const Json& reply, const std::string& model) {
  Json message = {{"role", "assistant"}, {"content", nullptr}};
  if (reply.contains("text")) message["content"] = reply["text"];
  // An empty list counts as no calls, so the finish reason is then "stop".
  bool calls = reply.contains("tool_calls") && reply["tool_calls"].is_array() && !reply["tool_calls"].empty();
  if (calls) {
    Json list = Json::array();
    for (const auto& c : reply["tool_calls"]) {
      // This format carries arguments as a string of JSON text, so an object is dumped. A scripted
      // string passes unchanged, which lets a script send arguments that are not valid JSON.
      Json args = c.value("arguments", Json::object());
      list.push_back({{"id", c.contains("id") && !c["id"].get<std::string>().empty() ? c["id"].get<std::string>()
                                                                                     : next_id("call_sim_")},
                      {"type", "function"},
                      {"function", {{"name", c.value("name", "")},
                                    {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}}}});
    }
    message["tool_calls"] = list;
  }
  return {{"id", next_id("chatcmpl-sim-")},
          {"object", "chat.completion"},
          {"created", 1767225600},
          {"model", model},
          {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", calls ? "tool_calls" : "stop"}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

// Builds a message for both Anthropic and Bedrock. Text comes first as its own block, then one
// tool_use block per call; unlike the OpenAI format, the input stays a JSON value and is not
// turned into text.
Json anthropic_answer(const Json& reply, const std::string& model) {
  Json content = Json::array();
  if (reply.contains("text")) content.push_back({{"type", "text"}, {"text", reply["text"]}});
  bool calls = reply.contains("tool_calls") && reply["tool_calls"].is_array() && !reply["tool_calls"].empty();
  if (calls)
    for (const auto& c : reply["tool_calls"])
      content.push_back({{"type", "tool_use"},
                         {"id", c.contains("id") && !c["id"].get<std::string>().empty() ? c["id"].get<std::string>()
                                                                                       : next_id("toolu_sim_")},
                         {"name", c.value("name", "")},
                         {"input", c.value("arguments", Json::object())}});
  return {{"id", next_id("msg_sim_")},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", content},
          {"stop_reason", calls ? "tool_use" : "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

// An Anthropic message as the streaming Messages API sends it: server-sent
// events from message_start to message_stop, text in text_delta pieces and
// each tool call's input as input_json_delta pieces of its JSON text.
std::string anthropic_stream(const Json& message) {
  // Works from the finished message, so the streamed and the plain answer to one reply carry the
  // same content. The events are gathered into one string and sent as a single body.
  std::string out;
  // The blank line ends a server-sent event. dump without indentation keeps the data on one line,
  // as a line break would split the field.
  auto event = [&out](const char* name, const Json& data) {
    out += std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
  };
  // The opening message is a copy with its content emptied and no stop reason: the blocks follow
  // in their own events, and the stop reason comes in message_delta.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"] = {{"input_tokens", 10}, {"output_tokens", 1}};
  event("message_start", {{"type", "message_start"}, {"message", start}});
  event("ping", {{"type", "ping"}});
  // Pieces of a few dozen bytes, cut between UTF-8 sequences.
  auto pieces = [](const std::string& text) {
    std::vector<std::string> list;
    // An empty text gives no pieces, so its block is opened and closed without a delta. Thirty
    // ASCII bytes give pieces of 24 and 6.
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + 24);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      list.push_back(text.substr(at, end - at));
      at = end;
    }
    return list;
  };
  int index = 0;
  for (const auto& block : message["content"]) {
    // A tool's input is streamed as slices of its JSON text, so one slice need not parse alone;
    // the client joins them before parsing. An empty input still sends one piece, "{}".
    const bool tool = block.value("type", "") == "tool_use";
    Json opening = tool ? Json{{"type", "tool_use"}, {"id", block["id"]}, {"name", block["name"]}, {"input", Json::object()}}
                        : Json{{"type", "text"}, {"text", ""}};
    event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", opening}});
    for (const auto& piece : pieces(tool ? block["input"].dump() : block.value("text", ""))) {
      Json delta = tool ? Json{{"type", "input_json_delta"}, {"partial_json", piece}}
                        : Json{{"type", "text_delta"}, {"text", piece}};
      event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    }
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", message["stop_reason"]}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", 5}}}});
  event("message_stop", {{"type", "message_stop"}});
  return out;
}

// The key check each service makes before anything else.
bool authorised(const httplib::Request& req, const std::string& provider) {
  if (provider == "openai") {
    std::string auth = req.get_header_value("Authorization");
    // "Bearer " is seven characters long, so a longer value means that something follows it. The
    // key itself is not compared with anything.
    return auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
  }
  if (provider == "azure") return !req.get_header_value("api-key").empty();
  // Anthropic takes the key as x-api-key or, as its official client sends it,
  // as a bearer token.
  std::string auth = req.get_header_value("Authorization");
  return !req.get_header_value("x-api-key").empty() || (auth.rfind("Bearer ", 0) == 0 && auth.size() > 7);
}

// Runs before answer has checked the request, so a broken body or a missing model gives an empty
// name here; answer parses the body again and sends the 400 itself.
std::string model_in_body(const httplib::Request& req) {
  Json body = vt::parse_json(req.body, false);
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                 : "";
}

void record(PlatformSim& sim, const std::string& provider, const httplib::Request& req) {
  Json headers = Json::array();
  // Kept as a list of [name, value] pairs, since a JSON object would lose repeated headers.
  // model_requests reads them back by position.
  for (const auto& [k, v] : req.headers) headers.push_back({k, v});
  // The query is cut from the raw target, so its percent-encoding is kept as sent; without a '?'
  // it is empty.
  auto q = req.target.find('?');
  Json rec = {{"provider", provider},
              {"method", req.method},
              {"path", req.path},
              {"target", req.target},
              {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
              {"headers", headers},
              {"body", req.body}};
  sim.with_data([&](Json& data) {
    if (!data.contains("model_requests") || !data["model_requests"].is_array())
      data["model_requests"] = Json::array();
    data["model_requests"].push_back(std::move(rec));
  });
}

// The common path of all four routes. The provider selects the checks and the wire format; the
// model name is only echoed in the answer.
void answer(PlatformSim& sim, const std::string& provider, const std::string& model, const httplib::Request& req,
            httplib::Response& res) {
  // Recorded before any check, so refused and malformed requests appear in the record as well.
  record(sim, provider, req);
  if (provider == "bedrock") {
    if (auto refusal = check_aws_signature(sim, req)) {
      res.set_header("x-amzn-ErrorType", refusal->type);
      reply_json(res, 403, {{"message", refusal->message}});
      return;
    }
  } else if (!authorised(req, provider)) {
    send_error(res, provider, 401, "Incorrect API key provided");
    return;
  }
  Json body = vt::parse_json(req.body, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, provider, 400, "The request body is not a JSON object");
    return;
  }
  // This and the checks above come before take_reply, so a refused request does not use up a
  // scripted reply.
  if (provider == "anthropic" && req.get_header_value("anthropic-version").empty()) {
    send_error(res, provider, 400, "anthropic-version: header is required");
    return;
  }
  if (provider == "azure" && !req.has_param("api-version")) {
    send_error(res, provider, 404, "Resource not found");
    return;
  }
  Json reply = take_reply(sim, provider);
  if (reply.is_null()) {
    // The script goes first even when a sandbox model is seeded. If the sandbox rules give null as
    // well, the echo below answers.
    Json sandbox = sim.with_data([](Json& data) -> Json { return data.contains("sandbox_model") ? data["sandbox_model"] : Json(); });
    if (!sandbox.is_null()) reply = sandbox_model_reply(body, !openai_wire(provider), sandbox, sim.url("/site"));
  }
  if (reply.is_null()) reply = text_reply("Simulated answer to: " + last_user_text(body));
  // The wait applies to raw and error replies too, and it happens outside with_data, after the
  // reply has been taken.
  if (reply.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int>()));
  // Tested before the status, so {"raw": "x", "status": 500} sends the body x with status 500 and
  // not a formatted error.
  if (reply.contains("raw")) {
    res.status = reply.value("status", 200);
    res.set_content(reply["raw"].get<std::string>(), "application/json");
    return;
  }
  // Only a status of 300 or more makes an error; a scripted 200 goes on to a normal answer.
  if (reply.contains("status") && reply["status"].get<int>() >= 300) {
    send_error(res, provider, reply["status"], reply.value("error", "simulated error"),
               reply.value("headers", Json::object()));
    return;
  }
  // Errors have already returned by now, so a streaming request that fails gets a plain JSON body
  // and not an event stream.
  if (provider == "anthropic" && body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>()) {
    res.status = 200;
    res.set_content(anthropic_stream(anthropic_answer(reply, model)), "text/event-stream");
    return;
  }
  reply_json(res, 200, openai_wire(provider) ? openai_answer(reply, model) : anthropic_answer(reply, model));
}

}  // namespace

// Replaces the provider's whole script, dropping replies not yet used. A single reply object is
// accepted and wrapped into a list of one; an empty list clears the script.
void set_model_script(PlatformSim& sim, const std::string& provider, Json replies) {
  sim.with_data([&](Json& data) {
    if (!data.contains("models") || !data["models"].is_object()) data["models"] = Json::object();
    data["models"][provider] = replies.is_array() ? std::move(replies) : Json::array({std::move(replies)});
  });
}

// Adds to the end, so replies already waiting are used first. A missing script is created.
void push_model_reply(PlatformSim& sim, const std::string& provider, Json reply) {
  sim.with_data([&](Json& data) {
    if (!data.contains("models") || !data["models"].is_object()) data["models"] = Json::object();
    Json& script = data["models"][provider];
    if (!script.is_array()) script = Json::array();
    script.push_back(std::move(reply));
  });
}

// Returns a copy and takes nothing from the script, so a test can check what is left without
// changing it.
Json model_script(PlatformSim& sim, const std::string& provider) {
  return sim.with_data([&](Json& data) -> Json {
    if (data.contains("models") && data["models"].is_object() && data["models"].contains(provider))
      return data["models"][provider];
    return Json::array();
  });
}

std::vector<RecordedRequest> model_requests(PlatformSim& sim, const std::string& provider) {
  // The record is copied out first, and the filtering and conversion then work on the copy.
  Json all = sim.with_data([](Json& data) -> Json {
    return data.contains("model_requests") ? data["model_requests"] : Json::array();
  });
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    if (!provider.empty() && r["provider"] != provider) continue;
    RecordedRequest rec;
    rec.method = r["method"];
    rec.path = r["path"];
    rec.query = r["query"];
    for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    rec.body = r["body"];
    out.push_back(std::move(rec));
  }
  return out;
}

// Applies the same provider filter and order as model_requests, so entries at the same position in
// both results belong to the same request.
std::vector<std::string> model_request_targets(PlatformSim& sim, const std::string& provider) {
  Json all = sim.with_data([](Json& data) -> Json {
    return data.contains("model_requests") ? data["model_requests"] : Json::array();
  });
  std::vector<std::string> out;
  for (const auto& r : all)
    if (provider.empty() || r["provider"] == provider) out.push_back(r.value("target", ""));
  return out;
}

Json text_reply(const std::string& text) { return {{"text", text}}; }

Json tool_call_reply(const std::string& name, Json arguments, const std::string& id) {
  Json call = {{"name", name}, {"arguments", std::move(arguments)}};
  // Without an id the member is left out, and the answer builders then generate one with their
  // provider's prefix.
  if (!id.empty()) call["id"] = id;
  return {{"tool_calls", Json::array({call})}};
}

// Use a status of 300 or more; answer treats a lower one as an ordinary reply and ignores the
// message.
Json error_reply(int status, const std::string& message, Json headers) {
  return {{"status", status}, {"error", message}, {"headers", std::move(headers)}};
}

// The handlers hold a reference to the simulator, so it must outlive its server.
void register_model_routes(PlatformSim& sim) {
  auto& srv = sim.server();
  srv.Post(std::string(kOpenAIPrefix) + "/v1/chat/completions",
           [&sim](const httplib::Request& req, httplib::Response& res) {
             answer(sim, "openai", model_in_body(req), req, res);
           });
  // Azure names the model by the deployment in the path, and Bedrock likewise by the path's model
  // id, so the name is taken from the route match; the other two read it from the body.
  srv.Post(std::string(kAzurePrefix) + R"(/openai/deployments/([^/]+)/chat/completions)",
           [&sim](const httplib::Request& req, httplib::Response& res) {
             answer(sim, "azure", req.matches[1], req, res);
           });
  srv.Post(std::string(kAnthropicPrefix) + "/v1/messages", [&sim](const httplib::Request& req, httplib::Response& res) {
    answer(sim, "anthropic", model_in_body(req), req, res);
  });
  srv.Post(std::string(kBedrockPrefix) + R"(/model/([^/]+)/invoke)",
           [&sim](const httplib::Request& req, httplib::Response& res) {
             answer(sim, "bedrock", req.matches[1], req, res);
           });
}

}  // namespace vt::sim
