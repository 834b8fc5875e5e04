#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_context.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/time_util.h"
#include "tests/xvfb_for_testing.h"
#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The routes on a real server, in a fresh working folder, with the stand-in
// interpreter first on PATH and a fixed clock.
class SkillRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only vdrive is made here. vdrive/skills is left out so that tests can tell whether a route
    // created it.
    fs::create_directory(dir_.path() / "vdrive");
    system_path_ = env::get_or("PATH");
    env_.set("PATH", (testing::source_dir() / "tests/fixtures/skills/bin").string() + ":" +
                         env::get_or("PATH"));
    env_.set("PATHWICK_FAKE_LOG", (dir_.path() / "python.log").string());
    env_.unset("PATHWICK_FAKE_RECORDING").unset("PATHWICK_FAKE_EXIT").unset("PATHWICK_FAKE_ENV");
    env_.unset("PATHWICK_FAKE_HELPER").unset("PATHWICK_FAKE_WAIT_FOR");
    // Skill IDs come from this clock in whole seconds, so each save in these tests yields
    // skill_1767225600.
    context_.clock = clock_;
    // Reads signed_in_ at each request, so a test can sign the user out although the server is
    // already running.
    context_.signed_in_user = [this](const httplib::Request&) -> std::optional<std::string> {
      if (signed_in_) return "alice";
      return std::nullopt;
    };
    register_skill_routes(server_, context_);
    ASSERT_GT(background_.start(), 0);
    // The port is asked for only after start(), which the line above requires to succeed.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", background_.port());
    // A record request is answered only when the recorder ends, so this also bounds how long a
    // stuck recording can hold up a test.
    client_->set_read_timeout(20, 0);
  }

  httplib::Result post(const std::string& path, const std::string& body = "",
                       const std::string& type = "application/json") {
    // An empty body with the default type is posted with no body and no content type at all, which
    // is how the empty case of the save refusals is sent.
    return body.empty() && type == "application/json" ? client_->Post(path.c_str())
                                                       : client_->Post(path.c_str(), body, type.c_str());
  }
  // Status and JSON body of an answer.
  std::pair<int, Json> answer(const httplib::Result& res) {
    // A lost connection or a timeout becomes status -1, so the caller's status check fails instead
    // of an empty result being dereferenced. A body that is not JSON gives a discarded value, not
    // an exception.
    if (!res) return {-1, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  static Json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }
  std::string python_log() { return testing::read_file(dir_.path() / "python.log"); }
  // Takes the place of a recording: writes the pending script and saves it through the route,
  // using the file name as the skill name too. As the clock stands still, a second call in one
  // test would replace the first skill's metadata. The ASSERT leaves only this helper, not the
  // test that called it.
  void save_pending_as(const std::string& script_file, const std::string& content) {
    dir_.write("vdrive/action_script.py", content);
    auto [status, body] = answer(post("/api/computer_agent/save_skill",
                                      Json{{"name", script_file}, {"script_file", script_file}}.dump()));
    ASSERT_EQ(status, 200) << body;
  }

  // Declaration order matters, since members are destroyed in reverse: the client and the
  // background server go before the server, context and sign-in flag they use, and the working
  // folder is left before the temporary folder is removed.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  env::ScopedEnv env_;
  std::string system_path_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  bool signed_in_ = true;
  AppContext context_;
  httplib::Server server_;
  server::BackgroundServer background_{server_};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SkillRoutes, anonymous_callers_are_sent_to_sign_in) {
  signed_in_ = false;
  // Gives the save call something it could move, so the check that the file is still there means
  // something.
  dir_.write("vdrive/action_script.py", "pending\n");
  std::function<httplib::Result()> calls[] = {
      [&] { return post("/api/computer_agent/record"); },
      [&] { return client_->Get("/api/computer_agent/skills"); },
      [&] { return post("/api/computer_agent/save_skill", R"({"name":"n","script_file":"s.py"})"); },
      [&] { return post("/api/computer_agent/trigger/skill_1"); }};
  for (const auto& call : calls) {
    auto res = call();
    ASSERT_TRUE(res);
    // The client does not follow redirects by default, so the redirect itself is seen here.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  // The sign-in check has to come before any effect: the script is still pending, no skills folder
  // was made and no interpreter ran.
  EXPECT_TRUE(fs::exists("vdrive/action_script.py"));
  EXPECT_FALSE(fs::exists("vdrive/skills"));
  EXPECT_FALSE(fs::exists("python.log"));
}

TEST_F(SkillRoutes, record_runs_the_recorder_here_and_converts_on_success) {
  auto recording = dir_.write("good.json", R"([{"action":"pressed_key","key":"Key.enter","_time":1}])");
  env_.set("PATHWICK_FAKE_RECORDING", recording.string());
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"message", "Skill recorded and converted successfully"}}));
  // The path is relative because the context names no app_dir. The leading space and the newline
  // make it match as the whole last argument.
  EXPECT_NE(python_log().find(" services/hybrid_computer_service/pathwick_recorder.py\n"), std::string::npos);
  EXPECT_NE(testing::read_file("vdrive/action_script.py").find("pyautogui.press('enter')\n"),
            std::string::npos);
}

