/*
 * Maps a file name to a Content-Type and reads a file only after its resolved path is shown to lie
 * below a resolved root. file_under refuses in stages, each ending in nullopt, and labels what it
 * read through content_type_for.
 */
#include "static_files.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace vt {
namespace fs = std::filesystem;

const char* content_type_for(const fs::path& path) {
  static const std::map<std::string, const char*> types = {
      {".css", "text/css"},          {".js", "text/javascript"},
      {".html", "text/html"},        {".json", "application/json"},
      {".map", "application/json"},  {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".yaml", "text/yaml"},        {".yml", "text/yaml"}};
  // extension() takes the last dot only, so "f.tar.gz" looks up ".gz", and a file named just
  // ".css" has no extension.
  auto it = types.find(text::to_lower(path.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<StaticFile> file_under(const fs::path& root, const std::string& relative) {
  // System calls end a path at the first NUL, so the file opened would differ from the name given.
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path() drops a leading slash, since base / "/x" would otherwise replace base.
  fs::path target = fs::weakly_canonical(base / fs::path(relative).relative_path(), ec);
  if (ec || fs::path(relative).is_absolute()) return std::nullopt;
  // Compares whole path components, so "/a/root2/x" does not count as inside "/a/root" as a text
  // prefix would.
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end() || t == target.end()) return std::nullopt;  // outside root, or root itself
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  auto content = read_file(target);
  if (!content) return std::nullopt;
  return StaticFile{std::move(*content), content_type_for(target)};
}

}  // namespace vt
