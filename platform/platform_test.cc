#include <gtest/gtest.h>

#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// The sample has 14 characters in 19 bytes: é and ö take two bytes each and the emoji four. A cut
// by bytes would split them.
TEST(Text, CutsCountCharactersNotBytes) {
  std::string s = "héllo wörld 😀!";
  EXPECT_EQ(text::char_count(s), 14u);
  EXPECT_EQ(text::first_chars(s, 2), "hé");
  EXPECT_EQ(text::first_chars(s, 13), "héllo wörld 😀");
  EXPECT_EQ(text::last_chars(s, 2), "😀!");
  EXPECT_TRUE(text::is_valid_utf8(s));
  // The bytes FF and FE occur nowhere in UTF-8.
  EXPECT_FALSE(text::is_valid_utf8("\xff\xfe"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));  // overlong
}

TEST(TimeUtil, IsoFormLeavesOutZeroFraction) {
  auto t = std::chrono::system_clock::time_point{std::chrono::seconds{1736258709}};
  EXPECT_EQ(timeutil::iso_utc(t), "2025-01-07T14:05:09");
  // 1234 microseconds are 1 ms and 234 us, so the fraction needs its leading zeros: .001234, not
  // .1234.
  EXPECT_EQ(timeutil::iso_utc(t + 1234us), "2025-01-07T14:05:09.001234");
}

TEST(Env, DotenvParsingAndMergeKeepsExistingValues) {
  testing::TempDir dir;
  // Six lines give four pairs: the comment and the line without "=" are dropped. The others cover
  // an export prefix, quotes with spaces around "=", and a trailing comment.
  dir.write(".env",
            "# comment\nexport A_VT_ONE=1\nA_VT_TWO = \"two words\" \nA_VT_THREE=x # note\n"
            "A_VT_KEEP=from-file\nnot a line\n");
  std::filesystem::create_directories(dir.path() / "sub" / "deeper");
  auto pairs = env::parse_dotenv_file((dir.path() / ".env").string());
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1].second, "two words");
  EXPECT_EQ(pairs[2].second, "x");

  env::ScopedEnv scoped;
  // The merge keeps values that already exist, so the first three names must be absent for the
  // file to supply them, and A_VT_KEEP must be present to show that it wins.
  scoped.unset("A_VT_ONE").unset("A_VT_TWO").unset("A_VT_THREE").set("A_VT_KEEP", "mine");
  // The merge has to climb two folders from here to find the .env file.
  testing::ScopedCwd cwd(dir.path() / "sub" / "deeper");
  // The merge happens once per process, so an earlier one would turn the call below into a no-op.
  env::reset_dotenv_merge_for_testing();
  EXPECT_EQ(env::merge_dotenv_once(), (dir.path() / ".env").string());
  EXPECT_EQ(env::get_or("A_VT_ONE"), "1");
  EXPECT_EQ(env::get_or("A_VT_KEEP"), "mine");
  env::set("A_VT_ONE", "changed");
  env::merge_dotenv_once();  // second call reads nothing
  EXPECT_EQ(env::get_or("A_VT_ONE"), "changed");
  env::reset_dotenv_merge_for_testing();
}

