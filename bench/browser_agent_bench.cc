// Browser agent cost per step. A scripted 20-step run of the browser node in a
// visible browser under a virtual display, against the simulator's test site:
//   - per step, the time beyond the model's own (state, screenshot, action),
//     the part of it spent waiting for the browser's driver, and what is left:
//     the agent's own work;
//   - the same browser operations (element list, screenshot, typing) timed
//     directly over WebDriver in a second session, and the round trips an
//     earlier agent made per typing step (tabs, address, title, element list,
//     WebDriver screenshot, find, clear, type), as the "before";
//   - single operations: each kind of screenshot and the element-list script;
//   - the peak RSS of this process (which hosts the node, as the node host does).
//   - playwright-core doing the same step (element script, JPEG capture, fill)
//     on the same page and viewport, with default frame pacing and with our
//     flags (bench/browser_peer_step.mjs);
// Targets: a step beyond the model at most 20% of the direct WebDriver
// operations and at most playwright-core's best step; the agent's own work
// under 10 ms; RSS under 50 MB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nodes/browser_use_node.h"
#include "platform/browser/scripted_chat_model.h"
#include "platform/command_line.h"
#include "platform/json.h"
#include "tests/xvfb_for_testing.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "setup_config.h"
#include "sim/platform_sim.h"

