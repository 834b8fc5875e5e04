/*
 * Runs the sign-in against a scripted HTTP client, with no network. The fake client chooses its
 * answer by the address of the request and keeps a copy of each request, so a test can check both
 * what came back and what was sent. One test follows a full success through both calls; the other
 * walks a table of failures and compares the page text, the number of calls made and the error
 * lines logged.
 */
#include "sign_in_client.h"

#include <optional>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"

namespace vt {
namespace {
using namespace std::chrono_literals;

// The 1234 ms differs from the default of 15000, so finding it in a request proves that the
// setting was passed on. The first address must not be a prefix of the second, or the fake would
// give token calls the authentication answer.
const SignInSettings kSettings{"http://auth.test", "http://cloud.test", 1234ms};
// Each value is different, so tokens swapped between fields would show. The name is not used by
// the sign-in but must survive in the person's record.
const std::string kAuthOk = R"({"token":"ent","person":{"person_id":"p-1","person_token":"pt","name":"A"}})";

http::Response answer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The status keeps its initial value; sign_in looks at the transport result first and does not get
// as far as the status.
http::Response transport(http::ErrorKind kind, std::string message) {
  http::Response r;
  r.error = kind;
  r.error_message = std::move(message);
  return r;
}

// The two services, each giving its scripted answer (a refused connection
// when it has none); records what was sent.
struct FakeServices : http::Client {
  std::optional<http::Response> auth;
  std::optional<http::Response> token;
  // Copies, because the request is a local of the sending function and is gone once that returns.
  std::vector<http::Request> sent;

  http::Response send(const http::Request& request) override {
    // Recorded before the answer is chosen, so a call that then fails is counted too.
    sent.push_back(request);
    // An address that does not start with the authentication base counts as a token call, whatever
    // its path.
    const auto& scripted = request.url.rfind(kSettings.auth_base_url, 0) == 0 ? auth : token;
    return scripted.value_or(transport(http::ErrorKind::kConnection, "Connection refused"));
  }
};

TEST(SignInClient, TwoCallsBringBackTheTokensAndThePersonsRecord) {
  FakeServices http;
  http.auth = answer(200, kAuthOk);
  http.token = answer(200, R"({"token":"brv"})");
  // The byte FF cannot occur in valid UTF-8. The request body shows it as EF BF BD, the
  // replacement character; a strict dump would throw, and the sign-in would end in the general
  // failure text.
  auto result = sign_in(http, kSettings, "al\xff", "code");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->person_id, "p-1");
  EXPECT_EQ(result->brevane_token, "brv");
  EXPECT_EQ(result->enterprise_token, "ent");
  EXPECT_EQ(result->person_token, "pt");
  // Compared as parsed JSON, so spacing in the reply does not matter.
  EXPECT_EQ(result->person_info, Json::parse(kAuthOk)["person"]);

