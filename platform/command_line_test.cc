/*
 * Tests how command lines are read, through one sample program with options, a flag, a required
 * argument and an optional one. Each test passes its words to the local parse(), which runs
 * Options on string streams and hands back the status, both outputs and the values stored. The
 * tests cover a run that goes on, a request for help and mistakes.
 */
#include "platform/command_line.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vt::cli {
namespace {

struct Parsed {
  std::optional<int> status;
  std::string out, err;
  int port = 5002;
  double idle = 20;
  bool quiet = false;
  std::string seed, node, prompt;
};

// Options writes through pointers into `p`, so `p` is declared first and is returned only once
// parsing is over.
Parsed parse(std::vector<const char*> args) {
  Parsed p;
  Options options("prog", "Does one thing.");
  options.integer("--port", "N", "port", &p.port, 0, 65535)
      .number("--idle", "SECONDS", "idle time", &p.idle, 0, 60)
      .flag("--quiet", "say less", &p.quiet)
      .text("--seed", "FILE", "seed file", &p.seed)
      .argument("NODE_ID", "the node", &p.node)
      .argument("PROMPT", "the prompt", &p.prompt, false);
  // Stands in for the program name in argv[0], so the cases list only the words after it.
  args.insert(args.begin(), "prog");
  std::ostringstream out, err;
  p.status = options.parse(static_cast<int>(args.size()), args.data(), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, reads_options_in_both_forms_and_arguments_in_order) {
  // "--seed=a=b" is split at its first "=", giving "a=b"; "node" may stand between options.
  auto p = parse({"--port", "80", "--idle=1.5", "node", "--quiet", "--seed=a=b", "--", "-rm everything"});
  EXPECT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.port, 80);
  EXPECT_DOUBLE_EQ(p.idle, 1.5);
  EXPECT_TRUE(p.quiet);
  EXPECT_EQ(p.seed, "a=b");
  EXPECT_EQ(p.node, "node");
  EXPECT_EQ(p.prompt, "-rm everything");
  EXPECT_EQ(p.out + p.err, "");
}

TEST(CommandLine, help_wins_wherever_it_stands_and_goes_to_standard_output) {
  // The last two lists would be usage errors without the help option: an unknown option, and a
  // third argument where two are declared.
  for (auto args : std::vector<std::vector<const char*>>{{"--help"}, {"-h"}, {"--bogus", "--help"}, {"x", "y", "z", "-h"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    // Searching backwards from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(p.out.rfind("usage: prog [options] NODE_ID [PROMPT]\n\nDoes one thing.\n", 0), 0u) << p.out;
    for (const char* listed : {"--port N", "--idle SECONDS", "--quiet", "--seed FILE", "-h, --help", "NODE_ID"})
      EXPECT_NE(p.out.find(listed), std::string::npos) << listed;
  }
  // After "--", --help is a prompt like any other.
  auto p = parse({"n", "--", "--help"});
  EXPECT_EQ(p.status, std::nullopt);
  EXPECT_EQ(p.prompt, "--help");
}

TEST(CommandLine, mistakes_name_what_was_wrong_and_end_with_status_2) {
  // Most cases include "n" so that a missing NODE_ID cannot be the mistake reported; "8o" shows
  // that a leading digit is not enough.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"--bogus", "n"}, "prog: unknown option --bogus"},
      {{"n", "--port"}, "prog: --port needs a value (N)"},
      {{"--port", "http", "n"}, "prog: --port: 'http' is not a whole number"},
      {{"--port", "70000", "n"}, "prog: --port: '70000' is not from 0 to 65535"},
      {{"--port", "8o", "n"}, "prog: --port: '8o' is not a whole number"},
      {{"--idle", "nan", "n"}, "prog: --idle: 'nan' is not a number"},
      {{"--idle", "61", "n"}, "prog: --idle: '61' is not from 0 to 60"},
      {{"--quiet=yes", "n"}, "prog: --quiet takes no value"},
      {{}, "prog: missing NODE_ID"},
      {{"a", "b", "c"}, "prog: unexpected argument 'c'"},
  };
  for (const auto& [args, first_line] : cases) {
    auto p = parse(args);
    EXPECT_EQ(p.status, 2) << first_line;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), first_line);
    EXPECT_NE(p.err.find("\n\nusage: prog "), std::string::npos) << p.err;
  }
}

}  // namespace
}  // namespace vt::cli
