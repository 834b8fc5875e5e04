/*
 * Fills a table of text settings in layers, hands values out by key, and can write them back as
 * JSON or export them to the environment. The constructor lays down the defaults, then tries the
 * JSON file, and turns to .env only if that did not load; a file that cannot be read or parsed
 * leaves the defaults as they were. Both loaders compare unknown names with the known ones to
 * print a spelling hint. Storage goes through find() and add(), which keep the index in step with
 * the ordered entries. The shared store is built on the first get_config(), and init_config() also
 * exports it.
 */
#include "setup_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/log.h"
#include "platform/text.h"

namespace vt {
namespace fs = std::filesystem;

namespace {

// Covers building and dropping the store only. Reads and writes through the reference that
// get_config() returns are outside the lock.
std::mutex g_config_mutex;
std::unique_ptr<SetupConfig> g_config;  // guarded by g_config_mutex

// Settings read by some part of the programs beyond the defaults' table.
constexpr const char* kOtherSettings[] = {
    "ALLOW_CORE_DUMPS", "ANTHROPIC_BASE_URL", "AWS_DEFAULT_REGION", "AWS_SESSION_TOKEN", "AZURE_OPENAI_ENDPOINT",
    "BEDROCK_ENDPOINT_URL", "BREVANE_CREDENTIALS_BASE_URL", "BREVANE_DEFAULT_BASE_URL",
    "BROWSER_AGENT_ANALYTICS_DISABLED", "BROWSER_AGENT_TELEMETRY_DISABLED", "BROWSER_DRIVER", "BROWSER_EXECUTABLE",
    "ENCRYPTION_KEY", "ENTERPRISE_AUTH_BASE_URL", "MCP_REQUEST_TIMEOUT", "MCP_WARM_SERVER_SECONDS",
    "NODE_API_BACKGROUND_QUEUE", "NODE_API_BACKGROUND_WORKERS", "NODE_HOST_ALLOWED_HOSTS",
    "NODE_HOST_ALLOWED_ORIGINS", "NODE_HOST_APP_DIR", "NODE_HOST_DATA_DIR", "NODE_HOST_SANDBOX",
    "NODE_HOST_SANDBOX_USER", "NODE_HOST_SESSION_EXPIRY_HOURS", "OPENAI_API_VERSION", "OPENAI_BASE_URL",
    "NODE_ID", "NODE_HOST_AUTOPILOT_ID"};

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to
// b, for names of at most kMaxNameForHint bytes; no allocation, as a file may
// hold many keys.
constexpr std::size_t kMaxNameForHint = 64;
// Both names must be at most kMaxNameForHint bytes, as the table has a fixed size; the caller
// checks this. Cell d[i][j] holds the cost of turning the first i bytes of a into the first j
// bytes of b, so the last cell is the answer.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::size_t d[kMaxNameForHint + 1][kMaxNameForHint + 1];
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in the wrong order count as one edit instead of two substitutions: PROT to
      // PORT costs 1. The test on i and j keeps the look two rows and columns back inside the
      // table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> SetupConfig::nearest_known_setting(const std::string& key) {
  if (key.size() > kMaxNameForHint) return std::nullopt;
  // Built once, on the first call that gets this far, and shared by later ones.
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    for (const auto& [name, value] : defaults()) names.push_back(name);
    for (const char* name : kOtherSettings) names.emplace_back(name);
    return names;
  }();
  // The match is exact, including case, while the distance below uses the upper-case form. So
  // "username" is not known, and gets USERNAME as its hint at distance 0.
  if (std::find(known.begin(), known.end(), key) != known.end()) return std::nullopt;
  // A slip of the fingers, not another setting: a few edits at most.
  std::size_t best_distance = key.size() >= 10 ? 4 : 3;
  std::optional<std::string> best;
  const std::string upper = text::to_upper(key);
  for (const auto& name : known) {
    // The difference in length is the least number of edits possible, so it rules most names out
    // cheaply. The larger size comes first because unsigned subtraction would wrap.
    const std::size_t length_gap = name.size() > upper.size() ? name.size() - upper.size() : upper.size() - name.size();
    if (length_gap >= best_distance || name.size() > kMaxNameForHint) continue;  // cannot come closer
    // Each better match lowers the limit for the rest. On a tie the earlier name in the list
    // stays.
    if (std::size_t d = edit_distance(upper, name); d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// Only prints; the caller still stores the key under the name it was given.
void SetupConfig::warn_if_misspelt(const std::string& key, const std::string& file) {
  if (auto near = nearest_known_setting(key))
    print_line(fmt::format("⚠️  {} in {} is not a setting any part reads (did you mean {}?)", key, file, *near));
}

// Besides giving the starting values, this table decides which keys .env can set, since
// load_env_file() drops any name not already stored. A new setting meant for .env needs a row
// here, even with an empty value.
const std::vector<std::pair<std::string, std::string>>& SetupConfig::defaults() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"OPENAI_API_KEY", ""},
      {"ANTHROPIC_API_KEY", ""},
      {"AWS_ACCESS_KEY_ID", ""},
      {"AWS_SECRET_ACCESS_KEY", ""},
      {"AWS_REGION", "us-east-1"},
      {"PERSON_ID", ""},
      {"BREVANE_TOKEN", ""},
      {"BREVANE_BASE_URL", kDefaultBrevaneBaseUrl},
      {"BREVANE_TIMEOUT", "30"},
      {"SUPABASE_URL", ""},
      {"SUPABASE_ANON_KEY", ""},
      {"AUTOPILOT_SUPABASE_ENABLED", "false"},
      {"AUTOPILOT_CYCLE_INTERVAL", "30"},
      {"AUTOPILOT_MAX_CYCLES", ""},
      {"AUTOPILOT_AUTO_RESTART", "true"},
      {"AUTOPILOT_MAX_FAILURES", "3"},
      {"AUTOPILOT_BACKOFF_MULTIPLIER", "2.0"},
      {"AUTOPILOT_ENABLE_PAUSE", "true"},
      {"AUTOPILOT_MEMORY_CLEANUP", "10"},
      {"AUTOPILOT_HEALTH_CHECK", "60"},
      {"AUTOPILOT_MAX_CYCLE_DURATION", "300"},
      {"AUTOPILOT_SHUTDOWN_TIMEOUT", "30"},
      {"AUTOPILOT_LOG_LEVEL", "INFO"},
      {"AUTOPILOT_LOG_DETAILS", "true"},
      {"ORCHESTRATOR_CONTEXT_NOTES", "10"},
      {"AUTOPILOT_CLEANUP_DAYS", "0"},
      {"AUTOPILOT_USER_TIMEZONE", "America/Chicago"},
      {"AUTOPILOT_SERVER_TIMEZONE", "UTC"},
      {"USERNAME", "admin"},
      {"PASSWORD", ""},
      {"SECRET_KEY", ""},
  };
  return table;
}

