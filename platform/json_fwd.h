#pragma once
// The JSON type's name for headers that only pass values along (see
// platform/json.h for what the type is).
#include <nlohmann/json_fwd.hpp>

namespace vt {

using Json = nlohmann::ordered_json;

}  // namespace vt
