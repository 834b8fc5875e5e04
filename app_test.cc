/*
 * Runs the web application in-process on a free loopback port and checks over HTTP what browsers,
 * API clients and other sites get from it. The fixture points the sign-in calls at a simulated
 * platform through environment variables and gives each test its own data folder; a test then
 * adjusts settings, calls start() and talks to the server through one or more cookie-keeping
 * browsers. Results are read from the answers, from the simulator's request log, from captured log
 * records and from the App's own registry and session store. Sign-in also writes process-wide
 * environment variables, so settings must be in place before start() and a restart has to reset
 * the user name.
 */
#include "app.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "platform/env.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "session_store.h"
#include "setup_config.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"
#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Derives each credential from the name, so that tests can predict them: "alice" gets access code
// "code-alice", tokens "ent-alice" and "brv-alice", and person token "pt-alice". Browser::sign_in
// and many expected values depend on these prefixes. The person ID is passed as Json because one
// seeded user has a number there.
Json auth_user(const std::string& name, Json person_id) {
  return {{"username", name},
          {"access_code", "code-" + name},
          {"token", "ent-" + name},
          {"brevane_token", "brv-" + name},
          {"person", {{"person_id", person_id}, {"person_token", "pt-" + name}, {"name", name}}}};
}

// The users the simulated platform knows. admin has to stay first: the restart test compares the
// stored person with entry 0. The markup in mallory's name tests the escaping of pages.
Json test_seed() {
  Json users = Json::array();
  for (const char* name : {"admin", "alice", "bob", "carol", "<b>mallory"}) users.push_back(auth_user(name, std::string("p-") + name));
  for (int i = 0; i < 8; ++i) users.push_back(auth_user("worker" + std::to_string(i), "p-worker" + std::to_string(i)));
  // This user passes both sign-in calls and fails only when the runtime credentials are updated,
  // because the person ID is a number and not text.
  users.push_back(auth_user("numeric", 42));
  Json no_token = auth_user("notoken", "p-notoken");
  // Without a person token there is nothing to send in the second call, so this sign-in must stop
  // after the first one.
  no_token["person"].erase("person_token");
  users.push_back(no_token);
  Json odd = auth_user("oddperson", "p-odd");
  // A person that is text where an object is expected takes sign-in down its unexpected-error
  // path.
  odd["person"] = "not an object";
  users.push_back(odd);
  return {{"auth_users", users}};
}

// A browser: keeps its cookies between requests, follows no redirects.
struct Browser {
  // Copied from the fixture when the browser is made; after a restart it must be set to the new
  // port.
  int port;
  std::string cookie;  // the Cookie header it sends: "session=...; notice=..."
  // The last Set-Cookie header in full. The jar drops the attributes, so checks of HttpOnly,
  // Secure and the like read them here.
  std::string last_set_cookie;
  // Maps a cookie's name to its whole "name=value" pair. The map is sorted by name, which puts
  // "notice" before "session" in the header built from it.
  std::map<std::string, std::string> jar;

  httplib::Headers with_cookie(httplib::Headers h = {}) const {
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
  }
  // Applies an answer's Set-Cookie headers to the jar and then rebuilds the Cookie header from it.
  // A request that got no answer changes nothing.
  void remember(const httplib::Result& r) {
    if (!r) return;
    for (size_t i = 0; i < r->get_header_value_count("Set-Cookie"); ++i) {
      last_set_cookie = r->get_header_value("Set-Cookie", i);
      // "session=abc; Path=/; HttpOnly" gives the pair "session=abc" and the name "session".
      std::string pair = last_set_cookie.substr(0, last_set_cookie.find(';'));
      std::string name = pair.substr(0, pair.find('='));
      // A server clears a cookie by sending it again with a zero lifetime, so that header removes
      // the entry where others replace it.
      if (last_set_cookie.find("Max-Age=0") != std::string::npos) jar.erase(name);
      else jar[name] = pair;
    }
    // The header is rebuilt even when the answer set no cookie. A value that a test assigns to
    // cookie by hand is therefore sent with one answered request and then gives way to the jar's.
    cookie.clear();
    for (const auto& [name, pair] : jar) cookie += (cookie.empty() ? "" : "; ") + pair;
  }
  // The value after the first '=', the form that SessionStore::verify takes, or empty text when
  // the browser holds no session.
  std::string session_cookie() const {
    auto it = jar.find("session");
    return it == jar.end() ? "" : it->second.substr(it->second.find('=') + 1);
  }
  // Each call makes its own client, so no connection is carried over and the jar is the only state
  // between requests. The result is null when the server could not be reached.
  httplib::Result get(const std::string& path, httplib::Headers h = {}) {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get(path.c_str(), with_cookie(std::move(h)));
    remember(r);
    return r;
  }
  httplib::Result post_form(const std::string& path, const httplib::Params& params, httplib::Headers h = {}) {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post(path.c_str(), with_cookie(std::move(h)), params);
    remember(r);
    return r;
  }
  // Signs in with the access code that auth_user gave this name; for a name outside the seed the
  // simulator has no matching user.
  httplib::Result sign_in(const std::string& name) {
    return post_form("/login", {{"username", name}, {"access_code", "code-" + name}});
  }
};

