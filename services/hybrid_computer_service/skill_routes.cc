// Computer-agent skill routes: record a sequence of desktop actions, save the
// pending replay script as a named skill, list the skills and replay one. The
// skills are files in the drive folder; nothing is kept in memory.
//
// File names reaching the file system from outside (the script_file of a save,
// the skill ID of a trigger, the script_file of a metadata file) must be plain
// names, so that nothing outside vdrive is ever read, moved or run.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "app_context.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/log_sanitize.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "services/hybrid_computer_service/pathwick_converter.h"
#include "services/hybrid_computer_service/pathwick_store.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRecorderScript = "services/hybrid_computer_service/pathwick_recorder.py";
constexpr const char* kSkillsDir = "vdrive/skills";
constexpr const char* kConverterProgram = "pathwick-converter";
// A recording lasts until the person ends it; the request waits that long.
constexpr auto kRecordingLimit = std::chrono::hours(24);
// How long the recorder's output is still read after the recorder has exited:
// a helper it left behind may hold the output open, and is not waited for.
constexpr auto kOutputDrainLimit = std::chrono::milliseconds(500);
constexpr auto kConversionLimit = std::chrono::seconds(60);
// A replay that ends within this time after its start has failed to start (an
// import or syntax error, no display): its trigger answers with the failure.
// Every generated script waits a second before its first action.
constexpr auto kReplayStartWindow = std::chrono::seconds(1);
// How long a replay may run at most; the longest recording gives its length.
constexpr auto kReplayLimit = kRecordingLimit;
// Our stand-in for the desktop-automation library, in the data folder (or the
// checkout): the folder that holds its package "pyautogui".
constexpr const char* kDesktopLayerDir = "platform/desktop";
constexpr auto kLibraryCheckLimit = std::chrono::seconds(10);
// The longest error line of a replay repeated in an answer.
constexpr size_t kMaxErrorLineBytes = 400;

struct Reply {
  int status;
  Json body;
};

Reply success(Json body) {
  Json out;
  out["status"] = "success";
  for (auto& [k, v] : body.items()) out[k] = v;
  return {200, out};
}

Reply failure(int status, const std::string& message) {
  return {status, Json{{"status", "error"}, {"message", message}}};
}

// An error answer whose message carries an error text: it is logged as well.
Reply logged_failure(int status, const std::string& message) {
  log::get("app")->error("{}", message);
  return failure(status, message);
}

std::string read_text(const fs::path& path) { return read_file(path).value_or(""); }

// Writes a file of the drive folder beside its target and renames, so a reader
// never sees half a file; a link planted in the drive folder is replaced or
// refused, never written through.
Status write_replacing(const fs::path& relative, const std::string& content) {
  WriteOutcome written = write_file_atomically_below("vdrive", relative, content);
  if (written.ok()) return Status::success();
  std::string why = written.error == std::errc::too_many_symbolic_link_levels
                        ? "a link stands in place of its folder, and links in vdrive are not followed"
                        : written.error.message();
  return Status::failure("cannot write " + (fs::path("vdrive") / relative).string() + ": " + why);
}

std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The converter is a program of its own, built beside this one; when it is
// missing (a test binary built alone) the same conversion runs in-process.
std::string converter_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  fs::path candidate = exe.parent_path() / kConverterProgram;
  return fs::is_regular_file(candidate, ec) ? candidate.string() : "";
}

// The recorder and the replays are outside scripts: they get the few variables
// a desktop program needs, not the node host's secrets (SECRET_KEY, the
// platform token, model and Supabase keys). PATHWICK_* variables are the
// scripts' own settings and pass as well.
std::map<std::string, std::string> skill_environment() {
  auto out = env::child_environment(
      {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "PYTHONPATH", "LC_ALL", "LC_CTYPE"});
  for (const auto& [name, value] : env::snapshot())
    if (name.rfind("PATHWICK_", 0) == 0) out[name] = value;
  return out;
}

