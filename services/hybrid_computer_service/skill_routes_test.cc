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
  // Runs with the working folder already changed, since cwd_ is built with the fixture. The
  // relative vdrive paths in the tests and in the routes therefore resolve inside dir_.
  void SetUp() override {
    fs::create_directory(dir_.path() / "vdrive");
    system_path_ = env::get_or("PATH");
    env_.set("PATH", (testing::source_dir() / "tests/fixtures/skills/bin").string() + ":" +
                         env::get_or("PATH"));
    env_.set("PATHWICK_FAKE_LOG", (dir_.path() / "python.log").string());
    env_.unset("PATHWICK_FAKE_RECORDING").unset("PATHWICK_FAKE_EXIT").unset("PATHWICK_FAKE_ENV");
    env_.unset("PATHWICK_FAKE_HELPER").unset("PATHWICK_FAKE_WAIT_FOR");
    context_.clock = clock_;
    // Reads signed_in_ at the time of the request, not of the registration, so a test can sign out
    // after SetUp has run.
    context_.signed_in_user = [this](const httplib::Request&) -> std::optional<std::string> {
      if (signed_in_) return "alice";
      return std::nullopt;
    };
    // The context has to be filled in and the routes registered before the server starts to take
    // requests.
    register_skill_routes(server_, context_);
    ASSERT_GT(background_.start(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", background_.port());
    // Longer than a replay's one-second start, yet shorter than the 60 given to the lingering
    // helper in the test of the recorder's exit, which relies on that gap.
    client_->set_read_timeout(20, 0);
  }

  // With an empty body and the default type the request is sent with no body or content type at
  // all. That is how the record and trigger routes are called, and how the "" case of the refused
  // saves is sent.
  httplib::Result post(const std::string& path, const std::string& body = "",
                       const std::string& type = "application/json") {
    return body.empty() && type == "application/json" ? client_->Post(path.c_str())
                                                       : client_->Post(path.c_str(), body, type.c_str());
  }
  // Status and JSON body of an answer.
  std::pair<int, Json> answer(const httplib::Result& res) {
    // A request that got no answer becomes status -1, which matches no expected status. A body
    // that is not JSON is parsed without exceptions into a discarded value, so a comparison fails
    // instead of the test aborting.
    if (!res) return {-1, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  // The shape shared by the refusals: comparing a whole body with it also shows that no further
  // field was sent.
  static Json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }
  std::string python_log() { return testing::read_file(dir_.path() / "python.log"); }
  // Makes a saved skill without a recording, by writing the pending script and sending it through
  // the save route. The skill's name equals its file name, and its ID comes from the fixed clock,
  // skill_1767225600 unless a test advances it. A second call in the same clock second would
  // replace the first skill's metadata.
  void save_pending_as(const std::string& script_file, const std::string& content) {
    dir_.write("vdrive/action_script.py", content);
    auto [status, body] = answer(post("/api/computer_agent/save_skill",
                                      Json{{"name", script_file}, {"script_file", script_file}}.dump()));
    ASSERT_EQ(status, 200) << body;
  }

  // Declaration order matters from here down, since members are destroyed in reverse. The client
  // goes first, then the background runner before the server it refers to, and the scoped
  // environment and working folder before the temporary folder they were set up around.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  env::ScopedEnv env_;
  std::string system_path_;
  // Shared with context_, so advancing it here moves the time the routes see. Its starting second
  // is 1767225600, as the skill IDs in the tests show.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  bool signed_in_ = true;
  AppContext context_;
  httplib::Server server_;
  server::BackgroundServer background_{server_};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SkillRoutes, anonymous_callers_are_sent_to_sign_in) {
  signed_in_ = false;
  dir_.write("vdrive/action_script.py", "pending\n");
  // One call for each of four routes. The body sent to the save route is complete, so a redirect
  // there cannot be a refusal of the body.
  std::function<httplib::Result()> calls[] = {
      [&] { return post("/api/computer_agent/record"); },
      [&] { return client_->Get("/api/computer_agent/skills"); },
      [&] { return post("/api/computer_agent/save_skill", R"({"name":"n","script_file":"s.py"})"); },
      [&] { return post("/api/computer_agent/trigger/skill_1"); }};
  for (const auto& call : calls) {
    auto res = call();
    ASSERT_TRUE(res);
    // The client does not follow redirects by default, so the 302 itself and its target can be
    // checked.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  // Signing in is checked before any work: the pending script is still in place, no skills folder
  // was made and no interpreter was run.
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
  // The path is relative because context_ sets no app_dir. With one set, the recorder is taken
  // from that folder, as record_runs_the_recorder_of_the_data_folder shows.
  EXPECT_NE(python_log().find(" services/hybrid_computer_service/pathwick_recorder.py\n"), std::string::npos);
  EXPECT_NE(testing::read_file("vdrive/action_script.py").find("pyautogui.press('enter')\n"),
            std::string::npos);
}

// The request ends when the recorder exits, even while a helper it left holds
// its output open; the recorder's output goes to the log and the converted
// script to our own output.
TEST_F(SkillRoutes, record_waits_for_the_recorder_to_exit_and_logs_its_output) {
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("good.json", R"([{"action":"pressed_key","key":"a","_time":1}])").string());
  // If the route waited for the output pipe to close rather than for the recorder to exit, the
  // client would give up after 20 seconds and answer() would return -1.
  env_.set("PATHWICK_FAKE_HELPER", "60");  // longer than the client waits
  log::Capture logs;
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Recorder] fake recorder says hello")) << logs.dump();
  // The step's _time of 1 becomes the sleep ahead of its action, so the pause and the key press
  // are checked together and in order.
  EXPECT_NE(printed.find("time.sleep(1)\n\npyautogui.press('a')\n"), std::string::npos) << printed;
}

// The recorder and the replays get a short list of variables, not our secrets.
TEST_F(SkillRoutes, recorder_and_replays_get_no_secrets) {
  // Set in this process, which is also the server's, so they would reach a child that simply
  // inherited the environment.
  env_.set("SECRET_KEY", "s3cret").set("BREVANE_TOKEN", "tok").set("OPENAI_API_KEY", "sk-x");
  env_.set("SUPABASE_ANON_KEY", "anon").set("DISPLAY", ":77").set("XAUTHORITY", "/tmp/xauth-test");
  // Takes a dump of a child's environment with one NAME=value on a line. The newline ahead of
  // PATH= keeps a longer name such as PYTHONPATH= from matching, while the secrets are searched by
  // bare name, so that a hit anywhere in the dump fails.
  auto check = [](const std::string& environment) {
    for (const char* kept : {"DISPLAY=:77\n", "XAUTHORITY=/tmp/xauth-test\n", "\nPATH=", "PATHWICK_FAKE_LOG="})
      EXPECT_NE(environment.find(kept), std::string::npos) << kept << " in\n" << environment;
    for (const char* secret : {"SECRET_KEY", "BREVANE_TOKEN", "OPENAI_API_KEY", "SUPABASE_ANON_KEY"})
      EXPECT_EQ(environment.find(secret), std::string::npos) << secret << " in\n" << environment;
  };
  env_.set("PATHWICK_FAKE_ENV", (dir_.path() / "recorder.env").string());
  // The action "x" is unknown to the converter but does not make it fail, so this is a small
  // recording that still gives status 200.
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("r.json", R"([{"action":"x","_time":1}])").string());
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 200) << body;
  check(testing::read_file(dir_.path() / "recorder.env"));

  // Pointing the dump at a second file keeps the recorder's environment from being mistaken for
  // the replay's.
  env_.set("PATHWICK_FAKE_ENV", (dir_.path() / "replay.env").string());
  save_pending_as("replayed.py", "pass\n");
  auto listed = answer(client_->Get("/api/computer_agent/skills")).second;
  std::tie(status, body) = answer(post("/api/computer_agent/trigger/" + listed["skills"][0]["id"].get<std::string>()));
  ASSERT_EQ(status, 200) << body;
  // The trigger may answer while the replay is still running, so the file is polled, for at most
  // 200 times 20 ms, or 4 seconds.
  for (int i = 0; i < 200 && testing::read_file(dir_.path() / "replay.env").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  check(testing::read_file(dir_.path() / "replay.env"));
}

