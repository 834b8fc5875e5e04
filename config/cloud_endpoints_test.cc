/*
 * Runs sign_in_settings_left_at_defaults over a table of authentication addresses. The credentials
 * address is set to an ordinary host each time, so only ENTERPRISE_AUTH_BASE_URL can be listed.
 */
#include "config/cloud_endpoints.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace vt::endpoints {
namespace {

TEST(CloudEndpoints, sign_in_settings_on_the_example_domain_count_as_left_at_defaults) {
  struct Case {
    std::string auth_url;
    bool left;
  };
  // The host alone decides: letter case, a user, a port and a trailing dot change nothing, while
  // "example" in the path or before ".com" does not count.
  const std::vector<Case> cases = {
      {"", true},  // unset: the built-in placeholder
      {"https://auth.enterprise.example", true},
      {"http://user@auth.EXAMPLE.:8443/login", true},
      {"https://example", true},
      {"https://auth.example.com", false},
      {"https://login.corp.test/example", false},
      {"http://127.0.0.1:5002/auth", false},
  };
  for (const auto& c : cases) {
    env::ScopedEnv env;
    env.set("BREVANE_CREDENTIALS_BASE_URL", "https://cloud.corp.test");
    if (c.auth_url.empty()) env.unset("ENTERPRISE_AUTH_BASE_URL");
    else env.set("ENTERPRISE_AUTH_BASE_URL", c.auth_url);
    EXPECT_EQ(sign_in_settings_left_at_defaults(),
              c.left ? std::vector<std::string>{"ENTERPRISE_AUTH_BASE_URL"} : std::vector<std::string>{})
        << c.auth_url;
  }
}

}  // namespace
}  // namespace vt::endpoints