// The request ends when the recorder exits, even while a helper it left holds
// its output open; the recorder's output goes to the log and the converted
// script to our own output.
TEST_F(SkillRoutes, record_waits_for_the_recorder_to_exit_and_logs_its_output) {
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("good.json", R"([{"action":"pressed_key","key":"a","_time":1}])").string());
  // 60 seconds is beyond the client's 20, so a route that waited for the output to close would
  // show up as status -1.
  env_.set("PATHWICK_FAKE_HELPER", "60");  // longer than the client waits
  log::Capture logs;
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Recorder] fake recorder says hello")) << logs.dump();
  // The step at time 1 becomes a one-second sleep followed by the key press.
  EXPECT_NE(printed.find("time.sleep(1)\n\npyautogui.press('a')\n"), std::string::npos) << printed;
}

// The recorder and the replays get a short list of variables, not our secrets.
TEST_F(SkillRoutes, recorder_and_replays_get_no_secrets) {
  env_.set("SECRET_KEY", "s3cret").set("BREVANE_TOKEN", "tok").set("OPENAI_API_KEY", "sk-x");
  env_.set("SUPABASE_ANON_KEY", "anon").set("DISPLAY", ":77").set("XAUTHORITY", "/tmp/xauth-test");
  auto check = [](const std::string& environment) {
    // The newline before PATH keeps a variable such as PYTHONPATH from matching in its place.
    for (const char* kept : {"DISPLAY=:77\n", "XAUTHORITY=/tmp/xauth-test\n", "\nPATH=", "PATHWICK_FAKE_LOG="})
      EXPECT_NE(environment.find(kept), std::string::npos) << kept << " in\n" << environment;
    // Names are searched without an equals sign, so a secret's name may not appear anywhere, not
    // even inside another value.
    for (const char* secret : {"SECRET_KEY", "BREVANE_TOKEN", "OPENAI_API_KEY", "SUPABASE_ANON_KEY"})
      EXPECT_EQ(environment.find(secret), std::string::npos) << secret << " in\n" << environment;
  };
  env_.set("PATHWICK_FAKE_ENV", (dir_.path() / "recorder.env").string());
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("r.json", R"([{"action":"x","_time":1}])").string());
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 200) << body;
  check(testing::read_file(dir_.path() / "recorder.env"));

  // A separate file for the replay, so that the recorder's environment cannot be mistaken for it.
  env_.set("PATHWICK_FAKE_ENV", (dir_.path() / "replay.env").string());
  // Overwrites any pending script with one that does nothing, as only the environment matters
  // here.
  save_pending_as("replayed.py", "pass\n");
  auto listed = answer(client_->Get("/api/computer_agent/skills")).second;
  std::tie(status, body) = answer(post("/api/computer_agent/trigger/" + listed["skills"][0]["id"].get<std::string>()));
  ASSERT_EQ(status, 200) << body;
  // The trigger answers before the replay has written its file, so poll for up to 200 x 20 ms = 4
  // seconds. If nothing arrives, check() fails on the empty text.
  for (int i = 0; i < 200 && testing::read_file(dir_.path() / "replay.env").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  check(testing::read_file(dir_.path() / "replay.env"));
}

