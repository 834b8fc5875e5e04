// Bodies of the node API's requests: parsed as the routes parse them, then
// the identifiers and texts the routes take from them.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "node_api.h"
#include "platform/json_parse.h"

VT_FUZZ_TARGET(node_api_body_fuzz) {
  vt::fuzz::quiet_logs();
  auto body = vt::parse_json(vt::fuzz::as_text(data, size), false);
  if (body.is_discarded()) return 0;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      (void)vt::whole_number_id(value);
      (void)vt::in_progress_note_text(value);
    }
    (void)vt::result_note_text(nlohmann::ordered_json(body));
  } else {
    (void)vt::whole_number_id(body);
  }
  return 0;
}
