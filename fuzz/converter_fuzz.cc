// Recordings for the converter: the JSON steps as the recorder writes them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "services/hybrid_computer_service/pathwick_converter.h"

// Steps reach the renderer only if the reader accepts the file; refused input is a normal end.
VT_FUZZ_TARGET(converter_fuzz) {
  vt::fuzz::quiet_logs();
  // The process id keeps fuzzing processes that run side by side from overwriting each other's
  // file.
  static const std::string path = "/tmp/vt-fuzz-recording-" + std::to_string(::getpid()) + ".json";
  {
    // The inner scope closes and flushes the stream before the file is read back.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto steps = vt::read_json_file(path);
  std::remove(path.c_str());
  if (steps) {
    (void)vt::render_pyautogui_script(*steps);
  }
  return 0;
}