namespace {
using vt::Json;
using vt::browser::ScriptedChatModel;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class Forwarding : public vt::llm::ChatModel {
 public:
  explicit Forwarding(std::shared_ptr<ScriptedChatModel> inner) : inner_(std::move(inner)) {}
  vt::llm::ChatResult invoke(const std::vector<vt::llm::Message>& m, const std::vector<vt::llm::ToolSpec>& t,
                             const vt::llm::ChatOptions& o) override {
    return inner_->invoke(m, t, o);
  }
  std::string provider() const override { return "scripted"; }
  std::string model_name() const override { return "scripted"; }

 private:
  std::shared_ptr<ScriptedChatModel> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  int steps = 20;
  vt::cli::Options options("bench-browser-agent",
                           "Browser agent cost per step: a scripted run of the browser node in a visible\n"
                           "browser under a virtual display, against the simulator's test site, beside\n"
                           "the same browser operations timed directly over WebDriver.");
  options.integer("--steps", "N", "the whole task's steps (default 20; open, actions, done)", &steps, 3, 10000);
  if (auto status = options.parse(argc, argv)) return *status;
  vt::log::setup(vt::log::Format::kNodeHost, spdlog::level::warn);
  const std::string display = vt::testing::shared_xvfb_display();
  if (display.empty()) {
    std::fprintf(stderr, "no virtual display: Xvfb cannot start\n");
    return 1;
  }
  vt::env::set("DISPLAY", display);
  vt::sim::PlatformSim sim(Json{{"node_credentials", {{vt::BROWSER_NODE_ID, {{"openai_key", "sk-bench"}}}}}});
  if (!sim.start()) return 1;
  vt::env::set("BREVANE_TOKEN", "bench-token");
  vt::env::set("BREVANE_CREDENTIALS_BASE_URL", sim.url(vt::sim::kCredentialsPrefix));
  vt::get_config().set("BREVANE_BASE_URL", sim.url(vt::sim::kBrevanePrefix));

  // 20 steps: open the form, 18 steps that type, scroll, read and press keys,
  // then done.
  std::vector<ScriptedChatModel::Reply> replies{
      ScriptedChatModel::calls({{"open_url", {{"url", sim.url("/site/form")}}}})};
  for (int i = 0; i < steps - 2; ++i) {
    switch (i % 4) {
      case 0: replies.push_back(ScriptedChatModel::calls({{"input_text", {{"index", 0}, {"text", fmt::format("Name {}", i)}}}})); break;
      case 1: replies.push_back(ScriptedChatModel::calls({{"scroll", {{"direction", "down"}, {"amount", 200}}}})); break;
      case 2: replies.push_back(ScriptedChatModel::calls({{"extract_content", Json::object()}})); break;
      default: replies.push_back(ScriptedChatModel::calls({{"send_keys", {{"keys", "Tab"}}}})); break;
    }
  }
  replies.push_back(ScriptedChatModel::calls({{"done", {{"text", "benchmark finished"}}}}));
  auto model = std::make_shared<ScriptedChatModel>(std::move(replies));

  // The agent as the node makes it (its controller and profile), called
  // directly so that its history, with the timings, is kept.
  vt::browser::AgentSettings settings;
  vt::browser::Agent agent("Benchmark task", std::make_shared<Forwarding>(model),
                           vt::BrowserUseNode::controller(), vt::BrowserUseNode::_browser_profile(), settings);
  vt::browser::AgentHistory history;
  try {
    history = agent.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the run failed: %s\n", e.what());
    return 1;
  }
  std::vector<double> beyond_model, browser, agent_own, trips;
  for (const auto& s : history.steps) {
    if (s.actions.empty() || s.actions[0].name == "open_url" || s.actions[0].name == "done") continue;
    double total = Ms(s.duration - s.model_time).count();
    double b = Ms(s.browser_time).count();
    beyond_model.push_back(total);
    browser.push_back(b);
    agent_own.push_back(total - b);
    trips.push_back(s.round_trips);
  }

  // The same browser operations, timed directly, and the earlier agent's
  // round trips for a typing step.
  std::vector<double> direct, before, shot_fast, shot_webdriver, listing, piped_script, piped_both;
  int viewport_width = 0, viewport_height = 0;
  const vt::browser::BrowserProfile profile = vt::BrowserUseNode::_browser_profile();
  {
    auto session = vt::browser::BrowserSession::start(profile);
    session->navigate(sim.url("/site/form"));
    const Json size = session->execute("return [innerWidth, innerHeight];", Json::array());
    viewport_width = size.at(0).get<int>();
    viewport_height = size.at(1).get<int>();
    std::string script = "return Array.from(document.querySelectorAll('a,button,input,select,textarea'))"
                         ".map((e, i) => { e.setAttribute('data-vt-index', String(i)); return e.tagName; });";
    for (int i = 0; i < steps; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      session->execute(script, Json::array());
      session->screenshot_base64();
      std::string el = session->find_css("[data-vt-index=\"0\"]");
      session->clear(el);
      session->type_into(el, fmt::format("Name {}", i));
      direct.push_back(Ms(std::chrono::steady_clock::now() - t0).count());

      t0 = std::chrono::steady_clock::now();
      session->screenshot_fast(nullptr);
      shot_fast.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      session->screenshot_base64();
      shot_webdriver.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      session->execute(script, Json::array());
      listing.push_back(Ms(std::chrono::steady_clock::now() - t0).count());

      vt::browser::BrowserSession::PageRead read;
      t0 = std::chrono::steady_clock::now();
      if (session->read_page("return 1;", Json::array(), false, &read))
        piped_script.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      if (session->read_page("return 1;", Json::array(), true, &read))
        piped_both.push_back(Ms(std::chrono::steady_clock::now() - t0).count());

      t0 = std::chrono::steady_clock::now();
      session->window_handles();
      session->window_handle();
      session->current_url();
      session->title();
      session->execute(script, Json::array());
      session->screenshot_base64();
      el = session->find_css("[data-vt-index=\"0\"]");
      session->clear(el);
      session->type_into(el, fmt::format("Name {}", i));
      before.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
  }

  // The peer: playwright-core's same step on the same page and viewport, with
  // Chromium's default frame pacing and with the flags our sessions use.
  auto peer = [&](const std::vector<std::string>& flags) {
    vt::proc::Spec spec{"node", {std::string(VELTRANE_SOURCE_DIR) + "/bench/browser_peer_step.mjs", sim.url("/site/form"),
                                 std::to_string(steps), std::to_string(profile.window_width),
                                 std::to_string(profile.window_height)}};
    for (const auto& f : flags) spec.args.push_back(f);
    const auto r = vt::proc::default_launcher()->run(spec, std::chrono::seconds(120));
    std::vector<double> times;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line != "done") times.push_back(std::stod(line));
    if (r.exit_code != 0 || r.out.find("done") == std::string::npos) {
      std::fprintf(stderr, "playwright-core's run failed: %s\n", r.err.c_str());
      times.clear();
    }
    return times;
  };
  const std::vector<double> peer_default = peer({});
  const std::vector<double> peer_flags = peer({"--disable-gpu-vsync", "--disable-frame-rate-limit"});
  if (peer_default.empty() || peer_flags.empty()) return 1;

  const double step = median(beyond_model), ops = median(direct), old = median(before);
  std::printf("steps: %zu (done: %s)\n", history.steps.size(), history.is_done ? "yes" : "no");
  std::printf("median step time beyond the model:        %8.1f ms\n", step);
  std::printf("  of which waiting for the browser:       %8.1f ms (%.0f round trips)\n", median(browser), median(trips));
  std::printf("  of which the agent's own work:          %8.2f ms (target < 10 ms)\n", median(agent_own));
  std::printf("median direct WebDriver operations/step:  %8.1f ms (element list, screenshot, find, clear, type)\n", ops);
  std::printf("before: the earlier agent's typing step:  %8.1f ms (9 WebDriver round trips), %.0f%% of direct\n", old,
              ops > 0 ? 100 * old / ops : 0);
  std::printf("after: step beyond the model:             %8.1f ms, %.0f%% of direct (target <= 20%%)\n", step,
              ops > 0 ? 100 * step / ops : 0);
  const double best_peer = std::min(median(peer_default), median(peer_flags));
  std::printf("playwright-core's same step (%dx%d):    %8.1f ms with default frame pacing, %.1f ms with our flags\n",
              viewport_width, viewport_height, median(peer_default), median(peer_flags));
  std::printf("step beyond the model / playwright-core's best: %.2f (target <= 1): %s\n", step / best_peer,
              step <= best_peer ? "met" : "NOT met");
  std::printf("single operations: JPEG screenshot over DevTools %.1f ms, PNG screenshot over WebDriver %.1f ms, "
              "element-list script %.1f ms\n", median(shot_fast), median(shot_webdriver), median(listing));
  if (!piped_both.empty())
    std::printf("over the browser's DevTools pipe: a script %.1f ms, a script and a capture together %.1f ms\n",
                median(piped_script), median(piped_both));
  std::printf("peak RSS of this process:                 %8.1f MB (target < 50 MB)\n", peak_rss_kib() / 1024.0);
  return 0;
}
