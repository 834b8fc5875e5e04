#pragma once
// The command line of every program: each option and argument is declared
// once with its help text, so that the usage a program prints is the one it
// parses. `-h` and `--help` print the usage on standard output and end the
// program with status 0 before it does anything else; an unknown option, a
// missing or extra argument, or a value that cannot be read prints what was
// wrong and the usage on standard error, status 2.
//
//   vt::cli::Options options("platform-sim", "Runs the simulator of outside services.");
//   options.integer("--port", "N", "port to listen on (default 5002)", &port, 0, 65535);
//   if (auto status = options.parse(argc, argv)) return *status;
//
// Options may be written `--name VALUE` or `--name=VALUE`; `--` ends the
// options, so an argument that begins with "-" can follow it.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::cli {

class Options {
 public:
  // `program` is the name shown in the usage; `about` is printed under it.
  Options(std::string program, std::string about);

  // An option without a value: sets *out to true when given.
  Options& flag(std::string name, std::string help, bool* out);
  // An option with a text value.
  Options& text(std::string name, std::string value_name, std::string help, std::string* out);
  // An option with a whole number from `min` to `max`.
  Options& integer(std::string name, std::string value_name, std::string help, int* out, int min, int max);
  // An option with a number (decimals allowed) from `min` to `max`.
  Options& number(std::string name, std::string value_name, std::string help, double* out, double min,
                  double max);
  // Arguments that are not options, in order. A required one must be given;
  // optional ones follow the required ones.
  Options& argument(std::string name, std::string help, std::string* out, bool required = true);
  Options& integer_argument(std::string name, std::string help, int* out, int min, int max,
                            bool required = false);
  Options& number_argument(std::string name, std::string help, double* out, double min, double max,
                           bool required = false);
  // Free text printed after the options (examples, environment, exit statuses).
  Options& epilog(std::string text);

  // The full usage text, ending with a line break.
  std::string usage() const;

  // nullopt: the arguments were read and the program goes on; otherwise the
  // status the program ends with (0 after --help, 2 after a usage error), the
  // usage already written to `out` or `err`.
  std::optional<int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) const;
  std::optional<int> parse(int argc, const char* const* argv) const;
  std::optional<int> parse(int argc, char** argv) const {
    return parse(argc, const_cast<const char* const*>(argv));
  }

 private:
  // Reads one value; an error text when it cannot be read.
  using Setter = std::function<std::optional<std::string>(std::string_view)>;
  struct Entry {
    std::string name;        // "--port", or the argument's name
    std::string value_name;  // empty for a flag
    std::string help;
    Setter set;
    bool required = false;
  };

  std::string program_;
  std::string about_;
  std::string epilog_;
  std::vector<Entry> options_;
  std::vector<Entry> arguments_;
};

// Reads a whole number in [min, max]; an error text otherwise.
std::optional<std::string> read_integer(std::string_view text, int min, int max, int* out);
// Reads a finite decimal number in [min, max]; an error text otherwise.
std::optional<std::string> read_number(std::string_view text, double min, double max, double* out);

}  // namespace vt::cli
