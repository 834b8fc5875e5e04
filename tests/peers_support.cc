/*
 * Runs Node scripts as child processes for tests, writing JSON to their standard input and parsing
 * JSON from their standard output. peer_missing gives the reason a script cannot run;
 * run_node_peer does not check this itself, so ask first.
 */
#include "tests/peers_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.h"
#include "platform/process.h"
#include "tests/test_support.h"

namespace vt::testing {

using namespace std::chrono_literals;

std::string peer_missing(const std::vector<std::string>& npm_packages) {
  if (proc::find_executable("node").empty()) return "node is not installed";
  for (const auto& package : npm_packages)
    if (!std::filesystem::exists(source_dir() / "node_modules" / package))
      return "npm package " + package + " is not installed (npm ci)";
  return "";
}

Json run_node_peer(const std::string& script, const Json& input) {
  auto result = proc::default_launcher()->run(
      {proc::find_executable("node"), {(source_dir() / "tests/peers" / script).string()}}, 60s, input.dump());
  EXPECT_EQ(result.exit_code, 0) << script << ": " << result.err;
  // The false argument turns exceptions off, so output that is not JSON becomes a discarded value,
  // reported below with stderr.
  Json out = Json::parse(result.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << script << " answered: " << result.out << result.err;
  return out.is_discarded() ? Json() : out;
}

}  // namespace vt::testing