TEST_F(SkillRoutes, a_second_recording_is_refused_while_one_runs) {
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("r.json", R"([{"action":"x","_time":1}])").string());
  env_.set("PATHWICK_FAKE_WAIT_FOR", (dir_.path() / "stop").string());
  EXPECT_EQ(answer(client_->Get("/api/computer_agent/recording")).second,
            (Json{{"status", "success"}, {"recording", false}}));
  int first = 0;
  ::testing::internal::CaptureStdout();
  // The request blocks for as long as the recording runs, so it gets a thread and a client of its
  // own while client_ asks for the state. Until the join only EXPECT checks are used: an ASSERT
  // that returned early would destroy a joinable std::thread, which ends the process.
  std::thread recording([&] {
    httplib::Client client("127.0.0.1", background_.port());
    client.set_read_timeout(20, 0);
    auto res = client.Post("/api/computer_agent/record");
    first = res ? res->status : -1;
  });
  Json state;
  // The thread may not have reached the server yet, so the state is polled for up to 500 times 10
  // ms, or 5 seconds.
  for (int i = 0; i < 500; ++i) {
    state = answer(client_->Get("/api/computer_agent/recording")).second;
    if (state.value("recording", false)) break;
    std::this_thread::sleep_for(10ms);
  }
  // Elapsed time is 0 exactly, however long the polling took, because it comes from the fake clock
  // and nothing advances that here.
  EXPECT_EQ(state, (Json{{"status", "success"}, {"recording", true}, {"elapsed_seconds", 0}}));
  auto [status, body] = answer(post("/api/computer_agent/record"));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, error("A recording is already in progress. End it with F10 before starting another."));
  // Lets the first recorder exit. The value of first is read after the join, when the thread can
  // no longer be writing it.
  dir_.write("stop", "");
  recording.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 200);
}