// SetUp prepares the simulator and the environment but starts no server: each test calls start()
// itself, after it has changed the settings or options it is about.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new simulator for each test, so that request counts start from zero and no fault is left
    // from an earlier test.
    sim_ = std::make_unique<sim::PlatformSim>(test_seed());
    ASSERT_TRUE(sim_->start());
    // USERNAME makes admin the registry's first user, with ID 1. The value "before" marks
    // credentials no sign-in has touched, which is how the failure tests see that nothing was
    // written. The fixed SECRET_KEY lets a cookie signed before a restart be accepted after it.
    env_.set("ENTERPRISE_AUTH_BASE_URL", sim_->url(sim::kAuthPrefix))
        .set("BREVANE_CREDENTIALS_BASE_URL", sim_->url(sim::kCredentialsPrefix))
        .set("USERNAME", "admin")
        .set("SECRET_KEY", "a test secret")
        .set("BREVANE_TOKEN", "before")
        .set("PERSON_ID", "before")
        .unset("NODE_HOST_ALLOWED_HOSTS")
        .unset("NODE_HOST_SANDBOX")
        .set("NODE_HOST_DATA_DIR", data_.str());
  }

  // Builds the App and serves it on a free port. The thread count and the body limit are set here
  // whatever the caller passed; the other options keep the caller's values. A failed assertion in
  // here ends only this function, not the test that called it.
  void start(AppOptions options = {}) {
    if (options.app_dir.empty()) options.app_dir = testing::source_dir().string();
    options.threads = 16;
    // Small enough that the 100 KiB body of the oversize test exceeds it.
    options.max_body_bytes = 64 * 1024;
    // 15000 ms is the default of AppOptions, so it means that the test chose no timeout; it is cut
    // to 2 seconds. A test's own value, such as 300 ms, is kept.
    if (options.auth_timeout == 15000ms) options.auth_timeout = 2000ms;
    app_ = std::make_unique<App>(std::move(options));
    runner_ = std::make_unique<server::BackgroundServer>(app_->server());
    port_ = runner_->start();
    ASSERT_GT(port_, 0);
    app_->sessions();  // as run_app opens it once the port is bound
  }

  // The application goes first, because its requests may still call the simulator.
  void TearDown() override {
    stop();
    sim_->stop();
  }

  // The runner holds a reference to the App's server, so it must stop and be destroyed before the
  // App is. When nothing is running both pointers are null and the call does nothing.
  void stop() {
    if (runner_) runner_->stop();
    runner_.reset();
    app_.reset();
  }
  // A new node host on the same data folder, as after a restart of the process.
  void restart(std::vector<Browser*> browsers = {}) {
    // The old host is gone before the new one opens the same session file, so what survives came
    // from disk and not from memory.
    stop();
    // A new process starts with the configured USERNAME, not the last sign-in's.
    env_.set("USERNAME", "admin");
    // Starts with default options: those given to the first start() are not carried over.
    start();
    // The new server has another port. The browsers keep their cookies, which is what the restart
    // tests are about.
    for (auto* b : browsers) b->port = port_;
  }

  // Takes the port as it is now, so call it after start().
  Browser browser() const { return Browser{port_, "", "", {}}; }

  // Members are destroyed from the last to the first, so this folder outlives the App that keeps
  // its session file in it.
  testing::TempDir data_;
  env::ScopedEnv env_;
  std::unique_ptr<sim::PlatformSim> sim_;
  std::unique_ptr<App> app_;
  std::unique_ptr<server::BackgroundServer> runner_;
  // Stays -1 until start() has bound a port.
  int port_ = -1;
};

// One anonymous browser walks the table, which pins the status of each route together with its
// redirect target or content type.
TEST_F(AppTest, RouteTableForAnonymousCallers) {
  start();
  struct Case {
    std::string path;
    int status;
    std::string location;  // expected Location, or the content type's start
  };
  // The pages that need a sign-in redirect to /login, while the sign-in page, the documentation,
  // the status route and the static files answer anybody.
  const std::vector<Case> cases = {
      {"/", 302, "/login"},
      {"/login", 200, "text/html"},
      {"/listener", 302, "/login"},
      {"/computer_agent", 302, "/login"},
      {"/logout", 302, "/login"},
      {"/docs", 302, "/swagger/"},
      {"/api-docs", 302, "/swagger/"},
      {"/swagger/", 200, "text/html"},
      {"/swagger.yaml", 200, "text/yaml"},
      {"/swagger/swagger-ui-bundle.js", 200, "text/javascript"},
      {"/api/status", 200, "application/json"},
      {"/static/css/app.css", 200, "text/css"},
      {"/no/such/route", 404, "application/json"},
      // Only the Swagger UI assets our page uses: not the package's demo page.
      {"/swagger/swagger-ui.css", 200, "text/css"},
      {"/swagger/index.html", 404, "application/json"},
      {"/swagger/swagger-initializer.js", 404, "application/json"},
  };
  Browser b = browser();
  for (const auto& c : cases) {
    auto r = b.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // For other statuses only the start of the content type is compared, so "text/html;
    // charset=utf-8" matches "text/html". rfind(text, 0) looks at position 0 alone, and a result
    // of 0 means the header starts with the text.
    if (c.status == 302) EXPECT_EQ(r->get_header_value("Location"), c.location) << c.path;
    else EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.location, 0), 0u) << c.path;
  }
  EXPECT_EQ(Json::parse(b.get("/api/status")->body), Json({{"status", "online"}, {"version", "1.0.0"}}));
  // A browser offering brotli still gets the large Swagger UI script at once (gzip).
  auto started = std::chrono::steady_clock::now();
  // The time limit guards against slow compression: the answer must not use brotli although the
  // browser offers it, and must arrive within 5 seconds.
  auto bundle = b.get("/swagger/swagger-ui-bundle.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  EXPECT_NE(bundle->get_header_value("Content-Encoding"), "br");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The route modules' paths are served (whatever their modules answer), not 404.
  httplib::Client cli("127.0.0.1", port_);
  for (const char* p : {"/api/node/recent-requests", "/api/node/status"}) EXPECT_NE(cli.Get(p)->status, 404) << p;
  for (const char* p : {"/api/node/process", "/api/node/register", "/api/node/use_node", "/api/node/use_node/extended",
                        "/api/computer_agent/record", "/api/computer_agent/save_skill",
                        "/api/computer_agent/trigger/skill_1"})
    EXPECT_NE(cli.Post(p, "{}", "application/json")->status, 404) << p;
}

// Follows one browser from the guard's redirect through sign-in to sign-out, and checks after each
// step what the session cookie is worth.
TEST_F(AppTest, LoginGuardRedirectsWithNoticeAndAdmitsSignedInUsers) {
  start();
  Browser b = browser();
  // The refused page leaves its notice in a cookie. The first visit to /login shows it and clears
  // it, so the second visit shows none.
  auto guarded = b.get("/listener");
  EXPECT_EQ(guarded->status, 302);
  auto login = b.get("/login");
  EXPECT_NE(login->body.find("Please sign in to open this page."), std::string::npos);
  EXPECT_EQ(b.get("/login")->body.find("Please sign in"), std::string::npos) << "a flash is shown once";

  log::Capture capture;
  ASSERT_EQ(b.sign_in("alice")->get_header_value("Location"), "/listener");
  auto page = b.get("/listener");
  ASSERT_EQ(page->status, 200);
  for (const char* text : {"alice", "id=\"system-badge\"", "id=\"live-figures\"", "id=\"request-chart\""})
    EXPECT_NE(page->body.find(text), std::string::npos) << text;
  EXPECT_EQ(b.get("/computer_agent")->status, 200);
  EXPECT_TRUE(capture.has("User alice accessed the listener dashboard")) << capture.dump();
  EXPECT_TRUE(capture.has("User alice accessed the computer agent page"));

  // The skill routes' guard sees the same user; a forged or unsigned cookie is anonymous.
  httplib::Request req;
  // Calls the function that the route modules receive in their AppContext, with a request that
  // carries nothing but the cookie.
  req.headers.emplace("Cookie", b.cookie);
  EXPECT_EQ(app_->context().signed_in_user(req), std::optional<std::string>("alice"));
  httplib::Request forged;
  std::string tampered = b.cookie;
  // Replaces the last character by one that surely differs. The session pair comes last in the
  // header, so it is the session cookie that no longer matches its signature.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  forged.headers.emplace("Cookie", tampered);
  EXPECT_EQ(app_->context().signed_in_user(forged), std::nullopt);

  // Sign-out removes the session (a copy of the cookie is worth nothing) but leaves the runtime credentials.
  std::string before_logout = b.cookie;
  // The store holds one row while alice is signed in and none after /logout. It is the missing row
  // that makes a copied cookie useless, since its signature is still correct.
  EXPECT_EQ(app_->sessions().size(), 1u);
  EXPECT_EQ(b.get("/logout")->get_header_value("Location"), "/login");
  EXPECT_TRUE(capture.has("User alice logged out"));
  EXPECT_TRUE(b.session_cookie().empty()) << "the cookie is cleared";
  EXPECT_EQ(app_->sessions().size(), 0u);
  EXPECT_EQ(b.get("/listener")->status, 302);
  Browser replay = browser();
  replay.cookie = before_logout;
  EXPECT_EQ(replay.get("/listener")->status, 302);
  // The runtime credentials serve the whole process and not this browser, so sign-out leaves them
  // for tasks that still run.
  EXPECT_EQ(env::get("BREVANE_TOKEN"), "brv-alice");
  EXPECT_EQ(env::get("PERSON_ID"), "p-alice");
}