// The recorder ships with the node host's other files (an installed program's data
// folder); run from a checkout, it is found from the working folder as before.
std::string recorder_script(const std::string& app_dir) {
  std::error_code ec;
  fs::path installed = fs::path(app_dir) / kRecorderScript;
  return !app_dir.empty() && fs::is_regular_file(installed, ec) ? installed.string() : kRecorderScript;
}

// The folder to put on a replay's search path for our desktop-automation
// package; empty when the package is not there.
std::string desktop_layer_dir(const std::string& app_dir) {
  std::error_code ec;
  fs::path base = app_dir.empty() ? fs::current_path(ec) : fs::path(app_dir);
  fs::path dir = fs::absolute(base / kDesktopLayerDir, ec);
  return !ec && fs::is_regular_file(dir / "pyautogui" / "__init__.py", ec) ? dir.string() : "";
}

// The last line of a child's output that holds more than white space.
std::string last_line(const std::string& output) {
  std::istringstream lines(output);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (std::string trimmed = text::trim(line); !trimmed.empty()) last = trimmed;
  return last;
}

void log_lines(const std::string& output, spdlog::level::level_enum level) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!text::trim(line).empty()) log::get("app")->log(level, "[Replay] {}", line);
}

// The captured standard error of a child that has exited: its reader may
// still be taking in the last bytes, so it is read until it stops growing.
std::string settled_stderr(proc::Child& child) {
  std::string seen = child.stderr_text();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string now = child.stderr_text();
    if (now == seen && !now.empty()) break;
    seen = std::move(now);
  }
  return seen;
}

class SkillLibrary {
 public:
  explicit SkillLibrary(AppContext& context)
      : clock_(context.clock ? context.clock : real_clock()),
        launcher_(context.launcher ? context.launcher : proc::default_launcher()),
        recorder_script_(recorder_script(context.app_dir)),
        desktop_layer_(desktop_layer_dir(context.app_dir)) {}

  // Replays still running are ended with the library (the node host's end).
  ~SkillLibrary() {
    stopping_ = true;
    std::lock_guard lock(watchers_mutex_);
    for (auto& watcher : watchers_) watcher.thread.join();
  }

