#include "services/hybrid_computer_service/screen_capture.h"
#include "platform/files.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

// Xlib defines `Status` as a macro for its own int results; from here on the
// name is ours.
#undef Status

namespace vt {
namespace {

// Xlib reports protocol errors through a process-wide handler whose default
// ends the process; count them instead while the picture is taken.
std::mutex x_error_mutex;
int x_errors = 0;
int count_x_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

// Scales a channel read with `mask` to 0..255.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has no lowest set bit to find and would make max the zero divisor below.
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  // Multiplies before dividing to keep precision: with mask 0xF800 the shift is 11 and max is 31,
  // so 31 becomes 255 and 16 becomes 131.
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

// The image is encoded in memory and then written beside the target and
// renamed over it: a link planted at the target is replaced, not written through.
Status write_png(const std::string& path, int width, int height, const std::vector<unsigned char>& rgb) {
  std::string encoded;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &encoded, append_png_bytes, no_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);  // speed over size: the file is shown once
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (!ok || !write_file_atomically(path, encoded).ok()) return Status::failure("cannot write " + path);
  return Status::success();
}

}  // namespace

Status save_screenshot_png(const std::string& path) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    return Status::failure("cannot open the display");
  }
  Window root = DefaultRootWindow(display.get());
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display.get(), root, &attributes)) {
    return Status::failure("cannot read the screen size");
  }
  int width = attributes.width, height = attributes.height;
  XImage* image = nullptr;
  {
    std::lock_guard lock(x_error_mutex);
    x_errors = 0;
    auto previous = XSetErrorHandler(count_x_error);
    image = XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // Waits until the server has handled the requests, so late errors reach the counter before the
    // previous handler returns.
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    if (x_errors && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  if (!image) {
    return Status::failure("cannot read the screen");
  }
  // The cast comes first so that the product is computed in size_t, not int; 1920 by 1080 needs
  // 6220800 bytes.
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      rgb[at++] = channel(pixel, image->red_mask);
      rgb[at++] = channel(pixel, image->green_mask);
      rgb[at++] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return write_png(path, width, height, rgb);
}

}  // namespace vt
