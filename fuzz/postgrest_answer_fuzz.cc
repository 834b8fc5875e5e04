// Answers of the state store (PostgREST): the same body to each read.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/json.h"
#include "services/autopilot_service/supabase_state_service.h"

#ifdef VELTRANE_FUZZ_BUILD
// libFuzzer runs this once before the first input, so the key is set before a store is built.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ENCRYPTION_KEY", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=", 1);
  return 0;
}
#endif

VT_FUZZ_TARGET(postgrest_answer_fuzz) {
  vt::fuzz::quiet_logs();
  if (size < 1) return 0;
  // The first byte picks the status: 0 to 199 give 200, 200 to 229 give 201, and the rest give an
  // error. For example 230 gives 400 + 10 = 410, and 255 gives 400 + 35 = 435.
  int status = data[0] < 200 ? 200 : data[0] < 230 ? 201 : 400 + data[0] % 110;
  std::string body(vt::fuzz::as_text(data + 1, size - 1));
  // Nine store calls follow, and the twelve copies leave some room for calls that send more than
  // one request. Once they are used up, the client reports a refused connection.
  std::vector<vt::http::Response> answers(12, vt::fuzz::ScriptedHttp::answer(status, body));
  auto http = std::make_shared<vt::fuzz::ScriptedHttp>(std::move(answers));
  vt::SupabaseStateService store("http://127.0.0.1:9", "fuzz-key", http);
  (void)store.get_all_states();
  (void)store.test_connection();
  (void)store.get_node_host_autopilot_info("p1");
  (void)store.get_node_events_by_person("p1");
  (void)store.get_node_notes_by_event(vt::Json(5));
  (void)store.get_recent_notes_by_task(vt::Json("t"), 5);
  (void)store.get_autopilot_chat_session(vt::Json(1), "p1");
  (void)store.get_conversation_history("s1", 10);
  (void)store.mark_state_completed("Data gathering");
  return 0;
}
