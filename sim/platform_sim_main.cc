// platform-sim: runs the simulator of outside services on 127.0.0.1 (or the
// address given, for worlds of several network namespaces) for the sandbox.
// Usage: platform-sim [--host ADDRESS] [--port N] [--seed FILE]
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/json.h"
#include "sim/platform_sim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 5002;
  std::string host = "127.0.0.1";
  std::string seed_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed_path = argv[++i];
    else if (a == "--host" && i + 1 < argc) host = argv[++i];
    else {
      std::cerr << "usage: platform-sim [--host ADDRESS] [--port N] [--seed FILE]\n";
      return 2;
    }
  }
  vt::Json seed = vt::Json::object();
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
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
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "platform-sim listening on http://" << host << ":" << sim.port() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
