/*
 * Drives the node against a stub claude program that the fixture puts at the front of PATH, and
 * compares the returned text, logged errors and status with exact expectations. Environment
 * variables steer the stub: one selects how it behaves, another names the file where it records
 * how it was started, which recorded() reads back. A test therefore sets the mode before it runs
 * the node and reads the record afterwards. Failure cases check both the error text and that no
 * record file appeared.
 */
#include "nodes/claude_code_node.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class ClaudeCodeNodeTest : public ::testing::Test {
 protected:
  ClaudeCodeNodeTest() {
    // The stub directory stands before the system ones, so a lookup of claude finds the stub even
    // where a real one is installed in /usr/bin.
    env_.set("PATH", (testing::source_dir() / "tests/fixtures/claude").string() + ":/usr/bin:/bin")
        .set("ANTHROPIC_API_KEY", "sk-test")
        .set("CLAUDE_STUB_RECORD", (dir_.path() / "record.txt").string())
        .set("CLAUDE_STUB_MODE", "silent");
    repo_ = dir_.path() / "repo";
    std::filesystem::create_directories(repo_);
  }
  // One entry per newline-terminated line of the record. Text after the last newline is dropped:
  // "a\nb" gives just "a". An argument that itself held a newline would come back as two entries.
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::string all = testing::read_file(dir_.path() / "record.txt"), line;
    for (char c : all) {
      if (c == '\n') lines.push_back(std::exchange(line, ""));
      else line += c;
    }
    return lines;
  }

  // Declared first because the constructor body builds the record and repository paths from it; it
  // is also destroyed last.
  testing::TempDir dir_;
  env::ScopedEnv env_;
  std::filesystem::path repo_;
};

TEST_F(ClaudeCodeNodeTest, ReindentsJsonLinesKeepsPlainLinesDropsBlankOnesAndPassesArgumentsAsGiven) {
  env_.set("CLAUDE_STUB_MODE", "stream");
  // Quotes, a semicolon, $HOME and && would be altered or acted on by a shell, so getting this
  // text back unchanged shows that none stood between node and program.
  const std::string prompt = "it's \"fine\"; echo $HOME && rm -rf /nothing";
  const std::string repo = repo_.string();
  std::string out = ClaudeCodeNode().run_claude_code_task(prompt, repo);
  EXPECT_EQ(out,
            "\n=== Processing " + repo + " ===\n"
            "{\n  \"type\": \"system\",\n  \"subtype\": \"init\",\n  \"z\": 1,\n  \"a\": [\n    1,\n"
            "    {\n      \"b\": null\n    }\n  ],\n  \"text\": \"h\\u00e9llo \\u2713\"\n}\n"
            "plain progress line\n"
            "{\n  \"type\": \"result\",\n  \"result\": \"done\"\n}\n"
            "last line without newline\n"
            "✓ Processed " + repo);
  auto args = recorded();
  // One directory line plus five arguments. The assertion stops the test here on a short record,
  // before args[0] is read.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::filesystem::canonical(args[0]), std::filesystem::canonical(repo_));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-p", prompt, "--verbose", "--output-format", "stream-json"}));
  EXPECT_TRUE(testing::live_children().empty());
}

// A prompt that begins with "-" reaches claude as the prompt (after "--", the
// form the real claude reads), not as an option.
TEST_F(ClaudeCodeNodeTest, PromptThatLooksLikeAnOptionComesAfterTheEndOfOptions) {
  // Seven entries are the directory, five fixed arguments and the prompt. The count has to hold on
  // each pass, so the record must describe the latest run alone.
  for (const std::string prompt : {"-p", "--version please", "- a list item"}) {
    ClaudeCodeNode().run_claude_code_task(prompt, repo_.string());
    auto args = recorded();
    ASSERT_EQ(args.size(), 7u) << prompt;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json", "--", prompt}));
  }
}

