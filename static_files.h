#pragma once
// Files the node host serves as they are (its static folder, the Swagger UI
// assets): found under a root folder that no request path may leave.
#include <filesystem>
#include <optional>
#include <string>

namespace vt {

// The Content-Type for a file name's extension (case ignored);
// "application/octet-stream" for an extension not listed.
const char* content_type_for(const std::filesystem::path& path);

struct StaticFile {
  std::string content;
  const char* content_type;
};

// root/relative when it is a readable regular file inside root, symlinks
// resolved; nullopt otherwise. A path that climbs out of root (".." parts, an
// absolute path, a symlink pointing outside), root itself and a folder are all
// answered like a missing file, so a caller cannot tell them apart.
std::optional<StaticFile> file_under(const std::filesystem::path& root, const std::string& relative);

}  // namespace vt
