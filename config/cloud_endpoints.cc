/*
 * Resolves each service base URL afresh on every call through one shared lookup; no result is kept
 * here.
 */
#include "config/cloud_endpoints.h"

#include "platform/env.h"
#include "setup_config.h"

namespace vt::endpoints {

std::string setting(const std::string& key, const std::string& fallback) {
  // A variable that is set but empty counts as unset, and so does an empty stored value below.
  if (auto v = env::get(key); v && !v->empty()) return *v;
  std::string stored = get_config().get(key, "");
  return stored.empty() ? fallback : stored;
}

std::string brevane_default_base_url() {
  return setting("BREVANE_DEFAULT_BASE_URL", kDefaultBrevaneBaseUrl);
}

std::string brevane_credentials_base_url() {
  return setting("BREVANE_CREDENTIALS_BASE_URL", "https://credentials.brevane.example");
}

std::string enterprise_auth_base_url() {
  return setting("ENTERPRISE_AUTH_BASE_URL", "https://auth.enterprise.example");
}

}  // namespace vt::endpoints
