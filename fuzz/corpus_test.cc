// Every seed of every fuzz target, crashes found by fuzzing included, run
// through the target under the test suite's sanitizers.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/test_support.h"

#include "fuzz/app_config_fuzz.cc"
#include "fuzz/app_request_fuzz.cc"
#include "fuzz/converter_fuzz.cc"
#include "fuzz/devtools_frames_fuzz.cc"
#include "fuzz/env_line_fuzz.cc"
#include "fuzz/fernet_fuzz.cc"
#include "fuzz/http_request_fuzz.cc"
#include "fuzz/iso_time_fuzz.cc"
#include "fuzz/mcp_lines_fuzz.cc"
#include "fuzz/model_answer_fuzz.cc"
#include "fuzz/node_api_body_fuzz.cc"
#include "fuzz/postgrest_answer_fuzz.cc"
#include "fuzz/webdriver_answer_fuzz.cc"

namespace vt {
namespace {

// The map of targets is walked in name order, and each name is also the folder of its seeds, so a
// newly included target needs a folder under fuzz/corpus.
TEST(FuzzCorpus, EverySeedRunsThroughItsTarget) {
  namespace fs = std::filesystem;
  env::ScopedEnv scoped;
  scoped.set("ENCRYPTION_KEY", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  const fs::path corpus = testing::source_dir() / "fuzz" / "corpus";
  // Static initialisers in the included target files fill this map. Were it empty, the loop below
  // would pass without running anything.
  ASSERT_FALSE(fuzz::targets().empty());
  for (const auto& [name, run] : fuzz::targets()) {
    ASSERT_TRUE(fs::is_directory(corpus / name)) << name << " has no seeds";
    int seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus / name)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      // Targets return 0 for input they handle or refuse; a broken rule inside one traps and ends
      // the process instead.
      EXPECT_EQ(run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
      ++seeds;
    }
    // A folder that exists but holds no seeds would otherwise pass.
    EXPECT_GT(seeds, 0) << name;
  }
}

}  // namespace
}  // namespace vt