// A .env above the working folder that someone else could have written is
// refused with a warning; the working folder's own is always read.
TEST(Env, DotenvAboveTheWorkingFolderMustBeOurs) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    fs::perms file_mode;
    fs::perms dir_mode;
    bool other_owner;
    const char* refused_because;  // nullptr: used
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec;
  const std::vector<Case> cases = {
      {"ours, private", rw, dir, false, nullptr},
      {"readable by all is fine", rw | fs::perms::others_read, dir, false, nullptr},
      {"others may write it", rw | fs::perms::others_write, dir, false, "other users can write it"},
      {"its group may write it", rw | fs::perms::group_write, dir, false, "other users can write it"},
      {"others may replace it", rw, dir | fs::perms::others_write, false, "other users can write its folder"},
      {"a sticky shared folder", rw, dir | fs::perms::others_write | fs::perms::sticky_bit, false, nullptr},
      {"another user's", rw, dir, true, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    testing::TempDir root;
    const fs::path shared = root.path() / "shared";
    const fs::path file = shared / ".env";
    fs::create_directories(shared / "work");
    root.write("shared/.env", "HTTP_PROXY=http://127.0.0.1:9\n");
    fs::permissions(file, c.file_mode);
    fs::permissions(shared, c.dir_mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    log::Capture capture;
    const std::string found = env::find_dotenv((shared / "work").string());
    if (c.refused_because) {
      EXPECT_EQ(found, "");
      EXPECT_TRUE(capture.contains("Ignored " + file.string() + ": ")) << capture.dump();
      EXPECT_TRUE(capture.contains(c.refused_because)) << capture.dump();
    } else {
      EXPECT_EQ(found, file.string());
      EXPECT_EQ(capture.records().size(), 0u) << capture.dump();
    }
    // In the working folder itself the file is the user's own choice.
    EXPECT_EQ(env::find_dotenv(shared.string()), file.string());
    fs::permissions(shared, dir);
  }
}

TEST(Env, ConcurrentReadsAndWritesDoNotRace) {
  env::ScopedEnv scoped;
  scoped.set("VT_RACE", "0");
  std::vector<std::thread> threads;
  // Odd threads write and even ones read, while all four take snapshots. The C library's
  // environment functions give no protection against a concurrent change, so a missing lock shows
  // up as a crash or a sanitizer report rather than a wrong value.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) env::set("VT_RACE", std::to_string(i));
        else (void)env::get("VT_RACE");
        (void)env::snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(env::get("VT_RACE").has_value());
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      Json j;
      j["target"] = req.target;
      j["auth"] = req.get_header_value("Authorization");
      res.set_content(j.dump(), "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, req.get_header_value("Content-Type").c_str());
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(4s);
      res.set_content("too late", "text/plain");
    });
    // A body that never ends, chunked or under a length of 1 GiB.
    auto endless = [](std::size_t, httplib::DataSink& sink) {
      const std::string piece(64 * 1024, 'x');
      return sink.write(piece.data(), piece.size());
    };
    server_.Get("/endless", [endless](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", endless);
    });
    server_.Get("/huge", [endless](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{1} << 30, "text/plain",
                               [endless](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return endless(offset, sink);
                               });
    });
    port_ = runner_.start();
    ASSERT_GT(port_, 0);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  // Declared after server_, which it refers to, so it is destroyed first.
  server::BackgroundServer runner_{server_};
  int port_ = 0;
};

TEST_F(HttpClientTest, QueryKeepsOrderAndEncodes) {
  http::Request req;
  req.url = url("/echo");
  // The names are not in alphabetical order, so a sorted container would show. The "&" and "="
  // inside the last value must be escaped or the server would see further parameters.
  req.query = {{"z", "1"}, {"description", "eq.Launch Autopilot"}, {"a", "x&y=z"}};
  req.header("Authorization", "secret-token");
  auto resp = http::default_client()->send(req);
  ASSERT_TRUE(resp.transport_ok()) << resp.error_message;
  EXPECT_EQ(resp.status, 200);
  auto j = resp.json();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["target"], "/echo?z=1&description=eq.Launch+Autopilot&a=x%26y%3Dz");
  EXPECT_EQ((*j)["auth"], "secret-token");
}

// In a path "+" is a plus: a space there must be "%20" (form encoding is for queries only).
TEST(HttpUrl, PathSegmentsEncodeSpacesAsPercentTwenty) {
  const std::pair<const char*, const char*> cases[] = {
      {"my model", "my%20model"}, {"a+b/c", "a%2Bb%2Fc"}, {"A-z_0.9~", "A-z_0.9~"}, {"é", "%C3%A9"},
      // A whole segment of dots would be resolved away as "this folder" or "the parent".
      {"..", "%2E%2E"}, {".", "%2E"}, {"...", "..."}, {"../admin/users?all=1", "..%2Fadmin%2Fusers%3Fall%3D1"}};
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(http::url_encode(raw), encoded) << raw;
  EXPECT_EQ(http::encode_query({{"q", "a b"}}), "q=a+b");
}

