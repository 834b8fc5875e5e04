/*
 * Turns a program's argv into typed variables and prints the matching usage text. The caller first
 * registers options and positional arguments on an Options object; each registration stores a
 * name, a help text and a setter that writes through the caller's pointer. parse() then matches
 * the words of argv to those entries and runs their setters, while usage() lays out the same
 * entries, so help and parsing cannot drift apart. A setter reports a bad value as a text and
 * success as an empty optional. The pointed-to variables must stay alive until parse() is done.
 */
#include "platform/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace vt::cli {

// Leaves `*out` untouched on failure, so a default set by the caller survives a bad value.
std::optional<std::string> read_integer(std::string_view text, int min, int max, int* out) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "12x" stops at the x and is refused, as are a leading space
  // or plus sign. A number too large for long long also ends here, through `ec`, and not in the
  // range message.
  if (text.empty() || ec != std::errc() || ptr != end)
    return "'" + std::string(text) + "' is not a whole number";
  // The comparison is made in long long, before narrowing, so 4294967297 is refused instead of
  // wrapping to 1.
  if (value < min || value > max)
    return "'" + std::string(text) + "' is not from " + std::to_string(min) + " to " + std::to_string(max);
  *out = static_cast<int>(value);
  return std::nullopt;
}

std::optional<std::string> read_number(std::string_view text, double min, double max, double* out) {
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = copy.empty() ? 0.0 : std::strtod(copy.c_str(), &end);
  // strtod itself accepts "nan" and "inf" and turns "1e999" into infinity; isfinite refuses all
  // three.
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value))
    return "'" + copy + "' is not a number";
  if (value < min || value > max) {
    // A stream prints a bound of 0.5 as "0.5", where std::to_string would give "0.500000".
    std::ostringstream range;
    range << "'" << copy << "' is not from " << min << " to " << max;
    return range.str();
  }
  *out = value;
  return std::nullopt;
}

Options::Options(std::string program, std::string about)
    : program_(std::move(program)), about_(std::move(about)) {}

// The empty value name is what marks an entry as a flag for parse() and usage(). The setter only
// ever stores true, so the caller must initialise `*out`.
Options& Options::flag(std::string name, std::string help, bool* out) {
  options_.push_back({std::move(name), "", std::move(help), [out](std::string_view) {
                        *out = true;
                        return std::optional<std::string>();
                      }});
  return *this;
}

// `value_name` must not be empty, or parse() would treat the option as a flag and hand it an empty
// value.
Options& Options::text(std::string name, std::string value_name, std::string help, std::string* out) {
  options_.push_back({std::move(name), std::move(value_name), std::move(help), [out](std::string_view v) {
                        *out = std::string(v);
                        return std::optional<std::string>();
                      }});
  return *this;
}

Options& Options::integer(std::string name, std::string value_name, std::string help, int* out, int min,
                          int max) {
  options_.push_back({std::move(name), std::move(value_name), std::move(help),
                      [=](std::string_view v) { return read_integer(v, min, max, out); }});
  return *this;
}

Options& Options::number(std::string name, std::string value_name, std::string help, double* out, double min,
                         double max) {
  options_.push_back({std::move(name), std::move(value_name), std::move(help),
                      [=](std::string_view v) { return read_number(v, min, max, out); }});
  return *this;
}

// Arguments are filled strictly in the order of registration, so required ones belong before
// optional ones.
Options& Options::argument(std::string name, std::string help, std::string* out, bool required) {
  arguments_.push_back({std::move(name), "", std::move(help),
                        [out](std::string_view v) {
                          *out = std::string(v);
                          return std::optional<std::string>();
                        },
                        required});
  return *this;
}

Options& Options::integer_argument(std::string name, std::string help, int* out, int min, int max,
                                   bool required) {
  arguments_.push_back({std::move(name), "", std::move(help),
                        [=](std::string_view v) { return read_integer(v, min, max, out); }, required});
  return *this;
}

Options& Options::number_argument(std::string name, std::string help, double* out, double min, double max,
                                  bool required) {
  arguments_.push_back({std::move(name), "", std::move(help),
                        [=](std::string_view v) { return read_number(v, min, max, out); }, required});
  return *this;
}

