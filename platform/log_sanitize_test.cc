/*
 * Checks log sanitizing from both ends: sanitize() and needs_sanitizing() on small literals, then
 * whole messages sent through a real logger and read back from a Capture.
 */
#include "platform/log_sanitize.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace vt::log {
namespace {

TEST(LogSanitize, EscapesLineBreaksAndControlsAndCutsLongMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, tabs\tand ünïcödé stay", "plain text, tabs\tand ünïcödé stay"},
      {"user\nINFO:app:forged", "user\\nINFO:app:forged"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0bell\a", 9) + "\x1b[31mred", "nul\\x00bell\\x07\\x1b[31mred"},
      {"next line\xC2\x85 and separators \xE2\x80\xA8\xE2\x80\xA9", "next line\\u0085 and separators \\u2028\\u2029"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitize(in), out);
    // The two functions have to agree, so a text that comes back unchanged must also be reported
    // as needing no work.
    EXPECT_EQ(needs_sanitizing(in), in != out);
  }
  // Cut at the limit, never inside a character, saying how much is left out.
  std::string long_text = std::string(9, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // Nine letters and the two bytes of é make 11, so a limit of 10 falls inside the character; it
  // is kept whole, and the 100 b's are what the note counts.
  EXPECT_EQ(sanitize(long_text, 10), std::string(9, 'a') + "\xC3\xA9… (100 more bytes cut)");
  // 5000 - 4096 = 904 bytes are left out; the note comes on top of the limit.
  EXPECT_EQ(sanitize(std::string(5000, 'x')).size(), kMaxMessageBytes + std::string("… (904 more bytes cut)").size());
}

TEST(LogSanitize, EveryLoggedMessagePassesThroughIt) {
  Capture capture;
  get("test")->info("name: {}", "eve\nERROR:app:forged");
  get("test")->info("{}", std::string(1 << 20, 'z'));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "name: eve\\nERROR:app:forged");
  EXPECT_LT(records[1].message.size(), kMaxMessageBytes + 64);
}

}  // namespace
}  // namespace vt::log
