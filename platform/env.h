#pragma once
// The one guarded accessor of the process environment. Plain getenv/setenv from
// several threads is undefined behaviour; every module reads and writes the
// environment through these functions, which share one lock. Child processes
// get an explicit copy (snapshot) instead of reading environ while it changes.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::env {

std::optional<std::string> get(const std::string& name);
// The value, or `fallback` when the variable is unset.
std::string get_or(const std::string& name, const std::string& fallback = "");
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// Sets several variables under one lock, so readers see all or none of them.
void set_many(const std::vector<std::pair<std::string, std::string>>& values);
// Sets variables for this process's own readers (get, get_or, snapshot, and so
// the children it starts) without adding names to the C environment while
// other threads may be reading it: libraries read that array without our lock
// (libcurl its proxy settings), and adding a name makes glibc move the array
// and free the old one under them. A name the C environment already holds is
// replaced in place (glibc keeps old values alive); any other name is kept in
// a table beside it, which get and snapshot consult first.
void set_beside(const std::vector<std::pair<std::string, std::string>>& values);
std::map<std::string, std::string> snapshot();
// What a child program gets of our environment unless it needs more: HOME,
// LOGNAME, PATH, SHELL, TERM, USER, LANG, TMPDIR, plus the `extra` names, those
// that are set. Never our keys and tokens, which children have no use for.
std::map<std::string, std::string> child_environment(std::initializer_list<const char*> extra = {});

// Reads a .env file in the common dotenv syntax: "KEY=VALUE" lines, optional
// leading "export ", single or double quotes, "#" comments outside quotes.
// Returns the pairs in file order; missing or unreadable file gives none.
std::vector<std::pair<std::string, std::string>> parse_dotenv_file(const std::string& path);
// One line of such a file; nullopt for a blank line, a comment or no "=".
std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line);

// The .env of the working directory or of the nearest folder above that has one;
// empty when there is none. One found above is refused (empty, with a
// warning) when untrusted_file_reason finds a reason.
std::string find_dotenv(const std::string& start_dir = "");
// Why a file could have been written by another user: it belongs to another
// user (root excepted), others may write it, or its folder lets others replace
// it (writable without the sticky bit, or another user's). nullopt when none.
std::optional<std::string> untrusted_file_reason(const std::string& path);

// Merges that .env into the environment once per process: variables that are
// already set keep their values. Later calls do nothing. Returns the file used.
std::string merge_dotenv_once();

// Test hook: lets the next merge_dotenv_once() run again.
void reset_dotenv_merge_for_testing();

// Sets variables for the lifetime of the object and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  void remember(const std::string& name);
};

}  // namespace vt::env
