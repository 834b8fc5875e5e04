#include "config/cloud_endpoints.h"

#include <cctype>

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

namespace {

// True when the URL's host is a name under the reserved "example" top-level domain.
bool on_example_domain(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.erase(colon);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "example" || host.ends_with(".example");
}

}  // namespace

std::vector<std::string> sign_in_settings_left_at_defaults() {
  std::vector<std::string> left;
  if (on_example_domain(enterprise_auth_base_url())) left.push_back("ENTERPRISE_AUTH_BASE_URL");
  if (on_example_domain(brevane_credentials_base_url())) left.push_back("BREVANE_CREDENTIALS_BASE_URL");
  return left;
}

}  // namespace vt::endpoints