TEST_F(SkillRoutes, a_second_recording_is_refused_while_one_runs) {
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("r.json", R"([{"action":"x","_time":1}])").string());
  env_.set("PATHWICK_FAKE_WAIT_FOR", (dir_.path() / "stop").string());
  // With no recording running, the answer carries no elapsed_seconds.
  EXPECT_EQ(answer(client_->Get("/api/computer_agent/recording")).second,
            (Json{{"status", "success"}, {"recording", false}}));
  int first = 0;
  ::testing::internal::CaptureStdout();
  // The first request blocks until its recorder exits, so it gets its own thread and client, and
  // client_ stays free for the calls below.
  std::thread recording([&] {
    httplib::Client client("127.0.0.1", background_.port());
    client.set_read_timeout(20, 0);
    auto res = client.Post("/api/computer_agent/record");
    first = res ? res->status : -1;
  });
  Json state;
  // Wait, for at most 500 x 10 ms = 5 seconds, until the first recording is reported. Posting
  // earlier could let the second request win and be the one that starts.
  for (int i = 0; i < 500; ++i) {
    state = answer(client_->Get("/api/computer_agent/recording")).second;
    if (state.value("recording", false)) break;
    std::this_thread::sleep_for(10ms);
  }
  // The elapsed time is exactly 0 because the fake clock does not move.
  EXPECT_EQ(state, (Json{{"status", "success"}, {"recording", true}, {"elapsed_seconds", 0}}));
  auto [status, body] = answer(post("/api/computer_agent/record"));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, error("A recording is already in progress. End it with F10 before starting another."));
  // Must come before the join: the recorder waits for this file, and the thread waits for the
  // recorder. The join also makes it correct to read first afterwards.
  dir_.write("stop", "");
  recording.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 200);
}

