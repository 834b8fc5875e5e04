// bench-node-api: the node API under load, the model simulated with no delay.
//   1. Bursts of concurrent POST /api/node/use_node/extended requests (5 by
//      default, each after an idle spell, each just after the same burst
//      against a bare floor server): time to the 202 (p50, p99, max), the
//      server's CPU and page faults per request, the server's peak threads and
//      memory, the time until every note is written, and the memory once the
//      bursts have settled. Targets: p99 under 10 ms (the median of the
//      bursts: one burst on a shared machine is at the mercy of its
//      neighbours); memory after the bursts within 5 MB of idle.
//   2. POST /api/node/use_node round trips per second from keep-alive clients,
//      with no dashboard stream open and with 16 (the most the node host
//      allows) open and read, interleaved twice; and each stream's bytes per
//      second meanwhile. Targets: the 16 streams cost at most 10% of the
//      throughput, and a stream's traffic stays under 50 KB/s.
// The server (the node API) runs in a child process so that its threads and
// memory are measured apart from the clients' and the simulated model's (the
// simulator runs here, in the parent, as a remote service would).
// The model answers at once unless --model-ms gives it a time to answer (a
// remote model's: node tasks then wait on the network, as they do in use,
// instead of competing with the burst for this machine's cores).
// Background node tasks hold back while requests are coming in, as in the node
// host; --no-defer starts them at once (the figures before that change).
// Usage: bench-node-api [--burst N] [--bursts K] [--clients C] [--seconds S] [--model-ms MS] [--no-defer]
//                       [--workers W] [--standing S]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app_context.h"
#include "dashboard.h"
#include "node_api.h"
#include "node_manager.h"
#include "platform/command_line.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "services/node_service/background_pool.h"
#include "services/node_service/node_service.h"
#include "services/node_service/recent_requests.h"
#include "sim/platform_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using vt::Json;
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

// Calls `each(tid)` for every thread of `pid`, or only those named `named`.
template <class Each>
void for_threads(pid_t pid, const std::string& named, Each each) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    if (!named.empty() && (!std::getline(std::ifstream(task.path() / "comm"), name) || name != named)) continue;
    each(task.path());
  }
}

// CPU time the threads have run, from the scheduler's own count. (The
// tick-based counts of /proc/<pid>/stat are too coarse for a burst of a few
// milliseconds.) `named`: only the threads of that name.
double cpu_ms(pid_t pid, const std::string& named = "") {
  double ns = 0;
  for_threads(pid, named, [&](const std::filesystem::path& task) {
    std::ifstream in(task / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  });
  return ns / 1e6;
}

// Minor page faults the threads have taken: memory touched for the first
// time, which costs more than the work itself on a virtual machine. `named`:
// only the threads of that name; empty: the whole process's, ended threads'
// included.
long page_faults(pid_t pid, const std::string& named = "") {
  if (named.empty()) return vt::proc::read_proc_stat(pid).value_or(vt::proc::ProcStat{}).minor_faults;
  long sum = 0;
  for_threads(pid, named, [&](const std::filesystem::path& task) {
    sum += vt::proc::read_proc_stat(pid, std::stoi(task.filename().string()))
               .value_or(vt::proc::ProcStat{})
               .minor_faults;
  });
  return sum;
}

// The child: the node API on a free port, its model at `model_url` (the
// simulator, which runs in the parent as a remote service would, apart from
// the server's threads and memory); writes the port to `out_fd` and serves
// until `in_fd` closes.
int serve(const std::string& model_url, int out_fd, int in_fd, bool defer, size_t workers, size_t standing) {
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::err);
  auto notes = std::make_shared<std::atomic<long>>(0);
  vt::AppContext ctx;
  ctx.recent_requests = std::make_shared<vt::RecentRequests>();
  ctx.http = vt::http::default_client();
  vt::llm::ProviderConfig c;
  c.provider = "openai";
  c.model = "gpt-4o";
  c.api_key = "sk-bench";
  c.base_url = model_url;
  ctx.primary_node = std::make_shared<vt::PrimaryNode>(vt::llm::make_chat_model(c, ctx.http).value_or(nullptr),
                                                       vt::NodeRunners{});
  ctx.create_node_note = [notes](const Json&, const std::string&, const Json&, const Json&) {
    ++*notes;
    return true;
  };
  // The node host's own server (event loop, largest listen backlog), with as
  // many request workers as the node host has unless --workers says.
  vt::server::Server server;
  vt::server::tune(server);
  server.set_keep_alive_max_count(1000);
  server.limits().workers = workers;
  server.limits().standing_workers = standing;
  vt::register_node_api_routes(server, ctx);
  ctx.signed_in_user = [](const httplib::Request&) -> std::optional<std::string> { return "bench"; };
  vt::register_dashboard_routes(server, ctx);
  if (!defer) ctx.node_tasks->defer_while(nullptr, std::chrono::milliseconds(0));
  server.Get("/bench/notes", [notes](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(notes->load()), "text/plain");
  });
  vt::server::BackgroundServer runner(server);
  int port = runner.start();
  // Ready: the workers are up and one request has been answered.
  httplib::Client self("127.0.0.1", port);
  if (port <= 0 || !self.Get("/bench/notes")) return 1;
  std::string line = std::to_string(port) + "\n";
  if (write(out_fd, line.data(), line.size()) < 0) return 1;
  char b;
  while (read(in_fd, &b, 1) > 0) {
  }
  runner.stop();
  ctx.node_tasks->shutdown();
  return 0;
}

