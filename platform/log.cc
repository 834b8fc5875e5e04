/*
 * Builds the logging pipeline shared by the loggers that get creates. Such a logger hands its
 * records to one SanitizingSink, which escapes and cuts messages and then fans them out to the
 * sink installed by setup and to any live Capture. The setup branch passes through
 * RepeatFilterSink before a line is formatted and written; captures sit beside it and so see each
 * repeat. Levels act twice, on the logger through set_source_levels and on the output branch
 * through setup. Loggers hold the fan-out rather than its members, so sinks can be swapped while
 * loggers stay in use.
 */
#include "platform/log.h"
#include "platform/log_sanitize.h"

#include <algorithm>
#include <iostream>
#include <list>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vt::log {
namespace {

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Every record passes through here on its way to the sinks, so that no value
// logged anywhere can forge a line or fill the disk.
class SanitizingSink : public spdlog::sinks::dist_sink_mt {
 protected:
  // Runs with the sink's own mutex held, so it forwards through the base sink_it_; calling log()
  // here would lock that mutex a second time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_sanitizing(payload)) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    std::string clean = sanitize(payload);
    spdlog::details::log_msg copy = msg;
    // The payload is a view, so clean has to outlive the forwarding call below. The rest of the
    // record (level, time, logger name) goes on unchanged.
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

// A flood of requests logs the same lines again and again (the log grew by
// kilobytes per anonymous request): each distinct record is written once per
// window and its repeats counted.
class RepeatFilterSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A max_kept of 0 is raised to 1. Otherwise the size check in sink_it_ would hold for an empty
  // list and retire_oldest would take the front of nothing.
  RepeatFilterSink(std::shared_ptr<spdlog::sinks::sink> inner, std::chrono::milliseconds window, size_t max_kept)
      : inner_(std::move(inner)), window_(window), max_kept_(std::max<size_t>(max_kept, 1)) {}
  ~RepeatFilterSink() override {
    // Counts still pending are written before the sink goes away, without waiting for their window
    // to end.
    std::lock_guard lock(mutex_);
    while (!order_.empty()) retire_oldest();
    inner_->flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Expired entries go first, so a late repeat opens a new window instead of adding to the old
    // count. With a 10 s window, a record at 0 s is written and its repeats at 3 s and 9 s are
    // counted; one at 10 s first brings out "[repeated 2 more times in 10 s]" and is then written
    // itself.
    retire_expired(msg.time);
    std::string key;
    key.reserve(msg.logger_name.size() + msg.payload.size() + 2);
    key += static_cast<char>('0' + static_cast<int>(msg.level));
    key.append(msg.logger_name.data(), msg.logger_name.size());
    // The separator keeps source "a" with message "bc" apart from source "ab" with message "c".
    key += '\x1f';
    key.append(msg.payload.data(), msg.payload.size());
    if (auto it = index_.find(key); it != index_.end()) {
      ++it->second->repeats;
      it->second->last = msg.time;
      return;
    }
    // Makes room before the new entry is added, so order_ does not grow past max_kept_. A pending
    // count of the evicted record is written ahead of the new line.
    if (order_.size() >= max_kept_) retire_oldest();
    inner_->log(msg);
    order_.push_back({std::move(key), std::string(msg.logger_name.data(), msg.logger_name.size()),
                      msg.level, msg.time, msg.time, 0, msg.payload.size()});
    // The map key must view the string inside the list node, since the local key has been moved
    // from. List nodes stay in place while others come and go, which keeps both the view and the
    // iterator valid.
    index_.emplace(order_.back().key, std::prev(order_.end()));
  }
  void flush_() override {
    // Loggers made by get flush after each record they log, so an expired count comes out even
    // when the next record is a different one.
    retire_expired(spdlog::log_clock::now());
    inner_->flush();
  }

 private:
  struct Seen {
    std::string key;
    std::string source;
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point first;
    spdlog::log_clock::time_point last;
    size_t repeats;
    size_t message_bytes;  // the message is the key's tail
  };

