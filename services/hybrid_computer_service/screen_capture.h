#pragma once
// A picture of the whole screen: the X server's root window (the display named
// by DISPLAY), read with XGetImage and written as an 8-bit RGB PNG.
#include <string>

namespace vt {

// Writes the screen to `path` (replacing it). False with `error` set when the
// display cannot be opened or read, or the file cannot be written.
bool save_screenshot_png(const std::string& path, std::string* error);

}  // namespace vt