TEST_F(SkillRoutes, record_failures) {
  // The exit code is text because it travels through an environment variable. A click without
  // coordinates fails conversion at step 0, while a lone key release converts to no steps and
  // still counts as success.
  struct Case {
    const char* name;
    const char* exit_code;
    const char* recording;
    int status;
    std::string message;
  } cases[] = {
      {"recorder_fails", "1", R"([{"action":"x","_time":1}])", 500, "Recording process terminated abnormally"},
      {"conversion_fails", "0", R"([{"action":"clicked","_time":1}])", 500,
       "Error recording skill: Conversion failed: step 0 has no 'x'"},
      {"empty_recording", "0", R"([{"action":"released_key","_time":1}])", 200,
       "Skill recorded and converted successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("PATHWICK_FAKE_EXIT", c.exit_code);
    env_.set("PATHWICK_FAKE_RECORDING", dir_.write("rec.json", c.recording).string());
    // A script from an earlier recording must survive each case, including the successful one that
    // has nothing to convert.
    dir_.write("vdrive/action_script.py", "earlier\n");
    // Removed so that no case can be decided by the recording the previous one left.
    fs::remove("vdrive/recording.json");
    auto [status, body] = answer(post("/api/computer_agent/record"));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(testing::read_file("vdrive/action_script.py"), "earlier\n");
  }
  // No interpreter at all.
  env_.set("PATH", dir_.str());
  log::Capture logs;
  // PATH now names only the temporary folder, which holds no interpreter, so the recorder cannot
  // be started.
  auto [status, body] = answer(post("/api/computer_agent/record"));
  EXPECT_EQ(status, 500);
  std::string message = body["message"];
  // Tests for a prefix only; the reason that follows it is not pinned down. The log must carry the
  // same full message.
  EXPECT_EQ(message.rfind("Error recording skill: ", 0), 0u) << message;
  EXPECT_TRUE(logs.has(spdlog::level::err, message)) << logs.dump();
}

TEST_F(SkillRoutes, save_moves_the_pending_script_and_writes_metadata) {
  dir_.write("vdrive/action_script.py", "script\n");
  // The digits in the script name do not decide the ID: they end in 123, while the ID holds the
  // clock's seconds, and the second save below gets the same ID with b.py.
  auto [status, body] = answer(post("/api/computer_agent/save_skill",
                                    R"({"name":"Open mail","script_file":"skill_1767225600123.py"})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"message", "Skill saved successfully"},
                        {"skill_id", "skill_1767225600"}}));
  EXPECT_FALSE(fs::exists("vdrive/action_script.py"));
  EXPECT_EQ(testing::read_file("vdrive/skill_1767225600123.py"), "script\n");
  // Formatted in local time from the fake clock, so the expected default date holds in any time
  // zone.
  std::string today = timeutil::format_local(clock_->now(), "%Y-%m-%d");
  // Compared as exact text: two-space indent, this key order, an empty description when none is
  // sent, and no newline at the end.
  EXPECT_EQ(testing::read_file("vdrive/skills/skill_1767225600.json"),
            "{\n  \"name\": \"Open mail\",\n  \"description\": \"\",\n  \"date_created\": \"" + today +
                "\",\n  \"script_file\": \"skill_1767225600123.py\"\n}");

  // A second save in the same second gets the same ID and replaces the metadata.
  dir_.write("vdrive/action_script.py", "second\n");
  std::tie(status, body) = answer(post(
      "/api/computer_agent/save_skill",
      R"({"name":"Zürich","script_file":"b.py","description":"d","date_created":"2025-04-11"})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["skill_id"], "skill_1767225600");
  EXPECT_EQ(testing::read_file("vdrive/skills/skill_1767225600.json"),
            "{\n  \"name\": \"Z\\u00fcrich\",\n  \"description\": \"d\",\n  \"date_created\": "
            "\"2025-04-11\",\n  \"script_file\": \"b.py\"\n}");
  EXPECT_EQ(testing::read_file("vdrive/b.py"), "second\n");
}

TEST_F(SkillRoutes, save_refuses_bad_requests_and_moves_nothing) {
  // The cases show which check applies. An absent key, or a body that is not an object, is missing
  // information. A key that is present with null or a number is a type error for the name, date
  // and description, but an invalid file name for script_file, as is an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Missing required skill information"},
      {"{}", "Missing required skill information"},
      {"not json", "Missing required skill information"},
      {R"(["name","script_file"])", "Missing required skill information"},
      {R"({"name":"n"})", "Missing required skill information"},
      {R"({"script_file":"s.py"})", "Missing required skill information"},
      {R"({"name":7,"script_file":"s.py"})", "Skill name must be text, not number"},
      {R"({"name":null,"script_file":"s.py"})", "Skill name must be text, not null"},
      {R"({"name":"n","script_file":"s.py","date_created":5})", "Skill date_created must be text, not number"},
      {R"({"name":"n","script_file":"s.py","description":["d"]})", "Skill description must be text, not array"},
      {R"({"name":"n","script_file":"../s.py"})", "Invalid script file name"},
      {R"({"name":"n","script_file":"sub/s.py"})", "Invalid script file name"},
      {R"({"name":"n","script_file":"/tmp/s.py"})", "Invalid script file name"},
      {R"({"name":"n","script_file":".."})", "Invalid script file name"},
      {R"({"name":"n","script_file":"."})", "Invalid script file name"},
      {R"({"name":"n","script_file":""})", "Invalid script file name"},
      {R"({"name":"n","script_file":"a\\b.py"})", "Invalid script file name"},
      {R"({"name":"n","script_file":5})", "Invalid script file name"},
  };
  dir_.write("vdrive/action_script.py", "pending\n");
  for (const auto& [request, message] : cases) {
    SCOPED_TRACE(request);
    auto [status, body] = answer(post("/api/computer_agent/save_skill", request));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, error(message));
  }
  EXPECT_EQ(testing::read_file("vdrive/action_script.py"), "pending\n");
  // Counting entries catches stray files: vdrive holds only the pending script, so not even a
  // skills folder was made, and the working folder holds only vdrive.
  EXPECT_EQ(std::distance(fs::directory_iterator("vdrive"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);

  // Without a pending recording.
  fs::remove("vdrive/action_script.py");
  auto [status, body] = answer(post("/api/computer_agent/save_skill", R"({"name":"n","script_file":"s.py"})"));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, error("Action script file not found"));
  // A valid request gets as far as creating the folder, but no metadata may be left for a script
  // that does not exist. is_empty throws if the folder is missing.
  EXPECT_TRUE(fs::is_empty("vdrive/skills"));
}

TEST_F(SkillRoutes, listing_is_newest_first_with_undated_last_and_ties_in_folder_order) {
  // The first listing finds no skills folder; it creates one and answers with an empty list.
  auto [status, body] = answer(client_->Get("/api/computer_agent/skills"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"skills", Json::array()}}));
  EXPECT_TRUE(fs::is_directory("vdrive/skills"));

  dir_.write("vdrive/skills/skill_1.json", R"({"name":"undated","script_file":"u.py"})");
  dir_.write("vdrive/skills/skill_2.json", R"({"name":"april","date_created":"2025-04-30"})");
  // This ID is by far the largest, yet the order follows date_created: May 1 comes before the two
  // skills of April 30.
  dir_.write("vdrive/skills/skill_1744348307.json", R"({"name":"may","date_created":"2025-05-01"})");
  dir_.write("vdrive/skills/skill_3.json", R"({"name":"april too","date_created":"2025-04-30"})");
  dir_.write("vdrive/skills/notes.txt", "not a skill");
  // The order of directory entries is unspecified, so the expected order of the two equal dates is
  // read from the folder itself. The first seven characters, such as skill_2, are the ID.
  std::vector<std::string> april_order;
  for (const auto& entry : fs::directory_iterator("vdrive/skills")) {
    auto file = entry.path().filename().string();
    if (file == "skill_2.json" || file == "skill_3.json") april_order.push_back(file.substr(0, 7));
  }

  std::tie(status, body) = answer(client_->Get("/api/computer_agent/skills"));
  ASSERT_EQ(status, 200) << body;
  // Five files are in the folder, but notes.txt is not counted.
  ASSERT_EQ(body["skills"].size(), 4u);
  // The ID is added from the file name, and fields the metadata lacks are not filled in.
  EXPECT_EQ(body["skills"][0], (Json{{"name", "may"}, {"date_created", "2025-05-01"},
                                     {"id", "skill_1744348307"}}));
  EXPECT_EQ(body["skills"][1]["id"], april_order[0]);
  EXPECT_EQ(body["skills"][2]["id"], april_order[1]);
  EXPECT_EQ(body["skills"][3], (Json{{"name", "undated"}, {"script_file", "u.py"}, {"id", "skill_1"}}));

  // One unreadable metadata file fails the whole listing, and the message names it.
  dir_.write("vdrive/skills/broken.json", "{");
  log::Capture logs;
  std::tie(status, body) = answer(client_->Get("/api/computer_agent/skills"));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, error("Error getting skills: broken.json is not a JSON object"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Error getting skills: broken.json is not a JSON object"));
}

// Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so this
// turns true only once the child has been reaped.
bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

TEST_F(SkillRoutes, trigger_starts_the_replay_without_waiting_and_reaps_it) {
  // The script sleeps 1.5 seconds before it writes its file. An answer within 1 second with no
  // file yet shows that the route did not wait for it.
  save_pending_as("slow.py",
                  "import time\ntime.sleep(1.5)\nopen('vdrive/replayed', 'w').write('yes')\n");
  log::Capture logs;
  auto started = std::chrono::steady_clock::now();
  auto [status, body] = answer(post("/api/computer_agent/trigger/skill_1767225600"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"message", "Skill 'slow.py' executed successfully"}}));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Executing skill: slow.py with script: vdrive/slow.py"));
  EXPECT_FALSE(fs::exists("vdrive/replayed"));

  // The replay's pid is the stand-in's (it execs the interpreter).
  std::string line = python_log();
  // The replay writes its own log line some time after the answer, so poll for up to 4 seconds.
  for (int i = 0; i < 200 && line.find(" vdrive/slow.py") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    line = python_log();
  }
  auto at = line.rfind(" vdrive/slow.py");
  ASSERT_NE(at, std::string::npos) << line;
  // The pid opens the log line. Take the text after the last newline before the match, or from the
  // start if there is none; stoi stops at the first character that is not a digit.
  int pid = std::stoi(line.substr(line.rfind('\n', at) == std::string::npos ? 0 : line.rfind('\n', at) + 1));
  testing::eventually([&] { return process_gone(pid); }, 10s, 50ms);
  EXPECT_TRUE(process_gone(pid)) << "replay still present (running or a zombie)";
  // Read only after the process has gone, when the file is sure to be written and closed.
  EXPECT_EQ(testing::read_file("vdrive/replayed"), "yes");
}

