#pragma once
// The simulated model services (OpenAI chat completions, Azure OpenAI,
// Anthropic messages, Bedrock InvokeModel with the Anthropic body). Each
// provider answers from its own script, a JSON list of replies taken first to
// last; an empty script answers "Simulated answer to: {last user text}".
//
// A reply is one of:
//   {"text": "..."}                                          a final answer
//   {"tool_calls": [{"name": "t", "arguments": {...}, "id": "optional"}],
//    "text": "optional text beside the calls"}               tool calls
//   {"status": 429, "error": "message", "headers": {"Retry-After": "2"}}
//                                                            an error answer in the provider's own format
//   {"raw": "not json"}                                      a body sent as is (status 200 unless given)
// Any reply may add "delay_ms" (answer late). An Anthropic request with
// "stream": true gets the reply as the streaming Messages API's events.
// With the seed's "sandbox_model", an empty script answers the requests of the
// node host's nodes by the rules of sim_brain.h.
// The seed may hold the scripts as {"models": {"openai": [...], ...}}.
// A request without the provider's key header (Anthropic: x-api-key or a
// bearer token) is refused with 401. Bedrock
// checks the SigV4 signature as AWS does and refuses with 403 (the error type
// in x-amzn-ErrorType): the key pair must be the built-in one below or one of
// the seed's "aws_credentials" ([{"access_key_id", "secret_access_key",
// "session_token" (optional)}]); a session token is required exactly when the
// pair has one; X-Amz-Date must be within five minutes of now, or of the
// seed's "aws_now" (seconds since 1970) when set.
// Every request that reaches a model endpoint is recorded with its body
// (model_requests); faults injected with PlatformSim::inject are answered
// before the endpoint and are not in this record.
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::sim {

class PlatformSim;
struct RecordedRequest;

inline constexpr const char* kModelProviders[] = {"openai", "azure", "anthropic", "bedrock"};
inline constexpr const char* kSimAwsAccessKeyId = "AKIAVELTRANESIM00001";
inline constexpr const char* kSimAwsSecretAccessKey = "sim/Secret+Access+Key/EXAMPLE0000000000000";

void set_model_script(PlatformSim& sim, const std::string& provider, Json replies);
void push_model_reply(PlatformSim& sim, const std::string& provider, Json reply);
// The replies not yet used.
Json model_script(PlatformSim& sim, const std::string& provider);

// The requests the model endpoints received, oldest first; `provider` empty: all.
std::vector<RecordedRequest> model_requests(PlatformSim& sim, const std::string& provider = "");
// The request targets (path and query) of the same requests exactly as they
// arrived, before any decoding.
std::vector<std::string> model_request_targets(PlatformSim& sim, const std::string& provider = "");

// Reply builders for scripts.
Json text_reply(const std::string& text);
Json tool_call_reply(const std::string& name, Json arguments, const std::string& id = "");
Json error_reply(int status, const std::string& message, Json headers = Json::object());

}  // namespace vt::sim