// claude gets the key and its own settings, none of the node host's secrets.
TEST_F(ClaudeCodeNodeTest, ChildGetsTheKeyAndItsOwnSettingsOnly) {
  env_.set("CLAUDE_STUB_MODE", "env")
      .set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/anthropic")
      .set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
      .set("HTTPS_PROXY", "http://proxy.example:3128")
      .set("SECRET_KEY", "session-signing-secret")
      .set("BREVANE_TOKEN", "platform-token")
      .set("SUPABASE_ANON_KEY", "table-key")
      .set("OPENAI_API_KEY", "sk-openai")
      .set("AWS_SECRET_ACCESS_KEY", "aws-secret");
  std::string out = ClaudeCodeNode().run_claude_code_task("go", repo_.string());
  // The leading newline ties the match to the start of a line; without it, a variable whose name
  // merely ends in PATH would satisfy "PATH=".
  for (const char* passed : {"ANTHROPIC_API_KEY=sk-test", "ANTHROPIC_BASE_URL=http://127.0.0.1:9/anthropic",
                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "HTTPS_PROXY=http://proxy.example:3128",
                             "PATH="})
    EXPECT_NE(out.find(std::string("\n") + passed), std::string::npos) << passed << "\n" << out;
  // Searching for the values rather than the names also catches a secret that reaches the child
  // under another name.
  for (const char* secret : {"session-signing-secret", "platform-token", "table-key", "sk-openai", "aws-secret"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

TEST_F(ClaudeCodeNodeTest, EmptyRunGivesHeaderAndFooterOnly) {
  EXPECT_EQ(ClaudeCodeNode().analyze_repository("hi", repo_.string()),
            "\n=== Processing " + repo_.string() + " ===\n✓ Processed " + repo_.string());
}

TEST_F(ClaudeCodeNodeTest, StderrFloodBeforeOutputStillCompletesAndComesLast) {
  // A child that fills its stderr pipe blocks until someone reads it. A node that drained stdout
  // to the end first would wait on that child forever, so both streams have to be read together.
  env_.set("CLAUDE_STUB_MODE", "flood");
  std::string out = ClaudeCodeNode().run_claude_code_task("go", ".");
  const std::string tail = "eee end of errors\n✓ Processed .";
  ASSERT_GT(out.size(), 1048576u);
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The stderr text follows the last stdout object, whichever of the two was written first.
  EXPECT_NE(out.find("{\n  \"type\": \"result\"\n}\n⚠ Claude stderr: eeee"), std::string::npos);
}

TEST_F(ClaudeCodeNodeTest, FailuresAreErrorTextsAndStartNothing) {
  testing::TempDir empty_path;
  // The "no key" case pairs a missing key with a path that does not exist, which fixes the order
  // of the checks: key before path.
  struct Case {
    std::string name, prompt, repo;
    bool with_key, with_program;
    std::string expected;
  } cases[] = {
      {"no prompt", "", "x", true, true, "Error: Prompt is required for Claude Code analysis"},
      {"no repo", "p", "", true, true, "Error: Repository path is required for Claude Code analysis"},
      {"no key", "p", "/nowhere", false, true, "Error: ANTHROPIC_API_KEY environment variable is not set"},
      {"missing repo", "p", "/no/such/repo", true, true, "Error: Repository path does not exist: /no/such/repo"},
      {"repo is a file", "p", "/etc/hostname", true, true,
       "Error processing repository /etc/hostname: Not a directory: '/etc/hostname'"},
      {"missing program", "p", ".", true, false,
       "Error: 'claude' command not found. Please ensure Claude CLI is installed and in your PATH."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass, so a case's overrides sit on top of the fixture's settings and do not
    // carry into the next case.
    env::ScopedEnv scoped;
    if (!c.with_key) scoped.set("ANTHROPIC_API_KEY", "");
    if (!c.with_program) scoped.set("PATH", empty_path.str() + ":/usr/bin:/bin");
    // A record left by an earlier run would make the existence check below fail for the wrong
    // reason.
    std::filesystem::remove(dir_.path() / "record.txt");
    log::Capture capture;
    EXPECT_EQ(ClaudeCodeNode().run_claude_code_task(c.prompt, c.repo), c.expected);
    EXPECT_TRUE(capture.has(spdlog::level::err, c.expected)) << capture.dump();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "record.txt"));
  }
  // The run's own checks, behind the entry point's.
  EXPECT_EQ(ClaudeCodeNode().analyze_repository("", "."), "Error: Prompt is required");
  EXPECT_EQ(ClaudeCodeNode().analyze_repository("p", ""), "Error: Repository path is required");
}

TEST_F(ClaudeCodeNodeTest, StatusReportsKeyAndToolCheck) {
  testing::TempDir empty_path;
  // The two flags are independent: a missing key leaves the tool check true, and a program that is
  // found but fails or hangs on its version call counts as unavailable.
  struct Case {
    std::string name, key, mode;
    bool with_program;
    bool key_configured, cli_available;
  } cases[] = {
      {"all there", "sk", "silent", true, true, true},
      {"no key", "", "silent", true, false, true},
      {"no program", "sk", "silent", false, true, false},
      {"version fails", "sk", "broken-version", true, true, false},
      {"version hangs", "sk", "hang-version", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::ScopedEnv scoped;
    scoped.set("ANTHROPIC_API_KEY", c.key).set("CLAUDE_STUB_MODE", c.mode);
    if (!c.with_program) scoped.set("PATH", empty_path.str() + ":/usr/bin:/bin");
    ClaudeCodeNode node;
    // Has to be set before get_status. The hanging case then gives up after half a second, well
    // inside the 3 s bound below.
    node.set_cli_check_limit_for_testing(500ms);
    auto began = std::chrono::steady_clock::now();
    auto status = node.get_status();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(status.dump(), Json({{"node_id", "a1754023-9da8-4d69-a5af-a8ad805c790d"},
                                                     {"status", "operational"},
                                                     {"api_key_configured", c.key_configured},
                                                     {"claude_cli_available", c.cli_available}})
                                 .dump());
  }
  // The hanging version check must have been stopped and reaped, not just abandoned at its limit.
  EXPECT_TRUE(testing::live_children().empty());
}

}  // namespace
}  // namespace vt
