/*
 * Walks the numeric entries of /proc and collects the PIDs whose environment or command line holds
 * the text.
 */
#include "platform/files.h"
#include "platform/browser/process_scan.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt::browser {

std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    for (const char* file : {"environ", "cmdline"}) {
      std::string content = read_file(entry.path() / file).value_or("");
      if (content.find(text) != std::string::npos) {
        out.push_back(pid);
        // One match is enough; going on could list the PID twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace vt::browser