// What the cases share is that the earlier pending script survives. A recorder that fails is not
// converted, a click without an x stops the conversion at step 0, and a recording with nothing but
// a key release succeeds yet has nothing to replace the script with.
TEST_F(SkillRoutes, record_failures) {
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
    // Put back in each round, together with the removal of the old recording, so that no case
    // passes on files left by the one before.
    dir_.write("vdrive/action_script.py", "earlier\n");
    fs::remove("vdrive/recording.json");
    auto [status, body] = answer(post("/api/computer_agent/record"));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(testing::read_file("vdrive/action_script.py"), "earlier\n");
  }
  // No interpreter at all.
  env_.set("PATH", dir_.str());
  log::Capture logs;
  // PATH now names a folder with no interpreter in it, so the launch itself fails.
  auto [status, body] = answer(post("/api/computer_agent/record"));
  EXPECT_EQ(status, 500);
  std::string message = body["message"];
  // rfind from position 0 is a test for a prefix. The rest of the message comes from the failed
  // launch, so it is not compared here, but the same full text must be in the log.
  EXPECT_EQ(message.rfind("Error recording skill: ", 0), 0u) << message;
  EXPECT_TRUE(logs.has(spdlog::level::err, message)) << logs.dump();
}

TEST_F(SkillRoutes, save_moves_the_pending_script_and_writes_metadata) {
  // The script name below holds 1767225600123 while the ID is skill_1767225600: the ID is taken
  // from the clock in whole seconds and not from the file name.
  dir_.write("vdrive/action_script.py", "script\n");
  auto [status, body] = answer(post("/api/computer_agent/save_skill",
                                    R"({"name":"Open mail","script_file":"skill_1767225600123.py"})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"message", "Skill saved successfully"},
                        {"skill_id", "skill_1767225600"}}));
  EXPECT_FALSE(fs::exists("vdrive/action_script.py"));
  EXPECT_EQ(testing::read_file("vdrive/skill_1767225600123.py"), "script\n");
  // Formatted in local time from the same clock the route uses, so the expected date is right in
  // any time zone and on any day the test runs.
  std::string today = timeutil::format_local(clock_->now(), "%Y-%m-%d");
  // Compared as text and not as parsed JSON, which fixes the key order, the two-space indent, the
  // missing final newline and the defaults: an empty description and today's date.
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
  // An absent key is "missing", while a null or a number is present with the wrong type and gets
  // the message about text. script_file differs: a number or an empty string there counts as an
  // invalid name. The array case contains both key names as elements, yet it is not an object and
  // so has neither key.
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
  // The pending script is the one entry in vdrive, so the refusals did not even create the skills
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator("vdrive"), fs::directory_iterator()), 1);
  // vdrive is the one entry in the working folder, which is where "../s.py" would have landed.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);

  // Without a pending recording.
  fs::remove("vdrive/action_script.py");
  auto [status, body] = answer(post("/api/computer_agent/save_skill", R"({"name":"n","script_file":"s.py"})"));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, error("Action script file not found"));
  // The request itself was valid, so the skills folder has been made by now, but no metadata was
  // left for a script that does not exist. is_empty would throw if the folder were absent.
  EXPECT_TRUE(fs::is_empty("vdrive/skills"));
}