double percentile(std::vector<double> v, double p);

// The same request served `n` times in this process with no socket: our
// framing, the library's parsing and routing, and the route (which queues a
// task that never runs here). What is left of the server's CPU per request is
// the kernel's: connections, wake-ups, sending.
double in_process_us(const std::string& request, int n) {
  vt::AppContext ctx;
  ctx.recent_requests = std::make_shared<vt::RecentRequests>();
  ctx.primary_node = std::make_shared<vt::PrimaryNode>(nullptr, vt::NodeRunners{});
  ctx.create_node_note = [](const Json&, const std::string&, const Json&, const Json&) { return true; };
  ctx.node_tasks = std::make_shared<vt::BackgroundPool>(1, static_cast<size_t>(n) + 1, "in-process");
  vt::server::Server server;
  vt::server::tune(server);
  vt::register_node_api_routes(server, ctx);
  ctx.node_tasks->defer_while([] { return std::chrono::microseconds(std::chrono::hours(1)); }, std::chrono::hours(1));
  int answered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) answered += server.serve_bytes(request).rfind("HTTP/1.1 202 ", 0) == 0;
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ctx.node_tasks->shutdown();
  return answered == n ? us / n : -1;
}

// A whole HTTP message (request or answer) once its head and Content-Length
// bytes are in.
bool whole_message(const std::string& message) {
  size_t head_end = message.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t at = message.find("Content-Length: ");
  if (at == std::string::npos || at > head_end) return false;
  return message.size() - (head_end + 4) >= std::strtoul(message.c_str() + at + 16, nullptr, 10);
}


// A server forked from the benchmark, joined to it by two pipes: `from`
// carries the child's lines, `to` the parent's; closing `to` ends the child.
struct Child {
  pid_t pid = -1;
  int from = -1;
  int to = -1;
};

// Forks a child that runs `body(out_fd, in_fd)` and closes `inherited`, the
// parent's ends of earlier children's pipes.
template <class Body>
Child fork_child(Body body, std::initializer_list<int> inherited) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    for (int fd : inherited) close(fd);
    _exit(body(up[1], down[0]));
  }
  close(up[1]);
  close(down[0]);
  return {pid, up[0], down[1]};
}

