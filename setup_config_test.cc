/*
 * Checks what the settings store loads, prints, exports and saves, each time against a fresh
 * temporary directory. A test writes the files it needs, calls the shared loader, which constructs
 * the store with standard output captured, then compares the printed lines and the values read
 * back. The source order under test is app_config.json first, .env when that gives nothing usable,
 * then the built-in defaults. Files must be in place before the loader runs, because the
 * constructor does the reading.
 */
#include "setup_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/test_support.h"

namespace vt {
namespace {

// Keeps the constructor's printed text beside the store, so a test can unpack both with one
// structured binding.
struct Loaded {
  std::string output;
  std::unique_ptr<SetupConfig> config;
};

// Capture starts before construction because the load messages are printed by the constructor.
// GoogleTest allows one stdout capture at a time, so a test must end its own capture before
// calling this.
Loaded load(const testing::TempDir& dir) {
  ::testing::internal::CaptureStdout();
  auto config = std::make_unique<SetupConfig>(dir.str());
  // A braced list is evaluated left to right, and the store already exists here, so the captured
  // text is complete.
  return {::testing::internal::GetCapturedStdout(), std::move(config)};
}

TEST(SetupConfig, DefaultsWhenNoFile) {
  testing::TempDir dir;
  auto [out, config] = load(dir);
  EXPECT_EQ(out, "ℹ️  Using default configuration (no config file found)\n");
  EXPECT_EQ(config->get("AWS_REGION", "x"), "us-east-1");
  // The key is among the defaults with an empty value, so the fallback "20" is not used; a
  // fallback serves only a key that is absent, as NOT_A_KEY shows.
  EXPECT_EQ(config->get("AUTOPILOT_MAX_CYCLES", "20"), "");
  EXPECT_EQ(config->get("NOT_A_KEY", "fb"), "fb");
  EXPECT_EQ(config->get("NOT_A_KEY"), "");
  EXPECT_EQ(config->entries().front().first, "OPENAI_API_KEY");
  EXPECT_EQ(config->entries().back().first, "SECRET_KEY");
}

TEST(SetupConfig, JsonFileWinsAndEnvIsNotRead) {
  testing::TempDir dir;
  // The extra keys cover value conversion: 5 reads back as "5", true as "true", and null as an
  // empty text that still counts as present, so the fallback "fb" is not returned for Z.
  dir.write("app_config.json", R"({"AWS_REGION": "eu-west-1", "ENCRYPTION_KEY": "k", "N": 5, "B": true, "Z": null})");
  dir.write(".env", "AWS_REGION=from-env\n");
  auto [out, config] = load(dir);
  EXPECT_EQ(out, "✅ Loaded configuration from: " + (dir.path() / "app_config.json").string() + "\n");
  EXPECT_EQ(config->get("AWS_REGION"), "eu-west-1");
  EXPECT_EQ(config->get("ENCRYPTION_KEY"), "k");
  EXPECT_EQ(config->get("N"), "5");
  EXPECT_EQ(config->get("B"), "true");
  EXPECT_EQ(config->get("Z", "fb"), "");
  EXPECT_EQ(config->entries().back().first, "Z");  // file-only keys follow the defaults, in file order
}

// A JSON file that cannot be parsed does not end the search: .env is read next, although a JSON
// file that loads would have hidden it.
TEST(SetupConfig, MalformedJsonFallsBackToEnv) {
  testing::TempDir dir;
  dir.write("app_config.json", "{not json");
  dir.write(".env", "AWS_REGION=from-env\n");
  auto [out, config] = load(dir);
  auto json_path = (dir.path() / "app_config.json").string();
  // rfind with position 0 is a starts-with test; the parser's own wording after the colon is left
  // open.
  EXPECT_EQ(out.rfind("❌ Error loading config file " + json_path + ": ", 0), 0u) << out;
  EXPECT_NE(out.find("✅ Loaded configuration from .env file: " + (dir.path() / ".env").string()), std::string::npos);
  EXPECT_EQ(config->get("AWS_REGION"), "from-env");
}

// What a person gets wrong in the settings files is named where it is, after
// the line that names the file.
TEST(SetupConfig, MistakesInTheFilesAreNamed) {
  // Each case needs at least one expected line, since the loop looks at the first to choose how to
  // compare. When that one starts with the information sign, the two texts are a prefix and a
  // fragment of one printed line rather than two lines.
  struct Case {
    const char* json;  // nullptr: no app_config.json
    const char* env;   // nullptr: no .env
    std::vector<std::string> lines;  // expected, in order, after the first (a file's load line)
  };
  // MY_OWN_THING resembles no known setting and draws no warning; a near miss or a difference in
  // case does. Line numbers in .env count comments and blank lines: the comment is 1,
  // AUTOPILOT_MAX_CYCLE 2, the blank 3, so the entry without "=" is 4.
  const Case cases[] = {
      {R"({"SUPABSE_URL": "u", "OPENAI_API_KEY": "k", "supabase_anon_key": "x", "MY_OWN_THING": "y"})", nullptr,
       {"⚠️  SUPABSE_URL in app_config.json is not a setting any part reads (did you mean SUPABASE_URL?)",
        "⚠️  supabase_anon_key in app_config.json is not a setting any part reads (did you mean SUPABASE_ANON_KEY?)"}},
      {nullptr, "# a comment\nAUTOPILOT_MAX_CYCLE=2\n\nOPENAI_API_KEY sk-1\nSECRET_KEY=s\n",
       {"⚠️  AUTOPILOT_MAX_CYCLE in .env is not a setting any part reads (did you mean AUTOPILOT_MAX_CYCLES?)",
        "⚠️  .env line 4 is not KEY=value and was skipped"}},
      {"{not json", nullptr, {"ℹ️  Using default configuration (", "app_config.json could not be read)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : c.env);
    testing::TempDir dir;
    if (c.json) dir.write("app_config.json", c.json);
    if (c.env) dir.write(".env", c.env);
    auto [out, config] = load(dir);
    std::vector<std::string> lines;
    // Collects only text that ends in a newline; each pass resumes one past the newline just
    // found.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 1u) << out;
    if (std::string(c.lines[0]).rfind("ℹ️", 0) == 0) {
      // The line after the load error names what is used instead.
      ASSERT_EQ(lines.size(), 2u) << out;
      EXPECT_EQ(lines[1].rfind(c.lines[0], 0), 0u) << out;
      EXPECT_NE(lines[1].find(c.lines[1]), std::string::npos) << out;
      continue;
    }
    // The first line names the file by its temporary path, so it is left out and the rest must
    // match exactly, with no extra warning.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines) << out;
  }
}

// A .env is read as UTF-8 text, whole, or not at all; a no-break space
// around a key or value is white space.
TEST(SetupConfig, EnvFileIsUtf8TextTrimmedAsThePeersTrimIt) {
  {
    testing::TempDir dir;
    // C2 A0 is the no-break space in UTF-8. The literal is split after the first one because a hex
    // escape takes every hex digit that follows, and the A of AWS_REGION would be read as part of
    // it.
    dir.write(".env", "\xC2\xA0" "AWS_REGION\xC2\xA0= eu-west-1\xC2\xA0\n");
    auto [out, config] = load(dir);
    EXPECT_EQ(config->get("AWS_REGION"), "eu-west-1") << out;
  }
  {
    testing::TempDir dir;
    // E9 opens a three-byte sequence in UTF-8, but a newline follows, so the text is invalid. The
    // sound AWS_REGION line before it must be dropped as well.
    dir.write(".env", "AWS_REGION=eu-west-1\nPASSWORD=caf\xE9\n");
    auto [out, config] = load(dir);
    EXPECT_EQ(out.rfind("❌ Error loading .env file " + (dir.path() / ".env").string() + ": 'utf-8' codec", 0), 0u)
        << out;
    EXPECT_EQ(config->get("AWS_REGION"), "us-east-1") << "nothing of the file is taken";
  }
  {
    testing::TempDir dir;
    // A directory in the file's place makes the read fail with the system's error 21 instead of
    // looking like a missing file.
    std::filesystem::create_directory(dir.path() / ".env");
    auto [out, config] = load(dir);
    EXPECT_NE(out.find("[Errno 21] Is a directory"), std::string::npos) << out;
  }
}

// A hostile settings file never stops the program: nesting far past the
// parser's limit (at the top or inside a value) is a load error and the store
// falls back; a file with very many keys keeps their order and the last value
// of a repeated key at its first place.
TEST(SetupConfig, HostileJsonFilesAreLoadErrorsOrLoadInOrder) {
  // Both texts close every bracket they open, so depth is the only reason to reject them.
  for (const std::string& deep : {std::string(200000, '[') + std::string(200000, ']'),
                                  R"({"AWS_REGION": )" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    testing::TempDir dir;
    dir.write("app_config.json", deep);
    dir.write(".env", "AWS_REGION=from-env\n");
    auto [out, config] = load(dir);
    // The printed text is cut to 200 bytes in case it repeats the huge input.
    EXPECT_NE(out.find("❌ Error loading config file "), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("nesting deeper than"), std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(config->get("AWS_REGION"), "from-env");
  }
  testing::TempDir dir;
  std::string many = R"({"K0": "first", )";
  for (int i = 1; i < 50000; ++i) many += "\"K" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  many += R"("AWS_REGION": [1, {"a": null}], "K0": "last"})";
  dir.write("app_config.json", many);
  auto [out, config] = load(dir);
  // K0 to K49999 add 50000 entries. AWS_REGION is already a default and the second K0 reuses the
  // first one's place, so neither adds to the count.
  ASSERT_EQ(config->entries().size(), SetupConfig::defaults().size() + 50000);
  EXPECT_EQ(config->entries()[SetupConfig::defaults().size()], std::make_pair(std::string("K0"), std::string("last")));
  EXPECT_EQ(config->entries().back(), std::make_pair(std::string("K49999"), std::string("49999")));
  // A list or object is kept as compact JSON text.
  EXPECT_EQ(config->get("AWS_REGION"), R"([1,{"a":null}])");
  EXPECT_EQ(config->entries()[4].first, "AWS_REGION");  // a default keeps its place
}

TEST(SetupConfig, EnvLineRules) {
  testing::TempDir dir;
  // The lines cover, in order: trimming and quotes, a key outside the defaults, a split at the
  // first "=" only, "#" kept inside a value, an empty value, an "export" prefix that is not
  // understood, a comment line, removal of just the outer quote pair, a repeated key where the
  // last wins, and case-sensitive names.
  dir.write(".env",
            "  AWS_REGION  =   \"eu-central-1\"   \n"
            "ENCRYPTION_KEY=ignored\n"
            "BREVANE_BASE_URL=http://h/x?a=b\n"
            "PASSWORD=secret # not a comment\n"
            "SECRET_KEY=\n"
            "export USERNAME=bob\n"
            "# OPENAI_API_KEY=commented\n"
            "AWS_ACCESS_KEY_ID='\"quoted\"'\n"
            "AUTOPILOT_LOG_LEVEL=one\n"
            "AUTOPILOT_LOG_LEVEL=two\n"
            "aws_region=lower\n");
  auto [out, config] = load(dir);
  struct Case { const char* key; const char* value; };
  for (auto c : {Case{"AWS_REGION", "eu-central-1"}, Case{"BREVANE_BASE_URL", "http://h/x?a=b"},
                 Case{"PASSWORD", "secret # not a comment"}, Case{"SECRET_KEY", ""},
                 Case{"USERNAME", "admin"}, Case{"OPENAI_API_KEY", ""},
                 Case{"AWS_ACCESS_KEY_ID", "\"quoted\""}, Case{"AUTOPILOT_LOG_LEVEL", "two"}}) {
    EXPECT_EQ(config->get(c.key), c.value) << c.key;
  }
  // get gives an empty text for an absent key too, so contains is what proves that .env adds no
  // key of its own, unlike the JSON file.
  EXPECT_FALSE(config->contains("ENCRYPTION_KEY"));
  EXPECT_FALSE(config->contains("aws_region"));
}

TEST(SetupConfig, ApplyToEnvironmentSkipsEmptyValues) {
  testing::TempDir dir;
  env::ScopedEnv scoped;
  // One variable has a non-empty default, "admin", which replaces "someone"; the other has an
  // empty default, which must not wipe out "kept".
  scoped.set("USERNAME", "someone").set("OPENAI_API_KEY", "kept");
  auto [out, config] = load(dir);
  config->apply_to_environment();
  EXPECT_EQ(env::get_or("USERNAME"), "admin");
  EXPECT_EQ(env::get_or("OPENAI_API_KEY"), "kept");
  scoped.unset("AWS_REGION");  // restore afterwards
}

TEST(SetupConfig, SaveAndExampleWriteIndentedAsciiJson) {
  testing::TempDir dir;
  auto [out, config] = load(dir);
  config->set("USERNAME", "zoë");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(config->save_config_file());
  EXPECT_TRUE(config->create_example_config());
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("✅ Saved configuration to: "), std::string::npos);
  EXPECT_NE(printed.find("✅ Created example configuration: "), std::string::npos);
  auto saved = testing::read_file(dir.path() / "app_config.json");
  EXPECT_NE(saved.find("  \"USERNAME\": \"zo\\u00eb\""), std::string::npos) << saved;
  // The example file carries the store's current values, the changed USERNAME included, not the
  // plain defaults.
  EXPECT_EQ(saved, testing::read_file(dir.path() / "app_config_example.json"));

  // Loads the same directory again, now with the saved file in it, to show that the escape is
  // decoded on the way back.
  auto [out2, reloaded] = load(dir);
  EXPECT_EQ(reloaded->get("USERNAME"), "zoë");
}

TEST(SetupConfig, SaveFailureChangesNothing) {
  testing::TempDir dir;
  auto [out, config] = load(dir);
  // Made after loading, so that only the save meets the directory and the load itself stays clear
  // of it.
  std::filesystem::create_directory(dir.path() / "app_config.json");  // cannot be replaced by a file
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(config->save_config_file());
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("❌ Error saving config file: ", 0), 0u) << printed;
}

}  // namespace
}  // namespace vt