TEST_F(HttpClientTest, JsonBodyAndStatus) {
  http::Request req;
  req.method = "POST";
  req.url = url("/echo");
  req.json(Json{{"k", "v"}});
  auto resp = http::default_client()->send(req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(resp.json().value()["k"], "v");
}

TEST_F(HttpClientTest, TimeoutIsToldApartFromConnectionFailure) {
  http::Request slow;
  slow.url = url("/slow");
  slow.timeout = 200ms;
  auto r1 = http::default_client()->send(slow);
  EXPECT_TRUE(r1.is_timeout());
  EXPECT_EQ(r1.status, 0);

  // Waiting for the answer has a limit of its own, apart from the whole call's.
  http::Request silent;
  silent.url = url("/silent");
  silent.timeout = 30s;
  silent.answer_wait = 1s;
  EXPECT_TRUE(http::default_client()->send(silent).is_timeout());
  http::Request waited = slow;
  waited.timeout = 30s;
  EXPECT_EQ(http::default_client()->send(waited).body, "late");

  http::Request closed;
  closed.url = "http://127.0.0.1:1/";
  closed.timeout = 500ms;
  auto r2 = http::default_client()->send(closed);
  EXPECT_EQ(r2.error, http::ErrorKind::kConnection);
}

// An answer past the call's limit is the call's own error, found while it
// streams in (no more than the limit is ever held) or from its announced length.
TEST_F(HttpClientTest, AnswerPastItsLimitEndsTheCall) {
  for (const char* path : {"/endless", "/huge"}) {
    http::Request req;
    req.url = url(path);
    req.timeout = 20s;
    req.max_answer_bytes = 1 << 20;
    const auto started = std::chrono::steady_clock::now();
    auto r = http::default_client()->send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
    EXPECT_TRUE(r.is_too_large()) << path << ": " << r.error_message;
    EXPECT_EQ(r.error_message, "the answer is larger than the limit of 1048576 bytes") << path;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
  }
  // At the limit exactly, the answer is whole.
  http::Request echo;
  echo.method = "POST";
  echo.url = url("/echo");
  echo.body = std::string(1000, 'y');
  echo.max_answer_bytes = 1000;
  auto r = http::default_client()->send(echo);
  EXPECT_TRUE(r.transport_ok()) << r.error_message;
  EXPECT_EQ(r.body.size(), 1000u);
  echo.max_answer_bytes = 999;
  EXPECT_TRUE(http::default_client()->send(echo).is_too_large());
}

TEST(Process, RunDrainsBothPipesAndReportsExit) {
  // 1 MiB on each pipe would deadlock a reader that drains them one after the other.
  auto r = proc::default_launcher()->run(
      {"/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; exit 3"}},
      10s);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  testing::TempDir dir;
  auto marker = dir.path() / "alive";
  auto start = std::chrono::steady_clock::now();
  auto r = proc::default_launcher()->run(
      {"/bin/sh", {"-c", "(sleep 1; touch " + marker.string() + ") & sleep 30"}}, 200ms);
  EXPECT_TRUE(r.timed_out);
  // Shows that run() did not wait for the 30-second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // 200 ms plus 1300 ms is past the one second after which the background subshell would have
  // created the marker.
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a grandchild outlived the time-out";
}

TEST(Process, MissingProgramAndChildLines) {
  auto r = proc::default_launcher()->run({"no-such-program-vt", {}}, 1s);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_error.find("no-such-program-vt"), std::string::npos);

  auto child_started = proc::default_launcher()->spawn({"/bin/cat", {}});
  ASSERT_TRUE(child_started) << child_started.error();
  auto child = std::move(child_started).value();
  ASSERT_TRUE(child->write("one\ntwo\n", 2s));
  EXPECT_EQ(child->read_line(2s).value_or(""), "one");
  EXPECT_EQ(child->read_line(2s).value_or(""), "two");
  EXPECT_FALSE(child->read_line(50ms));
  EXPECT_TRUE(child->last_read_timed_out());
  child->close_stdin();
  EXPECT_EQ(child->wait_for(2s).value_or(-1), 0);
}