TEST_F(SkillRoutes, listing_is_newest_first_with_undated_last_and_ties_in_folder_order) {
  auto [status, body] = answer(client_->Get("/api/computer_agent/skills"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"skills", Json::array()}}));
  // Listing creates the folder when it is absent and answers with an empty list, not an error.
  EXPECT_TRUE(fs::is_directory("vdrive/skills"));

  // The ID in a file name and the date inside it are set at odds on purpose: skill_3 is older than
  // skill_1744348307 by date, so sorting by ID would give another order.
  dir_.write("vdrive/skills/skill_1.json", R"({"name":"undated","script_file":"u.py"})");
  dir_.write("vdrive/skills/skill_2.json", R"({"name":"april","date_created":"2025-04-30"})");
  dir_.write("vdrive/skills/skill_1744348307.json", R"({"name":"may","date_created":"2025-05-01"})");
  dir_.write("vdrive/skills/skill_3.json", R"({"name":"april too","date_created":"2025-04-30"})");
  dir_.write("vdrive/skills/notes.txt", "not a skill");
  std::vector<std::string> april_order;
  // The order of a directory iterator is unspecified, so the expected order of the two equal dates
  // is read from the folder itself. The first 7 characters of "skill_2.json" are its ID,
  // "skill_2".
  for (const auto& entry : fs::directory_iterator("vdrive/skills")) {
    auto file = entry.path().filename().string();
    if (file == "skill_2.json" || file == "skill_3.json") april_order.push_back(file.substr(0, 7));
  }

  std::tie(status, body) = answer(client_->Get("/api/computer_agent/skills"));
  ASSERT_EQ(status, 200) << body;
  // Four of the five files count, since notes.txt does not end in .json.
  ASSERT_EQ(body["skills"].size(), 4u);
  // An entry is the stored metadata plus an id taken from the file name. Fields the file lacks,
  // such as script_file here, are not filled in.
  EXPECT_EQ(body["skills"][0], (Json{{"name", "may"}, {"date_created", "2025-05-01"},
                                     {"id", "skill_1744348307"}}));
  EXPECT_EQ(body["skills"][1]["id"], april_order[0]);
  EXPECT_EQ(body["skills"][2]["id"], april_order[1]);
  EXPECT_EQ(body["skills"][3], (Json{{"name", "undated"}, {"script_file", "u.py"}, {"id", "skill_1"}}));

  // One unreadable metadata file fails the whole listing and is named in the message, rather than
  // being left out silently.
  dir_.write("vdrive/skills/broken.json", "{");
  log::Capture logs;
  std::tie(status, body) = answer(client_->Get("/api/computer_agent/skills"));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, error("Error getting skills: broken.json is not a JSON object"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Error getting skills: broken.json is not a JSON object"));
}

// Links planted in the drive folder lead nowhere: the converted script
// replaces a link at its name, and a link in place of the skills folder makes
// the save fail rather than write elsewhere.
TEST_F(SkillRoutes, links_planted_in_the_drive_folder_are_not_written_through) {
  testing::TempDir outside;
  // Lies outside the drive folder and is the target of the first link. Its content and its being
  // alone in that folder are checked at the end.
  const fs::path secret = outside.write("secret", "keep");
  fs::create_symlink(secret, "vdrive/action_script.py");
  env_.set("PATHWICK_FAKE_RECORDING", dir_.write("r.json", R"([{"action":"pressed_key","key":"a","_time":1}])").string());
  ::testing::internal::CaptureStdout();
  auto [status, body] = answer(post("/api/computer_agent/record"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 200) << body;
  // The link has become a regular file, so the script was put in its place and not written through
  // it to the target.
  EXPECT_FALSE(fs::is_symlink("vdrive/action_script.py"));
  EXPECT_NE(testing::read_file("vdrive/action_script.py").find("pyautogui.press('a')"), std::string::npos);

  // Planted after the recording, so there is a pending script and the save gets as far as writing
  // metadata.
  fs::create_directory_symlink(outside.path(), "vdrive/skills");
  log::Capture logs;
  std::tie(status, body) = answer(post("/api/computer_agent/save_skill", R"({"name":"n","script_file":"s.py"})"));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["message"], "Error saving skill: cannot write vdrive/skills/skill_1767225600.json: "
                             "a link stands in place of its folder, and links in vdrive are not followed");
  EXPECT_EQ(testing::read_file(secret), "keep");
  for (const auto& entry : fs::directory_iterator(outside.path())) EXPECT_EQ(entry.path(), secret);
}

// Signal 0 delivers nothing and only checks the pid. A child that has exited but was not waited
// for still has its pid, so for our own child this turns true once it has been reaped, not merely
// once it has ended.
bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

