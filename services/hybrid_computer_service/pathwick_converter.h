#pragma once
// Turns a recording of keyboard and mouse steps (vdrive/recording.json, written
// by the recorder) into a replay script for the desktop-automation library
// (vdrive/action_script.py). The script's text is a format other programs run,
// so it is produced exactly, line by line.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

inline constexpr const char* kRecordingPath = "vdrive/recording.json";
inline constexpr const char* kActionScriptPath = "vdrive/action_script.py";

// The steps of `path`, in order, without those whose `action` contains
// "released" or "prompt_oracle". nullopt with `error` set when the file is
// missing, is not JSON, is not an array of objects, or a step has no text
// `action`.
std::optional<std::vector<nlohmann::json>> read_json_file(std::string* error,
                                                          const std::string& path = kRecordingPath);

// The replay script of the steps, or nullopt with `error` set when a step lacks
// a member its action needs (or holds one of the wrong kind, which would make
// the script run something else). An empty list gives an empty script.
std::optional<std::string> render_pyautogui_script(const std::vector<nlohmann::json>& recording,
                                                   std::string* error);

// Writes the script to `path` and prints it on standard output. An empty list
// writes and prints nothing. The file is replaced in one step (written beside
// it, then renamed), so a failure leaves any earlier script untouched and never
// a partial one. False with `error` set on failure.
bool convert_to_pyautogui_script(const std::vector<nlohmann::json>& recording, std::string* error,
                                 const std::string& path = kActionScriptPath);

// One converter run: read_json_file, then convert_to_pyautogui_script.
bool run_pathwick_conversion(std::string* error);

}  // namespace vt
