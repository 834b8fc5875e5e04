#include "tests/process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace vt::testing {
namespace {

// State letter and parent pid from /proc/PID/stat; false when it is gone.
// (Read through the stream, not its buffer: a process that ends while its
// file is read makes the read fail with ESRCH, which the buffer throws.)
bool read_stat(int pid, char* state, int* ppid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> *state >> *ppid);
}

}  // namespace

std::vector<int> live_children() {
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int pid = std::stoi(name);
    if (read_stat(pid, &state, &ppid) && ppid == self && state != 'Z' && !kept_for_the_run(pid)) out.push_back(pid);
  }
  return out;
}

bool process_alive(int pid) {
  char state = 0;
  int ppid = 0;
  return pid > 0 && read_stat(pid, &state, &ppid) && state != 'Z';
}

int read_pid_file(const std::string& path) {
  std::ifstream in(path);
  int pid = -1;
  in >> pid;
  return in ? pid : -1;
}

}  // namespace vt::testing
