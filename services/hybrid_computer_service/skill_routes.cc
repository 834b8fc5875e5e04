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

#include "app_context.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_parse.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/mcp/mcp_client.h"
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

// Writes beside the target and renames, so a reader never sees half a file.
Status write_replacing(const fs::path& path, const std::string& content) {
  if (write_file_atomically(path, content).ok()) return Status::success();
  return Status::failure("cannot write " + path.string());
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
  auto out = mcp::default_environment();
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "PYTHONPATH",
                           "LC_ALL", "LC_CTYPE"})
    if (auto v = env::get(name)) out[name] = *v;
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

class SkillLibrary {
 public:
  explicit SkillLibrary(AppContext& context)
      : clock_(context.clock ? context.clock : real_clock()),
        launcher_(context.launcher ? context.launcher : proc::default_launcher()),
        recorder_script_(recorder_script(context.app_dir)) {}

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
                        .env = skill_environment(),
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
    if (Status saved = write_replacing(fs::path(kSkillsDir) / (skill_id + ".json"), meta.dump(2, ' ', true)); !saved)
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
    proc::Spec replay{.program = "python", .args = {script_path}, .env = skill_environment()};
    if (auto replaying = launcher_->spawn_detached(replay); !replaying)
      return logged_failure(500, "Error triggering skill: " + replaying.error());
    return success({{"message", "Skill '" + name + "' executed successfully"}});
  }

 private:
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
