#include "platform/crypto/fernet.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/test_support.h"

namespace vt::crypto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json vectors(const std::string& name) {
  std::ifstream in(vt::testing::source_dir() / "platform/crypto/testdata" / name);
  return json::parse(in);
}

TEST(Fernet, GeneratesThePublishedToken) {
  for (const auto& v : vectors("generate.json")) {
    auto f = Fernet::from_key(v["secret"].get<std::string>());
    ASSERT_TRUE(f);
    std::array<unsigned char, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) iv[i] = v["iv"][i].get<unsigned char>();
    EXPECT_EQ(f->encrypt_at(v["src"].get<std::string>(), 499162800, iv), v["token"].get<std::string>());
  }
}

TEST(Fernet, VerifiesThePublishedToken) {
  for (const auto& v : vectors("verify.json")) {
    auto f = Fernet::from_key(v["secret"].get<std::string>());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->decrypt(v["token"].get<std::string>()), v["src"].get<std::string>());
    EXPECT_EQ(f->timestamp_of(v["token"].get<std::string>()), 499162800u);
  }
}

// With no age limit only the two time-based vectors are readable.
TEST(Fernet, RejectsDamagedTokensButHasNoAgeLimit) {
  for (const auto& v : vectors("invalid.json")) {
    const std::string desc = v["desc"];
    auto f = Fernet::from_key(v["secret"].get<std::string>());
    ASSERT_TRUE(f);
    std::string error;
    auto plain = f->decrypt(v["token"].get<std::string>(), &error);
    if (desc == "expired TTL" || desc.rfind("far-future TS", 0) == 0) {
      EXPECT_EQ(plain, "") << desc;
    } else {
      EXPECT_FALSE(plain) << desc;
      EXPECT_FALSE(error.empty()) << desc;
    }
  }
}

TEST(Fernet, KeysMustBe32BytesOfUrlSafeBase64) {
  std::string key = Fernet::generate_key();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(Fernet::from_key(key));
  std::string error;
  for (std::string bad : {std::string(""), std::string("short"), key.substr(0, 40) + "====",
                          std::string(43, 'A') + "+", key + "AAAA"}) {
    EXPECT_FALSE(Fernet::from_key(bad, &error)) << bad;
  }
  EXPECT_EQ(error, "Fernet key must be 32 url-safe base64-encoded bytes.");
}

TEST(Fernet, RoundTripsAndRejectsAnotherKey) {
  auto a = Fernet::from_key(Fernet::generate_key());
  auto b = Fernet::from_key(Fernet::generate_key());
  for (std::string msg : {std::string(""), std::string("x"), std::string(16, 'y'), std::string("grüße 😀"),
                          std::string(70000, '\0')}) {
    auto token = a->encrypt(msg);
    ASSERT_TRUE(token);
    EXPECT_EQ(a->decrypt(*token), msg);
    EXPECT_FALSE(b->decrypt(*token));
  }
  // Two encryptions of one text differ (fresh IV).
  EXPECT_NE(a->encrypt("same"), a->encrypt("same"));
}

TEST(Base64, BothAlphabetsWithPaddingAndStrictDecoding) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  for (std::string bad : {"YWI", "Y===", "-_-_", "YW=I", "YWI=YWI=", "YW I"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_FALSE(base64url_decode("+/+/"));
}

// Interoperability with another application's Fernet: Python's cryptography
// from Debian, run as a real child process.
TEST(Fernet, InteroperatesWithPythonCryptographyBothWays) {
  const std::string python = "/usr/bin/python3";
  if (proc::find_executable(python).empty()) GTEST_SKIP() << "no " << python;
  const std::string key = Fernet::generate_key();
  auto ours = Fernet::from_key(key);
  const std::string message = "Grüße from C++ — 😀 & more";
  auto token = ours->encrypt(message);
  ASSERT_TRUE(token);

  // Python decrypts our token and answers with a token of its own.
  const char* script = R"(import json, sys
from cryptography.fernet import Fernet
req = json.load(sys.stdin)
f = Fernet(req["key"].encode())
plain = f.decrypt(req["token"].encode()).decode()
print(json.dumps({"plain": plain, "token": f.encrypt(("py:" + plain).encode()).decode()}))
)";
  json input = {{"key", key}, {"token", *token}};
  auto result = proc::default_launcher()->run({python, {"-c", script}}, 20s, input.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto answer = json::parse(result.out);
  EXPECT_EQ(answer["plain"], message);
  EXPECT_EQ(ours->decrypt(answer["token"].get<std::string>()), "py:" + message);
}

}  // namespace
}  // namespace vt::crypto
