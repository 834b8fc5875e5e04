#pragma once
// Looks at the process table, so that tests can show that no child outlived
// the operation that started it.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace vt::testing {

// Processes (not zombies) whose parent is this process, except those kept on
// purpose for the whole run (keep_for_the_run).
std::vector<int> live_children();
// Children meant to outlive every test of the process (the shared X server).
// In the header, so that programs without the test library (benchmarks) can
// start the shared server too.
struct KeptChildren {
  std::mutex mutex;
  std::vector<int> pids;  // guarded by mutex
};
inline KeptChildren& kept_children() {
  static KeptChildren kept;
  return kept;
}
inline void keep_for_the_run(int pid) {
  auto& kept = kept_children();
  std::lock_guard lock(kept.mutex);
  kept.pids.push_back(pid);
}
inline bool kept_for_the_run(int pid) {
  auto& kept = kept_children();
  std::lock_guard lock(kept.mutex);
  return std::find(kept.pids.begin(), kept.pids.end(), pid) != kept.pids.end();
}
// True while the process exists and is not a zombie.
bool process_alive(int pid);
// The pid written in a file, or -1.
int read_pid_file(const std::string& path);

}  // namespace vt::testing
