#pragma once
// Stand-ins for the transports of the fuzz targets: the bytes of one input
// become the answers of a server, a child process or a browser driver.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/process.h"

namespace vt::fuzz {

// A target is written once and built two ways: as a libFuzzer program
// (VELTRANE_FUZZ_BUILD, scripts/fuzz.sh), and into the test suite, where a
// test runs every seed of fuzz/corpus/<target>/ through it under the
// sanitizers, so that each crash ever found stays a regression case.
using TargetFunction = int (*)(const uint8_t*, size_t);
inline std::map<std::string, TargetFunction>& targets() {
  static std::map<std::string, TargetFunction> all;
  return all;
}
inline bool register_target(const char* name, TargetFunction f) {
  targets()[name] = f;
  return true;
}

#ifdef VELTRANE_FUZZ_BUILD
#define VT_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define VT_FUZZ_TARGET(name)                                                                     \
  static int vt_fuzz_##name(const uint8_t* data, size_t size);                                   \
  [[maybe_unused]] static const bool vt_fuzz_registered_##name =                                 \
      ::vt::fuzz::register_target(#name, vt_fuzz_##name);                                        \
  static int vt_fuzz_##name(const uint8_t* data, size_t size)
#endif

// Log records cost time and fill the terminal: off in a fuzzing run (the
// test suite keeps its own logging).
inline void quiet_logs() {
#ifdef VELTRANE_FUZZ_BUILD
  static const bool done = [] {
    log::setup(log::Format::kNodeHost, spdlog::level::off);
    return true;
  }();
  (void)done;
#endif
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into pieces at a separator line "\n---\n", so that one
// input can hold several answers in a row.
inline std::vector<std::string> pieces(std::string_view text, size_t max_pieces = 16) {
  std::vector<std::string> out;
  const std::string_view sep = "\n---\n";
  while (out.size() + 1 < max_pieces) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  out.emplace_back(text);
  return out;
}

// An HTTP client whose answers are given in advance; when they run out it
// answers as a server that is gone.
class ScriptedHttp : public http::Client {
 public:
  explicit ScriptedHttp(std::vector<http::Response> answers) : answers_(answers.begin(), answers.end()) {}
  http::Response send(const http::Request&) override {
    if (answers_.empty()) {
      http::Response r;
      r.error = http::ErrorKind::kConnection;
      r.error_message = "Connection refused";
      return r;
    }
    http::Response r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

  static http::Response answer(int status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }

 private:
  std::deque<http::Response> answers_;
};

// A child process whose output is the given text; it never blocks.
class ScriptedChild : public proc::Child {
 public:
  explicit ScriptedChild(std::string output) : output_(std::move(output)) {}
  int pid() const override { return 0; }  // no process: nothing is ever signalled
  bool write(const std::string&, std::chrono::milliseconds) override { return !closed_; }
  std::optional<std::string> read_line(std::chrono::milliseconds) override {
    timed_out_ = false;
    if (pos_ >= output_.size()) {
      timed_out_ = false;
      return std::nullopt;
    }
    auto nl = output_.find('\n', pos_);
    if (nl == std::string::npos) nl = output_.size();
    std::string line = output_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return line;
  }
  bool last_read_timed_out() const override { return timed_out_; }
  std::string stderr_text() const override { return ""; }
  void close_stdin() override { closed_ = true; }
  bool exited() override { return pos_ >= output_.size(); }
  std::optional<int> wait_for(std::chrono::milliseconds) override { return 0; }
  void shutdown(std::chrono::milliseconds) override { closed_ = true; }

 private:
  std::string output_;
  size_t pos_ = 0;
  bool closed_ = false;
  bool timed_out_ = false;
};

// A launcher whose every child prints the given text.
class ScriptedLauncher : public proc::Launcher {
 public:
  explicit ScriptedLauncher(std::string output) : output_(std::move(output)) {}
  proc::RunResult run(const proc::Spec&, std::chrono::milliseconds, const std::string&) override {
    proc::RunResult r;
    r.started = true;
    r.exit_code = 0;
    r.out = output_;
    return r;
  }
  Result<std::unique_ptr<proc::Child>> spawn(const proc::Spec&) override {
    return std::unique_ptr<proc::Child>(std::make_unique<ScriptedChild>(output_));
  }
  Result<int> spawn_detached(const proc::Spec&, const std::string&) override {
    return Status::failure("not in fuzzing");
  }

 private:
  std::string output_;
};

}  // namespace vt::fuzz
