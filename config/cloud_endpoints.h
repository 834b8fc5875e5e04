#pragma once
// Base URLs of the outside services. Each is a setting: the environment first,
// then app_config.json, then a default on the reserved .example domain, so that
// nothing leaves this machine until a user sets real addresses.
#include <string>

namespace vt::endpoints {

// The cloud platform service's fixed default base URL (BREVANE_DEFAULT_BASE_URL
// overrides it; used where the configured BREVANE_BASE_URL is not).
std::string brevane_default_base_url();
// The second base URL of the cloud platform service (credentials, token).
std::string brevane_credentials_base_url();
// The enterprise authentication service.
std::string enterprise_auth_base_url();

// Reads `key` from the environment, then the settings store, else `fallback`.
std::string setting(const std::string& key, const std::string& fallback);

}  // namespace vt::endpoints