Options& Options::epilog(std::string text) {
  epilog_ = std::move(text);
  return *this;
}

std::string Options::usage() const {
  std::string out = "usage: " + program_ + " [options]";
  for (const auto& a : arguments_) out += a.required ? " " + a.name : " [" + a.name + "]";
  out += "\n";
  if (!about_.empty()) out += "\n" + about_ + "\n";
  // One column for the names, as wide as the widest (within reason).
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& a : arguments_) rows.emplace_back(a.name, a.help);
  // Rows before this index are arguments, the rest options; both blocks share one column width.
  const size_t first_option = rows.size();
  rows.emplace_back("-h, --help", "print this help and exit");
  for (const auto& o : options_) rows.emplace_back(o.value_name.empty() ? o.name : o.name + " " + o.value_name, o.help);
  size_t width = 0;
  for (const auto& [name, help] : rows) width = std::max(width, std::min<size_t>(name.size(), 24));
  auto row = [&](const std::pair<std::string, std::string>& r) {
    std::string line = "  " + r.first;
    // A name wider than the column gets a line of its own. With width 24, the next line starts
    // with 26 spaces plus the 2 below, so its help begins at the same column as in ordinary rows.
    if (r.first.size() > width) line += "\n" + std::string(width + 2, ' ');
    else line += std::string(width - r.first.size(), ' ');
    return line + "  " + r.second + "\n";
  };
  if (first_option > 0) {
    out += "\narguments:\n";
    for (size_t i = 0; i < first_option; ++i) out += row(rows[i]);
  }
  out += "\noptions:\n";
  for (size_t i = first_option; i < rows.size(); ++i) out += row(rows[i]);
  if (!epilog_.empty()) out += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
  return out;
}

std::optional<int> Options::parse(int argc, const char* const* argv) const {
  return parse(argc, argv, std::cout, std::cerr);
}

// Returns an exit status when the program should end (0 after help, 2 after a mistake) and nullopt
// when it should go on. Setters run as words are read, so values before a mistake have already
// been stored.
std::optional<int> Options::parse(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) const {
  // --help wins wherever it stands, even after a mistake, so that asking for
  // the usage never does anything else. After "--" it is an argument.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      out << usage() << std::flush;
      return 0;
    }
  }
  auto refuse = [&](const std::string& why) {
    err << program_ << ": " << why << "\n\n" << usage() << std::flush;
    return 2;
  };
  size_t next_argument = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    // A lone "-" counts as an argument. A negative number given as an argument, such as -5, would
    // be looked up as an option unless "--" comes before it.
    if (!options_ended && a.size() > 1 && a[0] == '-') {
      const size_t eq = a.find('=');
      // Without "=", `eq` is npos and substr yields the whole word. Only the first "=" splits:
      // "--a=b=c" gives the name "--a" and the value "b=c".
      const std::string_view name = a.substr(0, eq);
      const Entry* entry = nullptr;
      for (const auto& o : options_)
        if (o.name == name) entry = &o;
      if (!entry) return refuse("unknown option " + std::string(name));
      std::string_view value;
      if (entry->value_name.empty()) {
        if (eq != std::string_view::npos) return refuse(std::string(name) + " takes no value");
      } else if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next word is taken whatever it looks like, so "--offset -5" passes -5 as the value;
        // the increment keeps the loop from reading it again.
        value = argv[++i];
      } else {
        return refuse(std::string(name) + " needs a value (" + entry->value_name + ")");
      }
      if (auto wrong = entry->set(value)) return refuse(std::string(name) + ": " + *wrong);
      continue;
    }
    if (next_argument >= arguments_.size()) return refuse("unexpected argument '" + std::string(a) + "'");
    const Entry& entry = arguments_[next_argument++];
    if (auto wrong = entry.set(a)) return refuse(entry.name + ": " + *wrong);
  }
  // Arguments left unfilled are an error only if required; the variables of optional ones keep
  // what the caller put there.
  for (size_t i = next_argument; i < arguments_.size(); ++i)
    if (arguments_[i].required) return refuse("missing " + arguments_[i].name);
  return std::nullopt;
}

}  // namespace vt::cli
