// bench-node-api: the node API under load, the model simulated with no delay.
//   1. A burst of concurrent POST /api/node/use_node/extended requests: time to
//      the 202 (p50, p99, max), the server's peak threads and memory, the time
//      until every note is written, and the memory once the burst has settled.
//      Targets: p99 under 10 ms; memory after the burst within 5 MB of idle.
//   2. POST /api/node/use_node round trips per second from keep-alive clients.
// The server (node API + simulator) runs in a child process so that its
// threads and memory are measured apart from the clients'.
// Usage: bench-node-api [--burst N] [--clients C] [--seconds S]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "node_api.h"
#include "node_manager.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "sim/platform_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct ProcStatus {
  long threads = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
};

ProcStatus read_status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> s.threads;
    else if (key == "VmRSS:") in >> s.rss_kib;
    else if (key == "VmHWM:") in >> s.hwm_kib;
    std::string rest;
    std::getline(in, rest);
  }
  return s;
}

// The child: simulator, node API on a free port; writes the port to `out_fd`
// and serves until `in_fd` closes.
int serve(int out_fd, int in_fd) {
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::err);
  vt::sim::PlatformSim sim;
  if (!sim.start()) return 1;
  auto notes = std::make_shared<std::atomic<long>>(0);
  vt::AppContext ctx;
  ctx.recent_requests = std::make_shared<vt::RecentRequests>();
  ctx.http = vt::http::default_client();
  vt::llm::ProviderConfig c;
  c.provider = "openai";
  c.model = "gpt-4o";
  c.api_key = "sk-bench";
  c.base_url = sim.url(vt::sim::kOpenAIPrefix) + "/v1";
  ctx.primary_node = std::make_shared<vt::PrimaryNode>(vt::llm::make_chat_model(c, ctx.http), vt::NodeRunners{});
  ctx.create_node_note = [notes](const json&, const std::string&, const json&, const json&) {
    ++*notes;
    return true;
  };
  // The node host's own server (event loop, largest listen backlog), with as
  // many request workers as the node host has.
  vt::server::Server server;
  vt::server::tune(server);
  server.set_keep_alive_max_count(1000);
  server.limits().workers = 64;
  vt::register_node_api_routes(server, ctx);
  server.Get("/bench/notes", [notes](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(notes->load()), "text/plain");
  });
  vt::server::BackgroundServer runner(server);
  int port = runner.start();
  std::string line = std::to_string(port) + "\n";
  if (write(out_fd, line.data(), line.size()) < 0) return 1;
  char b;
  while (read(in_fd, &b, 1) > 0) {
  }
  runner.stop();
  ctx.node_tasks->shutdown();
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 200;
  int clients = 4;
  int seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--burst") burst = std::stoi(argv[i + 1]);
    else if (a == "--clients") clients = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
  }
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    _exit(serve(to_parent[1], to_child[0]));
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::string port_text;
  char ch;
  while (read(to_parent[0], &ch, 1) == 1 && ch != '\n') port_text += ch;
  int port = port_text.empty() ? -1 : std::stoi(port_text);
  if (port <= 0) {
    std::cerr << "bench-node-api: the server did not start\n";
    return 1;
  }

  ProcStatus before = read_status(pid);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{before.threads};
  std::atomic<long> peak_rss{before.rss_kib};
  std::thread sampler([&] {
    while (sampling) {
      ProcStatus s = read_status(pid);
      peak_threads = std::max(peak_threads.load(), s.threads);
      peak_rss = std::max(peak_rss.load(), s.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // 1. The burst.
  const std::string body = json{{"node_referenced_id", "bench-node"},
                                {"prompt", "summarise the day"},
                                {"person_id", "p-1"},
                                {"task_id", "7"},
                                {"event_id", "42"}}
                               .dump();
  std::vector<double> accept_ms(static_cast<size_t>(burst), -1);
  std::vector<int> statuses(static_cast<size_t>(burst), 0);
  std::latch start(burst + 1);
  std::vector<std::thread> senders;
  for (int i = 0; i < burst; ++i) {
    senders.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_tcp_nodelay(true);
      start.arrive_and_wait();
      auto t0 = Clock::now();
      auto r = cli.Post("/api/node/use_node/extended", body, "application/json");
      accept_ms[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      statuses[static_cast<size_t>(i)] = r ? r->status : 0;
    });
  }
  auto burst_start = Clock::now();
  start.arrive_and_wait();
  for (auto& t : senders) t.join();
  int accepted = static_cast<int>(std::count(statuses.begin(), statuses.end(), 202));
  httplib::Client probe("127.0.0.1", port);
  long notes = 0;
  while (Clock::now() - burst_start < std::chrono::seconds(60)) {
    auto r = probe.Get("/bench/notes");
    notes = r ? std::stol(r->body) : 0;
    if (notes >= 2L * accepted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double notes_ms = std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count();
  ProcStatus after_burst = read_status(pid);
  // Settled: the server hands freed memory back within a second of going idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ProcStatus settled = read_status(pid);

  // 2. Round trips.
  std::atomic<long> round_trips{0};
  std::atomic<long> failures{0};
  const std::string use_body = json{{"node_referenced_id", "bench-node"}, {"prompt", "hello"}}.dump();
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      while (Clock::now() < until) {
        auto r = cli.Post("/api/node/use_node", use_body, "application/json");
        if (r && r->status == 200) ++round_trips;
        else ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  sampling = false;
  sampler.join();
  ProcStatus end = read_status(pid);

  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  std::printf("burst: %d extended requests, %d answered 202\n", burst, accepted);
  std::printf("time to 202: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(accept_ms, 0.5),
              percentile(accept_ms, 0.99), percentile(accept_ms, 1.0));
  std::printf("notes written: %ld of %d, all within %.0f ms of the burst\n", notes, 2 * accepted, notes_ms);
  std::printf("server threads: %ld before, peak %ld, %ld after the burst\n", before.threads, peak_threads.load(),
              after_burst.threads);
  std::printf("server RSS: %ld KiB before, peak %ld KiB, %ld KiB right after the burst, %ld KiB settled, %ld KiB at the end\n",
              before.rss_kib, peak_rss.load(), after_burst.rss_kib, settled.rss_kib, end.rss_kib);
  double p99 = percentile(accept_ms, 0.99);
  long grown_kib = settled.rss_kib - before.rss_kib;
  std::printf("target: burst p99 under 10 ms: %.2f ms, %s\n", p99, p99 < 10.0 ? "met" : "NOT MET");
  std::printf("target: memory after the burst within 5 MB of idle: %+.1f MB, %s\n", grown_kib / 1024.0,
              grown_kib < 5 * 1024 && accepted == burst ? "met" : "NOT MET");
  std::printf("use_node: %ld round trips in %d s from %d clients = %.0f per second (%ld failed)\n",
              round_trips.load(), seconds, clients, static_cast<double>(round_trips.load()) / seconds, failures.load());
  return 0;
}
