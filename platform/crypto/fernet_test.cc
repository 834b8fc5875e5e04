/*
 * Checks the token and Base64 code against stored vectors, against itself and against Python's
 * cryptography package. The vector tests build tokens with encrypt_at, because encrypt reads the
 * clock and draws an IV, so its output cannot be compared with a constant. The two Python tests
 * trade keys and tokens as JSON over a child's stdin and stdout, and are skipped where the
 * interpreter is not found.
 */
#include "platform/crypto/fernet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/json.h"
#include "platform/process.h"
#include "tests/test_support.h"

namespace vt::crypto {
namespace {
using namespace std::chrono_literals;

// Returned by value: the loops below range over the call itself, which keeps the document alive
// until the loop ends. Indexing the result inside a loop header could leave a reference into a
// destroyed temporary.
Json vectors(const std::string& name) {
  std::ifstream in(vt::testing::source_dir() / "platform/crypto/testdata" / name);
  return Json::parse(in);
}

TEST(Fernet, GeneratesThePublishedToken) {
  for (const auto& v : vectors("generate.json")) {
    auto f = Fernet::from_key(v["secret"].get<std::string>());
    ASSERT_TRUE(f);
    std::array<unsigned char, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) iv[i] = v["iv"][i].get<unsigned char>();
    // Comparing the whole text covers header layout, padding, HMAC and Base64 at once; a single
    // wrong byte in the signed part also changes the signature.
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
    auto plain = f->decrypt(v["token"].get<std::string>());
    // rfind from position 0 can match only at the start, so this is a prefix test: the far-future
    // description may go on after these words, while the other must match in full.
    if (desc == "expired TTL" || desc.rfind("far-future TS", 0) == 0) {
      // An empty message still fills one padding block, so its token holds 25 + 16 + 32 = 73
      // bytes, the smallest size verified_payload_ lets through.
      EXPECT_EQ(plain, "") << desc;
    } else {
      EXPECT_FALSE(plain) << desc;
      EXPECT_FALSE(plain.error().empty()) << desc;
    }
  }
}

TEST(Fernet, KeysMustReadAs32Bytes) {
  std::string key = Fernet::generate_key();
  // 32 bytes encode to (32 + 2) / 3 * 4 = 44 characters. The check also catches a failed random
  // generator, for which generate_key returns an empty string.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(Fernet::from_key(key));
  // These fail in two ways. "short" and the 43-character key end inside a quad and do not decode.
  // The others decode to a wrong size: the empty key to 0 bytes, 40 characters plus stray "=" to
  // 30, and 43 "A" plus "+" to 33, since the URL-safe reading takes "+" too.
  for (std::string bad : {std::string(""), std::string("short"), key.substr(0, 40) + "====", key.substr(0, 43),
                          std::string(43, 'A') + "+"}) {
    auto refused = Fernet::from_key(bad);
    EXPECT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Fernet key must be 32 url-safe base64-encoded bytes.") << bad;
  }
}

TEST(Fernet, RoundTripsAndRejectsAnotherKey) {
  auto a = Fernet::from_key(Fernet::generate_key());
  auto b = Fernet::from_key(Fernet::generate_key());
  // 16 and 70000 are multiples of the cipher block, so padding adds a whole block (70000 bytes
  // become 70016). The zero bytes show that length, not a terminator, bounds the message.
  for (std::string msg : {std::string(""), std::string("x"), std::string(16, 'y'), std::string("grüße 😀"),
                          std::string(70000, '\0')}) {
    auto token = a->encrypt(msg);
    ASSERT_TRUE(token);
    EXPECT_EQ(a->decrypt(*token), msg);
    // The other key already fails at the signature, before anything is decrypted.
    EXPECT_FALSE(b->decrypt(*token));
  }
  // Two encryptions of one text differ (fresh IV).
  EXPECT_NE(a->encrypt("same"), a->encrypt("same"));
}

// One object serves several threads; every token gets an IV of its own.
TEST(Fernet, ThreadsShareOneObjectAndNeverRepeatAnIv) {
  auto f = Fernet::from_key(Fernet::generate_key());
  // Sized before the threads start and never resized afterwards, so each thread can append to its
  // own inner vector without a lock.
  std::vector<std::vector<std::string>> ivs(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ivs.size(); ++t)
    threads.emplace_back([&, t] {
      // 300 encryptions need five fills of a thread's pool of 64 IVs, so refilling is covered as
      // well as the first draw.
      for (int i = 0; i < 300; ++i) {
        const std::string msg = "m" + std::to_string(i);
        auto token = f->encrypt(msg);
        // Leaving early makes this thread's list shorter than 300, which the size check after the
        // join reports.
        if (!token || f->decrypt(*token) != msg) return;
        // The IV follows one version byte and eight time stamp bytes, hence offset 9.
        ivs[t].push_back(base64url_decode(*token)->substr(9, 16));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ivs) {
    EXPECT_EQ(v.size(), 300u);
    all.insert(v.begin(), v.end());
  }
  // A set drops duplicates, so 4 * 300 = 1200 entries remain only if no IV occurred twice, within
  // a thread or across threads.
  EXPECT_EQ(all.size(), 1200u);
}

TEST(Base64, BothAlphabetsWithPaddingAndStrictDecoding) {
  // These 24 bits split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  // Only "YWI" fails on its length. The others reach the digit lookup, where a "=" or a foreign
  // character is refused. "YW=I" counts as having one padding character, because decode looks at
  // the second to last character on its own, and then fails when that "=" is read as the third
  // digit.
  for (std::string bad : {"YWI", "Y===", "-_-_", "YW=I", "YWI=YWI=", "YW I"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_FALSE(base64url_decode("+/+/"));
}

TEST(Base64, LooseDecodingSkipsForeignCharactersAndStopsAtPadding) {
  // In the expected values, nullopt means the text was refused, while "" is a successful decode
  // that yields no bytes.
  struct Case {
    std::string text;
    std::optional<std::string> std_bytes;  // base64_decode_loose
    std::optional<std::string> url_bytes;  // base64url_decode_loose
  } cases[] = {
      {"YWJj", "abc", "abc"},
      {"YW\nJj\r\n", "abc", "abc"},
      {" Y W I = ", "ab", "ab"},
      {"YWI=trailing", "ab", "ab"},
      {"YQ==YWJj", "a", "a"},
      {"=YWI=", "ab", "ab"},         // a "=" that cannot start a padding is skipped
      {"YWI", std::nullopt, std::nullopt},  // ends inside a quad
      {"YWJjY", std::nullopt, std::nullopt},
      {"+/+/", std::string("\xfb\xff\xbf", 3), std::string("\xfb\xff\xbf", 3)},
      {"-_-_", "", std::string("\xfb\xff\xbf", 3)},  // the standard form skips "-" and "_"
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_loose(c.text), c.std_bytes) << c.text;
    EXPECT_EQ(base64url_decode_loose(c.text), c.url_bytes) << c.text;
  }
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
  Json input = {{"key", key}, {"token", *token}};
  auto result = proc::default_launcher()->run({python, {"-c", script}}, 20s, input.dump());
  // Only a missing interpreter skips the test. If the cryptography package is absent or refuses
  // our token, the script ends with a non-zero code and the test fails here.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto answer = Json::parse(result.out);
  EXPECT_EQ(answer["plain"], message);
  EXPECT_EQ(ours->decrypt(answer["token"].get<std::string>()), "py:" + message);
}

// The key forms that Python's cryptography accepts, decided by Python itself:
// every form it takes must work here, with tokens read both ways, and every
// form it refuses must be refused here. Line breaks inside tokens are skipped
// by both.
TEST(Fernet, AcceptsExactlyTheKeyFormsPythonCryptographyAccepts) {
  const std::string python = "/usr/bin/python3";
  if (proc::find_executable(python).empty()) GTEST_SKIP() << "no " << python;
  std::string raw;
  for (int i = 0; i < 10; ++i) raw += std::string("\xfb\xff\xbf", 3);
  raw += "ok";  // 32 bytes whose text has "-" and "_" (URL-safe) or "+" and "/" (standard)
  const std::string url = base64url_encode(raw);
  const std::string standard = base64_encode(raw);
  ASSERT_NE(standard.find('+'), std::string::npos);
  std::string wrapped;
  for (std::size_t i = 0; i < url.size(); i += 10) wrapped += url.substr(i, 10) + "\n";
  // Order matters: the first nine forms must be accepted and the rest refused, and the final loop
  // relies on that boundary. A new accepted form goes before the refused ones, and the 9 there
  // must grow with it. url + "AAAA" is accepted because the padding inside url already ends the
  // data.
  const std::vector<std::string> forms = {
      url, standard, url.substr(0, 20) + standard.substr(20), url + "\n", standard + "\r\n", "  " + url + "\t",
      wrapped, url + "AAAA", url + "\xc3\xa9",
      // refused by both
      url.substr(0, 43), url.substr(0, 40) + "====", standard.substr(0, 43) + "\n", base64url_encode(raw.substr(0, 31)),
      base64url_encode(raw + "x"), "", "not a key"};

  Json ours = Json::array();
  // Holds an empty entry for a refused key, so index i means the same form here, in the request
  // and in Python's answers.
  std::vector<std::optional<Fernet>> fernets;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    fernets.push_back(Fernet::from_key(forms[i]).take());
    Json entry = {{"key", forms[i]}, {"token", nullptr}};
    if (fernets.back()) {
      std::string token = *fernets.back()->encrypt("c++ " + std::to_string(i));
      token.insert(token.size() / 2, "\r\n");  // stored with a line break
      entry["token"] = token;
    }
    ours.push_back(entry);
  }
  // A refused key answers None instead of ending the script, which keeps the answers aligned with
  // the forms. Base64 errors are caught as well, since binascii.Error is a ValueError.
  const char* script = R"(import json, sys
from cryptography.fernet import Fernet
out = []
for i, entry in enumerate(json.load(sys.stdin)):
    try:
        f = Fernet(entry["key"].encode())
    except ValueError:
        out.append(None)
        continue
    read = f.decrypt(entry["token"].encode()).decode() if entry["token"] else None
    token = f.encrypt(("python %d" % i).encode()).decode()
    out.append({"read": read, "token": token[:30] + "\n" + token[30:]})
print(json.dumps(out))
)";
  auto result = proc::default_launcher()->run({python, {"-c", script}}, 20s, ours.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Json answers = Json::parse(result.out);
  ASSERT_EQ(answers.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE("key form " + std::to_string(i) + ": " + Json(forms[i]).dump());
    const Json& py = answers[i];
    ASSERT_EQ(fernets[i].has_value(), !py.is_null());
    // Agreement with Python alone would also hold if both sides refused every form; this pins
    // which ones must work.
    EXPECT_EQ(i < 9, fernets[i].has_value());
    if (py.is_null()) continue;
    EXPECT_EQ(py["read"], "c++ " + std::to_string(i));
    EXPECT_EQ(fernets[i]->decrypt(py["token"].get<std::string>()), "python " + std::to_string(i));
    // Every accepted form is the same key.
    EXPECT_EQ(fernets[0]->decrypt(py["token"].get<std::string>()), "python " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vt::crypto