SetupConfig::SetupConfig(const std::string& dir) : dir_(dir) {
  for (const auto& [k, v] : defaults()) add(k, v);
  // A JSON file that loads ends the search, so .env is not even opened and the two are never
  // merged.
  if (load_json_file()) return;
  // load_json_file() returns false both for a missing file and for a failed one; whether the file
  // exists tells the two apart for the message below.
  const bool json_failed = std::filesystem::exists(config_path());
  if (load_env_file()) return;
  // After a file that could not be read, say what is used instead of it.
  print_line(json_failed ? fmt::format("ℹ️  Using default configuration ({} could not be read)", config_path())
                         : std::string("ℹ️  Using default configuration (no config file found)"));
}

// With an empty dir the working directory is looked up on each call, so a later change of
// directory moves the file that is read or saved.
std::string SetupConfig::config_path() const {
  return (dir_.empty() ? fs::current_path() : fs::path(dir_)).append("app_config.json").string();
}
std::string SetupConfig::env_path() const {
  return (dir_.empty() ? fs::current_path() : fs::path(dir_)).append(".env").string();
}
std::string SetupConfig::example_path() const {
  return fs::path(config_path()).parent_path().append("app_config_example.json").string();
}

// The pointer leads into entries_ and holds only until a new key is added, which may move the
// vector's storage.
std::string* SetupConfig::find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}
const std::string* SetupConfig::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// An existing key keeps its position and only its value changes. Entries are never removed, which
// is what keeps the positions in index_ right.
void SetupConfig::add(std::string key, std::string value) {
  if (auto* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  // Must come before the append: the current size is the position the new entry will take, and key
  // is still intact here but moved from on the next line.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> SetupConfig::parse_json_settings(std::string_view text) {
  // A repeated key keeps its first place and its last value.
  const Json data = parse_json(text);
  if (!data.is_object()) throw std::runtime_error("the top level is not a JSON object");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(data.size());
  for (const auto& [key, v] : data.items()) {
    // Non-text values become text: numbers and flags in their JSON spelling
    // ("30", "2.5", "true"), null the empty text, lists and objects their
    // compact JSON text (bounded: the parser checks the nesting).
    out.emplace_back(key, v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump());
  }
  return out;
}

namespace {
// White space at both ends as the peers strip it: ASCII, and the no-break
// space (U+00A0) that editors and web pages slip in.
std::string trim_unicode_space(std::string t) {
  // Repeats until a pass finds no no-break space, since removing one can uncover more ASCII space.
  // For space, U+00A0, space, KEY the first pass leaves " KEY" and the second "KEY".
  for (bool changed = true; changed;) {
    changed = false;
    t = text::trim(t);
    if (t.rfind("\xC2\xA0", 0) == 0) {
      t.erase(0, 2);
      changed = true;
    }
    // The size check comes first because size() - 2 would wrap on a shorter string. U+00A0 is two
    // bytes in UTF-8, so both are compared and removed together.
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\xC2\xA0") == 0) {
      t.erase(t.size() - 2);
      changed = true;
    }
  }
  return t;
}
}  // namespace

