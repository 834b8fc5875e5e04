#include "tests/process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace vt::testing {

std::vector<int> live_children() {
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const auto stat = proc::read_proc_stat(pid);
    if (!stat || stat->ppid != self || stat->state == 'Z' || kept_for_the_run(pid)) continue;
    // The launcher's reaper is forked twice so that it is nobody's child; a
    // test that makes itself a subreaper gets it back, and it is meant to
    // outlive every child.
    std::ifstream comm(entry.path() / "comm");
    std::string name_of;
    if (std::getline(comm, name_of) && name_of == "vt-reaper") continue;
    out.push_back(pid);
  }
  return out;
}

bool process_alive(int pid) {
  // The -1 that read_pid_file gives on failure counts as not alive, without a lookup.
  const auto stat = pid > 0 ? proc::read_proc_stat(pid) : std::nullopt;
  return stat && stat->state != 'Z';
}

int read_pid_file(const std::string& path) {
  std::ifstream in(path);
  int pid = -1;
  in >> pid;
  // Text that is not a number stores 0 in pid, so the stream's state decides, not the value.
  return in ? pid : -1;
}

}  // namespace vt::testing
