/*
 * Takes SIGINT or SIGTERM on a detached thread and walks one fixed path: the caller's callback,
 * the hooks, the child groups, the folders, then the exit. Hooks and folders sit in two maps that
 * share one mutex and one id counter, and are taken out under the lock but run or deleted after it
 * is released. The signal number is a separate atomic, so other threads can poll it without that
 * mutex.
 */
#include "platform/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/process.h"

namespace vt::shutdown {
namespace {

std::mutex g_mutex;
// Only grows and serves both maps, so within each map key order is registration order.
Id g_next_id = 1;                                 // guarded by g_mutex
std::map<Id, std::function<void()>> g_hooks;      // guarded by g_mutex
std::map<Id, std::string> g_folders;              // guarded by g_mutex
std::atomic<int> g_signal{0};
std::atomic<bool> g_watcher_started{false};

template <class T>
Id add_entry(std::map<Id, T>& entries, T value) {
  std::lock_guard lock(g_mutex);
  Id id = g_next_id++;
  entries.emplace(id, std::move(value));
  return id;
}

template <class T>
void remove_entry(std::map<Id, T>& entries, Id id) {
  std::lock_guard lock(g_mutex);
  entries.erase(id);
}

}  // namespace

Id add_hook(std::function<void()> hook) { return add_entry(g_hooks, std::move(hook)); }
void remove_hook(Id id) { remove_entry(g_hooks, id); }

void run_hooks() {
  while (true) {
    std::function<void()> hook;
    {
      // The lock covers only the removal. A hook may therefore call add_hook or remove_hook
      // without deadlock, and one it adds runs on the next pass.
      std::lock_guard lock(g_mutex);
      if (g_hooks.empty()) return;
      auto last = std::prev(g_hooks.end());
      hook = std::move(last->second);
      g_hooks.erase(last);
    }
    try {
      hook();
    } catch (...) {
      // One failing hook must not keep the others from running.
    }
  }
}

Id add_folder(std::string path) { return add_entry(g_folders, std::move(path)); }
void remove_folder(Id id) { remove_entry(g_folders, id); }

void remove_folders() {
  std::map<Id, std::string> folders;
  {
    std::lock_guard lock(g_mutex);
    // Swapping empties the shared map at once, so the slow deletion runs unlocked and a second
    // call finds nothing left.
    folders.swap(g_folders);
  }
  for (const auto& [id, path] : folders) {
    std::error_code ec;
    // Filesystem failures land in `ec` instead of being thrown, so one stubborn folder does not
    // stop the rest.
    std::filesystem::remove_all(path, ec);
  }
}

bool interrupted() { return g_signal.load() != 0; }
int interrupt_signal() { return g_signal.load(); }
void set_interrupted_for_testing(int signal_number) { g_signal = signal_number; }

void await_if_interrupted() {
  if (!interrupted()) return;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void end_process(int status) {
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
  }
  // Not fflush(nullptr): that also locks standard input, which another thread
  // may hold while it waits for a line.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void start_signal_watcher(WatcherOptions options) {
  // Only the first call counts; the options of a later one are dropped.
  if (g_watcher_started.exchange(true)) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the thread is created: it inherits this mask, and sigwait needs the signals
  // blocked or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, options = std::move(options)] {
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    // Set before any child is ended, so a thread that wakes because its child died already sees
    // interrupted() and can park in await_if_interrupted.
    g_signal = number;
    if (options.on_signal) options.on_signal(number);
    run_hooks();
    proc::end_all_children(std::chrono::milliseconds(options.grace_ms));
    remove_folders();
    if (options.finish) options.finish(number);
    // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    end_process(128 + number);
  }).detach();
}

}  // namespace vt::shutdown
