#include "platform/log.h"

#include <iostream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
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

std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sinks() {
  static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sinks;
}

std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

struct SourceLevels {
  spdlog::level::level_enum level = spdlog::level::trace;
  std::vector<std::string> debug_sources;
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

std::shared_ptr<spdlog::sinks::sink>& console_sink() {
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

}  // namespace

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

void setup(Format format, spdlog::level::level_enum level) {
  std::lock_guard lock(setup_mutex());
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  if (format == Format::kNodeHost) {
    formatter->set_pattern("%*:%n:%v");
  } else {
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  }
  sink->set_formatter(std::move(formatter));
  sink->set_level(level);
  auto& sinks = shared_sinks();
  if (console_sink()) sinks->remove_sink(console_sink());
  console_sink() = sink;
  sinks->add_sink(sink);
}

void set_source_levels(spdlog::level::level_enum level, std::vector<std::string> debug_sources) {
  std::lock_guard lock(loggers_mutex());
  source_levels() = {level, std::move(debug_sources)};
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(source_levels().of(l->name())); });
}

std::shared_ptr<spdlog::logger> get(const std::string& source) {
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
    records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  shared_sinks()->add_sink(sink_);
}

Capture::~Capture() { shared_sinks()->remove_sink(sink_); }

std::vector<Record> Capture::records() const {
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
