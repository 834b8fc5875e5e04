#pragma once
// Turns a recording of keyboard and mouse steps (vdrive/recording.json, written
// by the recorder) into a replay script for the desktop-automation library
// (vdrive/action_script.py). The script's text is a format other programs run,
// so it is produced exactly, line by line.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/status.h"

namespace vt {

inline constexpr const char* kRecordingPath = "vdrive/recording.json";
inline constexpr const char* kActionScriptPath = "vdrive/action_script.py";

// The steps of `path`, in order, without those whose `action` contains
// "released" or "prompt_oracle". Fails when the file is missing, is not
// JSON, is not an array of objects, or a step has no text `action`.
Result<std::vector<Json>> read_json_file(const std::string& path = kRecordingPath);

// The replay script of the steps; fails when a step lacks a member its action
// needs (or holds one of the wrong kind, which would make the script run
// something else). An empty list gives an empty script.
Result<std::string> render_pyautogui_script(const std::vector<Json>& recording);

// Writes the script to `path` and prints it on standard output. An empty list
// writes and prints nothing. The file is replaced in one step (written beside
// it, then renamed), so a failure leaves any earlier script untouched and never
// a partial one.
Status convert_to_pyautogui_script(const std::vector<Json>& recording,
                                   const std::string& path = kActionScriptPath);

// One converter run: read_json_file, then convert_to_pyautogui_script.
Status run_pathwick_conversion();

}  // namespace vt