  // Fatal when it fails, because the checks below index both requests.
  ASSERT_EQ(http.sent.size(), 2u);
  const auto& auth = http.sent[0];
  EXPECT_EQ(auth.method, "POST");
  EXPECT_EQ(auth.url, "http://auth.test/api/auth/access-code");
  EXPECT_EQ(auth.timeout, 1234ms);
  EXPECT_EQ(auth.headers, (http::Fields{{"accept", "*/*"}, {"content-type", "application/json"}}));
  // Invalid UTF-8 is replaced, never sent raw.
  EXPECT_EQ(auth.body, "{\"username\":\"al\xEF\xBF\xBD\",\"access_code\":\"code\",\"resource\":\"veltrane\"}");
  const auto& token = http.sent[1];
  EXPECT_EQ(token.url, "http://cloud.test/node-secure-credentials/auth/token");
  EXPECT_EQ(token.timeout, 1234ms);
  EXPECT_EQ(token.headers, (http::Fields{{"accept", "application/json"}, {"Content-Type", "application/json"}}));
  // The enterprise token travels as "key" beside the person's token. Members come in the order
  // they were assigned, not sorted, so reordering the assignments changes this text.
  EXPECT_EQ(token.body, R"({"person_token":"pt","key":"ent"})");
}

// Refusals by a service reach the page without an error line, while transport trouble, malformed
// replies and values of a wrong type are logged with their cause.
TEST(SignInClient, EachFailureGivesThePageItsTextAndLogsTheCause) {
  const std::string network = "Network error during authentication. Please try again.";
  const std::string other = "Authentication failed. Please try again.";
  struct Case {
    std::string name;
    std::optional<http::Response> auth;
    std::optional<http::Response> token;  // none: the call must not be made
    std::string message;
    std::string log;  // the error line logged, "" for none
  };
  const auto ok = answer(200, kAuthOk);
  // A null person is present but not an object, so it is logged as malformed; an absent person
  // falls through to the missing-tokens text with no log. The wrong-type cases need both answers
  // because types are checked only after the token call: the number 5 is not empty, so it passes
  // the emptiness check and is refused as not being text.
  const std::vector<Case> cases = {
      {"refused", answer(401, "{}"), {}, "Invalid username or access code", ""},
      {"auth times out", transport(http::ErrorKind::kTimeout, "after 1234 ms"), {}, network,
       "Network error during authentication: the authentication service at http://auth.test/api/auth/access-code did not answer in time (after 1234 ms)"},
      {"auth unreachable", {}, {}, network,
       "Network error during authentication: cannot reach the authentication service at "
       "http://auth.test/api/auth/access-code (Connection refused)"},
      {"auth not JSON", answer(200, "<html>"), {}, network,
       "Network error during authentication: the authentication service's reply is not JSON"},
      {"auth a list", answer(200, "[1]"), {}, other,
       "Authentication error: the authentication reply is not a JSON object"},
      {"person null", answer(200, R"({"token":"t","person":null})"), {}, other,
       "Authentication error: 'person' is null, not an object"},
      {"person a list", answer(200, R"({"token":"t","person":[]})"), {}, other,
       "Authentication error: 'person' is a list, not an object"},
      {"no person", answer(200, R"({"token":"t"})"), {}, "Authentication failed - missing tokens or person ID", ""},
      {"token call refused", ok, answer(403, "{}"), "Failed to get Brevane token", ""},
      {"empty token", ok, answer(200, R"({"token":""})"), "Failed to get Brevane token", ""},
      {"token call times out", ok, transport(http::ErrorKind::kTimeout, "late"), network,
       "Network error during authentication: the cloud service at "
       "http://cloud.test/node-secure-credentials/auth/token did not answer in time (late)"},
      {"token reply not JSON", ok, answer(200, "oops"), network,
       "Network error during authentication: the cloud service's token reply is not JSON"},
      {"token reply a text", ok, answer(200, R"("t")"), other,
       "Authentication error: the token reply is not a JSON object"},
      {"token a number", ok, answer(200, R"({"token":5})"), "Failed to update runtime credentials",
       "Failed to update runtime credentials: BREVANE_TOKEN must be text, not a number"},
      {"person ID a flag", answer(200, R"({"token":"t","person":{"person_id":true,"person_token":"pt"}})"),
       answer(200, R"({"token":"b"})"), "Failed to update runtime credentials",
       "Failed to update runtime credentials: PERSON_ID must be text, not a flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new fake for each case, so that log lines and requests of an earlier one
    // are not counted again.
    log::Capture capture;
    FakeServices http;
    http.auth = c.auth;
    http.token = c.token;
    auto result = sign_in(http, kSettings, "alice", "code");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    // A scripted token answer doubles as the expectation that the second call is made: two
    // requests with it, one without.
    EXPECT_EQ(http.sent.size(), c.token ? 2u : 1u) << "no token call after a failed authentication";
    // Only error records are collected, since the information line logged before the token call
    // would otherwise upset the comparison.
    std::vector<std::string> errors;
    for (const auto& r : capture.records())
      if (r.level == spdlog::level::err) errors.push_back(r.message);
    // The whole list is compared, so a cause logged twice fails as surely as a missing one, and an
    // empty expected text means that no error may be logged.
    EXPECT_EQ(errors, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

}  // namespace
}  // namespace vt
