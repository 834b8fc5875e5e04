// Answers of a browser driver: the session answer, then one answer per
// command (pieces separated by a line "---").
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "fuzz/fuzz_support.h"
#include "platform/browser/webdriver.h"
#include "platform/json.h"

#ifdef VELTRANE_FUZZ_BUILD
// The session code signals the driver's group and the browser's pid, which
// here come from the input: in this program no signal is ever sent.
extern "C" int kill(pid_t, int) {
  errno = ESRCH;
  return -1;
}
#endif

VT_FUZZ_TARGET(webdriver_answer_fuzz) {
  vt::fuzz::quiet_logs();
  auto parts = vt::fuzz::pieces(vt::fuzz::as_text(data, size), 12);
  std::vector<vt::http::Response> answers;
  for (size_t i = 0; i < parts.size(); ++i) {
    int status = 200;
    if (!parts[i].empty() && parts[i][0] == '!') status = 500;  // "!" marks an error answer
    answers.push_back(vt::fuzz::ScriptedHttp::answer(status, status == 200 ? parts[i] : parts[i].substr(1)));
  }
  auto http = std::make_shared<vt::fuzz::ScriptedHttp>(std::move(answers));
  auto launcher = std::make_shared<vt::fuzz::ScriptedLauncher>(
      "Starting ChromeDriver\nChromeDriver was started successfully on port 9.\n");
  vt::browser::BrowserProfile profile;
  profile.headless = true;
  profile.driver_path = "/bin/true";
  try {
    auto session = vt::browser::BrowserSession::start(profile, launcher, http);
    try { session->navigate("http://127.0.0.1:9/"); } catch (const std::exception&) {}
    try { (void)session->current_url(); } catch (const std::exception&) {}
    try { (void)session->title(); } catch (const std::exception&) {}
    try { (void)session->execute("return 1", vt::Json::array()); } catch (const std::exception&) {}
    try { (void)session->find_css("a"); } catch (const std::exception&) {}
    try { (void)session->window_handles(); } catch (const std::exception&) {}
    try { (void)session->screenshot_base64(); } catch (const std::exception&) {}
    try { (void)session->new_tab(); } catch (const std::exception&) {}
  } catch (const std::exception&) {
  }
  return 0;
}
