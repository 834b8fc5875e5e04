#pragma once
// Base URLs of the outside services. Each is a setting: the environment first,
// then app_config.json, then a default on the reserved .example domain, so that
// nothing leaves this machine until a user sets real addresses.
#include <string>
#include <vector>

namespace vt::endpoints {

// The cloud platform service's fixed default base URL (BREVANE_DEFAULT_BASE_URL
// overrides it; used where the configured BREVANE_BASE_URL is not).
std::string brevane_default_base_url();
// The second base URL of the cloud platform service (credentials, token).
std::string brevane_credentials_base_url();
// The enterprise authentication service.
std::string enterprise_auth_base_url();

// The settings of the sign-in services (ENTERPRISE_AUTH_BASE_URL,
// BREVANE_CREDENTIALS_BASE_URL) whose address is still a default on the
// reserved .example domain, which no sign-in can reach; empty when both are set.
std::vector<std::string> sign_in_settings_left_at_defaults();

// Reads `key` from the environment, then the settings store, else `fallback`.
std::string setting(const std::string& key, const std::string& fallback);

}  // namespace vt::endpoints
