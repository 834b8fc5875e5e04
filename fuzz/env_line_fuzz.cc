// .env lines, one per input line, through both readers: the settings
// store's and the environment merge's (quotes, escapes, export).
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "setup_config.h"

VT_FUZZ_TARGET(env_line_fuzz) {
  vt::fuzz::quiet_logs();
  std::string_view text = vt::fuzz::as_text(data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto entry = vt::SetupConfig::parse_env_line(text.substr(start, end - start));
    if (entry && entry->first.find('=') != std::string::npos) __builtin_trap();  // keys end at the first "="
    auto dotenv = vt::env::parse_dotenv_line(text.substr(start, end - start));
    if (dotenv && dotenv->first.empty()) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
