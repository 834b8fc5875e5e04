/*
 * Reads files whole under a byte bound, and replaces files by filling a sibling and renaming it
 * over the target.
 */
#include "platform/files.h"

#include <unistd.h>

#include <fstream>

namespace vt {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    const auto got = static_cast<std::size_t>(in.gcount());
    // Tested before the append, so content never outgrows max_bytes; exactly max_bytes still
    // passes.
    if (content.size() + got > max_bytes) return std::nullopt;
    content.append(buffer, got);
  }
  // Reaching the end sets eofbit and failbit, so only badbit means a read error.
  if (in.bad()) return std::nullopt;
  return content;
}

WriteOutcome write_file_atomically(const fs::path& path, std::string_view content) {
  WriteOutcome outcome;
  outcome.temp = path;
  outcome.temp += ".tmp-" + std::to_string(::getpid());
  std::error_code ignored;
  {
    std::ofstream out(outcome.temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      outcome.failure = WriteOutcome::Failure::kOpen;
      return outcome;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(outcome.temp, ignored);
      outcome.failure = WriteOutcome::Failure::kWrite;
      return outcome;
    }
  }
  // The inner scope has closed the stream, so the temporary is complete before it takes the name.
  fs::rename(outcome.temp, path, outcome.error);
  if (outcome.error) {
    fs::remove(outcome.temp, ignored);
    outcome.failure = WriteOutcome::Failure::kReplace;
  }
  return outcome;
}

}  // namespace vt
