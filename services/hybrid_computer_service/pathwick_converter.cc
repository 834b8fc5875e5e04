#include "services/hybrid_computer_service/pathwick_converter.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/log.h"

namespace vt {
namespace {
bool drops_step(const std::string& action) {
  return action.find("released") != std::string::npos ||
         action.find("prompt_oracle") != std::string::npos;
}

// The replay language's own text of a float (its repr): the shortest digits that
// read back as the same value, in fixed notation with at least one decimal
// ("2.0", "100000.0", "0.0001") for decimal exponents from -4 to 15, otherwise
// in scientific notation with a signed exponent of two or more digits
// ("1e+16", "1.5e-05"). REQUIRES: value is finite.
std::string python_float_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;
  std::string sign;
  std::string mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = mantissa;  // "d" or "d.ddd" -> "dddd"
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= whole)
        out = digits + std::string(whole - digits.size(), '0') + ".0";
      else
        out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return sign + out;
  }
  std::string exp_text = std::to_string(exponent < 0 ? -exponent : exponent);
  if (exp_text.size() < 2) exp_text = "0" + exp_text;
  return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exp_text;
}

// A number as the recording holds it: whole numbers without a decimal point,
// floats as the replay language prints them.
std::string format_number(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  return python_float_text(value.get<double>());
}

// A whole number of the recording, widened so that differences and products
// of two 64-bit values cannot overflow.
__int128 whole(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<__int128>(value.get<unsigned long long>());
  return static_cast<__int128>(value.get<long long>());
}

// The longest pause the replay language's sleep accepts is about 9.2e9
// seconds (its clock counts nanoseconds in 64 bits); a longer gap between two
// recorded steps is a broken recording, not a wish to wait for centuries.
constexpr double kLongestPauseSeconds = 9.0e9;
// The scroll amount is written as a whole number; beyond 64 bits it stops
// being one the desktop library can turn.
constexpr __int128 kLargestScroll = static_cast<__int128>(INT64_MAX);

// Collects the first problem met while rendering one step.
class StepReader {
 public:
  StepReader(const Json& step, size_t index) : step_(step), index_(index) {}

  const Json* number(const char* member) {
    auto it = step_.find(member);
    if (it == step_.end()) return fail(std::string("has no '") + member + "'");
    if (!it->is_number()) return fail(std::string("'") + member + "' is not a number");
    // A number too large for a double is read as infinity: the script would
    // name `inf`, which the replay language does not know.
    if (it->is_number_float() && !std::isfinite(it->get<double>()))
      return fail(std::string("'") + member + "' is not a finite number");
    return &*it;
  }
  const Json* any(const char* member) {
    auto it = step_.find(member);
    if (it == step_.end()) return fail(std::string("has no '") + member + "'");
    return &*it;
  }
  const std::string& error() const { return error_; }

 private:
  const Json* fail(const std::string& why) {
    if (error_.empty()) error_ = "step " + std::to_string(index_) + " " + why;
    return nullptr;
  }
  const Json& step_;
  size_t index_;
  std::string error_;
};

std::string map_key(std::string key) {
  static const std::pair<const char*, const char*> kKeyMap[] = {
      {"cmd", "win"}, {"alt_l", "alt"}, {"alt_r", "alt"}, {"ctrl_l", "ctrl"}, {"ctrl_r", "ctrl"}};
  for (size_t pos; (pos = key.find("Key.")) != std::string::npos;) key.erase(pos, 4);
  for (const auto& [from, to] : kKeyMap)
    if (key == from) return to;
  return key;
}

// The key is written between single quotes without escaping, so a quote, a
// backslash or a control character would end the literal early or change what
// the script runs: such a key is refused instead.
bool safe_key_text(const std::string& key) {
  for (unsigned char c : key)
    if (c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

Result<std::string> pause_seconds(const Json& step, const Json& previous, size_t index) {
  StepReader now(step, index), before(previous, index - 1);
  const Json* t1 = now.number("_time");
  const Json* t0 = before.number("_time");
  if (!t1 || !t0) {
    return Status::failure(!now.error().empty() ? now.error() : before.error());
  }
  double gap = (t1->is_number_float() || t0->is_number_float())
                   ? t1->get<double>() - t0->get<double>()
                   : static_cast<double>(whole(*t1) - whole(*t0));
  double p = gap * 1.1;
  if (!std::isfinite(p) || p > kLongestPauseSeconds) {
    return Status::failure("step " + std::to_string(index) + " '_time' is too far from the step before it (a pause of " +
             (std::isfinite(p) ? python_float_text(p) + " seconds" : std::string("more than any number")) +
             "; the longest the replay can wait is " + python_float_text(kLongestPauseSeconds) + ")");
  }
  if (p <= 0) p = 0.1;
  return python_float_text(p);
}

}  // namespace

Result<std::vector<Json>> read_json_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    return Status::failure("cannot open " + path);
  }
  Json parsed = vt::parse_json(*text, false);
  if (parsed.is_discarded()) {
    return Status::failure(path + " is not valid JSON");
  }
  if (!parsed.is_array()) {
    return Status::failure(path + " is not a list of steps");
  }
  std::vector<Json> steps;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const Json& step = parsed[i];
    auto action = step.is_object() ? step.find("action") : step.end();
    if (!step.is_object() || action == step.end() || !action->is_string()) {
      return Status::failure("step " + std::to_string(i) + " of " + path + " has no text 'action'");
    }
    if (!drops_step(action->get<std::string>())) steps.push_back(step);
  }
  return steps;
}

