// Bodies of the node API's requests: parsed as the routes parse them, then
// the identifiers and texts the routes take from them. The parse is also
// checked against the library's own reader: within the nesting limit both
// must build the same value, or both refuse the text.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "node_api.h"
#include "platform/json.h"
#include "platform/json_parse.h"

VT_FUZZ_TARGET(node_api_body_fuzz) {
  vt::fuzz::quiet_logs();
  const auto text = vt::fuzz::as_text(data, size);
  auto body = vt::parse_json(text, false);
  if (vt::json_depth_violation(text) == std::string_view::npos) {
    const auto library = vt::Json::parse(text, nullptr, false);
    if (body.is_discarded() != library.is_discarded() || (!body.is_discarded() && body != library))
      __builtin_trap();
  }
  if (body.is_discarded()) return 0;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      (void)vt::whole_number_id(value);
      (void)vt::in_progress_note_text(value);
    }
    (void)vt::result_note_text(vt::Json(body));
  } else {
    (void)vt::whole_number_id(body);
  }
  return 0;
}
