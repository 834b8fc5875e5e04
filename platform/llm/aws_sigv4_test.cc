/*
 * Tests request signing from the inside out. Known inputs are signed and compared with fixed
 * signatures, a table checks how paths are canonicalised, and one request is signed in place and
 * read back through parse_authorization. The fixture then sends whole chat-model calls to a
 * simulator that verifies signatures, so the key selection in make_chat_model is exercised
 * together with the signer. One fixture test has botocore recompute the accepted signatures, and
 * the other checks the errors for refused requests. The two suites with fixed inputs need neither
 * network nor environment.
 */
#include "platform/llm/aws_sigv4.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"

namespace vt::llm::sigv4 {
namespace {
using namespace std::chrono_literals;

// The published AWS SigV4 test suite: its fixed key pair, time, region and
// service, and the cases that apply to a non-S3 service signing headers (not
// presigned URLs). Expected signatures are the suite's .authz values.
TEST(SigV4Suite, PublishedCasesSignAsPublished) {
  // The session token is empty here and is filled in per case on a copy, so cases without one sign
  // as a permanent key pair does.
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  struct Case {
    std::string name;
    std::string method;
    // Decoded pairs, deliberately not in sorted order in some cases: Param2 is given before
    // Param1, and the expected signature holds only if signing sorts them first.
    http::Fields query;
    http::Fields headers;  // besides Host and X-Amz-Date
    std::string body;
    // Goes both into the signed headers and into the credentials; empty means that the case has
    // neither.
    std::string session_token;
    std::string signature;
  } cases[] = {
      {"get-vanilla", "GET", {}, {}, "", "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", {}, {}, "", "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, "", "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", {{"Param1", "value1"}}, {}, "", "",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla-query", "POST", {{"Param1", "value1"}}, {}, "", "",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"get-vanilla-utf8-query", "GET", {{"\xe1\x88\xb4", "bar"}}, {}, "", "",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-vanilla-query-order-encoded", "GET",
       {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xe1\x88\xb4", "Value1"}}, {}, "", "",
       "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
      {"post-header-key-sort", "POST", {}, {{"My-Header1", "value1"}}, "", "",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"get-header-value-trim", "GET", {}, {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "", "",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded", "POST", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1", "", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-vanilla-with-session-token", "GET", {}, {}, "",
       "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.method = c.method;
    in.path = "/";
    in.query = c.query;
    // sign() covers the headers it is handed, so Host and X-Amz-Date have to be listed here. The
    // date is given a second time as amz_date, and the two must agree, since one enters the
    // canonical request and the other the string to sign.
    in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    in.headers.insert(in.headers.end(), c.headers.begin(), c.headers.end());
    // An empty token must not become an empty header: its name would join the signed headers and
    // change the signature of every case without a token.
    if (!c.session_token.empty()) in.headers.emplace_back("X-Amz-Security-Token", c.session_token);
    // An empty body still has a hash, that of zero bytes; the field is not left blank for GET.
    in.payload_hash = sha256_hex(c.body);
    in.amz_date = "20150830T123600Z";
    in.region = "us-east-1";
    in.service = "service";
    Credentials creds = suite;
    creds.session_token = c.session_token;
    Signature s = sign(in, creds);
    // A wrong signature says nothing about its cause, so a failure prints the canonical request,
    // where a badly sorted or encoded part can be seen.
    EXPECT_EQ(s.signature, c.signature) << s.canonical_request;
    // The scope date 20150830 is the first eight characters of the amz_date. The header list is
    // copied from the result, so this checks the layout of the value; the list itself is covered
    // by the signature above.
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                               "SignedHeaders=" + s.signed_headers + ", Signature=" + c.signature);
  }
}

// The path as it goes on the wire is encoded once more, segment by segment,
// after dot segments and empty segments are removed (the suite's
// normalize-path cases take their raw paths as the wire path).
TEST(SigV4Suite, CanonicalUriEncodesTheWirePathAgain) {
  // The first row shows the second encoding: the "%" of "%3A" becomes "%25", which gives "%253A".
  // Raw UTF-8 bytes and spaces, not yet encoded in their rows, come out encoded once.
  struct Case {
    std::string wire;
    std::string canonical;
  } cases[] = {
      {"/model/us.anthropic.claude-sonnet-4-20250514-v1%3A0/invoke",
       "/model/us.anthropic.claude-sonnet-4-20250514-v1%253A0/invoke"},
      {"/", "/"},
      {"", "/"},
      {"/\xe1\x88\xb4", "/%E1%88%B4"},            // get-utf8
      {"/example space/", "/example%20space/"},  // get-space
      {"//example//", "/example/"},              // get-slashes
      {"/example/..", "/"},                      // get-relative
      {"/example1/example2/../..", "/"},         // get-relative-relative
      {"/./", "/"},                              // get-slash-dot-slash
      {"/example/.", "/example"},                // get-slash-pointless-dot
      {"/-._~a+b=c", "/-._~a%2Bb%3Dc"},
  };
  // A trailing slash survives in "//example//", which gives "/example/", but "/example/." ends
  // without one as "/example". An empty path becomes "/", as does one whose dot segments cancel
  // everything.
  for (const auto& c : cases) EXPECT_EQ(canonical_uri(c.wire), c.canonical) << c.wire;
}

// Covers what sign_request changes in the request: the headers it adds or replaces, the query it
// moves into the URL, and which headers it leaves out of the signature.
TEST(SigV4, SignRequestAddsTheHeadersAndSignsTheQueryAsSent) {
  http::Request req;
  req.method = "POST";
  req.url = "https://bedrock-runtime.eu-west-1.amazonaws.com/model/a%3Ab/invoke";
  req.query = {{"x y", "1/2"}};
  // The stale Authorization value stands for a request that is signed a second time; it has to be
  // replaced, and must not appear among the signed headers.
  req.header("Accept", "application/json").header("User-Agent", "ours").header("Authorization", "stale");
  // The body has to be in place before signing, because the signature covers its hash.
  // Content-Type is expected in the signed list below although the test does not set it by name.
  req.json(Json{{"k", 1}});
  // 1767225600 seconds after the epoch is 2026-01-01 00:00:00 UTC, hence 20260101T000000Z in
  // X-Amz-Date and 20260101 in the scope.
  sign_request(req, {"AKID", "secret", "tok"}, "eu-west-1", "bedrock", std::chrono::system_clock::time_point{1767225600s});
  // The space becomes "%20" rather than "+", and the slash inside the value becomes "%2F". The
  // path keeps its single "%3A", since the second encoding belongs to the canonical request and
  // not to the wire.
  EXPECT_EQ(req.url, "https://bedrock-runtime.eu-west-1.amazonaws.com/model/a%3Ab/invoke?x%20y=1%2F2");
  // The pairs now live in the URL; left here as well, they could be sent twice and the request
  // would no longer match its signature.
  EXPECT_TRUE(req.query.empty());
  // Returns the header's value, or an empty string when it is absent, and fails the test when the
  // name occurs twice, as it would if the stale Authorization had been kept beside the new one.
  auto header = [&](const std::string& name) {
    std::string found;
    int count = 0;
    for (const auto& [k, v] : req.headers)
      if (k == name) found = v, ++count;
    EXPECT_LE(count, 1) << name;
    return found;
  };
  EXPECT_EQ(header("X-Amz-Date"), "20260101T000000Z");
  EXPECT_EQ(header("X-Amz-Security-Token"), "tok");
  auto auth = parse_authorization(header("Authorization"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->access_key_id, "AKID");
  EXPECT_EQ(auth->date, "20260101");
  EXPECT_EQ(auth->region, "eu-west-1");
  EXPECT_EQ(auth->service, "bedrock");
  // Names are in lower case and sorted, as the canonical request needs them. Host comes from the
  // URL, and neither authorization nor user-agent is in the list.
  EXPECT_EQ(auth->signed_headers,
            (std::vector<std::string>{"accept", "content-type", "host", "x-amz-date", "x-amz-security-token"}));
  EXPECT_EQ(header("User-Agent"), "ours");  // sent, not signed
  EXPECT_FALSE(parse_authorization("Bearer x"));
  // The scheme and the credential scope are complete here, but SignedHeaders is missing, and that
  // alone makes the result nullopt.
  EXPECT_FALSE(parse_authorization("AWS4-HMAC-SHA256 Credential=AKID/20260101/r/s/aws4_request, Signature=ab"));
}

// Bedrock through the simulator, which checks signatures as AWS does; the
// signature of every request it accepted is recomputed by an independent
// signer (Debian's botocore) from the request as it arrived.
class BedrockSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    // Registers a temporary key with its token; the simulator's built-in pair stays usable beside
    // it. The slashes, plus signs and equals signs in the values would show up any step that
    // encodes or alters them.
    sim_.with_data([](Json& d) {
      d["aws_credentials"] = Json::array({{{"access_key_id", "ASIATEMPORARY0000001"},
                                           {"secret_access_key", "temporary/secret+key"},
                                           {"session_token", "FwoGZXIvYXdzE//token+with/slashes=="}}});
    });
    // make_chat_model falls back to these variables, so values from the machine running the tests
    // could otherwise supply keys, a token or a region.
    env_.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY").unset("AWS_SESSION_TOKEN").unset("AWS_REGION")
        .unset("AWS_DEFAULT_REGION").unset("BEDROCK_ENDPOINT_URL");
  }

  // Leaves the keys empty, so that a test either sets them or lets them come from the environment.
  // The colon in the model ID forces a "%3A" in the path, and without retries each call sends one
  // request. No clock is set, so signing uses the real time.
  ProviderConfig config() {
    ProviderConfig c;
    c.provider = "bedrock";
    c.model = "us.anthropic.claude-sonnet-4-20250514-v1:0";
    c.base_url = sim_.url(sim::kBedrockPrefix);
    c.aws_region = "eu-west-1";
    c.max_retries = 0;
    return c;
  }

  ChatResult ask(const ProviderConfig& c) {
    auto model = make_chat_model(c, http::default_client());
    EXPECT_TRUE(model) << model.error();
    // If no model could be built, the default ChatResult has ok false, so the caller's own check
    // fails as well instead of a null model being used.
    return model ? (*model)->invoke({Message::user("hi")}, {}, {}) : ChatResult{};
  }

  sim::PlatformSim sim_;
  env::ScopedEnv env_;
};

TEST_F(BedrockSigningTest, AcceptedSignaturesAgreeWithBotocore) {
  const std::string python = "/usr/bin/python3";
  if (proc::find_executable(python).empty()) GTEST_SKIP() << "no " << python;
  // Importing the module in a separate run tells a missing package, which skips the test, from a
  // failure of the real script, which must fail it.
  auto probe = proc::default_launcher()->run({python, {"-c", "import botocore.auth"}}, 20s, "");
  if (probe.exit_code != 0) GTEST_SKIP() << "python3-botocore is not installed";

  // Keys given by the caller, then keys and session token from the environment.
  ProviderConfig given = config();
  given.aws_access_key_id = sim::kSimAwsAccessKeyId;
  given.aws_secret_access_key = sim::kSimAwsSecretAccessKey;
  ChatResult r = ask(given);
  ASSERT_TRUE(r.ok) << r.error;
  // Set after the first call, so request 0 carries the caller's keys and request 1 the
  // environment's. config() leaves both keys empty, which is what lets the environment's token be
  // used.
  env_.set("AWS_ACCESS_KEY_ID", "ASIATEMPORARY0000001")
      .set("AWS_SECRET_ACCESS_KEY", "temporary/secret+key")
      .set("AWS_SESSION_TOKEN", "FwoGZXIvYXdzE//token+with/slashes==");
  r = ask(config());
  ASSERT_TRUE(r.ok) << r.error;

  auto received = sim::model_requests(sim_, "bedrock");
  // The targets keep the path as it was sent, with "%3A". botocore encodes the path again when it
  // signs, so a decoded path would give it a different canonical request.
  auto targets = sim::model_request_targets(sim_, "bedrock");
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(targets.size(), 2u);
  Json requests = Json::array();
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& rec = received[i];
    auto auth = parse_authorization(rec.header("Authorization"));
    ASSERT_TRUE(auth);
    Json headers = Json::object();
    // Just the signed headers are handed over: botocore would sign others that the transport
    // added, and the signatures would differ. The keys are the lower-case names from the list,
    // which the script relies on for x-amz-date.
    for (const auto& name : auth->signed_headers) headers[name] = rec.header(name);
    const bool temporary = auth->access_key_id == "ASIATEMPORARY0000001";
    requests.push_back({{"method", rec.method},
                        {"url", sim_.base_url() + targets[i]},
                        {"headers", headers},
                        {"body", rec.body},
                        {"access_key", auth->access_key_id},
                        {"secret", temporary ? "temporary/secret+key" : sim::kSimAwsSecretAccessKey},
                        {"token", temporary ? Json("FwoGZXIvYXdzE//token+with/slashes==") : Json(nullptr)},
                        {"region", auth->region},
                        {"service", auth->service},
                        {"signature", auth->signature}});
  }
  EXPECT_EQ(targets[0], "/bedrock/model/us.anthropic.claude-sonnet-4-20250514-v1%3A0/invoke");
  EXPECT_EQ(received[0].header("X-Amz-Security-Token"), "");
  EXPECT_EQ(received[1].header("X-Amz-Security-Token"), "FwoGZXIvYXdzE//token+with/slashes==");

  // Calls the signing steps one by one instead of add_auth, which would stamp the request with the
  // current time. The timestamp comes from the request's own x-amz-date, so both signers work with
  // the same instant.
  const char* script = R"(import json, sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for r in json.load(sys.stdin):
    req = AWSRequest(method=r["method"], url=r["url"], headers=r["headers"], data=r["body"].encode())
    auth = SigV4Auth(Credentials(r["access_key"], r["secret"], r["token"]), r["service"], r["region"])
    req.context["timestamp"] = r["headers"]["x-amz-date"]
    canonical = auth.canonical_request(req)
    out.append({"signature": auth.signature(auth.string_to_sign(req, canonical), req), "canonical": canonical})
print(json.dumps(out))
)";
  auto result = proc::default_launcher()->run({python, {"-c", script}}, 30s, requests.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Json answers = Json::parse(result.out);
  ASSERT_EQ(answers.size(), requests.size());
  // The script answers in input order, so equal indexes belong together. On a mismatch botocore's
  // canonical request is printed for comparison with ours.
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i]["signature"], requests[i]["signature"]) << answers[i]["canonical"].get<std::string>();
}

// What AWS answers to requests it does not accept, and the stray session
// token of the environment that must not travel with the caller's keys.
TEST_F(BedrockSigningTest, RefusalsAreThoseOfAws) {
  ProviderConfig good = config();
  good.aws_access_key_id = sim::kSimAwsAccessKeyId;
  good.aws_secret_access_key = sim::kSimAwsSecretAccessKey;
  // The caller's keys are set, so make_chat_model must not pick up this token; with it, the
  // permanent key would be refused, as one of the cases below shows.
  env_.set("AWS_SESSION_TOKEN", "stray-token-of-another-login");
  ChatResult r = ask(good);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(sim::model_requests(sim_, "bedrock").back().header("X-Amz-Security-Token"), "");

  const std::string mismatch =
      "Bedrock API error (HTTP 403): The request signature we calculated does not match the signature you provided. "
      "Check your AWS Secret Access Key and signing method. Consult the service documentation for details.";
  const std::string invalid_token = "Bedrock API error (HTTP 403): The security token included in the request is invalid.";
  // Each change is applied to a fresh copy of the accepted configuration, so one thing differs at
  // a time. A known key with a wrong secret gives the mismatch message; an unknown key or a wrong
  // or missing token gives the invalid-token one.
  struct Case {
    std::string name;
    std::function<void(ProviderConfig&)> change;
    std::string error;
  } cases[] = {
      {"wrong secret", [](ProviderConfig& c) { c.aws_secret_access_key += "x"; }, mismatch},
      {"unknown key", [](ProviderConfig& c) { c.aws_access_key_id = "AKIAUNKNOWN000000000"; }, invalid_token},
      {"token with a permanent key", [](ProviderConfig& c) { c.aws_session_token = "tok"; }, invalid_token},
      {"temporary key without its token",
       [](ProviderConfig& c) {
         c.aws_access_key_id = "ASIATEMPORARY0000001";
         c.aws_secret_access_key = "temporary/secret+key";
       },
       invalid_token},
      {"signed an hour ago",
       [this](ProviderConfig&) {
         // Moves the simulator's clock an hour ahead instead of the signer's back. The shift stays
         // in the shared simulator, so this case has to be the last: later ones would be an hour
         // late too.
         sim_.with_data([](Json& d) {
           d["aws_now"] = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() + 1h).time_since_epoch())
                              .count();
         });
       },
       "Bedrock API error (HTTP 403): Signature expired: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfig changed = good;
    c.change(changed);
    r = ask(changed);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.http_status, 403);
    // Compares a prefix, because the expiry message continues with text that changes from run to
    // run.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace vt::llm::sigv4