// The answer comes once the replay has outlived its start (a second), not
// when it ends; its output goes to the log as it comes.
TEST_F(SkillRoutes, trigger_starts_the_replay_without_waiting_and_reaps_it) {
  // Prints first and then sleeps for 2.5 seconds, so an answer within 2 seconds shows that the
  // route did not wait for the end. The file written last marks a replay that ran to completion.
  save_pending_as("slow.py",
                  "import sys, time\nprint('replay says hello')\nprint('replay warns', file=sys.stderr)\n"
                  "time.sleep(2.5)\nopen('vdrive/replayed', 'w').write('yes')\n");
  log::Capture logs;
  auto started = std::chrono::steady_clock::now();
  auto [status, body] = answer(post("/api/computer_agent/trigger/skill_1767225600"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Checked while the script is still asleep, so the line cannot have sat in a buffer until the
  // interpreter exited.
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Replay] replay says hello")) << logs.dump();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"status", "success"}, {"message", "Skill 'slow.py' executed successfully"}}));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Executing skill: slow.py with script: vdrive/slow.py"));
  EXPECT_FALSE(fs::exists("vdrive/replayed"));

  // The replay's pid is the stand-in's (it execs the interpreter).
  std::string line = python_log();
  for (int i = 0; i < 200 && line.find(" vdrive/slow.py") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    line = python_log();
  }
  auto at = line.rfind(" vdrive/slow.py");
  ASSERT_NE(at, std::string::npos) << line;
  // Reads the number at the start of the log line that names the script. In "41 x\n42
  // vdrive/slow.py\n" the match is at 7 and the newline before it at 4, so parsing starts at 5 and
  // gives 42. With no earlier newline it starts at 0.
  int pid = std::stoi(line.substr(line.rfind('\n', at) == std::string::npos ? 0 : line.rfind('\n', at) + 1));
  testing::eventually([&] { return process_gone(pid); }, 10s, 50ms);
  EXPECT_TRUE(process_gone(pid)) << "replay still present (running or a zombie)";
  EXPECT_EQ(testing::read_file("vdrive/replayed"), "yes");
  // The line about the end is logged separately from the reaping, so it gets a wait of its own.
  testing::eventually([&] { return logs.has(spdlog::level::info, "Replay of skill slow.py ended"); }, 5s, 20ms);
  // Standard error reaches the log at the same level and with the same prefix as standard output.
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Replay] replay warns")) << logs.dump();
}

// A replay that dies at its start is answered as the failure it is, with the
// line that says why; one that ends well at once is a success.
TEST_F(SkillRoutes, trigger_answers_a_replay_that_fails_at_its_start) {
  // The reason is the last line the interpreter prints: the exception without its traceback.
  // quiet.py prints nothing, so its message stops after the status, and killed.py has no exit
  // status to report.
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"import.py", "import time\nimport no_such_library_here\n", 500,
       "Error triggering skill: the replay ended with status 1 at its start: "
       "ModuleNotFoundError: No module named 'no_such_library_here'"},
      {"syntax.py", "print('a'\n", 500, "Error triggering skill: the replay ended with status 1 at its start: "
                                          "SyntaxError: '(' was never closed"},
      {"quiet.py", "import sys\nsys.exit(4)\n", 500, "Error triggering skill: the replay ended with status 4 at its start"},
      {"killed.py", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", 500,
       "Error triggering skill: the replay was ended by a signal at its start"},
      {"quick.py", "print('done')\n", 200, "Skill 'quick.py' executed successfully"},
  };
  for (const auto& [file, script, code, message] : cases) {
    SCOPED_TRACE(file);
    clock_->advance(1s);  // a skill ID of its own
    save_pending_as(file, script);
    // Rebuilds the ID the save route gave, from whole seconds of the clock. In the first round,
    // one second after 1767225600, it is skill_1767225601.
    const auto id = "skill_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  clock_->now().time_since_epoch()).count());
    log::Capture logs;
    auto started = std::chrono::steady_clock::now();
    auto [status, body] = answer(post("/api/computer_agent/trigger/" + id));
    // The limit lies under the one second allowed for a start, so it holds only if the route
    // notices the exit as it happens.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "waited out the start instead of the exit";
    EXPECT_EQ(status, code);
    EXPECT_EQ(body["message"], message);
    if (code == 500) {
      EXPECT_TRUE(logs.has(spdlog::level::err, message)) << logs.dump();
    }
  }
}

