#pragma once
// The node host's page templates (Mustache files in one folder), read again
// whenever a file on disk changes, so an edited page shows without a restart.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/json_fwd.h"
#include "platform/status.h"

namespace vt {

// A template with every partial it names ("{{> file.html}}"), ready to render.
struct LoadedTemplate {
  std::string text;
  std::map<std::string, std::string> partials;  // by file name

  // The page for these values (an object); text values are HTML-escaped
  // unless the template uses triple braces. Whole numbers are shown as int,
  // null as nothing.
  std::string render(const Json& values) const;
};

// Thread-safe: one mutex guards the cache; files are read under it.
class TemplateCache {
 public:
  explicit TemplateCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The template's text; nullopt when it cannot be read.
  std::optional<std::string> load(const std::string& name);

  // The template and its partials, and theirs (five levels at most).
  // Fails with "Template not found: NAME" naming the first file that cannot be read.
  Result<LoadedTemplate> get(const std::string& name);

 private:
  // Adds the partials `text` names to `out`; returns the name of one that
  // cannot be read, or "".
  std::string load_partials(const std::string& text, std::map<std::string, std::string>& out, int depth = 0);

  struct Entry {
    bool loaded = false;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    off_t size = 0;
    ino_t inode = 0;
    std::string text;
  };
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, Entry> cache_;  // guarded by mutex_
};

}  // namespace vt
