#pragma once
// The settings store: one ordered table of text settings, filled once per
// process from the defaults, then from app_config.json, else .env.
#include <string>
#include <utility>
#include <vector>

namespace vt {

class SetupConfig {
 public:
  // Builds a store from the defaults and the files in `dir` (empty: the working
  // directory), printing the load messages. Prefer get_config() outside tests.
  explicit SetupConfig(const std::string& dir = "");

  // The stored value when the key is present (even empty); else `fallback`.
  std::string get(const std::string& key, const std::string& fallback = "") const;
  bool contains(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  // Copies every non-empty value into the process environment, in map order.
  void apply_to_environment() const;
  bool save_config_file() const;
  bool create_example_config() const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  std::string config_path() const;
  std::string env_path() const;
  std::string example_path() const;

  static const std::vector<std::pair<std::string, std::string>>& defaults();

 private:
  bool load_json_file();
  bool load_env_file();
  std::string* find(const std::string& key);
  const std::string* find(const std::string& key) const;
  std::string write_json() const;

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The one store of the process; the first call builds it from the working directory.
SetupConfig& get_config();
// get_config(), then apply_to_environment(); the node host calls it once at start.
SetupConfig& init_config();
// Test hook: the next get_config() builds a new store.
void reset_config_for_testing();

// The default base URL of the cloud platform service (no trailing slash).
inline constexpr const char* kDefaultBrevaneBaseUrl = "https://api.brevane.example";

}  // namespace vt