TEST_F(SkillRoutes, trigger_refusals) {
  save_pending_as("kept.py", "open('vdrive/ran', 'w')\n");
  // Really exists at vdrive/../evil.py, so the "outside" case is refused for its path and not
  // because the file is absent.
  dir_.write("evil.py", "open('ran_outside', 'w')\n");
  dir_.write("vdrive/skills/outside.json", R"({"name":"Outside","script_file":"../evil.py"})");
  dir_.write("vdrive/skills/absolute.json", R"({"name":"Abs","script_file":"/bin/true"})");
  dir_.write("vdrive/skills/noscript.json", R"({"name":"No script"})");
  dir_.write("vdrive/skills/gone.json", R"({"name":"Gone","script_file":"deleted.py"})");
  // Names vdrive/skills, which exists but is a folder, so existence alone is not enough for a
  // script.
  dir_.write("vdrive/skills/folder.json", R"({"name":"Folder","script_file":"skills"})");
  dir_.write("vdrive/skills/broken.json", "[1,");
  dir_.write("vdrive/skills/nameless.json", R"({"script_file":"kept.py"})");
  // This is the file the ID "." would lead to, since "." followed by ".json" is "..json". Its case
  // must answer 404 even though the metadata and its script are there.
  dir_.write("vdrive/skills/..json", R"({"name":"Dots","script_file":"kept.py"})");
  // Encoded IDs are decoded before they are checked, as the messages show: %2E%2E arrives as "..".
  // The ID "../skills/outside" would reach the existing outside.json if joined to the skills
  // folder, so the 404 comes from refusing the ID.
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
  // No case got as far as starting an interpreter, so neither the saved script nor the one outside
  // the drive folder left its file.
  EXPECT_EQ(python_log(), "");
  EXPECT_FALSE(fs::exists("ran_outside"));
  EXPECT_FALSE(fs::exists("vdrive/ran"));
}

// Reads one JSON object from each line and drops the sleeps, whose lengths depend on how fast the
// recorded input arrived. The other calls keep their order.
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
  // A copy, so that setting app_dir leaves the fixture's own context and server unchanged.
  AppContext context = context_;
  context.app_dir = data.str();
  httplib::Server server;
  register_skill_routes(server, context);
  server::BackgroundServer background{server};
  ASSERT_GT(background.start(), 0);
  httplib::Client client("127.0.0.1", background.port());
  ASSERT_TRUE(client.Post("/api/computer_agent/record"));
  // The full path in the data folder is expected although the working folder is another one, dir_.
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
  // context_ has no app_dir, so the route looks for the recorder relative to the working folder
  // and it has to be copied there.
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
  // Kept for a check after the join. Asserting it here would return with the recording thread
  // still running.
  bool ready = fs::exists("ready");
  // Button 4 is one step of the wheel upwards in X, F9 asks for a screenshot and F10 ends the
  // recording, so F10 has to come last.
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
  // The ID is read from body to build the request, which is complete before tie assigns the new
  // answer to body.
  std::tie(status, body) = answer(post("/api/computer_agent/trigger/" + body["skill_id"].get<std::string>()));
  ASSERT_EQ(status, 200) << body;
  // Saving the screenshot is the last expected call, so its file marks the end of the replay,
  // which the trigger does not wait for.
  testing::eventually([] { return fs::exists("vdrive/my_screenshot.png"); }, 10s, 50ms);

  auto at = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
  auto call = [](const char* name, Json args = Json::array(), Json kwargs = Json::object()) {
    return Json{{"call", name}, {"args", args}, {"kwargs", kwargs}};
  };
  Json right = {{"button", "right"}};
  // A click is recorded as a press and a release, and the pointer is moved ahead of each, which
  // gives four calls. Typed text becomes one press for each character, Return becomes "enter", and
  // one wheel step becomes a scroll of 100 at the pointer's place. F10 leaves no call.
  std::vector<Json> expected = {
      call("moveTo", {100, 200}), call("mouseDown"), call("moveTo", {100, 200}), call("mouseUp"),
      call("moveTo", {100, 200}), call("mouseDown", Json::array(), right),
      call("moveTo", {100, 200}), call("mouseUp", Json::array(), right),
      call("press", {"a"}), call("press", {"b"}), call("press", {"enter"}),
      call("scroll", {100}, at(100, 200)), call("screenshot"), call("save", {"vdrive/my_screenshot.png"})};
  EXPECT_EQ(calls_without_sleeps(testing::read_file("vdrive/pyautogui_calls.jsonl")), expected);
}

