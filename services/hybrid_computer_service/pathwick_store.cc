/*
 * Creates the drive folder when a local store is built, and tests whether a name is a single path
 * component.
 */
#include "services/hybrid_computer_service/pathwick_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/log.h"

namespace vt {

PathwickStore::PathwickStore(std::string store_type) : type(std::move(store_type)) {
  if (type == "local") create_vdrive_folder();
}

bool PathwickStore::create_vdrive_folder() {
  std::error_code ec;
  // An existing folder sets no error, so ec decides, not the returned bool.
  std::filesystem::create_directory(get_drive_path(), ec);
  if (ec) {
    log::get("pathwick_store")->error("Cannot create the drive folder {}: {}", get_drive_path(), ec.message());
    return false;
  }
  return true;
}

std::string PathwickStore::get_drive_path() const { return "vdrive"; }

bool is_plain_file_name(const std::string& name) {
  // The explicit length 3 keeps the NUL in the set; without it the string would end there.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace vt
