/*
 * Reads and changes the environment variables of the process and fills gaps in them from a .env
 * file. Values live in two places, the C environment and a side map for names it lacked; lookups
 * prefer the map, and a plain set or unset drops the map's entry so that it cannot hide the
 * change. One mutex guards both places, while the one-time .env merge has a lock of its own.
 * ScopedEnv and child_environment are built on the locked functions.
 */
#include "platform/env.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"

extern char** environ;

namespace vt::env {
namespace {

// Not recursive: code that holds it must not call get(), set() or unset(), which lock it
// themselves. Being a local static, it is ready even when first used during static initialization.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Variables set with set_beside whose names the C environment did not hold.
std::map<std::string, std::string>& beside() {  // guarded by env_mutex()
  static std::map<std::string, std::string> m;
  return m;
}

// Held through the whole first merge, so a second caller waits for the finished result. Where both
// locks are needed, this one is taken before env_mutex().
std::mutex merge_mutex;
bool merge_done = false;       // guarded by merge_mutex
std::string merge_used;        // guarded by merge_mutex

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Works in one pass, so a character produced by an escape is not read again. An unknown escape
// keeps its backslash (\d stays \d), as does a lone backslash at the end.
std::string unescape_double_quoted(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += n;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  if (auto it = beside().find(name); it != beside().end()) return it->second;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer
  // from getenv.
  return std::string(v);
}

std::string get_or(const std::string& name, const std::string& fallback) {
  auto v = get(name);
  return v ? *v : fallback;
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  beside().erase(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  beside().erase(name);
  ::unsetenv(name.c_str());
}

// One lock spans the whole list, so get() and snapshot() see either none or all of the changes.
void set_many(const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard lock(env_mutex());
  for (const auto& [k, v] : values) {
    beside().erase(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

// A name the C environment already holds is updated there. A new name goes to the map only, where
// get() and snapshot() find it but getenv and an inherited environment do not.
void set_beside(const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard lock(env_mutex());
  for (const auto& [k, v] : values) {
    if (std::getenv(k.c_str())) {
      beside().erase(k);
      ::setenv(k.c_str(), v.c_str(), 1);
    } else {
      beside()[k] = v;
    }
  }
}

std::map<std::string, std::string> snapshot() {
  std::lock_guard lock(env_mutex());
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Assignment, not emplace, so that the map wins over the C environment just as it does in get().
  for (const auto& [k, v] : beside()) out[k] = v;
  return out;
}

// Reads one KEY=value line; blank lines, comments and lines without "=" or a key give nullopt. For
// example, `export A = "x y" # note` gives A and `x y`: the prefix is dropped, both sides of the
// first "=" are trimmed, and text after the closing quote is ignored.
std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line) {
  std::string t = trim(std::string(line));
  if (t.empty() || t[0] == '#') return std::nullopt;
  if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
  auto eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = trim(t.substr(0, eq));
  std::string rest = trim(t.substr(eq + 1));
  if (key.empty()) return std::nullopt;
  std::string value;
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    char q = rest[0];
    // Starts after the opening quote. Without a closing one, `end` reaches the end of the text and
    // everything after the opening quote is the value.
    size_t end = 1;
    while (end < rest.size() && !(rest[end] == q && rest[end - 1] != '\\')) ++end;
    std::string inner = rest.substr(1, end - 1);
    value = q == '"' ? unescape_double_quoted(inner) : inner;
  } else {
    // Only a "#" after a blank starts a comment, so `a#b #c` gives `a#b`.
    auto hash = rest.find(" #");
    value = trim(hash == std::string::npos ? rest : rest.substr(0, hash));
  }
  return std::make_pair(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> parse_dotenv_file(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line))
    if (auto entry = parse_dotenv_line(line)) out.push_back(std::move(*entry));
  return out;
}

std::optional<std::string> untrusted_file_reason(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;  // nothing to read, nothing to trust
  // The effective user is the one whose rights apply when files are opened; files of that user or
  // of root pass the owner check.
  const uid_t me = ::geteuid();
  if (file.st_uid != me && file.st_uid != 0) return "it belongs to another user (uid " + std::to_string(file.st_uid) + ")";
  if (file.st_mode & (S_IWGRP | S_IWOTH)) return std::string("other users can write it");
  // Whoever may rename entries in its folder can put another file in its place.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return std::nullopt;
  // With the sticky bit, as on a /tmp of mode 1777, users cannot rename or delete entries of
  // others, so a folder open to writing is accepted then.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
    return "other users can write its folder " + folder;
  if (dir.st_uid != me && dir.st_uid != 0) return "its folder " + folder + " belongs to another user";
  return std::nullopt;
}

std::string find_dotenv(const std::string& start_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = start_dir.empty() ? fs::current_path(ec) : fs::path(start_dir);
  if (ec) return "";
  dir = fs::absolute(dir, ec);
  // `above` is false only for the starting folder, whose .env is taken without the ownership
  // check.
  for (bool above = false;; above = true) {
    fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) {
      // A .env in a folder above ours may be someone else's (a shared parent,
      // /tmp): it could route sign-in and model calls through a proxy of theirs.
      if (auto reason = above ? untrusted_file_reason(candidate.string()) : std::nullopt) {
        log::get("env")->warn("Ignored {}: {}", candidate.string(), *reason);
        // A refused file ends the search; folders further up are not tried.
        return "";
      }
      return candidate.string();
    }
    // The root is its own parent, which ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return "";
}

std::string merge_dotenv_once() {
  std::lock_guard guard(merge_mutex);
  if (merge_done) return merge_used;
  // Set before the search, so that finding no file is remembered too and later calls do not search
  // again.
  merge_done = true;
  merge_used = find_dotenv();
  if (merge_used.empty()) return merge_used;
  auto pairs = parse_dotenv_file(merge_used);
  // Locked only now, so that searching and reading files does not hold up other users of the
  // environment. The final 0 of setenv keeps existing values: real variables win over the file,
  // and the first of two equal keys in the file wins.
  std::lock_guard lock(env_mutex());
  for (const auto& [k, v] : pairs)
    if (!beside().count(k)) ::setenv(k.c_str(), v.c_str(), 0);
  return merge_used;
}

void reset_dotenv_merge_for_testing() {
  std::lock_guard guard(merge_mutex);
  merge_done = false;
  merge_used.clear();
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so that the oldest value is restored last. If A was "0" and was set to "1" and
  // then "2", the saved values are "0" and "1"; undoing gives "1", then "0".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) env::set(it->first, *it->second);
    else env::unset(it->first);
  }
}

// Has to run before the change it covers; an empty optional records that the name was unset.
void ScopedEnv::remember(const std::string& name) { saved_.emplace_back(name, env::get(name)); }

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  env::set(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  env::unset(name);
  return *this;
}

// Starts from nothing and copies only the names listed here and in `extra`, so other variables do
// not reach the result. Unset names are left out rather than given as empty.
std::map<std::string, std::string> child_environment(std::initializer_list<const char*> extra) {
  std::map<std::string, std::string> out;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG", "TMPDIR"})
    if (auto v = get(name)) out[name] = *v;
  for (const char* name : extra)
    if (auto v = get(name)) out[name] = *v;
  return out;
}

}  // namespace vt::env
