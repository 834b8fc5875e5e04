#pragma once
// Sign-in of a person through the enterprise authentication service (user
// name and access code for a token and the person's record), then the cloud's
// credential service (that token for the Brevane token). Two POSTs with JSON
// bodies over the injected HTTP client; nothing here touches a page, a
// session or the environment.
#include <chrono>
#include <string>

#include "platform/json.h"
#include "platform/status.h"

namespace vt {

namespace http {
class Client;
}

struct SignInSettings {
  std::string auth_base_url;         // the enterprise authentication service
  std::string credentials_base_url;  // the cloud's credential service
  std::chrono::milliseconds timeout{15000};  // each of the two calls
};

// What a successful sign-in brings back. The two runtime credentials are
// checked to be texts; the other tokens are kept as the services sent them.
struct SignedIn {
  Json enterprise_token;
  Json person_token;
  Json person_info;  // the authentication service's `person` object
  std::string person_id;
  std::string brevane_token;
};

// Failures carry the text the sign-in page shows: the services' refusals
// ("Invalid username or access code", ...) as they are; a service that cannot
// be reached or answers garbage as one of two general texts, with the cause
// logged (never a token). Invalid UTF-8 in the form texts is replaced, not sent.
Result<SignedIn> sign_in(http::Client& http, const SignInSettings& settings, const std::string& username,
                         const std::string& access_code);

}  // namespace vt
