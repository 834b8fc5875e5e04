#pragma once
// Helpers of the node API routes (node_api.cc), exposed for tests and for the
// program that builds the node host.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vt {

struct NodeApiSettings {
  size_t background_workers = 8;   // node tasks running at once
  size_t background_queue = 1000;  // node tasks waiting; more are refused
};

// NODE_API_BACKGROUND_WORKERS and NODE_API_BACKGROUND_QUEUE from the
// environment (the node host copies its settings there), else the defaults.
NodeApiSettings node_api_settings_from_env();

// An event or task ID as a whole number: a JSON number cut to its whole part,
// or a text holding a decimal whole number, blanks around it allowed.
// nullopt with `error` set otherwise.
std::optional<long long> whole_number_id(const nlohmann::json& value, std::string* error);

// The note text made from a dispatch result: the first non-empty of
// `response`, `message` and `result`, else the whole record as JSON text.
std::string result_note_text(const nlohmann::ordered_json& result);

// The first note of a background request.
std::string in_progress_note_text(const nlohmann::json& task_id);

// The longest node ID that /api/node/register accepts.
inline constexpr size_t kMaxNodeIdBytes = 256;

// The `message` of the 202 answer.
extern const char* const kExtendedAcceptedMessage;

}  // namespace vt
