/*
 * Marks browser run folders with an owner tag, a process ID and that process's start time, and
 * later deletes the folders whose process is gone. The tag is shared state behind a mutex and has
 * to be set before a folder is marked, since the marker takes its value at that moment. Cleaning
 * reads the same three lines back and compares them with /proc.
 */
#include "platform/browser/run_folders.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/env.h"

namespace vt::browser {
namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::string g_owner;  // guarded by g_mutex

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat), or "" when it is not running.
std::string start_time_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return "";
  // The name (field 2) may hold blanks and parentheses: count from its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // Skips the parenthesis and the blank after it, so the first word read is field 3, where the
  // loop starts counting.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return field;
  return "";
}
}  // namespace

void set_run_folder_owner(std::string tag) {
  std::lock_guard lock(g_mutex);
  g_owner = std::move(tag);
}

void mark_run_folder(const fs::path& folder) {
  std::string owner;
  {
    std::lock_guard lock(g_mutex);
    owner = g_owner;
  }
  const long pid = static_cast<long>(::getpid());
  std::ofstream out(folder / kRunFolderMarker, std::ios::trunc);
  out << owner << '\n' << pid << '\n' << start_time_of(pid) << '\n';
}

size_t remove_stale_run_folders(const fs::path& temp, const std::string& tag) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& folder = it->path();
    if (folder.filename().string().rfind("vt-browser-", 0) != 0 || !it->is_directory(ec) || it->is_symlink(ec))
      continue;
    std::ifstream in(folder / kRunFolderMarker);
    std::string owner, pid_text, started;
    // A folder with no marker, or with fewer than three lines in it, is kept: nothing shows whose
    // it is.
    if (!in || !std::getline(in, owner) || !std::getline(in, pid_text) || !std::getline(in, started)) continue;
    if (owner != tag) continue;
    long pid = 0;
    try {
      pid = std::stol(pid_text);
    } catch (...) {
      continue;
    }
    // The ID alone is not enough: if the marker says 12345 and the process with that ID now
    // started at 99999, the ID was reused and the folder goes.
    if (pid > 0 && !started.empty() && start_time_of(pid) == started) continue;  // still running
    std::error_code remove_error;
    if (fs::remove_all(folder, remove_error) > 0 && !remove_error) ++removed;
  }
  return removed;
}

fs::path run_folder_parent() {
  std::string base = env::get_or("TMPDIR", "");
  return base.empty() ? fs::path("/tmp") : fs::path(base);
}

}  // namespace vt::browser