  Reply record() {
    // One recorder at a time: two would read the same keyboard and write the
    // same recording file.
    std::unique_lock busy(recording_, std::try_to_lock);
    if (!busy.owns_lock())
      return failure(409, "A recording is already in progress. End it with F10 before starting another.");
    recording_since_ = clock_->now();
    in_progress_ = true;
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{in_progress_};

    // Its standard error goes straight to ours, where the log is written; its
    // standard output is read here and logged line by line.
    proc::Spec recorder{.program = "python",
                        .args = {recorder_script_},
                        .env = desktop_environment(),
                        .stderr_mode = proc::StderrMode::kInherit};
    auto started = launcher_->spawn(recorder);
    if (!started) return logged_failure(500, "Error recording skill: " + started.error());
    std::unique_ptr<proc::Child> child = std::move(started).value();
    child->close_stdin();
    auto rec_log = log::get("app");
    rec_log->info("Recording started (recorder pid {}): press F9 for a screenshot step, F10 to end it", child->pid());

    // Waits for the recorder itself to exit, logging its output as it comes;
    // the end of its output is not the end of the recording.
    const auto deadline = std::chrono::steady_clock::now() + kRecordingLimit;
    bool output_open = true;
    while (!child->exited()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        child->shutdown(std::chrono::milliseconds(2000));
        break;
      }
      if (!output_open) {
        child->wait_for(std::chrono::milliseconds(100));
        continue;
      }
      if (auto line = child->read_line(std::chrono::milliseconds(100)))
        rec_log->info("[Recorder] {}", *line);
      else if (!child->last_read_timed_out())
        output_open = false;
    }
    const auto drain_until = std::chrono::steady_clock::now() + kOutputDrainLimit;
    while (output_open && std::chrono::steady_clock::now() < drain_until) {
      auto line = child->read_line(std::chrono::milliseconds(20));
      if (!line) break;
      rec_log->info("[Recorder] {}", *line);
    }
    const int exit_code = child->wait_for(std::chrono::milliseconds(0)).value_or(-1);
    child.reset();  // ends anything the recorder left in its process group
    if (exit_code != 0) {
      rec_log->warn("Recorder ended with status {}", exit_code);
      return failure(500, "Recording process terminated abnormally");
    }
    if (Status converted = convert(); !converted)
      return logged_failure(500, "Error recording skill: " + converted.message());
    return success({{"message", "Skill recorded and converted successfully"}});
  }

  // Whether a recording runs now, and for how long (for the page's timer).
  Reply recording_status() {
    Json out;
    bool active = in_progress_;
    out["recording"] = active;
    if (active) {
      auto since = recording_since_.load();
      out["elapsed_seconds"] =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - since).count());
    }
    return success(out);
  }

  Reply list_skills() {
    std::error_code ec;
    fs::create_directories(kSkillsDir, ec);
    if (ec) return logged_failure(500, "Error getting skills: cannot create " + std::string(kSkillsDir));
    std::vector<Json> skills;
    std::vector<std::string> dates;
    for (fs::directory_iterator it(kSkillsDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (!text::ends_with(file, ".json")) continue;
      Json skill = vt::parse_json(read_text(it->path()), false);
      if (skill.is_discarded() || !skill.is_object())
        return logged_failure(500, "Error getting skills: " + file + " is not a JSON object");
      std::string id = file;
      for (size_t pos; (pos = id.find(".json")) != std::string::npos;) id.erase(pos, 5);
      skill["id"] = id;
      auto date = skill.find("date_created");
      if (date != skill.end() && !date->is_string())
        return logged_failure(500, "Error getting skills: date_created of " + file + " is not text");
      dates.push_back(date == skill.end() ? "" : date->get<std::string>());
      skills.push_back(std::move(skill));
    }
    if (ec) return logged_failure(500, "Error getting skills: " + ec.message());
    std::vector<size_t> order(skills.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dates[a] > dates[b]; });
    Json list = Json::array();
    for (size_t i : order) list.push_back(std::move(skills[i]));
    return success({{"skills", std::move(list)}});
  }

  Reply save_skill(const httplib::Request& req) {
    auto body = server::json_body(req);
    if (!body || !body->is_object() || body->empty() || !body->contains("name") ||
        !body->contains("script_file"))
      return failure(400, "Missing required skill information");
    const auto& data = *body;
    // A member that is there but is not text is named, so the caller knows
    // which one to fix (an absent or null optional member takes its default).
    for (const char* key : {"name", "description", "date_created"}) {
      bool optional = std::string(key) != "name";
      if (!data.contains(key) || (optional && data[key].is_null()) || data[key].is_string()) continue;
      return failure(400, std::string("Skill ") + key + " must be text, not " + data[key].type_name());
    }
    if (!data["script_file"].is_string() || !is_plain_file_name(data["script_file"].get<std::string>()))
      return failure(400, "Invalid script file name");
    std::string script_file = data["script_file"];

    std::error_code ec;
    fs::create_directories(kSkillsDir, ec);
    if (ec) return logged_failure(500, "Error saving skill: cannot create " + std::string(kSkillsDir));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch());
    std::string skill_id = "skill_" + std::to_string(seconds.count());

    // Renaming without a prior existence test: of two saves racing for one
    // pending script, the second is told it is gone.
    fs::rename(kActionScriptPath, fs::path("vdrive") / script_file, ec);
    if (ec == std::errc::no_such_file_or_directory) return failure(400, "Action script file not found");
    if (ec) return logged_failure(500, "Error saving skill: cannot move the action script: " + ec.message());

    auto member = [&](const char* key, const std::string& fallback) {
      return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : fallback;
    };
    Json meta;
    meta["name"] = data["name"];
    meta["description"] = member("description", "");
    meta["date_created"] = member("date_created", timeutil::format_local(clock_->now(), "%Y-%m-%d"));
    meta["script_file"] = script_file;
    if (Status saved = write_replacing(fs::path("skills") / (skill_id + ".json"), meta.dump(2, ' ', true)); !saved)
      return logged_failure(500, "Error saving skill: " + saved.message());
    return success({{"message", "Skill saved successfully"}, {"skill_id", skill_id}});
  }

  Reply trigger(const std::string& skill_id) {
    auto not_found = failure(404, "Skill with ID " + skill_id + " not found");
    if (!is_plain_file_name(skill_id)) return not_found;
    fs::path meta_path = fs::path(kSkillsDir) / (skill_id + ".json");
    std::error_code ec;
    if (!fs::is_regular_file(meta_path, ec)) return not_found;

    Json meta = vt::parse_json(read_text(meta_path), false);
    if (meta.is_discarded() || !meta.is_object())
      return logged_failure(500, "Error triggering skill: metadata of " + skill_id + " is not a JSON object");
    if (!meta.contains("name"))
      return logged_failure(500, "Error triggering skill: metadata of " + skill_id + " has no name");
    std::string name = as_text(meta["name"]);
    auto script_missing = failure(404, "Script file for skill " + name + " not found");
    auto script_file = meta.find("script_file");
    if (script_file == meta.end() || !script_file->is_string() ||
        !is_plain_file_name(script_file->get<std::string>()))
      return script_missing;
    std::string script_path = "vdrive/" + script_file->get<std::string>();
    if (!fs::is_regular_file(script_path, ec)) return script_missing;

    log::get("app")->info("Executing skill: {} with script: {}", name, script_path);
    proc::Spec replay{.program = "python", .args = {script_path}, .env = desktop_environment()};
    (*replay.env)["PYTHONUNBUFFERED"] = "1";  // its lines reach the log as they are printed
    auto started = launcher_->spawn(replay);
    if (!started) return logged_failure(500, "Error triggering skill: " + started.error());
    std::unique_ptr<proc::Child> child = std::move(started).value();
    child->close_stdin();

    // The first second: a replay that ends in it has failed to start, unless
    // it ended well.
    const auto until = std::chrono::steady_clock::now() + kReplayStartWindow;
    bool output_open = true;
    while (!child->exited()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      output_open = output_open && log_replay_line(*child, std::min(left, std::chrono::milliseconds(100)));
      if (!output_open) child->wait_for(std::min(left, std::chrono::milliseconds(20)));
    }
    if (!child->exited()) {
      watch(std::move(child), name, output_open);
      return success({{"message", "Skill '" + name + "' executed successfully"}});
    }
    while (output_open && log_replay_line(*child, std::chrono::milliseconds(100))) {
    }
    const int code = child->wait_for(std::chrono::milliseconds(0)).value_or(-1);
    const std::string errors = settled_stderr(*child);
    log_lines(errors, code == 0 ? spdlog::level::info : spdlog::level::warn);
    if (code == 0) {
      log::get("app")->info("Replay of skill {} ended", name);
      return success({{"message", "Skill '" + name + "' executed successfully"}});
    }
    std::string why = last_line(errors);
    std::string ended = code < 0 ? "was ended by a signal" : "ended with status " + std::to_string(code);
    return logged_failure(500, "Error triggering skill: the replay " + ended + " at its start" +
                                   (why.empty() ? "" : ": " + log::sanitize(why, kMaxErrorLineBytes)));
  }

 private:
  // The environment of the recorder and the replays, with our desktop-automation
  // package appended to the search path when the interpreter has no PyAutoGUI
  // of its own (a real one is always used first).
  std::map<std::string, std::string> desktop_environment() {
    auto environment = skill_environment();
    if (desktop_layer_.empty()) return environment;
    proc::RunResult check = launcher_->run(
        proc::Spec{.program = "python",
                   .args = {"-c", "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('pyautogui') else 3)"},
                   .env = environment},
        kLibraryCheckLimit);
    if (check.exit_code != 3) return environment;  // found, or no interpreter to start
    std::string& search = environment["PYTHONPATH"];
    search = search.empty() ? desktop_layer_ : search + ":" + desktop_layer_;
    return environment;
  }

  // Logs one line of a replay's output; false at its end.
  static bool log_replay_line(proc::Child& child, std::chrono::milliseconds wait) {
    if (auto line = child.read_line(wait)) {
      log::get("app")->info("[Replay] {}", *line);
      return true;
    }
    return child.last_read_timed_out();
  }

  // Follows a replay that runs on after its first second: its output goes to
  // the log until it ends (or the library does, which ends it).
  void watch(std::unique_ptr<proc::Child> child, std::string name, bool output_open) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, child = std::shared_ptr<proc::Child>(std::move(child)), name, output_open, done] {
      proc::name_this_thread("replay-watch");
      const auto until = std::chrono::steady_clock::now() + kReplayLimit;
      bool open = output_open;
      while (!stopping_ && !child->exited() && std::chrono::steady_clock::now() < until) {
        open = open && log_replay_line(*child, std::chrono::milliseconds(200));
        if (!open) child->wait_for(std::chrono::milliseconds(200));
      }
      if (!child->exited()) {
        log::get("app")->warn("Ending the replay of skill {}", name);
        child->shutdown(std::chrono::milliseconds(500));
      }
      while (open && log_replay_line(*child, std::chrono::milliseconds(100))) {
      }
      const int code = child->wait_for(std::chrono::milliseconds(0)).value_or(-1);
      log_lines(settled_stderr(*child), code == 0 ? spdlog::level::info : spdlog::level::warn);
      if (code == 0) log::get("app")->info("Replay of skill {} ended", name);
      else log::get("app")->warn("Replay of skill {} ended with status {}", name, code);
      *done = true;
    });
    std::lock_guard lock(watchers_mutex_);
    // Watchers of replays that have ended are joined here, so they do not pile up.
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
    watchers_.push_back({std::move(thread), std::move(done)});
  }

  Status convert() {
    std::string program = converter_program();
    if (program.empty()) {
      Status converted = run_pathwick_conversion();
      if (converted) return converted;
      return Status::failure("Conversion failed: " + converted.message());
    }
    proc::RunResult run = launcher_->run(proc::Spec{.program = program}, kConversionLimit);
    if (!run.started) return Status::failure("cannot start the converter: " + run.start_error);
    if (run.exit_code != 0) {
      std::string why = text::trim(run.err);
      return Status::failure(why.empty() ? "the converter ended with status " + std::to_string(run.exit_code) : why);
    }
    // The converter prints the script it wrote; it goes to our own output.
    std::string printed = run.out;
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) print_line(printed);
    return Status::success();
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<proc::Launcher> launcher_;
  std::mutex recording_;                   // held while the recorder runs
  std::atomic<bool> in_progress_{false};
  std::atomic<std::chrono::system_clock::time_point> recording_since_{};
  std::string recorder_script_;
  std::string desktop_layer_;
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<bool> stopping_{false};
  std::mutex watchers_mutex_;
  std::vector<Watcher> watchers_;  // guarded by watchers_mutex_
};

}  // namespace