std::optional<std::pair<std::string, std::string>> SetupConfig::parse_env_line(std::string_view line) {
  std::string t = text::trim(std::string(line));
  // A # marks a comment only at the start of the line; later on it is part of the value.
  if (t.empty() || t[0] == '#' || t.find('=') == std::string::npos) return std::nullopt;
  // The split is at the first equals sign, so A=b=c sets A to "b=c".
  auto eq = t.find('=');
  std::string key = trim_unicode_space(t.substr(0, eq));
  // Trimmed before the quotes go, so spaces inside quotes survive: KEY=" a " gives " a ".
  std::string value = trim_unicode_space(t.substr(eq + 1));
  // Every quote at either end goes, double quotes first: in place, by index,
  // so that a long run of quotes costs one pass.
  auto strip = [](std::string& v, char q) {
    std::size_t b = 0, e = v.size();
    while (b < e && v[b] == q) ++b;
    while (e > b && v[e - 1] == q) --e;
    v = v.substr(b, e - b);
  };
  // The order shows when quotes are nested: "'x'" loses both kinds and gives x, while '"x"' keeps
  // its double quotes, because they are not at the ends until the single ones have gone. A value
  // made of one kind of quote becomes empty.
  strip(value, '"');
  strip(value, '\'');
  return std::make_pair(std::move(key), std::move(value));
}

bool SetupConfig::load_json_file() {
  const std::string path = config_path();
  std::error_code ec;
  // A missing file is not an error and prints nothing; the constructor goes on to .env.
  if (!fs::exists(path, ec)) return false;
  try {
    auto text = read_file(path);
    if (!text) throw std::runtime_error(fmt::format("[Errno 13] Permission denied: '{}'", path));
    // The whole text is parsed before the first add(), so bad JSON changes no setting.
    auto settings = parse_json_settings(*text);
    print_line(fmt::format("✅ Loaded configuration from: {}", path));
    for (auto& [key, value] : settings) {
      // The hint and the json_keys_ entry must come before add(), which moves the key away. Unlike
      // .env, this file may bring in names the defaults do not have, and they are stored even when
      // a hint is printed.
      warn_if_misspelt(key, "app_config.json");
      json_keys_.insert(key);
      add(std::move(key), std::move(value));
    }
    return true;
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Error loading config file {}: {}", path, e.what()));
    return false;
  }
}