// The skill routes of a node host whose data folder is the checkout, where
// our desktop-automation library lies.
struct CheckoutHost {
  // Works on a copy of the base context. The copied signed_in_user still refers to the fixture, so
  // a host must not outlive the test that made it.
  explicit CheckoutHost(const AppContext& base) : context(base) {
    context.app_dir = testing::source_dir().string();
    register_skill_routes(server, context);
    port = background.start();
  }
  // A client of its own per call: a recording's request waits while others are made.
  std::pair<int, Json> post(const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port);
    // Recordings here run with real programs and last as long as the input does, hence more time
    // than the fixture's client gets.
    client.set_read_timeout(60, 0);
    auto res = body.empty() ? client.Post(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    if (!res) return {-1, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  AppContext context;
  httplib::Server server;
  server::BackgroundServer background{server};
  int port = 0;
};

// A PyAutoGUI the interpreter finds is the one replays use; without one they
// get ours, which needs a display and says so at once.
TEST_F(SkillRoutes, replays_use_an_installed_pyautogui_first_and_ours_otherwise) {
  CheckoutHost host(context_);
  testing::TempDir installed;
  // An empty module is enough, since the script only asks which file was imported.
  installed.write("pyautogui.py", "");
  save_pending_as("which.py", "import pyautogui\nopen('vdrive/which', 'w').write(pyautogui.__file__)\n");
  const std::string trigger = "/api/computer_agent/trigger/skill_1767225600";

  // Without a display our library would fail on import, so a success here also shows that the
  // installed one was chosen.
  env_.set("PYTHONPATH", installed.str()).unset("DISPLAY");
  auto [status, body] = host.post(trigger);
  ASSERT_EQ(status, 200) << body;
  // A replay that ends within its first second is answered at its exit, so the file is read
  // without polling.
  EXPECT_EQ(testing::read_file("vdrive/which"), (installed.path() / "pyautogui.py").string());

  // Runs the same saved skill again: only the search path for modules has changed, so the
  // different outcome comes from the library found.
  env_.unset("PYTHONPATH");
  std::tie(status, body) = host.post(trigger);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["message"], "Error triggering skill: the replay ended with status 1 at its start: "
                             "pyautogui.PyAutoGUIException: no display to drive: DISPLAY is not set");
}

// Key and pointer steps of a recording, in order (screenshots and releases left out).
std::vector<Json> input_steps(const std::string& recording) {
  std::vector<Json> steps;
  for (Json step : Json::parse(recording)) {
    std::string action = step["action"];
    if (action == "screenshot" || action.find("released") != std::string::npos) continue;
    step.erase("_time");
    steps.push_back(step);
  }
  return steps;
}

// The whole road with real programs on a private X server: xdotool types and
// clicks into a window, the real recorder records it, the saved skill replays
// through our desktop-automation library while the recorder records again,
// and the two recordings hold the same keys and pointer steps.
TEST_F(SkillRoutes, a_replay_recorded_again_gives_the_same_recording) {
  const std::string& display = testing::shared_xvfb_display();
  if (display.empty() || proc::find_executable("xdotool").empty() || proc::find_executable("wish").empty())
    GTEST_SKIP() << "no Xvfb, xdotool or wish";
  // PYTHONPATH is cleared so that the replay does not pick up a library from the surrounding
  // environment.
  env_.set("DISPLAY", display).set("PATH", system_path_).unset("PYTHONPATH");
  const fs::path ready = dir_.path() / "ready";
  env_.set("PATHWICK_READY_FILE", ready.string());
  CheckoutHost host(context_);
  // Links planted where the recorder and the replay write lead nowhere.
  testing::TempDir outside;
  const fs::path secret = outside.write("secret", "keep");
  fs::create_symlink(secret, "vdrive/recording.json");
  fs::create_symlink(secret, "vdrive/my_screenshot.png");
  // Looks at the entry itself without following a link. The planted links point to an existing
  // file, so fs::exists would be true from the start, while this turns true only when a link has
  // been replaced.
  auto is_file = [](const char* path) { return fs::is_regular_file(fs::symlink_status(path)); };

  // The window: a text field that holds the keyboard focus.
  auto started = proc::default_launcher()->spawn({.program = "wish", .env = std::nullopt});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<proc::Child> window = std::move(started).value();
  // The interpreter of the window takes its commands from standard input. The update brings the
  // window up before it is given the focus, and "shown" is printed after both, so reading it means
  // the window can receive keys.
  window->write("wm geometry . 600x400+0+0\ntext .t\npack .t -fill both -expand 1\nupdate\nfocus -force .t\n"
                "puts shown\nflush stdout\n",
                10s);
  ASSERT_EQ(window->read_line(10s).value_or(""), "shown");

  // Makes one recording from start to end around act and returns the raw recording. The mark of
  // readiness is removed first, or the second call would take the first recorder's mark for its
  // own and send input too early.
  auto record = [&](const std::function<void()>& act) {
    fs::remove(ready);
    std::pair<int, Json> recorded{-1, Json()};
    // Writes recorded, which the checks read after the join. Recording and act overlap, which is
    // why the host uses a client for each call.
    std::thread recording([&] { recorded = host.post("/api/computer_agent/record"); });
    bool listening = testing::eventually([&] { return fs::exists(ready); }, 30s, 50ms);
    if (listening) act();
    // Sent even when the recorder is late, so that it ends.
    proc::default_launcher()->run({.program = "xdotool", .args = {"key", "F10"}}, 10s);
    recording.join();
    EXPECT_TRUE(listening) << "the recorder did not start";
    EXPECT_EQ(recorded.first, 200) << recorded.second;
    return testing::read_file("vdrive/recording.json");
  };
  auto xdotool = [](std::vector<std::string> args) {
    auto run = proc::default_launcher()->run({.program = "xdotool", .args = std::move(args)}, 10s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Leaves the recorder a moment between two inputs.
    std::this_thread::sleep_for(50ms);
  };

  // Covers plain keys, a key with a modifier, left and right clicks, three wheel directions
  // (buttons 4, 5 and 7) and a drag, whose press and release lie at different places. F9 comes
  // last so that the replay ends with the screenshot.
  const std::string first = record([&] {
    for (auto args : std::vector<std::vector<std::string>>{
             {"mousemove", "300", "250"}, {"click", "1"}, {"type", "hi"}, {"key", "Return"}, {"key", "ctrl+e"},
             {"key", "Tab"}, {"mousemove", "450", "120"}, {"click", "3"}, {"click", "4"}, {"click", "5"},
             {"click", "7"}, {"mousemove", "200", "300"}, {"mousedown", "1"}, {"mousemove", "250", "320"},
             {"mouseup", "1"}, {"key", "F9"}})
      xdotool(args);
  });
  // Two empty recordings would compare equal below, so the first must hold some input for the
  // comparison to mean anything.
  ASSERT_FALSE(input_steps(first).empty()) << first;
  auto [status, body] = host.post("/api/computer_agent/save_skill", R"({"name":"Round trip","script_file":"round.py"})");
  ASSERT_EQ(status, 200) << body;
  const std::string skill = body["skill_id"];

  const std::string second = record([&] {
    // The trigger answers while the replay is still going, so act has to stay until the screenshot
    // is there. Returning earlier would send F10 and end the second recording in the middle of the
    // replay.
    auto [triggered, answer] = host.post("/api/computer_agent/trigger/" + skill);
    EXPECT_EQ(triggered, 200) << answer;
    // The screenshot is the replay's last step.
    EXPECT_TRUE(testing::eventually([&] { return is_file("vdrive/my_screenshot.png"); }, 60s, 50ms));
  });
  EXPECT_EQ(input_steps(second), input_steps(first)) << "first:\n" << first << "\nreplayed:\n" << second;

  // The screenshot is a PNG of the whole screen (1280x1024: width and height at bytes 16 and 20).
  const std::string png = testing::read_file("vdrive/my_screenshot.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Both numbers are big-endian: 00 00 05 00 is 1280 and 00 00 04 00 is 1024. The length 8 is
  // given because the literal holds zero bytes, at which a C string would stop.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x05\0\0\0\x04\0", 8));
  // Together with the unchanged secret this shows that both planted links were replaced, not
  // followed.
  EXPECT_TRUE(is_file("vdrive/recording.json"));
  EXPECT_EQ(testing::read_file(secret), "keep");
  // The typing reached the window, both times.
  window->write("puts [string map {\"\\n\" |} [.t get 1.0 end]]\nflush stdout\n", 10s);
  // The command turns the newlines of the field into "|", so its whole content arrives as the one
  // line read here.
  std::string typed = window->read_line(10s).value_or("");
  size_t times = 0;
  // Counts the places where "hi" occurs. One comes from xdotool and one from the replay, so a
  // replay that was recorded but never reached the window would leave the count at 1.
  for (size_t at = typed.find("hi"); at != std::string::npos; at = typed.find("hi", at + 1)) ++times;
  EXPECT_EQ(times, 2u) << typed;
}

}  // namespace
}  // namespace vt
