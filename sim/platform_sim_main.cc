// platform-sim: runs the simulator of outside services on 127.0.0.1 (or the
// address given, for worlds of several network namespaces) for the sandbox.
// Usage: platform-sim [--host ADDRESS] [--port N] [--seed FILE]   (--help)
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/command_line.h"
#include "platform/json.h"
#include "sim/platform_sim.h"

namespace {
// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. volatile makes the wait loop in main read it again on each pass.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 5002;
  std::string host = "127.0.0.1";
  std::string seed_path;
  vt::cli::Options options("platform-sim",
                           "Runs the simulator of the outside services (sign-in, cloud, state store,\n"
                           "models, test site) for the sandbox, until SIGINT or SIGTERM.");
  options.text("--host", "ADDRESS", "address to listen on (default 127.0.0.1; another for worlds of several "
                                    "network namespaces)", &host)
      .integer("--port", "N", "port to listen on (default 5002; 0 picks a free one)", &port, 0, 65535)
      .text("--seed", "FILE", "JSON object of users, rows and model answers to start with", &seed_path);
  if (auto status = options.parse(argc, argv)) return *status;
  vt::Json seed = vt::Json::object();
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
    // With exceptions turned off, bad JSON comes back as a discarded value. A path that cannot be
    // opened reads as empty input and ends in the same error below.
    seed = vt::Json::parse(in, nullptr, false);
    if (seed.is_discarded() || !seed.is_object()) {
      std::cerr << "platform-sim: the seed file is not a JSON object: " << seed_path << "\n";
      return 1;
    }
  }
  vt::sim::PlatformSim sim(seed);
  if (!sim.start(host, port)) {
    std::cerr << "platform-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  // The handlers go in once the server listens. Until then a signal has its default effect and
  // ends the process.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // The port is asked of sim because --port 0 leaves the choice open. std::endl flushes, so a
  // parent process reading a pipe sees the line at once.
  std::cout << "platform-sim listening on http://" << host << ":" << sim.port() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
