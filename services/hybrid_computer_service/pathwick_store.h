#pragma once
// The drive folder of computer-agent skills: recordings, replay scripts, skill
// metadata and form data live in "vdrive" under the working directory.
#include <string>

namespace vt {

class PathwickStore {
 public:
  // With type "local" the drive folder is created (one level) when missing;
  // any other type creates nothing.
  explicit PathwickStore(std::string type = "local");

  // Creates "vdrive" in the working directory unless it exists. False when it
  // cannot be created (it is not fatal to the store).
  bool create_vdrive_folder();
  // "vdrive" for every type.
  std::string get_drive_path() const;

  std::string type;
};

// True for a name that stays inside the folder it is joined to: not empty, not
// "." or "..", without a directory separator ("/", or "\\" as other systems
// write it) and without a NUL byte.
bool is_plain_file_name(const std::string& name);

}  // namespace vt