// The form of a 404 answer depends on the request: a GET that accepts text/html gets a page with a
// link to the dashboard, other callers get JSON.
TEST_F(AppTest, ABrowserAskingForAMissingPageGetsAPageWithAWayHome) {
  start();
  Browser b = browser();
  const httplib::Headers html = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
  // The last path carries markup, which must not come back unescaped in the page that names it.
  for (const char* path : {"/no/such/page", "/swagger/index.html", "/static/missing.css/<b>"}) {
    auto page = b.get(path, html);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(page->body.find(R"(href="/listener")"), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("<b>"), std::string::npos) << "the path is escaped";
  }
  // API clients keep the JSON answer, and a missing API route stays JSON.
  auto api = b.get("/no/such/page", {{"Accept", "application/json"}});
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(Json::parse(api->body), Json({{"status", "error"}, {"message", "Not found"}}));
  httplib::Client cli("127.0.0.1", port_);
  // A POST is answered in JSON even with a browser's Accept header.
  EXPECT_EQ(cli.Post("/no/such/page", html, "{}", "application/json")->get_header_value("Content-Type"),
            "application/json");
}

// The pages' badges come from checks: a model key, and a state store that
// answers when one is configured.
TEST_F(AppTest, SystemChecksFindTheModelKeyAndTheStateStore) {
  // Starts with no state store configured, which has to give a null result and not a failed one.
  env_.unset("SUPABASE_URL").unset("SUPABASE_ANON_KEY");
  // The primary node's key is a setting of the store (the environment's is not read).
  struct StoredKey {
    std::string before = get_config().get("OPENAI_API_KEY", "");
    ~StoredKey() { get_config().set("OPENAI_API_KEY", before); }
  } restore;
  // The store's key is empty while the environment has one. The model check must still fail, which
  // shows that it looks at the store.
  get_config().set("OPENAI_API_KEY", "");
  env_.set("OPENAI_API_KEY", "not read by the primary node");
  start();
  Browser b = browser();
  // The checks are data for a script, so an anonymous caller gets 401 here and not the pages'
  // redirect to /login.
  EXPECT_EQ(b.get("/api/dashboard/checks")->status, 401);
  ASSERT_EQ(b.sign_in("alice")->status, 302);
  auto checks = [&] { return Json::parse(b.get("/api/dashboard/checks")->body); };
  Json c = checks();
  EXPECT_EQ(c["status"], "Degraded");
  EXPECT_EQ(c["checks"][0]["name"], "Model");
  EXPECT_EQ(c["checks"][0]["ok"], false);
  EXPECT_EQ(c["checks"][1]["name"], "State store");
  EXPECT_TRUE(c["checks"][1]["ok"].is_null()) << "not configured is not a fault";

  // Both settings change while the server runs. The next check must see them, so neither may be
  // read only at start.
  get_config().set("OPENAI_API_KEY", "k");
  env_.set("SUPABASE_URL", sim_->url(sim::kSupabasePrefix))
      .set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey);
  c = checks();
  EXPECT_EQ(c["status"], "Operational") << c.dump() << sim_->requests_to(sim::kSupabasePrefix).size();
  EXPECT_EQ(c["checks"][1]["ok"], true) << c.dump();
  // Counts the queries the state store has received so far; a further check must be answered from
  // the kept result and add none.
  const size_t probes = sim_->requests_to(std::string(sim::kSupabasePrefix) + "/rest/v1/autopilot_state").size();
  checks();
  EXPECT_EQ(sim_->requests_to(std::string(sim::kSupabasePrefix) + "/rest/v1/autopilot_state").size(), probes)
      << "the state store's answer is kept a while";

  // The kept answer belongs to the old address. With a new one the store has to be asked again at
  // once, or the page would go on showing a working store.
  env_.set("SUPABASE_URL", "http://127.0.0.1:9");
  c = checks();
  EXPECT_EQ(c["status"], "Degraded");
  EXPECT_EQ(c["checks"][1]["ok"], false);
  EXPECT_NE(c["checks"][1]["text"].get<std::string>().find("cannot reach http://127.0.0.1:9"), std::string::npos)
      << c.dump();

  // The page's clock starts from the server's time and offset.
  auto page = b.get("/listener");
  EXPECT_NE(page->body.find("data-now-ms=\""), std::string::npos);
  EXPECT_NE(page->body.find("data-offset-s=\""), std::string::npos);
}

// The login page depends on the attempt before it and on the settings at the moment it is
// rendered.
TEST_F(AppTest, LoginPageKeepsTheNameAfterAFailureAndSaysWhenServicesAreStillPlaceholders) {
  start();
  Browser b = browser();
  auto fresh = b.get("/login");
  // With no name to show, the focus is in the name field; after a failed attempt the name is
  // filled in and the focus moves to the access code.
  EXPECT_NE(fresh->body.find(R"(value="" autofocus)"), std::string::npos) << "an empty name field, focused";
  EXPECT_EQ(fresh->body.find("services-unset"), std::string::npos) << "both services are set";

  // A failed sign-in answers 200 with the login page itself, not a redirect, so the name lives
  // only in this one answer.
  auto failed = b.post_form("/login", {{"username", "<b>mallory"}, {"access_code", "wrong"}});
  ASSERT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("Invalid username or access code"), std::string::npos);
  EXPECT_NE(failed->body.find(R"(value="&lt;b&gt;mallory" required)"), std::string::npos) << failed->body;
  EXPECT_NE(failed->body.find(R"(autocomplete="current-password" autofocus)"), std::string::npos)
      << "the access code is typed next";
  EXPECT_EQ(b.get("/login")->body.find("mallory"), std::string::npos) << "a later visit starts afresh";

  // Removed after the start, so the page has to read the setting at each request to notice.
  env_.unset("ENTERPRISE_AUTH_BASE_URL");
  auto page = b.get("/login");
  const auto at = page->body.find("id=\"services-unset\"");
  ASSERT_NE(at, std::string::npos) << page->body;
  // Cuts the notice out up to the end of its paragraph, so that a variable named elsewhere on the
  // page cannot decide the two checks below.
  const std::string notice = page->body.substr(at, page->body.find("</p>", at) - at);
  EXPECT_NE(notice.find("ENTERPRISE_AUTH_BASE_URL"), std::string::npos) << notice;
  EXPECT_EQ(notice.find("BREVANE_CREDENTIALS_BASE_URL"), std::string::npos) << notice;
}

