// app_config.json texts.
#include <cstdint>
#include <exception>
#include <unordered_set>

#include "fuzz/fuzz_support.h"
#include "setup_config.h"

VT_FUZZ_TARGET(app_config_fuzz) {
  vt::fuzz::quiet_logs();
  try {
    auto entries = vt::SetupConfig::parse_json_settings(vt::fuzz::as_text(data, size));
    std::unordered_set<std::string> keys;
    for (const auto& e : entries)
      if (!keys.insert(e.first).second) __builtin_trap();  // each key once
  } catch (const std::exception&) {
    // A load error: printed by the store, which keeps its defaults.
  }
  return 0;
}