  // Age is measured from the first occurrence, not the last, so a steady flood still yields a line
  // per window. Stopping at the first young entry relies on order_ being in order of arrival.
  // Callers hold mutex_.
  void retire_expired(spdlog::log_clock::time_point now) {
    while (!order_.empty() && now - order_.front().first >= window_) retire_oldest();
  }

  void retire_oldest() {
    Seen& s = order_.front();
    if (s.repeats > 0) {
      // Whole seconds of the configured window, not the time the repeats really spanned; a window
      // of 1500 ms prints as 1 s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
      std::string text = s.key.substr(s.key.size() - s.message_bytes) + " [repeated " + std::to_string(s.repeats) +
                         " more time" + (s.repeats == 1 ? "" : "s") + " in " + std::to_string(seconds) + " s]";
      // The note carries the time of the last repeat. It only views s.source and text, so it has
      // to be logged before the entry is removed.
      spdlog::details::log_msg note(s.last, spdlog::source_loc{}, s.source, s.level, text);
      inner_->log(note);
    }
    // Erase from the index before popping: the map's key is a view into s.key and would dangle if
    // the list node went first.
    index_.erase(s.key);
    order_.pop_front();
  }

  std::shared_ptr<spdlog::sinks::sink> inner_;
  const std::chrono::milliseconds window_;
  const size_t max_kept_;
  std::list<Seen> order_;  // oldest first
  std::unordered_map<std::string_view, std::list<Seen>::iterator> index_;  // views of the keys in order_
};

std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sinks() {
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<SanitizingSink>();
  return sinks;
}

std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

struct SourceLevels {
  spdlog::level::level_enum level = spdlog::level::trace;
  std::vector<std::string> debug_sources;
  // Names are compared whole, so a listed source does not cover others that merely begin with it.
  spdlog::level::level_enum of(const std::string& source) const {
    for (const auto& s : debug_sources)
      if (s == source) return spdlog::level::trace;
    return level;
  }
};

// Guarded by loggers_mutex(), as is the creation of loggers.
SourceLevels& source_levels() {
  static SourceLevels levels;
  return levels;
}

std::mutex& loggers_mutex() {
  static std::mutex m;
  return m;
}

// Remembers what setup installed last, so that a later call removes just that sink and leaves
// captures attached. Used under setup_mutex().
std::shared_ptr<spdlog::sinks::sink>& console_sink() {
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

}  // namespace

namespace {

// Bytes that end or disturb a line: C0 controls but tab, DEL, the C1 controls
// (NEL among them) and the Unicode line and paragraph separators.
size_t special_length(std::string_view s, size_t i) {
  // Returns how many bytes the special character at i takes, or 0 for an ordinary byte. NEL is c2
  // 85 and gives 2, the line separator e2 80 a8 gives 3, while a no-break space (c2 a0) gives 0. A
  // sequence cut off by the end of the text counts as ordinary.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xa8 || d == 0xa9) return 3;
  }
  return 0;
}

}  // namespace

bool needs_sanitizing(std::string_view message) {
  if (message.size() > kMaxMessageBytes) return true;
  for (size_t i = 0; i < message.size(); ++i)
    if (special_length(message, i)) return true;
  return false;
}

std::string sanitize(std::string_view message, size_t max_bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(message.size(), max_bytes) + 16);
  size_t i = 0;
  // The limit is checked against the escaped output, so a message can be cut although its input
  // fits: of 4096 newlines, 2048 fill the limit as two-byte escapes and the note reports 2048 more
  // bytes cut. The last escape may run up to 5 bytes over.
  for (; i < message.size() && out.size() < max_bytes; ++i) {
    size_t n = special_length(message, i);
    if (n == 0) {
      out += message[i];
      continue;
    }
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (n == 1) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else {
      unsigned cp = n == 2 ? static_cast<unsigned char>(message[i + 1])
                           : 0x2000u + (static_cast<unsigned char>(message[i + 2]) - 0x80u);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    }
    // Skips the rest of the sequence; the loop's own ++i accounts for the remaining byte.
    i += n - 1;
  }
  // Never end inside a multi-byte character.
  while (i < message.size() && (static_cast<unsigned char>(message[i]) & 0xc0) == 0x80) out += message[i++];
  if (i < message.size()) {
    out += "… (" + std::to_string(message.size() - i) + " more bytes cut)";
  }
  return out;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "DEBUG";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::shared_ptr<spdlog::sinks::sink> repeat_filter(std::shared_ptr<spdlog::sinks::sink> inner,
                                                   std::chrono::milliseconds window, size_t max_kept) {
  return std::make_shared<RepeatFilterSink>(std::move(inner), window, max_kept);
}

