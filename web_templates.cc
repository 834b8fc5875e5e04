/*
 * Loads Mustache templates with their partials and renders them with JSON values. get loads the
 * page, then load_partials follows its references recursively, calling load for each file. load
 * reuses the cached text while the file's stat data stays the same. The result holds its own
 * copies of the texts, so rendering needs no lock and later edits do not alter it.
 */
#include "web_templates.h"

#include <sys/stat.h>

#include <regex>

#include <mstch/mstch.hpp>

#include "platform/files.h"
#include "platform/json.h"

namespace vt {
namespace fs = std::filesystem;

namespace {

long long stamp(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// JSON values as the template engine's values.
mstch::node to_mstch(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      mstch::map m;
      for (auto it = v.begin(); it != v.end(); ++it) m.emplace(it.key(), to_mstch(it.value()));
      return m;
    }
    case Json::value_t::array: {
      mstch::array a;
      for (const auto& e : v) a.push_back(to_mstch(e));
      return a;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer:
    // The engine's node type holds int but not long long, hence the cast.
    case Json::value_t::number_unsigned: return static_cast<int>(v.get<long long>());
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

}  // namespace

std::string LoadedTemplate::render(const Json& values) const {
  return mstch::render(text, to_mstch(values), partials);
}

std::optional<std::string> TemplateCache::load(const std::string& name) {
  fs::path p = dir_ / name;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& entry = cache_[name];
  // A replacement file with equal size and a copied mtime still differs by inode or ctime.
  if (entry.loaded && entry.mtime_ns == stamp(st.st_mtim) && entry.ctime_ns == stamp(st.st_ctim) &&
      entry.size == st.st_size && entry.inode == st.st_ino)
    return entry.text;
  auto text = read_file(p);
  if (!text) return std::nullopt;
  // The stamps come from before the read, so a file changed in between keeps its older stamps here
  // and is read again next time.
  entry = {true, stamp(st.st_mtim), stamp(st.st_ctim), st.st_size, st.st_ino, std::move(*text)};
  return entry.text;
}

std::string TemplateCache::load_partials(const std::string& text, std::map<std::string, std::string>& out,
                                         int depth) {
  static const std::regex ref(R"(\{\{>\s*([A-Za-z0-9_.-]+)\s*\}\})");
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    std::string name = (*it)[1];
    // Skipping names already in out ends cycles, since each is stored before its own partials are
    // followed. Depth starts at 0, so levels 0 to 4 are loaded and deeper names are passed over
    // without a failure.
    if (out.count(name) || depth > 4) continue;
    auto partial = load(name);
    if (!partial) return name;
    out[name] = *partial;
    if (auto missing = load_partials(*partial, out, depth + 1); !missing.empty()) return missing;
  }
  return "";
}

Result<LoadedTemplate> TemplateCache::get(const std::string& name) {
  LoadedTemplate loaded;
  auto text = load(name);
  std::string missing = text ? load_partials(*text, loaded.partials) : name;
  // An unreadable page puts its own name in missing, so text holds a value past this check.
  if (!missing.empty()) return Status::failure("Template not found: " + missing);
  loaded.text = std::move(*text);
  return loaded;
}

}  // namespace vt
