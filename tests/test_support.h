#pragma once
// Shared helpers of the test suite.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vt::testing {

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file (creating folders) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the object's lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

std::string read_file(const std::filesystem::path& path);

// Polls `condition` (real time, every `every`) until it holds or `limit` has
// passed; the condition's last answer. Every polling loop of the tests goes
// through here, so none can spin forever when what it waits for never comes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return condition();
}
// The source tree and the folder of the built programs.
std::filesystem::path source_dir();
std::filesystem::path bin_dir();

// A loopback port nobody listens on right now.
int free_port();

}  // namespace vt::testing