TEST_F(SkillRoutes, trigger_refusals) {
  save_pending_as("kept.py", "open('vdrive/ran', 'w')\n");
  // This script really exists, so the refusal of ../evil.py comes from where it lies and not from
  // a missing file. /bin/true plays the same part for absolute paths.
  dir_.write("evil.py", "open('ran_outside', 'w')\n");
  dir_.write("vdrive/skills/outside.json", R"({"name":"Outside","script_file":"../evil.py"})");
  dir_.write("vdrive/skills/absolute.json", R"({"name":"Abs","script_file":"/bin/true"})");
  dir_.write("vdrive/skills/noscript.json", R"({"name":"No script"})");
  dir_.write("vdrive/skills/gone.json", R"({"name":"Gone","script_file":"deleted.py"})");
  // The name exists inside vdrive but is a folder, so a check for mere existence would accept it.
  dir_.write("vdrive/skills/folder.json", R"({"name":"Folder","script_file":"skills"})");
  dir_.write("vdrive/skills/broken.json", "[1,");
  dir_.write("vdrive/skills/nameless.json", R"({"script_file":"kept.py"})");
  // The file that the ID "." would lead to once .json is added. It is valid, so the 404 for "."
  // must come from refusing the ID.
  dir_.write("vdrive/skills/..json", R"({"name":"Dots","script_file":"kept.py"})");
  // IDs are percent-decoded before they are checked and quoted in the message.
  // ..%2Fskills%2Foutside would reach the existing outside.json if it were joined to the skills
  // folder, yet it is answered as not found.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"nothing", 404, "Skill with ID nothing not found"},
      {"", 404, "Skill with ID  not found"},  // the route's own text, not the server's
      {"..", 404, "Skill with ID .. not found"},
      {".", 404, "Skill with ID . not found"},
      {"%2E%2E", 404, "Skill with ID .. not found"},
      {"..%2Fskills%2Foutside", 404, "Skill with ID ../skills/outside not found"},
      {"%2Fetc%2Fpasswd", 404, "Skill with ID /etc/passwd not found"},
      {"a%5Cb", 404, "Skill with ID a\\b not found"},
      {"outside", 404, "Script file for skill Outside not found"},
      {"absolute", 404, "Script file for skill Abs not found"},
      {"noscript", 404, "Script file for skill No script not found"},
      {"gone", 404, "Script file for skill Gone not found"},
      {"folder", 404, "Script file for skill Folder not found"},
      {"broken", 500, "Error triggering skill: metadata of broken is not a JSON object"},
      {"nameless", 500, "Error triggering skill: metadata of nameless has no name"},
  };
  for (const auto& [id, code, message] : cases) {
    SCOPED_TRACE(id);
    auto [status, body] = answer(post("/api/computer_agent/trigger/" + id));
    EXPECT_EQ(status, code);
    EXPECT_EQ(body, error(message));
  }
  // None of the refusals may have started the interpreter; saving kept.py at the top does not run
  // it either.
  EXPECT_EQ(python_log(), "");
  EXPECT_FALSE(fs::exists("ran_outside"));
  EXPECT_FALSE(fs::exists("vdrive/ran"));
}

// Reads one JSON object per line and drops the sleeps, whose lengths depend on how fast the
// actions were recorded and so differ between runs.
std::vector<Json> calls_without_sleeps(const std::string& jsonl) {
  std::vector<Json> calls;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    Json call = Json::parse(line);
    if (call["call"] != "sleep") calls.push_back(call);
  }
  return calls;
}

// An installed node host runs the recorder shipped in its data folder, wherever
// it was started.
TEST_F(SkillRoutes, record_runs_the_recorder_of_the_data_folder) {
  testing::TempDir data;
  data.write("services/hybrid_computer_service/pathwick_recorder.py", "# shipped\n");
  // A copy that differs only in app_dir, served by a second server because the fixture's routes
  // are already registered without it.
  AppContext context = context_;
  context.app_dir = data.str();
  httplib::Server server;
  register_skill_routes(server, context);
  server::BackgroundServer background{server};
  ASSERT_GT(background.start(), 0);
  httplib::Client client("127.0.0.1", background.port());
  // Only an answer is required, not a success: no recording is set up, and the log alone shows
  // which recorder was started.
  ASSERT_TRUE(client.Post("/api/computer_agent/record"));
  EXPECT_NE(python_log().find(" " + (data.path() / "services/hybrid_computer_service/pathwick_recorder.py").string() + "\n"),
            std::string::npos)
      << python_log();
}