// Traces one successful sign-in from the form to the two outgoing calls, the environment, the log
// and the cookie.
TEST_F(AppTest, SignInSendsTheTwoCallsAndKeepsTokensOnTheServer) {
  start();
  log::Capture capture;
  Browser b = browser();
  // The forwarded header says that a proxy in front took the request over HTTPS. The test server
  // itself speaks plain HTTP, so the Secure attribute has to come from this header.
  auto r = b.post_form("/login", {{"username", "alice"}, {"access_code", "code-alice"}},
                       {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/listener");

  auto auth = sim_->requests_to(std::string(sim::kAuthPrefix) + "/api/auth/access-code", "POST");
  ASSERT_EQ(auth.size(), 1u);
  // The whole body is compared, so a field added to the call fails here too.
  EXPECT_EQ(auth[0].json(), Json({{"username", "alice"}, {"access_code", "code-alice"}, {"resource", "veltrane"}}));
  EXPECT_EQ(auth[0].header("accept"), "*/*");
  auto tok = sim_->requests_to(std::string(sim::kCredentialsPrefix) + "/node-secure-credentials/auth/token", "POST");
  ASSERT_EQ(tok.size(), 1u);
  // The second call is built from the first one's reply: the person token goes in person_token and
  // the enterprise token in key. Both travel in the body, hence the check that no Authorization
  // header is sent.
  EXPECT_EQ(tok[0].json(), Json({{"person_token", "pt-alice"}, {"key", "ent-alice"}}));
  EXPECT_EQ(tok[0].header("Authorization"), "");

  EXPECT_EQ(env::get("USERNAME"), "alice");
  EXPECT_EQ(env::get("BREVANE_TOKEN"), "brv-alice");
  EXPECT_EQ(env::get("PERSON_ID"), "p-alice");
  EXPECT_TRUE(capture.has("Attempting authentication for user: alice"));
  EXPECT_TRUE(capture.has("Getting Brevane token..."));
  EXPECT_TRUE(capture.has("User alice authenticated successfully"));

  // The cookie is an opaque signed ID: HttpOnly, SameSite=Lax, Secure behind HTTPS.
  for (const char* attr : {"HttpOnly", "SameSite=Lax", "Secure", "Path=/"})
    EXPECT_NE(b.last_set_cookie.find(attr), std::string::npos) << attr;
  // All three tokens are in the session on the server; neither the cookie nor a log record may
  // contain one.
  for (const char* secret : {"brv-alice", "ent-alice", "pt-alice"}) {
    EXPECT_EQ(b.cookie.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(capture.contains(secret)) << secret << " logged";
  }
}

// Fails sign-in at each of its steps in turn and checks the message shown, how many token calls
// were made and that no state was changed.
TEST_F(AppTest, EachSignInFailureFlashesItsMessageAndLeavesNoTrace) {
  AppOptions options;
  // Shorter than the 1000 ms delay of the timeout case, so that the call gives up before the
  // simulator answers.
  options.auth_timeout = 300ms;
  start(options);
  const std::string auth_path = std::string(sim::kAuthPrefix) + "/api/auth/access-code";
  const std::string token_path = std::string(sim::kCredentialsPrefix) + "/node-secure-credentials/auth/token";
  const std::string network = "Network error during authentication. Please try again.";
  const std::string other = "Authentication failed. Please try again.";
  // token_calls tells how far sign-in got: 0 when it ended at the form or the first call, 1 when
  // the token call was made.
  struct Case {
    std::string name;
    httplib::Params form;
    std::optional<sim::Fault> fault;
    std::string flash;
    size_t token_calls;
    std::string log_start;  // an error log line that must appear, "" for none
  };
  auto form = [](const std::string& user) { return httplib::Params{{"username", user}, {"access_code", "code-" + user}}; };
  // Describes a canned answer for POST requests under one path. The delay comes before the answer,
  // so one longer than auth_timeout acts as a timeout.
  auto fault = [](const std::string& path, int status, std::string body, std::string type = "application/json",
                  std::chrono::milliseconds delay = 0ms) {
    sim::Fault f;
    f.method = "POST";
    f.path_prefix = path;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    f.delay = delay;
    return f;
  };
  // The cases follow the order of the steps. The kind of bad reply picks the message: "<html>"
  // does not parse as JSON and counts as a network error, while "[1,2]" parses but is no object
  // and gives the general failure. A refusal by status, such as 500, reads like a wrong access
  // code.
  const std::vector<Case> cases = {
      {"empty access code", {{"username", "alice"}, {"access_code", ""}}, {}, "Username and access code are required", 0, ""},
      {"missing username", {{"access_code", "x"}}, {}, "Username and access code are required", 0, ""},
      // Sign-in reads the form body only, never the URL's query.
      {"credentials in the query only", {}, {}, "Username and access code are required", 0, ""},
      {"wrong access code", {{"username", "alice"}, {"access_code", "nope"}}, {}, "Invalid username or access code", 0, ""},
      {"auth answers 500", form("alice"), fault(auth_path, 500, "{}"), "Invalid username or access code", 0, ""},
      {"auth times out", form("alice"), fault(auth_path, 200, "{}", "application/json", 1000ms), network, 0,
       "Network error during authentication: "},
      {"auth body not JSON", form("alice"), fault(auth_path, 200, "<html>", "text/html"), network, 0,
       "Network error during authentication: "},
      {"auth body a list", form("alice"), fault(auth_path, 200, "[1,2]"), other, 0, "Authentication error: "},
      {"person not an object", form("oddperson"), {}, other, 0, "Authentication error: "},
      {"person token missing", form("notoken"), {}, "Authentication failed - missing tokens or person ID", 0, ""},
      {"person null", form("alice"), fault(auth_path, 200, R"({"token":"t","person":null})"), other, 0,
       "Authentication error: "},
      {"token call answers 500", form("alice"), fault(token_path, 500, "{}"), "Failed to get Brevane token", 1, ""},
      {"token reply without token", form("alice"), fault(token_path, 200, R"({"token":""})"), "Failed to get Brevane token", 1, ""},
      {"token reply not JSON", form("alice"), fault(token_path, 200, "oops", "text/plain"), network, 1,
       "Network error during authentication: "},
      {"person ID a number", form("numeric"), {}, "Failed to update runtime credentials", 1,
       "Failed to update runtime credentials: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator serves all cases, so its log and its faults are cleared each time; otherwise
    // the call count would include earlier cases and an old fault would answer this one.
    sim_->clear_requests();
    sim_->clear_faults();
    if (c.fault) sim_->inject(*c.fault);
    log::Capture capture;
    Browser b = browser();
    // This case puts correct credentials in the URL and leaves the form empty, so it would sign in
    // if the query were read.
    auto r = b.post_form(c.name == "credentials in the query only" ? "/login?username=alice&access_code=code-alice"
                                                                   : "/login",
                         c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.flash), std::string::npos) << r->body;
    EXPECT_EQ(sim_->requests_to(token_path).size(), c.token_calls);
    if (!c.log_start.empty()) {
      EXPECT_TRUE(capture.contains(c.log_start)) << capture.dump();
    }
    // No trace: no session, the registry and the runtime credentials as before.
    EXPECT_TRUE(b.cookie.empty());
    EXPECT_EQ(app_->sessions().size(), 0u);
    // Only the initial admin is registered: a user is not added before sign-in has succeeded.
    EXPECT_EQ(app_->users().size(), 1u);
    EXPECT_EQ(env::get("BREVANE_TOKEN"), "before");
    EXPECT_EQ(env::get("PERSON_ID"), "before");
    EXPECT_EQ(env::get("USERNAME"), "admin");
  }
  // An unreachable service is a network error too.
  {
    sim_->clear_faults();
    env::ScopedEnv down;
    // Nothing is expected to listen on port 1, so the connection is refused. The faults were
    // cleared first, to leave the address as the only cause.
    down.set("ENTERPRISE_AUTH_BASE_URL", "http://127.0.0.1:1");
    auto r = browser().post_form("/login", form("alice"));
    EXPECT_NE(r->body.find(network), std::string::npos);
  }
}

// admin holds ID 1 from the start, so bob gets 2 and carol 3, and bob's second sign-in finds his 2
// again.
TEST_F(AppTest, UserIdsAreGivenInOrderOfFirstSignIn) {
  start();
  const std::vector<std::pair<std::string, int>> sign_ins = {{"admin", 1}, {"bob", 2}, {"carol", 3}, {"bob", 2}};
  for (const auto& [name, id] : sign_ins) {
    // A new browser each time, so the ID comes from the user name and not from a cookie.
    Browser b = browser();
    ASSERT_EQ(b.sign_in(name)->status, 302) << name;
    EXPECT_EQ(app_->users().find(name)->id, id) << name;
  }
  EXPECT_EQ(app_->users().size(), 3u);
  EXPECT_EQ(app_->users().find_by_id(3)->username, "carol");
  EXPECT_FALSE(app_->users().find_by_id(4));
}

// Separates two kinds of state: the environment holds one set of credentials for the process,
// replaced by each sign-in, while each browser's session keeps its own user.
TEST_F(AppTest, RuntimeCredentialsBelongToTheLastPersonWhoSignedIn) {
  start();
  Browser first = browser(), second = browser();
  ASSERT_EQ(first.sign_in("alice")->status, 302);
  ASSERT_EQ(second.sign_in("bob")->status, 302);
  EXPECT_EQ(env::get("BREVANE_TOKEN"), "brv-bob");
  EXPECT_EQ(env::get("PERSON_ID"), "p-bob");
  EXPECT_EQ(env::get("USERNAME"), "bob");
  // Each browser is still its own user; the page escapes user names.
  EXPECT_NE(first.get("/listener")->body.find("alice"), std::string::npos);
  Browser third = browser();
  ASSERT_EQ(third.sign_in("<b>mallory")->status, 302);
  auto page = third.get("/listener")->body;
  // Both checks are needed: the first alone would also pass on a page that left the name out.
  EXPECT_EQ(page.find("<b>mallory"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;mallory"), std::string::npos);
}

// Tests the node API's origin list with simple requests and with the preflight that a browser
// sends before a JSON POST.
TEST_F(AppTest, NodeApiAnswersOnlyAllowListedOrigins) {
  // Besides the listed origins, the one of this base URL is accepted, with its path "/api/v2" left
  // out.
  env_.set("BREVANE_BASE_URL", "https://cloud.brevane.example/api/v2")
      .set("NODE_HOST_ALLOWED_ORIGINS", "https://partner.example:8443, http://Other.Example/");
  start();
  httplib::Client cli("127.0.0.1", port_);
  const std::vector<std::pair<std::string, bool>> origins = {
      {"http://localhost:3000", true},          {"http://127.0.0.1:8080", true},
      {"http://[::1]", true},                   {"https://cloud.brevane.example", true},
      {"https://partner.example:8443", true},   {"http://other.example:80", true},
      {"https://partner.example", false},       {"https://evil.example", false},
      {"null", false},                          {"http://127.0.0.1.evil.example", false},
      {"https://cloud.brevane.example.evil.example", false},
  };
  for (const auto& [origin, allowed] : origins) {
    SCOPED_TRACE(origin);
    auto r = cli.Get("/api/node/recent-requests", {{"Origin", origin}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, allowed ? 200 : 403);
    // An accepted origin is returned exactly as it was sent, because browsers compare the header
    // with their own text; a refused one gets no such header.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Credentials"));
    // The private-network header is what a browser adds when a public page calls a local address.
    // An accepted origin has to get the matching permission back.
    auto pre = cli.Options("/api/node/use_node/extended", {{"Origin", origin},
                                                           {"Access-Control-Request-Method", "POST"},
                                                           {"Access-Control-Request-Headers", "content-type"},
                                                           {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, allowed ? 204 : 403);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Private-Network"), allowed ? "true" : "");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), allowed ? "content-type" : "");
  }
  // A page of another site cannot register a node (nor run one); clients that send no Origin can.
  auto foreign = cli.Post("/api/node/register", {{"Origin", "https://evil.example"}}, R"({"node_id":"x"})",
                          "application/json");
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(Json::parse(foreign->body)["message"],
            "This origin may not use the node API; add it to NODE_HOST_ALLOWED_ORIGINS");
  // The one node listed shows that the refused registration was not carried out before the 403 was
  // sent.
  EXPECT_EQ(Json::parse(cli.Get("/api/node/status")->body)["nodes"].size(), 1u);
  EXPECT_EQ(cli.Get("/api/status")->status, 200);
  // The status route applies the same rule: no Origin is accepted, a foreign one is not.
  EXPECT_EQ(cli.Get("/api/status", {{"Origin", "https://evil.example"}})->status, 403);
}

// Uses an application folder of its own, so that templates can be changed and removed while the
// server runs.
TEST_F(AppTest, TemplatesAreReadAgainWhenTheyChange) {
  testing::TempDir dir;
  dir.write("templates/login.html", "first {{#flashes}}{{message}}{{/flashes}}");
  AppOptions options;
  options.app_dir = dir.str();
  start(options);
  Browser b = browser();
  // There are no notices, so the flashes section renders nothing and the fixed text remains.
  EXPECT_EQ(b.get("/login")->body, "first ");
  dir.write("templates/login.html", "second version");
  EXPECT_EQ(b.get("/login")->body, "second version");
  // A removed template must give an error and not the copy read earlier. It is a server error,
  // 500, because the page needs it; the absent swagger.yaml below is an ordinary 404.
  fs::remove(dir.path() / "templates" / "login.html");
  EXPECT_EQ(b.get("/login")->status, 500);
  EXPECT_EQ(b.get("/swagger.yaml")->status, 404);
}

// Covers two guards: the Host header decides whether a request is answered at all, and the Origin
// header whether it may change state.
TEST_F(AppTest, RefusesForeignHostNamesAndCrossOriginSignIn) {
  // The second entry has a port although the request below sends "proxy.example" without one: only
  // host names are compared.
  env_.set("NODE_HOST_ALLOWED_HOSTS", "node.example.org, proxy.example:8443");
  start();
  const std::vector<std::pair<std::string, int>> hosts = {
      {"127.0.0.1:5001", 200},   {"localhost", 200},        {"LOCALHOST:5001", 200}, {"[::1]:5001", 200},
      {"127.1.2.3", 200},        {"app.localhost:80", 200}, {"node.example.org", 200}, {"proxy.example", 200},
      {"evil.example", 403},     {"127.0.0.1.evil.example", 403}, {"localhost.evil.example:5001", 403},
  };
  for (const auto& [host, status] : hosts) {
    httplib::Client cli("127.0.0.1", port_);
    auto r = cli.Get("/api/status", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << host;
  }
  // A scheduler probes health by the pod's own address: any host name reaches
  // /healthz and /readyz (they hold nothing), and only them.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    httplib::Client cli("127.0.0.1", port_);
    auto r = cli.Get(path, {{"Host", "10.1.2.3:5001"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::string(path) == "/metrics" ? 403 : 200) << path << ": " << r->body;
  }
  Browser b = browser();
  // The credentials are correct, so only the Origin can cause the refusal. The empty request log
  // shows that it came before the first sign-in call.
  auto foreign = b.post_form("/login", {{"username", "alice"}, {"access_code", "code-alice"}},
                             {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_TRUE(sim_->requests_to(sim::kAuthPrefix).empty());
  // Another port of the same host is another site (SameSite cookies still go there).
  auto other_port = b.post_form("/login", {{"username", "alice"}, {"access_code", "code-alice"}},
                                {{"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}});
  EXPECT_EQ(other_port->status, 403);
  EXPECT_TRUE(sim_->requests_to(sim::kAuthPrefix).empty());
  // The same form with the server's own host and port goes through, which shows that the guard
  // compares the full origin and does not just refuse requests that have one.
  auto own = b.post_form("/login", {{"username", "alice"}, {"access_code", "code-alice"}},
                         {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(own->status, 302);

  // The skill routes take state-changing requests from the node host's own pages only.
  httplib::Client cli("127.0.0.1", port_);
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port_);
  for (const char* path : {"/api/computer_agent/record", "/api/computer_agent/save_skill",
                           "/api/computer_agent/trigger/skill_1"}) {
    SCOPED_TRACE(path);
    for (const std::string& origin : {std::string("http://127.0.0.1:8080"), std::string("https://evil.example")}) {
      // Sends alice's valid session, so that the 403 is due to the origin and not to a missing
      // sign-in.
      auto r = cli.Post(path, {{"Origin", origin}, {"Cookie", b.cookie}}, "{}", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(Json::parse(r->body)["message"], "This route only accepts requests from this server's own pages");
    }
    auto r = cli.Post(path, {{"Origin", own_origin}}, "{}", "application/json");
    EXPECT_EQ(r->status, 302) << "an anonymous caller of our own pages meets the sign-in guard";
  }

  // No page can be framed by another site or sniffed as another type.
  for (const char* path : {"/login", "/listener", "/api/status", "/no/such/route"}) {
    auto r = cli.Get(path);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
}

// The name has a line break followed by text shaped like a log record; written as it is, it would
// look like a second, genuine line.
TEST_F(AppTest, AUserNameCannotForgeALogLine) {
  start();
  log::Capture capture;
  const std::string name = "mallory\nINFO:app:User admin authenticated successfully";
  auto r = browser().post_form("/login", {{"username", name}, {"access_code", "x"}});
  ASSERT_TRUE(r);
  // The break is logged as a backslash and the letter n, which keeps the whole name in one record.
  EXPECT_TRUE(capture.has("Attempting authentication for user: mallory\\nINFO:app:User admin authenticated successfully"))
      << capture.dump();
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find('\n'), std::string::npos) << rec.message;
  // This text is part of the escaped record above, so the check relies on has() comparing whole
  // messages; contains() would find it.
  EXPECT_FALSE(capture.has("User admin authenticated successfully"));
}

// 100 KiB against the fixture's limit of 64 KiB. The body is refused before the sign-in handler
// sees it, so no call goes out.
TEST_F(AppTest, OversizedBodiesGet413) {
  start();
  httplib::Client cli("127.0.0.1", port_);
  auto r = cli.Post("/login", std::string(100 * 1024, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Json::parse(r->body)["status"], "error");
  EXPECT_TRUE(sim_->requests_to(sim::kAuthPrefix).empty());
}

// Requests for files outside static/ must fail however the path is written, and so must a link
// inside the folder that leads out of it.
TEST_F(AppTest, StaticFilesStayInsideTheirFolder) {
  testing::TempDir dir;
  dir.write("templates/login.html", "x");
  dir.write("static/ok.txt", "fine");
  // Lies right beside static/, so a single step up would reach it.
  dir.write("secret.txt", "do not serve");
  dir.write("node_modules/swagger-ui-dist/swagger-ui.css", "css");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "static" / "link.txt");
  AppOptions options;
  options.app_dir = dir.str();
  start(options);

  // A raw request line, so that no client tidies the path first.
  auto raw_get = [&](const std::string& target) {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Request req;
    req.method = "GET";
    req.path = target;
    auto r = cli.send(req);
    // A missing answer gives -1, which matches neither 200 nor 404, so a broken connection cannot
    // pass for a refusal.
    return r ? r->status : -1;
  };
  EXPECT_EQ(raw_get("/static/ok.txt"), 200);
  EXPECT_EQ(raw_get("/swagger/swagger-ui.css"), 200);
  // The targets climb out with plain dots, with encoded dots, with an encoded slash and with both,
  // name an absolute path, follow the link, or ask for the folder itself. Encoded forms matter
  // because a check made before decoding would miss them. Each gets the same 404 as a missing
  // file.
  for (const char* target : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
                             "/static/%2e%2e%2fsecret.txt", "/static/link.txt", "/static//etc/passwd",
                             "/static/%2fetc%2fpasswd", "/static/", "/swagger/..%2fsecret.txt", "/static/.",
                             "/static/sub/../../secret.txt"})
    EXPECT_EQ(raw_get(target), 404) << target;
}

// Eight people sign in at once while a reader watches the environment for a mixture of two
// people's credentials.
TEST_F(AppTest, ConcurrentSignInsKeepRegistryAndCredentialsConsistent) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // A reader checks that the three credentials always belong to one person.
  std::thread reader([&] {
    while (!done) {
      // One snapshot takes all variables together. Three separate reads could fall on both sides
      // of a sign-in and report a mixture that never existed.
      auto snap = env::snapshot();
      std::string user = snap["USERNAME"], person = snap["PERSON_ID"], token = snap["BREVANE_TOKEN"];
      // admin is left out because the starting values, "before", do not follow the pattern. For
      // worker3 the person must be "p-worker3" and the token "brv-worker3".
      if (user != "admin" && (person != "p-" + user || token != "brv-" + user)) ++torn;
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&, i] {
      Browser b = browser();
      if (b.sign_in("worker" + std::to_string(i))->status == 302 && b.get("/listener")->status == 200) ++ok;
    });
  for (auto& t : workers) t.join();
  // Set after the workers have ended, so that the reader watches all the sign-ins; without it the
  // join below would wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(torn, 0);
  // The initial admin and the eight workers.
  EXPECT_EQ(app_->users().size(), 9u);
  std::set<int> ids;
  for (int i = 0; i < 8; ++i) ids.insert(app_->users().find("worker" + std::to_string(i))->id);
  // Which worker gets which ID depends on timing, so the IDs are compared as a set: 2 to 9, with
  // no gap and no duplicate.
  EXPECT_EQ(ids, (std::set<int>{2, 3, 4, 5, 6, 7, 8, 9}));
}

// A session survives a restart only if its signature fits the key and its user is in the new
// registry, which starts with admin alone.
TEST_F(AppTest, TheInitialUserStaysSignedInAcrossARestartWithTheSameSecretKey) {
  start();
  Browser admin = browser(), alice = browser(), bob = browser();
  ASSERT_EQ(admin.sign_in("admin")->status, 302);
  ASSERT_EQ(alice.sign_in("alice")->status, 302);
  const std::string admin_cookie = admin.session_cookie();

  // bob has no session yet; he is passed only so that his browser learns the new port.
  restart({&admin, &alice, &bob});
  EXPECT_EQ(admin.get("/listener")->status, 200);
  // Goes the way a request does: verify() checks the signature and yields the session ID, and
  // get() loads the row. The tokens and the person must come back from disk unchanged.
  auto id = app_->sessions().verify(admin_cookie);
  ASSERT_TRUE(id);
  auto stored = app_->sessions().get(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->enterprise_token, "ent-admin");
  EXPECT_EQ(stored->person_token, "pt-admin");
  EXPECT_EQ(stored->brevane_token, "brv-admin");
  EXPECT_EQ(stored->person_info, test_seed()["auth_users"][0]["person"]);
  // Other users are not in the new run's registry: signed out, and their ID
  // going to someone else does not sign them in as that person.
  auto out = alice.get("/listener");
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->get_header_value("Location"), "/login");
  ASSERT_EQ(bob.sign_in("bob")->status, 302);
  // bob gets ID 2, which alice had before the restart. Her old cookie must still be refused, so a
  // session may not be matched to a user by the number alone.
  EXPECT_EQ(app_->users().find("bob")->id, 2);
  EXPECT_EQ(alice.get("/listener")->status, 302);
  EXPECT_EQ(bob.get("/listener")->status, 200);

  // Another key, or none (random per run): nobody is signed in; the old rows
  // stay, so that a run with the first key again finds its sessions.
  for (const char* key : {"another secret", ""}) {
    SCOPED_TRACE(key);
    // The key takes effect with the next start, hence a restart after each change. The second
    // restart, with the first key, shows that the run in between deleted nothing.
    env_.set("SECRET_KEY", key);
    restart({&admin});
    EXPECT_EQ(admin.get("/listener")->status, 302);
    env_.set("SECRET_KEY", "a test secret");
    restart({&admin});
    EXPECT_EQ(admin.get("/listener")->status, 200);
  }
}

// While the session file refuses writes (a full disk, or another process
// holding its lock), sign-out still ends the session, and a sign-in that
// cannot be stored changes nothing and says so on the login page.
TEST_F(AppTest, SignOutAndSignInHoldWhileTheSessionFileRefusesWrites) {
  AppOptions o;
  // Each refused write waits this long before it fails; the default of 5 seconds would make the
  // test slow.
  o.session_busy_wait = 50ms;
  start(o);
  Browser alice = browser(), bob = browser();
  ASSERT_EQ(alice.sign_in("alice")->status, 302);
  const std::string alice_cookie = alice.cookie;

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data_.path() / "sessions.sqlite3").c_str(), &other), SQLITE_OK);
  // Takes SQLite's write lock and keeps it, as another process in the middle of a write would.
  // Other connections can still read but cannot write until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto out = alice.get("/logout");
  EXPECT_EQ(out->status, 302);
  // Puts the cookie back that sign-out has just removed from the jar.
  alice.cookie = alice_cookie;  // the old cookie, kept by whoever copied it
  EXPECT_EQ(alice.get("/listener")->status, 302) << "signed out although the row stays";

  auto page = bob.sign_in("bob");
  // A status of 200 means the login page with an error, where a successful sign-in would redirect.
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("cannot store the session"), std::string::npos) << page->body;
  EXPECT_TRUE(bob.session_cookie().empty());
  // The session has to be stored before the environment is changed; in the other order bob's
  // failed sign-in would leave his credentials running.
  EXPECT_EQ(env::get("USERNAME"), "alice") << "the running credentials stay the last sign-in's";
  EXPECT_EQ(env::get("BREVANE_TOKEN"), "brv-alice");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  ASSERT_EQ(bob.sign_in("bob")->status, 302);
  EXPECT_EQ(env::get("BREVANE_TOKEN"), "brv-bob");
  // The one row is bob's: alice's removal, which the lock had held back, was made up for when the
  // file could be written again.
  EXPECT_EQ(app_->sessions().size(), 1u) << "alice's row went with the next write";
  EXPECT_EQ(alice.get("/listener")->status, 302);
}

// Node hosts of one user share the session file: starting another (another
// port, another key, or one that cannot bind) signs nobody out of a running one.
TEST_F(AppTest, StartingAnotherNodeHostSignsNobodyOut) {
  start();
  Browser admin = browser(), alice = browser();
  ASSERT_EQ(admin.sign_in("admin")->status, 302);
  ASSERT_EQ(alice.sign_in("alice")->status, 302);
  for (const char* key : {"a test secret", "another secret", ""}) {
    SCOPED_TRACE(key);
    env_.set("SECRET_KEY", key);
    AppOptions o;
    o.app_dir = testing::source_dir().string();
    // Built directly and not through start(), which would replace the first host. Declared before
    // its runner, so that it is destroyed after it.
    App second(o);
    server::BackgroundServer runner(second.server());
    Browser carol = browser();
    // browser() gave the first host's port, so it is replaced by the second's.
    carol.port = runner.start();
    ASSERT_EQ(carol.sign_in("carol")->status, 302);
    EXPECT_EQ(carol.get("/listener")->status, 200);
    // Asks the first host, which must go on with the key it started with although the environment
    // now holds another.
    EXPECT_EQ(admin.get("/listener")->status, 200);
    EXPECT_EQ(alice.get("/listener")->status, 200);
    runner.stop();
  }
}

// Anonymous requests store nothing, so a flood of them cannot push a signed-in
// user out; their notices ride in a bounded cookie.
TEST_F(AppTest, AnonymousRequestsNeitherStoreSessionsNorSignAnybodyOut) {
  start();
  Browser alice = browser();
  ASSERT_EQ(alice.sign_in("alice")->status, 302);
  httplib::Client flood("127.0.0.1", port_);
  // Reuses one connection for the whole flood; a new one for each request would be slow and use up
  // local ports.
  flood.set_keep_alive(true);
  int redirected = 0;
  // One more than the default max_sessions of 10000. If each anonymous request stored a session,
  // alice's would be the least recently seen and would be dropped.
  for (int i = 0; i < 10001; ++i) {
    auto r = flood.Get("/listener");
    if (r && r->status == 302) ++redirected;
  }
  EXPECT_EQ(redirected, 10001);
  EXPECT_EQ(app_->sessions().size(), 1u);
  EXPECT_EQ(alice.get("/listener")->status, 200);

  // A browser that keeps its notice cookie through many redirects gets a few notices, not all.
  Browser anon = browser();
  // Each redirect adds a notice, 50 in all, but the cookie must stay under 1 KiB.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(anon.get("/computer_agent")->status, 302);
  EXPECT_LT(anon.cookie.size(), 1024u);
  auto login = anon.get("/login");
  size_t shown = 0;
  // Counts the notices on the page by searching again from just after each find; exactly the
  // cookie's limit must be shown.
  for (size_t at = login->body.find("Please sign in"); at != std::string::npos;
       at = login->body.find("Please sign in", at + 1))
    ++shown;
  EXPECT_EQ(shown, SessionStore::kMaxCookieFlashes);
  EXPECT_TRUE(anon.cookie.empty()) << "shown once";
  EXPECT_EQ(app_->sessions().size(), 1u);
  // A notice cookie made elsewhere (another key) shows nothing.
  Browser forged = browser();
  forged.cookie = "notice=W1siaW5mbyIsIkNhbGwgdXMiXV0.0000";
  EXPECT_EQ(forged.get("/login")->body.find("Call us"), std::string::npos);
}

// An unreadable session file must cost the sessions in it but not the start of the node host.
TEST_F(AppTest, ADamagedSessionStoreIsSetAsideAndTheNodeHostStarts) {
  // Written before start(), so that opening the store meets it. The bytes lack SQLite's file
  // header, and the temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(data_.path() / "sessions.sqlite3") << std::string(8192, '#');
  log::Capture capture;
  start();
  EXPECT_TRUE(capture.contains("could not be read; moved it to")) << capture.dump();
  bool aside = false;
  // Only the start of the new name is checked, as what follows it can differ from run to run. The
  // damaged file is kept and not deleted.
  for (const auto& e : fs::directory_iterator(data_.path()))
    aside |= e.path().filename().string().rfind("sessions.sqlite3.damaged-", 0) == 0;
  EXPECT_TRUE(aside);
  Browser b = browser();
  ASSERT_EQ(b.sign_in("admin")->status, 302);
  EXPECT_EQ(b.get("/listener")->status, 200);
  // The store works on a new file under the usual name, so sessions are on disk again after the
  // repair.
  EXPECT_EQ(app_->sessions().path(), (data_.path() / "sessions.sqlite3").string());
}

// The expected text has the hour 14 and the marker PM side by side, which is the intended format.
TEST(AppTime, CurrentTimeUses24HourClockWithMarkerAndEnglishNames) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is January 7, 2025.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // Lets mktime find out whether daylight saving applies. The time is built as local time and
  // printed as local time, so the result does not depend on the machine's zone.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(current_time_text(t), "14:05:09 PM \xE2\x80\xA2 Tuesday, January 07, 2025");
}

// Has a Node.js package validate swagger.yaml and then looks for each route in the paths it
// reports. Without Node.js or the package the test is skipped, not failed.
TEST(SwaggerDocument, IsAValidOpenApiDescriptionOfEveryRoute) {
  auto src = testing::source_dir();
  auto parser = src / "node_modules" / "@apidevtools" / "swagger-parser";
  if (proc::find_executable("node").empty() || !fs::exists(parser)) GTEST_SKIP() << "node or swagger-parser missing";
  // With -e there is no script file among the arguments, so argv[1] is the package's folder and
  // argv[2] the document. A failed validation ends with status 1 and its message on standard
  // error.
  const std::string script =
      "const p = require(process.argv[1]);"
      "p.validate(process.argv[2]).then(api => {"
      "  console.log(JSON.stringify({openapi: api.openapi, paths: Object.keys(api.paths)}));"
      "}).catch(e => { console.error(e.message); process.exit(1); });";
  proc::Spec spec{"node", {"-e", script, parser.string(), (src / "swagger.yaml").string()}};
  auto result = proc::default_launcher()->run(spec, 60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Json out = Json::parse(result.out);
  EXPECT_EQ(out["openapi"].get<std::string>().rfind("3.", 0), 0u);
  std::set<std::string> paths(out["paths"].begin(), out["paths"].end());
  // The check goes one way: a listed route missing from the document fails, but a new route is
  // noticed only once it is added here.
  for (const char* p : {"/", "/login", "/listener", "/computer_agent", "/logout", "/docs", "/api-docs", "/swagger/",
                        "/swagger.yaml", "/api/status", "/static/{filename}", "/api/node/recent-requests",
                        "/api/node/status", "/api/node/process", "/api/node/register", "/api/node/use_node",
                        "/api/node/use_node/extended", "/api/computer_agent/record", "/api/computer_agent/skills",
                        "/api/computer_agent/save_skill", "/api/computer_agent/trigger/{skill_id}",
                        // Beyond the required routes: every other route the server answers.
                        "/swagger", "/swagger/{asset}", "/api/computer_agent/recording", "/api/dashboard/stats",
                        "/api/dashboard/stream", "/api/dashboard/checks"})
    EXPECT_TRUE(paths.count(p)) << p;
}

}  // namespace
}  // namespace vt