void setup(Format format, spdlog::level::level_enum level, const std::string& file, size_t max_file_bytes) {
  std::lock_guard lock(setup_mutex());
  std::shared_ptr<spdlog::sinks::sink> out;
  if (!file.empty()) {
    // A file that cannot be opened must not stop the program: out stays null and the
    // standard-error sink takes over below.
    try {
      out = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, std::max<size_t>(max_file_bytes, 4096),
                                                                   kKeptLogFiles);
    } catch (const std::exception& e) {
      std::cerr << "Cannot write the log file " << file << " (" << e.what() << "); logging to standard error\n";
    }
  }
  if (!out) out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  if (format == Format::kNodeHost) {
    formatter->set_pattern("%*:%n:%v");
  } else {
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  }
  // The formatter belongs on the innermost sink, because the repeat filter forwards records and
  // never formats them.
  out->set_formatter(std::move(formatter));
  auto sink = repeat_filter(out);
  // Set on the filter, which the fan-out asks before passing a record on. Captures keep their own
  // threshold and are not affected.
  sink->set_level(level);
  auto& sinks = shared_sinks();
  if (console_sink()) sinks->remove_sink(console_sink());
  console_sink() = sink;
  sinks->add_sink(sink);
}

void set_source_levels(spdlog::level::level_enum level, std::vector<std::string> debug_sources) {
  // Held across both steps, so that get cannot register a logger with the old levels between the
  // assignment and the update of existing loggers.
  std::lock_guard lock(loggers_mutex());
  source_levels() = {level, std::move(debug_sources)};
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(source_levels().of(l->name())); });
}

std::shared_ptr<spdlog::logger> get(const std::string& source) {
  // Lookup and registration share one lock. Two threads asking for a new source could otherwise
  // both miss it, and register_logger throws on a name that is already taken.
  std::lock_guard lock(loggers_mutex());
  if (auto existing = spdlog::get(source)) return existing;
  auto logger = std::make_shared<spdlog::logger>(source, shared_sinks());
  logger->set_level(source_levels().of(source));
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mutex);
    // Copies the text, because the views in msg are valid only during this call.
    records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  // Sits behind the sanitizing step, so tests must look for the escaped text: a logged newline is
  // found as a backslash and an n. Records dropped by a logger's own level do not get here.
  shared_sinks()->add_sink(sink_);
}

Capture::~Capture() { shared_sinks()->remove_sink(sink_); }

std::vector<Record> Capture::records() const {
  // Returns a copy made under the lock, so callers can walk it while other threads go on logging.
  std::lock_guard lock(sink_->read_mutex);
  return sink_->records;
}

bool Capture::has(std::string_view message) const {
  for (const auto& r : records())
    if (r.message == message) return true;
  return false;
}

bool Capture::has(spdlog::level::level_enum level, std::string_view message) const {
  for (const auto& r : records())
    if (r.level == level && r.message == message) return true;
  return false;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& r : records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

std::string Capture::dump() const {
  std::string out;
  for (const auto& r : records()) {
    out += std::string(level_name(r.level)) + ":" + r.source + ":" + r.message + "\n";
  }
  return out;
}

}  // namespace vt::log

namespace vt {

void print_line(std::string_view line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::cout << line << '\n' << std::flush;
}

}  // namespace vt
