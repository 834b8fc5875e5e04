#pragma once
// Logging for both programs, in their two line formats:
//   node host:  "{LEVEL}:{source}:{message}"
//   autopilot:  "{YYYY-MM-DD HH:MM:SS,mmm} - {source} - {LEVEL} - {message}"
// Levels print as DEBUG, INFO, WARNING, ERROR, CRITICAL.
// Every logger shares one sink list, so a test capture sees every source.
// Never pass secrets (tokens, keys, Authorization values) to a logger.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace vt::log {

enum class Format { kNodeHost, kAutopilot };

// Installs the standard-error sink in the given format with the minimum level.
// Call once at program start; later calls replace the sink. With a `file`,
// records go to that file instead, rotated once it passes `max_file_bytes`
// (the file and kKeptLogFiles older ones, FILE.1.ext ..., are kept). Either
// way a record repeated within kRepeatWindow is counted, not written again
// (see repeat_filter).
inline constexpr size_t kKeptLogFiles = 2;
inline constexpr std::chrono::milliseconds kRepeatWindow{10000};
void setup(Format format, spdlog::level::level_enum level = spdlog::level::info, const std::string& file = "",
           size_t max_file_bytes = 10 * 1024 * 1024);

// A sink in front of `inner` that writes a record (same level, source and
// message) once per `window`: repeats within it are counted, and once the
// window has passed the count is written at the next record or flush, as
// "{message} [repeated N more times in 10 s]". At most `max_kept` distinct
// records are watched; the oldest makes room (its count written first).
std::shared_ptr<spdlog::sinks::sink> repeat_filter(std::shared_ptr<spdlog::sinks::sink> inner,
                                                   std::chrono::milliseconds window = kRepeatWindow,
                                                   size_t max_kept = 256);

// The logger of one source (module name); created on first use, shared afterwards.
// Its own level is debug: the sinks decide what is shown.
std::shared_ptr<spdlog::logger> get(const std::string& source);

// The minimum level of every source's records, except the `debug_sources`,
// which keep every level. It applies to the loggers that exist now and to
// those first used later (before the first call: every level).
void set_source_levels(spdlog::level::level_enum level, std::vector<std::string> debug_sources = {});

// Level name as written in the log lines ("WARNING" for warn).
std::string_view level_name(spdlog::level::level_enum level);

struct Record {
  spdlog::level::level_enum level;
  std::string source;
  std::string message;
};

// Captures every record logged while it lives (all sources, all levels).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when a record with this exact message (and level, when given) exists.
  bool has(std::string_view message) const;
  bool has(spdlog::level::level_enum level, std::string_view message) const;
  // True when any message contains the text.
  bool contains(std::string_view text) const;
  std::string dump() const;  // all records, one per line, for failure messages

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vt::log

namespace vt {

// Printed lines: the user's view of progress, on standard output, one line each,
// whole lines even when several threads print.
void print_line(std::string_view line);

}  // namespace vt
