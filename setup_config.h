#pragma once
// The settings store: one ordered table of text settings, filled once per
// process from the defaults, then from app_config.json, else .env.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  // True when app_config.json gave the key.
  bool from_json_file(const std::string& key) const;
  // The known setting a key is likely a slip for ("SUPABSE_URL": SUPABASE_URL);
  // nullopt for a known key or one far from every known name.
  static std::optional<std::string> nearest_known_setting(const std::string& key);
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

  // The entries of an app_config.json text, in file order, each value as
  // text; a key given twice keeps its first place and its last value. Throws
  // (with the message the load error prints) when the text is not a JSON
  // object or nests too deeply. Linear in the size of the text.
  static std::vector<std::pair<std::string, std::string>> parse_json_settings(std::string_view text);
  // One .env line: the key and value it sets, or nullopt for a blank line, a
  // comment or a line without "=".
  static std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

 private:
  bool load_json_file();
  bool load_env_file();
  std::string* find(const std::string& key);
  const std::string* find(const std::string& key) const;
  std::string write_json() const;
  void add(std::string key, std::string value);
  static void warn_if_misspelt(const std::string& key, const std::string& file);

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in entries_
  std::unordered_set<std::string> json_keys_;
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