// The whole road on a private X server: the route runs the real recorder with
// the first "python" on the search path, xdotool acts, the saved skill's
// script replays the same calls.
TEST_F(SkillRoutes, recorded_actions_are_saved_and_replayed) {
  const std::string& display = testing::shared_xvfb_display();
  if (display.empty() || proc::find_executable("xdotool").empty()) GTEST_SKIP() << "no Xvfb or xdotool";
  env_.set("DISPLAY", display).set("PATH", system_path_);
  env_.set("PATHWICK_READY_FILE", (dir_.path() / "ready").string());
  // With no app_dir in the context, the route looks for the recorder under the working folder, so
  // the real one is copied there.
  fs::create_directories("services/hybrid_computer_service");
  fs::copy_file(testing::source_dir() / "services/hybrid_computer_service/pathwick_recorder.py",
                "services/hybrid_computer_service/pathwick_recorder.py");

  int record_status = 0;
  std::thread recording([&] {
    httplib::Client client("127.0.0.1", background_.port());
    client.set_read_timeout(60, 0);
    auto res = client.Post("/api/computer_agent/record");
    record_status = res ? res->status : -1;
  });
  testing::eventually([] { return fs::exists("ready"); }, 30s, 100ms);
  // Kept for later instead of asserted here: a failed ASSERT would return while the thread is
  // still joinable, which ends the whole program. For the same reason the loop below uses EXPECT,
  // and the assertions follow the join.
  bool ready = fs::exists("ready");
  // Button 4 is the wheel turned up. F9 takes a screenshot and F10 ends the recording, so F10 has
  // no counterpart in the expected calls.
  const std::vector<std::vector<std::string>> actions = {
      {"mousemove", "100", "200"}, {"click", "1"}, {"click", "3"}, {"type", "ab"},
      {"key", "Return"}, {"click", "4"}, {"key", "F9"}, {"key", "F10"}};
  // Sent even when the recorder is not ready, so that F10 ends one that is late.
  for (const auto& args : actions) {
    auto run = proc::default_launcher()->run({.program = "xdotool", .args = args}, 10s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::this_thread::sleep_for(50ms);
  }
  recording.join();
  ASSERT_TRUE(ready) << "the recorder did not start";
  ASSERT_EQ(record_status, 200);

  auto [status, body] = answer(post("/api/computer_agent/save_skill",
                                    R"({"name":"Recorded","script_file":"recorded.py"})"));
  ASSERT_EQ(status, 200) << body;
  env_.set("PYTHONPATH", (testing::source_dir() / "tests/fixtures/skills").string());
  fs::remove("vdrive/pyautogui_calls.jsonl");  // where the stand-in library writes its calls
  std::tie(status, body) = answer(post("/api/computer_agent/trigger/" + body["skill_id"].get<std::string>()));
  ASSERT_EQ(status, 200) << body;
  // The screenshot is the script's last step, so its file shows that the replay has reached the
  // end.
  testing::eventually([] { return fs::exists("vdrive/my_screenshot.png"); }, 10s, 50ms);

  auto at = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
  auto call = [](const char* name, Json args = Json::array(), Json kwargs = Json::object()) {
    return Json{{"call", name}, {"args", args}, {"kwargs", kwargs}};
  };
  Json right = {{"button", "right"}};
  // Press and release are recorded separately, each with its own move, so one click gives four
  // calls. The left button is the default and carries no argument. Typing ab gives two presses.
  std::vector<Json> expected = {
      call("moveTo", {100, 200}), call("mouseDown"), call("moveTo", {100, 200}), call("mouseUp"),
      call("moveTo", {100, 200}), call("mouseDown", Json::array(), right),
      call("moveTo", {100, 200}), call("mouseUp", Json::array(), right),
      call("press", {"a"}), call("press", {"b"}), call("press", {"enter"}),
      call("scroll", {100}, at(100, 200)), call("screenshot"), call("save", {"vdrive/my_screenshot.png"})};
  EXPECT_EQ(calls_without_sleeps(testing::read_file("vdrive/pyautogui_calls.jsonl")), expected);
}

}  // namespace
}  // namespace vt
