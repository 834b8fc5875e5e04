#pragma once
// A picture of the whole screen: the X server's root window (the display named
// by DISPLAY), read with XGetImage and written as an 8-bit RGB PNG.
#include <string>

#include "platform/status.h"

namespace vt {

// Writes the screen to `path` (replacing it). Fails when the display cannot be
// opened or read, or the file cannot be written.
Status save_screenshot_png(const std::string& path);

}  // namespace vt
