// What the browser writes on its DevTools pipe: NUL-ended JSON messages,
// arriving in pieces of any size.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/json.h"

VT_FUZZ_TARGET(devtools_frames_fuzz) {
  std::string_view bytes = vt::fuzz::as_text(data, size);
  // The first byte picks the piece size, so that a message split across reads
  // is framed as one.
  const size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 64;
  if (!bytes.empty()) bytes.remove_prefix(1);
  std::string buffer;
  std::vector<vt::Json> messages;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t from = buffer.size();
    buffer.append(bytes.substr(at, piece));
    vt::browser::devtools::take_messages(buffer, from, messages);
  }
  for (const auto& m : messages) {  // as the pipe's reader looks at them
    if (!m.is_object()) continue;
    if (m.contains("id") && m["id"].is_number_integer()) (void)m["id"].get<long long>();
    if (m.contains("method")) (void)m["method"].dump();
  }
  if (buffer.find('\0') != std::string::npos) __builtin_trap();  // every whole message was taken
  return 0;
}
