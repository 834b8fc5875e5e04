#pragma once
// Shared helpers of the test suite.
#include <filesystem>
#include <string>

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
// The source tree and the folder of the built programs.
std::filesystem::path source_dir();
std::filesystem::path bin_dir();

}  // namespace vt::testing
