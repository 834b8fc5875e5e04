// Fernet tokens, in their text form and in the split form stored with
// conversation messages ({"iv", "cipher", "tag"}, standard Base64 each).
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/crypto/fernet.h"
#include "platform/json_parse.h"
#include "services/autopilot_service/supabase_state_service.h"

namespace {
constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
}

#ifdef VELTRANE_FUZZ_BUILD
// libFuzzer calls this once before the first input, so the key is in the environment before the
// target builds its static store.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ENCRYPTION_KEY", kKey, 1);
  return 0;
}
#endif

VT_FUZZ_TARGET(fernet_fuzz) {
  vt::fuzz::quiet_logs();
  static const auto fernet = vt::crypto::Fernet::from_key(kKey);
  // The client has no answers to give, so a request from the store would get a connection error
  // and stay in the process.
  static const vt::SupabaseStateService store("http://127.0.0.1:9", "fuzz-key",
                                              std::make_shared<vt::fuzz::ScriptedHttp>(
                                                  std::vector<vt::http::Response>{}));
  std::string_view text = vt::fuzz::as_text(data, size);
  auto plain = fernet->decrypt(text);
  (void)fernet->timestamp_of(text);
  if (plain) {
    // Whatever decrypts must survive a round trip.
    auto again = fernet->encrypt(*plain);
    // Encryption draws a fresh IV, so two tokens for one text differ; the comparison is between
    // decrypted texts.
    if (!again || fernet->decrypt(*again) != plain) __builtin_trap();
  }
  // The comparison is between decoded bytes, not spellings, because the URL-safe form encodes back
  // to different text.
  for (auto decoded : {vt::crypto::base64_decode(text), vt::crypto::base64url_decode(text)})
    if (decoded && vt::crypto::base64_decode(vt::crypto::base64_encode(*decoded)) != decoded) __builtin_trap();
  // Text that is not JSON comes back discarded instead of throwing.
  auto row = vt::parse_json(text, false);
  if (!row.is_discarded()) (void)store.decrypt_message_row(row);
  return 0;
}
