#pragma once
// Looks at the process table, so that tests can show that no child outlived
// the operation that started it.
#include <string>
#include <vector>

namespace vt::testing {

// Processes (not zombies) whose parent is this process.
std::vector<int> live_children();
// True while the process exists and is not a zombie.
bool process_alive(int pid);
// The pid written in a file, or -1.
int read_pid_file(const std::string& path);

}  // namespace vt::testing
