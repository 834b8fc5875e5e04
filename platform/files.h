#pragma once
// Whole-file reads and writes, one way for every module.
//   read_file              the whole file, with a size bound (files come from
//                          outside: settings, recordings, configurations)
//   write_file_atomically  through a sibling temporary file and a rename, so
//                          that a reader never sees half a file and a failure
//                          leaves the old one in place; a link at the file's
//                          name is replaced, never written through
//   append_to_file         adds to the end of a file, never through a link
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vt {

inline constexpr std::size_t kMaxReadFileBytes = 64u << 20;

// nullopt when the file cannot be opened or read, or is longer than `max_bytes`.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadFileBytes);

struct WriteOutcome {
  enum class Failure { kNone, kOpen, kWrite, kReplace };
  Failure failure = Failure::kNone;
  std::filesystem::path temp;  // the sibling written first (removed on failure)
  std::error_code error;       // why the rename failed (kReplace)
  bool ok() const { return failure == Failure::kNone; }
};

// Callers word the failure for their own users from the outcome.
[[nodiscard]] WriteOutcome write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same for `relative` inside the folder `root` (which may itself be a
// link): no link in place of a folder between the two is followed, and none
// may lead out of it ("..") either; such a path fails with kOpen. For folders
// whose contents others can change, as the drive folder of skills.
[[nodiscard]] WriteOutcome write_file_atomically_below(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content);

// Appends to the regular file at `path`, creating it when missing; a link or
// anything else at `path` is refused. The error, or nullopt on success.
[[nodiscard]] std::optional<std::error_code> append_to_file(const std::filesystem::path& path,
                                                            std::string_view content);

}  // namespace vt