bool SetupConfig::load_env_file() {
  const std::string path = env_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  // Checked apart from reading so that a directory gets its own message instead of the permission
  // one.
  if (fs::is_directory(path, ec)) {
    print_line(fmt::format("❌ Error loading .env file {}: [Errno 21] Is a directory: '{}'", path, path));
    return false;
  }
  // Read whole and checked before any value is taken: a file that fails
  // changes nothing.
  auto content = read_file(path);
  if (!content) {
    print_line(fmt::format("❌ Error loading .env file {}: [Errno 13] Permission denied: '{}'", path, path));
    return false;
  }
  if (!text::is_valid_utf8(*content)) {
    print_line(fmt::format("❌ Error loading .env file {}: 'utf-8' codec can't decode it: not UTF-8 text", path));
    return false;
  }
  std::istringstream in(*content);
  std::string line;
  std::vector<std::string> notes;  // printed after the line that names the file
  // Counts from 1 and includes blank lines and comments, so the number in a note matches what an
  // editor shows.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    auto entry = parse_env_line(line);
    if (!entry) {
      // parse_env_line() gives nullopt for blank lines and comments as well, so the line is looked
      // at again to note only those with real text.
      const std::string t = text::trim(line);
      if (!t.empty() && t[0] != '#')
        notes.push_back(fmt::format("⚠️  .env line {} is not KEY=value and was skipped", number));
      continue;
    }
    if (auto near = nearest_known_setting(entry->first))
      notes.push_back(fmt::format("⚠️  {} in .env is not a setting any part reads (did you mean {}?)",
                                  entry->first, *near));
    // Only keys already in the table are set, and an unknown one is dropped. A repeated key takes
    // its last value. Nothing goes into json_keys_, so from_json_file() stays false for these.
    if (auto* slot = find(entry->first)) *slot = std::move(entry->second);
  }
  print_line(fmt::format("✅ Loaded configuration from .env file: {}", path));
  for (const auto& note : notes) print_line(note);
  return true;
}

std::string SetupConfig::get(const std::string& key, const std::string& fallback) const {
  if (const auto* v = find(key)) return *v;
  return fallback;
}

bool SetupConfig::contains(const std::string& key) const { return find(key) != nullptr; }

bool SetupConfig::from_json_file(const std::string& key) const { return json_keys_.count(key) > 0; }

// Changes the table only. The environment and the file keep their old values until
// apply_to_environment() or save_config_file() is called.
void SetupConfig::set(const std::string& key, const std::string& value) { add(key, value); }

// Empty values are left out, so a default of "" is not exported over a variable the process
// already has.
void SetupConfig::apply_to_environment() const {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [k, v] : entries_)
    if (!v.empty()) values.emplace_back(k, v);
  env::set_many(values);
}

std::string SetupConfig::write_json() const {
  Json obj = Json::object();
  // Each value is written as a JSON string, so 30 is saved as "30" and loads back as the same
  // text.
  for (const auto& [k, v] : entries_) obj[k] = v;
  // ensure_ascii: non-ASCII characters written as \u escapes.
  return obj.dump(2, ' ', true);
}

namespace {
// The settings file written whole or not at all; failures in the words the
// settings store has always used.
void write_settings_file(const std::string& path, const std::string& content) {
  // Each failure becomes an exception that the two callers turn into a printed line. A new failure
  // kind needs a case here, or the function would return as if the write had worked.
  switch (write_file_atomically(path, content).failure) {
    case WriteOutcome::Failure::kNone: return;
    case WriteOutcome::Failure::kOpen:
      throw std::runtime_error(fmt::format("[Errno 13] Permission denied: '{}'", path));
    case WriteOutcome::Failure::kWrite: throw std::runtime_error(fmt::format("could not write '{}'", path));
    case WriteOutcome::Failure::kReplace: throw std::runtime_error(fmt::format("could not replace '{}'", path));
  }
}
}  // namespace

bool SetupConfig::save_config_file() const {
  try {
    // write_json() runs inside the try as well, so a failure to build the text is reported like a
    // failed write and the caller just gets false.
    write_settings_file(config_path(), write_json());
    print_line(fmt::format("✅ Saved configuration to: {}", config_path()));
    return true;
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Error saving config file: {}", e.what()));
    return false;
  }
}

bool SetupConfig::create_example_config() const {
  try {
    write_settings_file(example_path(), write_json());
    print_line(fmt::format("✅ Created example configuration: {}", example_path()));
    return true;
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Error creating example config: {}", e.what()));
    return false;
  }
}

// Building under the lock gives callers that arrive together the same store. The constructor must
// not call this function, as the mutex is already held and is not recursive.
SetupConfig& get_config() {
  std::lock_guard lock(g_config_mutex);
  if (!g_config) g_config = std::make_unique<SetupConfig>();
  return *g_config;
}

SetupConfig& init_config() {
  SetupConfig& config = get_config();
  // Runs after get_config() has released the lock. Values changed later with set() need another
  // call to reach the environment.
  config.apply_to_environment();
  return config;
}

void reset_config_for_testing() {
  std::lock_guard lock(g_config_mutex);
  // Destroys the store, so references from earlier get_config() calls must not be used after this.
  g_config.reset();
}

}  // namespace vt