// One line from a pipe, without its newline.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The floor: a bare single-thread epoll server that answers every request
// with a fixed 202 and closes, with no routing, parsing or work. The same
// burst against it shows what this machine's kernel and the client alone
// cost, so the node API's figures can be read against it. Writes its port to
// `out_fd` and serves until `in_fd` closes.
int serve_floor(int out_fd, int in_fd) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  const std::string line = std::to_string(ntohs(addr.sin_port)) + "\n";
  if (write(out_fd, line.data(), line.size()) < 0) return 1;
  static const std::string kAnswer =
      "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
      "{\"status\":\"success\"}";
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = in_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, in_fd, &ev);
  std::map<int, std::string> pending;
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < n; ++k) {
      const int fd = events[static_cast<size_t>(k)].data.fd;
      if (fd == in_fd) return 0;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          pending[c];
        }
        continue;
      }
      std::string& in = pending[fd];
      char buf[4096];
      ssize_t got;
      while ((got = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(got));
      const bool whole = whole_message(in);
      if (!whole && got != 0) continue;
      if (whole && send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) {
      }
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      pending.erase(fd);
    }
  }
}

// The burst, sent from one thread over non-blocking sockets: every request is
// connected and written within a fraction of a millisecond, then all answers
// are awaited together. (A thread per request would measure this machine's
// scheduler as much as the server: with a few cores, 200 client threads wait
// their turn to send and to read.) Each request's time runs from its
// connect() to the last byte of its answer.
std::string extended_request(int port, const std::string& body) {
  return "POST /api/node/use_node/extended HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void burst_requests(int port, int burst, const std::string& body, std::vector<double>& accept_ms,
                    std::vector<int>& statuses) {
  const std::string request = extended_request(port, body);
  struct Pending {
    int fd = -1;
    Clock::time_point start;
    std::string answer;
  };
  std::vector<Pending> pending(static_cast<size_t>(burst));
  accept_ms.assign(pending.size(), -1);
  statuses.assign(pending.size(), 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t open = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    auto& p = pending[i];
    p.start = Clock::now();
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close(p.fd);
      p.fd = -1;
      continue;
    }
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL, 0) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    ++open;
  }
  std::vector<epoll_event> events(64);
  auto give_up = Clock::now() + std::chrono::seconds(30);
  while (open > 0 && Clock::now() < give_up) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      size_t i = events[static_cast<size_t>(k)].data.u64;
      auto& p = pending[i];
      char buf[4096];
      ssize_t got;
      while ((got = read(p.fd, buf, sizeof buf)) > 0) p.answer.append(buf, static_cast<size_t>(got));
      if (got < 0 && errno == EAGAIN && !whole_message(p.answer)) continue;
      // A client has the answer once its head and Content-Length bytes are in.
      accept_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - p.start).count();
      if (p.answer.rfind("HTTP/1.1 ", 0) == 0 && p.answer.size() >= 12) statuses[i] = std::atoi(p.answer.c_str() + 9);
      close(p.fd);
      p.fd = -1;
      --open;
    }
  }
  for (auto& p : pending)
    if (p.fd >= 0) close(p.fd);
  close(ep);
}

