#pragma once
// The browser's run folders (vt-browser-* in the temporary folder, 2.5-3.2 MB
// each with the profile) are removed when their session closes, and when the
// process is interrupted; a process killed outright leaves them behind. Each
// is marked with its owner (a tag naming the program instance, such as a node
// host's data folder) and the process that made it, so that the owner's next
// start removes only what its own dead runs left, never another live
// process's folders.
#include <cstddef>
#include <filesystem>
#include <string>

namespace vt::browser {

// The marker's file name inside a run folder.
inline constexpr const char* kRunFolderMarker = ".vt-owner";

// The tag this process marks its run folders with ("" by default).
void set_run_folder_owner(std::string tag);

// Writes the marker into a new run folder.
void mark_run_folder(const std::filesystem::path& folder);

// Removes the vt-browser-* folders in `temp` whose marker names `tag` and a
// process that is no longer running (its ID gone, or reused by another
// process started later). Returns how many were removed.
size_t remove_stale_run_folders(const std::filesystem::path& temp, const std::string& tag);

// TMPDIR, else /tmp: where run folders are made.
std::filesystem::path run_folder_parent();

}  // namespace vt::browser