Result<std::string> render_pyautogui_script(const std::vector<Json>& recording) {
  if (recording.empty()) return std::string();
  std::string out =
      "print('Pathwick is active! Please do not use the mouse or keyboard until all processes have "
      "completed!')\n"
      "import time\n"
      "import pyautogui\n"
      "\n";
  for (size_t i = 0; i < recording.size(); ++i) {
    const Json& step = recording[i];
    if (!step.is_object()) {
      return Status::failure("step " + std::to_string(i) + " is not an object");
    }
    if (i < 2) {
      out += "time.sleep(1)\n\n";
    } else {
      auto p = pause_seconds(step, recording[i - 1], i);
      if (!p) return p.status();
      out += "time.sleep(" + *p + ")\n\n";
    }

    StepReader r(step, i);
    std::string action = step.value("action", std::string());
    if (action == "pressed_key") {
      const Json* key = r.any("key");
      if (key && !key->is_string()) {
        return Status::failure("step " + std::to_string(i) + " 'key' is not text");
      }
      if (key) {
        std::string name = map_key(key->get<std::string>());
        if (!safe_key_text(name)) {
          return Status::failure("step " + std::to_string(i) + " key holds a quote, backslash or control character");
        }
        out += "pyautogui.press('" + name + "')\n";
      }
    } else if (action == "clicked" || action == "unclicked") {
      const Json* x = r.number("x");
      const Json* y = r.number("y");
      const Json* button = r.any("button");
      if (x && y && button) {
        bool right = button->is_string() && button->get<std::string>() == "Button.right";
        out += "pyautogui.moveTo(" + format_number(*x) + ", " + format_number(*y) + ")\n";
        std::string call = action == "clicked" ? "pyautogui.mouseDown(" : "pyautogui.mouseUp(";
        out += call + (right ? "button='right'" : "") + ")\n";
      }
    } else if (action == "scroll") {
      const Json* x = r.number("x");
      const Json* y = r.number("y");
      const Json* h = r.number("horizontal_direction");
      if (x && y && h) {
        std::string at = ", x=" + format_number(*x) + ", y=" + format_number(*y) + ")\n";
        if (h->get<double>() != 0) {
          out += "pyautogui.hscroll(" + format_number(*h) + at;
        } else if (const Json* v = r.number("vertical_direction")) {
          std::string amount;
          if (v->is_number_float()) {
            double scaled = v->get<double>() * 100;
            if (std::isfinite(scaled)) amount = python_float_text(scaled);
          } else if (__int128 scaled = whole(*v) * 100; scaled >= -kLargestScroll && scaled <= kLargestScroll) {
            amount = std::to_string(static_cast<long long>(scaled));
          }
          if (amount.empty()) {
            return Status::failure("step " + std::to_string(i) + " 'vertical_direction' is too large to scroll by");
          }
          out += "pyautogui.scroll(" + amount + at;
        }
      }
    } else if (action == "screenshot") {
      out += "im = pyautogui.screenshot()\n";
      out += "im.save('vdrive/my_screenshot.png')\n";
    }
    if (!r.error().empty()) {
      return Status::failure(r.error());
    }
  }
  return out;
}

Status convert_to_pyautogui_script(const std::vector<Json>& recording, const std::string& path) {
  if (recording.empty()) return Status::success();
  auto script = render_pyautogui_script(recording);
  if (!script) return script.status();

  const std::filesystem::path target(path);
  WriteOutcome written = write_file_atomically(target, *script);
  if (!written.ok()) {
    return Status::failure(written.failure == WriteOutcome::Failure::kReplace
                               ? "cannot replace " + path + ": " + written.error.message()
                               : "cannot write " + written.temp.string());
  }

  print_line(read_file(target).value_or(""));
  return Status::success();
}

Status run_pathwick_conversion() {
  auto steps = read_json_file();
  if (!steps) return steps.status();
  return convert_to_pyautogui_script(*steps);
}

}  // namespace vt