void register_skill_routes(httplib::Server& server, AppContext& context) {
  auto library = std::make_shared<SkillLibrary>(context);
  // The routes need a signed-in user; anyone else is sent to the sign-in page.
  auto guarded = [&context](auto handler) {
    return [&context, handler](const httplib::Request& req, httplib::Response& res) {
      if (!context.signed_in_user || !context.signed_in_user(req)) {
        res.set_redirect("/login");
        return;
      }
      Reply reply = handler(req);
      server::send_json(res, reply.status, reply.body);
    };
  };
  server.Post("/api/computer_agent/record",
              guarded([library](const httplib::Request&) { return library->record(); }));
  server.Get("/api/computer_agent/recording",
             guarded([library](const httplib::Request&) { return library->recording_status(); }));
  server.Get("/api/computer_agent/skills",
             guarded([library](const httplib::Request&) { return library->list_skills(); }));
  server.Post("/api/computer_agent/save_skill",
              guarded([library](const httplib::Request& req) { return library->save_skill(req); }));
  // Any rest of the path is the ID, so that IDs with decoded separators reach
  // the plain-name test and get the skill answer rather than the server's 404.
  server.Post(R"(/api/computer_agent/trigger/(.*))", guarded([library](const httplib::Request& req) {
                return library->trigger(req.matches[1].str());
              }));
}

}  // namespace vt
