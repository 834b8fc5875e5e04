#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

namespace vt {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A temporary name no other writer of this process uses at the same time.
std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Writes `name` in the open folder `dir` (shown to callers as `folder`):
// content into a new file created there, which must not exist yet and is never
// a link followed, then renamed over `name`, which replaces whatever is there
// (a link included) without following it.
WriteOutcome write_in_folder(int dir, const fs::path& folder, const std::string& name, std::string_view content) {
  WriteOutcome outcome;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temporary_name(name);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  outcome.temp = folder / temp;
  if (fd < 0) {
    outcome.error = last_error();
    outcome.failure = WriteOutcome::Failure::kOpen;
    return outcome;
  }
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.error = last_error();
      outcome.failure = WriteOutcome::Failure::kWrite;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && outcome.ok()) {
    outcome.error = last_error();
    outcome.failure = WriteOutcome::Failure::kWrite;
  }
  if (outcome.ok() && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    outcome.error = last_error();
    outcome.failure = WriteOutcome::Failure::kReplace;
  }
  if (!outcome.ok()) ::unlinkat(dir, temp.c_str(), 0);
  return outcome;
}

// An open folder that closes itself.
struct Folder {
  int fd = -1;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

WriteOutcome cannot_open(const fs::path& path) {
  WriteOutcome outcome;
  outcome.error = last_error();
  outcome.failure = WriteOutcome::Failure::kOpen;
  outcome.temp = path;
  return outcome;
}

}  // namespace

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
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Folder dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return cannot_open(path);
  return write_in_folder(dir.fd, folder, path.filename().string(), content);
}

WriteOutcome write_file_atomically_below(const fs::path& root, const fs::path& relative, std::string_view content) {
  Folder dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return cannot_open(root / relative);
  fs::path folder = root;
  for (const auto& part : relative.parent_path()) {
    if (part.empty() || part == ".") continue;
    // ".." would climb out of the root; a link in the way is refused (ELOOP or ENOTDIR).
    if (part == "..") {
      errno = EACCES;
      return cannot_open(root / relative);
    }
    Folder inner{::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (inner.fd < 0) {
      // A link there is told as one (ELOOP), not as "not a directory".
      struct stat sb;
      if (errno == ENOTDIR && ::fstatat(dir.fd, part.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
        errno = ELOOP;
      return cannot_open(root / relative);
    }
    std::swap(dir.fd, inner.fd);
    folder /= part;
  }
  return write_in_folder(dir.fd, folder, relative.filename().string(), content);
}

std::optional<std::error_code> append_to_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::optional<std::error_code> failed;
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) failed = std::make_error_code(std::errc::invalid_argument);
  for (size_t done = 0; !failed && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = last_error();
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !failed) failed = last_error();
  return failed;
}

}  // namespace vt