TEST(Process, AChildThatStopsReadingOrAnEscapedGrandchildCannotHoldUs) {
  using Clock = std::chrono::steady_clock;
  // Writes to a child that never reads give up at their deadline.
  {
    auto started = proc::default_launcher()->spawn({"/bin/sh", {"-c", "exec sleep 30"}});
    ASSERT_TRUE(started) << started.error();
    auto child = std::move(started).value();
    const auto t0 = Clock::now();
    EXPECT_FALSE(child->write(std::string(4u << 20, 'x'), 200ms));
    EXPECT_TRUE(child->last_write_timed_out());
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  // A grandchild in a session of its own keeps the child's standard error (or
  // input) open after the child ended: neither the child's end nor a run
  // feeding it input waits for it.
  auto end_escaped = [](const std::string& pid_text) {
    const int pid = std::atoi(pid_text.c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  };
  {
    auto started = proc::default_launcher()->spawn({"/bin/sh", {"-c", "setsid sleep 30 >/dev/null & echo $!"}});
    ASSERT_TRUE(started) << started.error();
    auto child = std::move(started).value();
    const std::string escaped = child->read_line(5s).value_or("");
    ASSERT_TRUE(child->wait_for(5s));
    const auto t0 = Clock::now();
    child.reset();
    EXPECT_LT(Clock::now() - t0, 3s);
    end_escaped(escaped);
  }
  {
    const auto t0 = Clock::now();
    auto r = proc::default_launcher()->run(
        {"/bin/sh", {"-c", "exec 3<&0; setsid sleep 30 <&3 3<&- >/dev/null 2>&1 & echo $!"}}, 20s, std::string(4u << 20, 'x'));
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(r.exit_code, 0);
    end_escaped(r.out);
  }
}

TEST(Process, LineLongerThanTheLimitEndsTheReading) {
  // A line at the limit passes; one byte more, with or without its newline,
  // stops the reading instead of growing the buffer without bound.
  for (bool newline : {true, false}) {
    // %01000d prints 1000 zeros, one over the limit of 999. With a newline, its position gives the
    // excess away; without one, the buffer's size does. The sleep keeps the pipe open, so end of
    // file plays no part.
    proc::Spec spec{"/bin/sh", {"-c", newline ? "printf 'ok\\n%01000d\\nafter\\n' 0; sleep 5"
                                              : "printf 'ok\\n%01000d' 0; sleep 5"}};
    spec.max_line_bytes = 999;
    auto child_started = proc::default_launcher()->spawn(spec);
    ASSERT_TRUE(child_started) << child_started.error();
    auto child = std::move(child_started).value();
    EXPECT_EQ(child->read_line(5s).value_or(""), "ok");
    EXPECT_FALSE(child->read_line(5s));
    EXPECT_TRUE(child->last_read_too_long()) << newline;
    EXPECT_FALSE(child->last_read_timed_out());
    // The condition is lasting: later reads return at once, and "after" is not delivered.
    EXPECT_FALSE(child->read_line(50ms));
  }
  proc::Spec spec{"/bin/sh", {"-c", "printf '%01000d\\n' 0"}};
  spec.max_line_bytes = 1000;
  auto child_started = proc::default_launcher()->spawn(spec);
  ASSERT_TRUE(child_started) << child_started.error();
  auto child = std::move(child_started).value();
  EXPECT_EQ(child->read_line(5s).value_or("").size(), 1000u);
  EXPECT_FALSE(child->last_read_too_long());
}

TEST(Process, StatLinesOfThisProcessItsThreadsAndAGoneOne) {
  const auto self = proc::read_proc_stat(static_cast<int>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');  // reading it
  EXPECT_EQ(self->ppid, static_cast<int>(::getppid()));
  EXPECT_GT(self->minor_faults, 0);
  // A thread's own line: one that sleeps is seen waiting.
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    tid = static_cast<int>(::gettid());
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(testing::eventually([&] {
    // Until the thread has stored its id, tid is 0, which would read the whole process's line
    // instead of the thread's.
    const auto stat = tid ? proc::read_proc_stat(static_cast<int>(::getpid()), tid) : std::nullopt;
    return stat && stat->state == 'S';
  }, std::chrono::seconds(10)));
  done = true;
  sleeper.join();
  EXPECT_FALSE(proc::read_proc_stat(static_cast<int>(::getpid()), tid));  // ended
  // Above the highest pid Linux can assign.
  EXPECT_FALSE(proc::read_proc_stat(999999999));
}

TEST(Process, ChildrenInheritOnlyTheStandardDescriptors) {
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // no close-on-exec: only the launcher can keep it from the child
  // $$ is the shell's pid, so the list shows what the launcher left open in the shell. The
  // launcher's status pipe is missing from it because it closes on exec.
  auto r = proc::default_launcher()->run({"/bin/sh", {"-c", "ls /proc/$$/fd"}}, 5s);
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Clock, FakeClockSleepsInstantlyAndStopSignalEndsRealWaits) {
  FakeClock clock;
  auto t0 = clock.now();
  clock.sleep_for(std::chrono::hours(2));
  EXPECT_EQ(clock.now() - t0, std::chrono::hours(2));

  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // False means that the stop request cut the wait short, here after about 50 ms of the 10 s.
  EXPECT_FALSE(stop.sleep_for(*real_clock(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
}

// A record repeated within the window is written once and counted; its count
// comes out once the window has passed, and distinct records interleaved with
// it are each written once.
TEST(Log, RepeatedRecordsAreCountedNotWrittenAgain) {
  auto out = std::make_shared<std::ostringstream>();
  auto inner = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  inner->set_pattern("%l:%n:%v");
  auto filter = log::repeat_filter(inner, std::chrono::seconds(10), 3);
  const auto t0 = spdlog::log_clock::now();
  auto record = [&](int at_s, const char* source, spdlog::level::level_enum level, const char* text) {
    spdlog::details::log_msg msg(t0 + std::chrono::seconds(at_s), spdlog::source_loc{}, source, level, text);
    filter->log(msg);
  };
  record(0, "a", spdlog::level::info, "Using node: default");
  record(0, "a", spdlog::level::info, "use_node called - node_id: 1");
  record(1, "a", spdlog::level::info, "Using node: default");
  record(1, "a", spdlog::level::warn, "Using node: default");  // another level: another record
  record(2, "a", spdlog::level::info, "Using node: default");
  EXPECT_EQ(out->str(),
            "info:a:Using node: default\ninfo:a:use_node called - node_id: 1\nwarning:a:Using node: default\n");
  out->str("");
  record(11, "b", spdlog::level::info, "later");
  EXPECT_EQ(out->str(), "info:a:Using node: default [repeated 2 more times in 10 s]\ninfo:b:later\n");
  out->str("");
  // Past the records it watches, the oldest makes room: repeats are not lost.
  record(12, "b", spdlog::level::info, "later");
  record(12, "b", spdlog::level::info, "one");
  record(12, "b", spdlog::level::info, "two");
  record(12, "b", spdlog::level::info, "three");
  EXPECT_EQ(out->str(), "info:b:one\ninfo:b:two\ninfo:b:later [repeated 1 more time in 10 s]\ninfo:b:three\n");
}

TEST(Log, CaptureSeesRecordsWithSpecLevelNames) {
  log::Capture capture;
  log::get("app")->warn("disk {} low", "very");
  EXPECT_TRUE(capture.has(spdlog::level::warn, "disk very low"));
  EXPECT_EQ(log::level_name(spdlog::level::warn), "WARNING");
}

// A source first used after the levels were set gets them too: no stray DEBUG.
TEST(Log, SourcesMadeAfterTheLevelsAreSetFollowThem) {
  // The listed source logs from DEBUG although the general level is INFO.
  log::set_source_levels(spdlog::level::info, {"log_test_cycle"});
  log::Capture capture;
  log::get("log_test_made_later")->debug("hidden detail");
  log::get("log_test_made_later")->info("shown");
  log::get("log_test_cycle")->debug("cycle detail");
  // Levels are shared by the process, so they are opened up again before the checks.
  log::set_source_levels(spdlog::level::trace);
  EXPECT_FALSE(capture.contains("hidden detail")) << capture.dump();
  EXPECT_TRUE(capture.has("shown"));
  EXPECT_TRUE(capture.has(spdlog::level::debug, "cycle detail"));
}

}  // namespace
}  // namespace vt