// One burst's figures, and the floor's just before it.
struct Round {
  double p50 = 0, p99 = 0, max = 0, floor_p99 = 0;
  double cpu_ms = 0, workers_cpu_ms = 0, tasks_cpu_ms = 0, floor_cpu_ms = 0;
  long faults = 0, worker_faults = 0, floor_faults = 0;
  int accepted = 0;
  double notes_ms = 0;  // until its tasks had written their notes
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 200;
  int bursts = 5;
  int clients = 4;
  int seconds = 3;
  int model_ms = 0;
  bool defer = true;
  size_t server_workers = vt::server::Server::Limits{}.workers;
  size_t standing_workers = vt::server::Server::Limits{}.standing_workers;
  bool no_defer = false;
  int workers_option = static_cast<int>(server_workers), standing_option = static_cast<int>(standing_workers);
  vt::cli::Options options("bench-node-api",
                           "The node API under load, the model simulated: bursts of background node calls\n"
                           "(time to the 202, CPU, memory) beside a bare floor server in the same run, then\n"
                           "waiting node calls per second from keep-alive clients.");
  options.integer("--burst", "N", "requests per burst (default 200)", &burst, 1, 1000000)
      .integer("--bursts", "K", "bursts (default 5)", &bursts, 1, 1000)
      .integer("--clients", "C", "keep-alive clients of the round trips (default 4)", &clients, 0, 1000)
      .integer("--seconds", "S", "time of the round trips (default 3)", &seconds, 0, 3600)
      .integer("--model-ms", "MS", "time the simulated model takes to answer (default 0)", &model_ms, 0, 600000)
      .flag("--no-defer", "start background node tasks at once instead of after the burst", &no_defer)
      .integer("--workers", "W", "the server's request workers", &workers_option, 1, 100000)
      .integer("--standing", "S", "request workers standing ready", &standing_option, 1, 100000);
  if (auto status = options.parse(argc, argv)) return *status;
  defer = !no_defer;
  server_workers = static_cast<size_t>(workers_option);
  standing_workers = static_cast<size_t>(standing_option);
  // Both servers are forked before any thread starts.
  const Child floor = fork_child([](int out_fd, int in_fd) { return serve_floor(out_fd, in_fd); }, {});
  // The node API's first line from the parent is the model's address.
  const Child node = fork_child(
      [&](int out_fd, int in_fd) { return serve(read_line(in_fd), out_fd, in_fd, defer, server_workers, standing_workers); },
      {floor.from, floor.to});
  if (floor.pid <= 0 || node.pid <= 0) return 1;
  const pid_t pid = node.pid;
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::err);
  Json replies = Json::array();
  if (model_ms > 0)
    for (int i = 0; i < 4 * burst * bursts + 20000; ++i) replies.push_back({{"text", "done"}, {"delay_ms", model_ms}});
  vt::sim::PlatformSim sim(Json{{"models", {{"openai", replies}}}});
  if (!sim.start()) return 1;
  const std::string model_line = sim.url(vt::sim::kOpenAIPrefix) + "/v1\n";
  if (write(node.to, model_line.data(), model_line.size()) < 0) return 1;
  const std::string port_text = read_line(node.from);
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
      peak_rss = std::max({peak_rss.load(), s.rss_kib, s.hwm_kib});
      // Reading /proc/<pid>/status of a server with many threads costs the
      // kernel real time: sampled often, it would slow the burst it measures.
      // The memory peak comes from the kernel's own high-water mark anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });

  // 1. The bursts, each first against the floor (the bare server) and then
  // against the node API, so that every burst has a floor measured moments
  // before it on the same machine.
  const std::string floor_port_text = read_line(floor.from);
  const int floor_port = floor_port_text.empty() ? -1 : std::stoi(floor_port_text);
  const std::string body = Json{{"node_referenced_id", "bench-node"},
                                {"prompt", "summarise the day"},
                                {"person_id", "p-1"},
                                {"task_id", "7"},
                                {"event_id", "42"}}
                               .dump();
  std::vector<Round> rounds;
  long notes = 0;
  int accepted = 0;
  double notes_ms = 0;
  httplib::Client probe("127.0.0.1", port);
  for (int k = 0; k < bursts && floor_port > 0; ++k) {
    Round r;
    std::vector<double> floor_ms;
    std::vector<int> floor_statuses;
    const double floor_cpu_before = cpu_ms(floor.pid);
    const long floor_faults_before = page_faults(floor.pid);
    burst_requests(floor_port, burst, body, floor_ms, floor_statuses);
    r.floor_cpu_ms = cpu_ms(floor.pid) - floor_cpu_before;
    r.floor_faults = page_faults(floor.pid) - floor_faults_before;
    r.floor_p99 = percentile(floor_ms, 0.99);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the floor's sockets go

    std::vector<double> accept_ms;
    std::vector<int> statuses;
    const double cpu_before = cpu_ms(pid);
    const double workers_cpu_before = cpu_ms(pid, "http-worker");
    const double tasks_cpu_before = cpu_ms(pid, "node_api-task");
    const long faults_before = page_faults(pid);
    const long worker_faults_before = page_faults(pid, "http-worker");
    auto burst_start = Clock::now();
    burst_requests(port, burst, body, accept_ms, statuses);
    r.cpu_ms = cpu_ms(pid) - cpu_before;
    r.workers_cpu_ms = cpu_ms(pid, "http-worker") - workers_cpu_before;
    r.tasks_cpu_ms = cpu_ms(pid, "node_api-task") - tasks_cpu_before;
    r.faults = page_faults(pid) - faults_before;
    r.worker_faults = page_faults(pid, "http-worker") - worker_faults_before;
    r.p50 = percentile(accept_ms, 0.5);
    r.p99 = percentile(accept_ms, 0.99);
    r.max = percentile(accept_ms, 1.0);
    r.accepted = static_cast<int>(std::count(statuses.begin(), statuses.end(), 202));
    accepted += r.accepted;
    while (Clock::now() - burst_start < std::chrono::seconds(60)) {
      auto answer = probe.Get("/bench/notes");
      notes = answer ? std::stol(answer->body) : 0;
      if (notes >= 2L * accepted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.notes_ms = std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count();
    notes_ms = std::max(notes_ms, r.notes_ms);
    rounds.push_back(r);
    // Each burst meets a server idle long enough to have handed its memory
    // back, as a burst after a quiet spell does.
    if (k + 1 < bursts) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  close(floor.to);
  waitpid(floor.pid, nullptr, 0);
  ProcStatus after_burst = read_status(pid);
  // Settled: the server hands freed memory back within a second of going idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ProcStatus settled = read_status(pid);

  // 2. Round trips, with no dashboard stream open and with 16 open.
  const std::string use_body = Json{{"node_referenced_id", "bench-node"}, {"prompt", "hello"}}.dump();
  long failures = 0;
  auto use_node_rate = [&](int secs) {
    std::atomic<long> round_trips{0};
    std::atomic<long> failed{0};
    auto until = Clock::now() + std::chrono::seconds(secs);
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) {
      workers.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        while (Clock::now() < until) {
          auto r = cli.Post("/api/node/use_node", use_body, "application/json");
          if (r && r->status == 200) ++round_trips;
          else ++failed;
        }
      });
    }
    for (auto& t : workers) t.join();
    failures += failed.load();
    return static_cast<double>(round_trips.load()) / secs;
  };
  constexpr int kStreams = 16;
  std::vector<double> bare_rates, streamed_rates, stream_kbs;
  int streams_refused = 0;
  for (int rep = 0; rep < 2; ++rep) {
    bare_rates.push_back(use_node_rate(seconds));
    std::atomic<bool> stop{false};
    std::vector<std::atomic<long>> bytes(kStreams);
    std::vector<std::thread> readers;
    std::atomic<int> open{0};
    for (int i = 0; i < kStreams; ++i) {
      readers.emplace_back([&, i] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(5, 0);
        cli.Get("/api/dashboard/stream",
                [&](const httplib::Response& res) {
                  if (res.status != 200) ++streams_refused;
                  else ++open;
                  return res.status == 200;
                },
                [&, i](const char*, size_t n) {
                  bytes[i] += static_cast<long>(n);
                  return !stop.load();
                });
      });
    }
    for (int wait = 0; wait < 500 && open.load() < kStreams; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first event of each
    std::vector<long> at_start;
    for (auto& b : bytes) at_start.push_back(b.load());
    const auto start = Clock::now();
    streamed_rates.push_back(use_node_rate(seconds));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < kStreams; ++i) stream_kbs.push_back((bytes[i].load() - at_start[i]) / 1024.0 / secs);
    stop = true;
    for (auto& t : readers) t.join();
  }
  sampling = false;
  sampler.join();
  ProcStatus end = read_status(pid);

  close(node.to);
  int status = 0;
  waitpid(pid, &status, 0);

  // CPU time is steadier than latency on a shared machine: it shows the
  // server's own cost per request, which the latency follows on few cores.
  const double per_request = 1000.0 / std::max(burst, 1);
  std::printf("%d bursts of %d concurrent extended requests (each on its own connection), %d of %d answered 202\n",
              bursts, burst, accepted, bursts * burst);
  std::vector<double> p99s, floor_p99s, cpus, worker_cpus;
  int met = 0;
  for (size_t k = 0; k < rounds.size(); ++k) {
    const Round& r = rounds[k];
    std::printf("  burst %zu: time to 202 p50 %.2f ms, p99 %.2f ms, max %.2f ms (floor p99 %.2f ms); server CPU %.0f us "
                "per request, %.0f in the request workers, %.0f in node tasks (floor %.0f); page faults %ld, %ld in "
                "the workers (floor %ld); notes written within %.0f ms\n",
                k + 1, r.p50, r.p99, r.max, r.floor_p99, per_request * r.cpu_ms, per_request * r.workers_cpu_ms,
                per_request * r.tasks_cpu_ms, per_request * r.floor_cpu_ms, r.faults, r.worker_faults, r.floor_faults,
                r.notes_ms);
    p99s.push_back(r.p99);
    floor_p99s.push_back(r.floor_p99);
    cpus.push_back(per_request * r.cpu_ms);
    worker_cpus.push_back(per_request * r.workers_cpu_ms);
    met += r.p99 < 10.0 && r.accepted == burst;
  }
  const double p99 = percentile(p99s, 0.5);
  const double floor_p99 = percentile(floor_p99s, 0.5);
  std::printf("median of the bursts: p99 %.2f ms, floor (a bare epoll server, fixed 202, same burst) p99 %.2f ms, "
              "ratio %.2f; server CPU %.0f us per request, %.0f in the request workers\n",
              p99, floor_p99, floor_p99 > 0 ? p99 / floor_p99 : 0.0, percentile(cpus, 0.5), percentile(worker_cpus, 0.5));
  std::printf("in this process with no socket (framing, parsing, routing, the route): %.0f us per request\n",
              in_process_us(extended_request(port, body), 2000));
  std::printf("notes written: %ld of %d, each burst's within %.0f ms of it at most\n", notes, 2 * accepted, notes_ms);
  std::printf("server threads: %ld before, peak %ld, %ld after the bursts\n", before.threads, peak_threads.load(),
              after_burst.threads);
  std::printf("server RSS: %ld KiB before, peak %ld KiB, %ld KiB right after the bursts, %ld KiB settled, %ld KiB at "
              "the end\n",
              before.rss_kib, peak_rss.load(), after_burst.rss_kib, settled.rss_kib, end.rss_kib);
  long grown_kib = settled.rss_kib - before.rss_kib;
  std::printf("target: burst p99 under 10 ms: median %.2f ms, under it in %d of %d bursts, %s\n", p99, met, bursts,
              p99 < 10.0 ? "met" : "NOT MET");
  std::printf("target: memory after the bursts within 5 MB of idle: %+.1f MB, %s\n", grown_kib / 1024.0,
              grown_kib < 5 * 1024 && accepted == bursts * burst ? "met" : "NOT MET");
  const double bare = percentile(bare_rates, 0.5), streamed = percentile(streamed_rates, 0.5);
  const double cost = bare > 0 ? 1.0 - streamed / bare : 1.0;
  const double kbs = percentile(stream_kbs, 1.0);
  std::printf("use_node round trips per second from %d clients, %d s each, interleaved: %.0f and %.0f with no stream "
              "open, %.0f and %.0f with %d dashboard streams open (%d refused, %ld calls failed)\n",
              clients, seconds, bare_rates[0], bare_rates[1], streamed_rates[0], streamed_rates[1], kStreams,
              streams_refused, failures);
  std::printf("a stream's traffic meanwhile: median %.1f KB/s, most %.1f KB/s\n", percentile(stream_kbs, 0.5), kbs);
  std::printf("target: %d open streams cost at most 10%% of use_node throughput: %.1f%%, %s\n", kStreams, 100 * cost,
              cost <= 0.10 && streams_refused == 0 ? "met" : "NOT MET");
  std::printf("target: a stream's traffic under 50 KB/s: %.1f KB/s, %s\n", kbs, kbs < 50 ? "met" : "NOT MET");
  return 0;
}
