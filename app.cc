#include "app.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <httplib.h>

#include "config/cloud_endpoints.h"
#include "dashboard.h"
#include "health_routes.h"
#include "node_api.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "request_guards.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "services/node_service/recent_requests.h"
#include "session_store.h"
#include "setup_config.h"
#include "sign_in_client.h"
#include "static_files.h"
#include "web_templates.h"

namespace vt {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("app");
  return l;
}

// ---------------------------------------------------------------------------
// Small helpers

// Invalid UTF-8 bytes become U+FFFD, so that form text can go into JSON and logs.
std::string valid_utf8(const std::string& s) {
  if (text::is_valid_utf8(s)) return s;
  return Json::parse(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

std::string lower(std::string s) { return text::to_lower(s); }

// Host part of a Host header or URL authority: "[::1]:5001" -> "::1", "a:80" -> "a".
std::string host_only(const std::string& authority) {
  std::string h = lower(text::trim(authority));
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  if (std::count(h.begin(), h.end(), ':') > 1) return h;  // bare IPv6 address
  auto colon = h.find(':');
  if (colon != std::string::npos) h = h.substr(0, colon);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || text::ends_with(host, ".localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 written as four decimal parts
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::stringstream ss(host);
  std::string part;
  while (std::getline(ss, part, '.')) {
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
  }
  return parts == 4;
}

// The last value of a comma-separated forwarding header: the one our own proxy added.
std::string last_forwarded(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return "";
  std::string v = req.get_header_value(name);
  auto comma = v.rfind(',');
  return text::trim(comma == std::string::npos ? v : v.substr(comma + 1));
}

std::string client_address(const httplib::Request& req) {
  std::string fwd = last_forwarded(req, "X-Forwarded-For");
  return fwd.empty() ? req.remote_addr : fwd;
}

bool forwarded_https(const httplib::Request& req) {
  return lower(last_forwarded(req, "X-Forwarded-Proto")) == "https";
}

// The server library compresses with brotli at its slowest quality whenever a
// client offers it: the 1.8 MB Swagger UI script then takes tens of seconds.
// Removing "br" from Accept-Encoding leaves such clients gzip, which is fast.
void drop_brotli(httplib::Request& req) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end() || it->second.find("br") == std::string::npos) return;
  std::string kept;
  std::stringstream ss(it->second);
  std::string token;
  while (std::getline(ss, token, ',')) {
    std::string name = text::trim(token.substr(0, token.find(';')));
    if (lower(name) == "br") continue;
    if (!kept.empty()) kept += ", ";
    kept += text::trim(token);
  }
  it->second = kept;
}

// A file under `root` as it is, or the answer for a missing one.
void send_static(httplib::Response& res, const fs::path& root, const std::string& relative) {
  auto file = file_under(root, relative);
  if (!file) {
    res.status = 404;  // the error handler answers: a page for a browser, JSON for others
    return;
  }
  res.status = 200;
  res.set_content(std::move(file->content), file->content_type);
}

constexpr const char* kCookieName = "session";
// Notices of a browser without a session travel in this signed cookie.
constexpr const char* kNoticeCookie = "notice";

std::string cookie_from(const httplib::Request& req, const std::string& name = kCookieName) {
  // Several Cookie headers may arrive; each holds "a=b; c=d".
  auto count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::stringstream ss(header);
    std::string part;
    while (std::getline(ss, part, ';')) {
      part = text::trim(part);
      auto eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string current_time_text(std::chrono::system_clock::time_point t) {
  // English names whatever the user's locale: the C locale is the program's default.
  return timeutil::format_local(t, "%H:%M:%S %p \xE2\x80\xA2 %A, %B %d, %Y");
}

std::string find_app_dir() {
  auto has_templates = [](const fs::path& d) {
    std::error_code ec;
    return !d.empty() && fs::is_regular_file(d / "templates" / "login.html", ec);
  };
  std::vector<fs::path> candidates;
  if (auto v = env::get("NODE_HOST_APP_DIR"); v && !v->empty()) candidates.emplace_back(*v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path bin = ec ? fs::path() : exe.parent_path();
  // An installed program (PREFIX/bin) keeps its files in PREFIX/share/veltrane-desktop,
  // where the install rules put them.
  if (!bin.empty()) candidates.push_back(bin.parent_path() / "share" / "veltrane-desktop");
  fs::path d = bin;
  for (int i = 0; i < 3 && !d.empty(); ++i, d = d.parent_path()) candidates.push_back(d);
  candidates.push_back(fs::current_path(ec));
#ifdef VELTRANE_SOURCE_DIR
  // The checkout it was built from, only for a program still in its build tree
  // (BUILD/bin beside BUILD/CMakeCache.txt): a copy installed elsewhere must never
  // serve files of a checkout that may have changed or gone since.
  if (!bin.empty() && fs::is_regular_file(bin.parent_path() / "CMakeCache.txt", ec))
    candidates.emplace_back(VELTRANE_SOURCE_DIR);
#endif
  for (const auto& c : candidates)
    if (has_templates(c)) return c.string();
  return fs::current_path(ec).string();
}

// ---------------------------------------------------------------------------
// App

struct App::Impl {
  AppOptions options;
  server::Server server;
  AppContext context;
  std::unique_ptr<UsersRegistry> users;
  // Opened on first use, so that a node host that cannot bind its port
  // touches no file (run_app opens it once the port is bound).
  SessionStoreOptions session_options;
  mutable std::once_flag sessions_opened;
  mutable std::unique_ptr<SessionStore> session_store;
  SessionStore& sessions() const;
  std::unique_ptr<TemplateCache> templates;
  std::vector<std::string> allowed_hosts;  // lower-case host names from the setting
  std::vector<std::string> proxy_hosts;    // the setting's names only, without the bound address
  OriginAllowList node_api_origins{std::vector<std::string>{}};
  std::string status_body;

  explicit Impl(AppOptions opts);

  // --- request helpers
  bool host_allowed(const httplib::Request& req) const;
  bool origin_allowed(const httplib::Request& req) const;
  // Origin checks before any route; false when it has answered (403).
  bool cross_origin_guard(const httplib::Request& req, httplib::Response& res) const;
  std::optional<std::string> session_id(const httplib::Request& req) const;
  void set_cookie(const httplib::Request& req, httplib::Response& res, const std::string& name,
                  const std::string& value, bool clear = false);
  void flash(const httplib::Request& req, httplib::Response& res, const std::string& category,
             const std::string& message);
  std::optional<User> current_user(const httplib::Request& req) const;
  // Renders a template with the session's flashed messages (taken out) and `now`.
  void render(const httplib::Request& req, httplib::Response& res, const std::string& name,
              Json values, const std::vector<Flash>& now = {});
  void redirect(httplib::Response& res, const std::string& to, int status = 302);
  // Runs `page` for a signed-in user, else redirects to /login with a notice.
  void guarded(const httplib::Request& req, httplib::Response& res,
               const std::function<void(const User&)>& page);

  // --- routes
  void routes();
  void login_post(const httplib::Request& req, httplib::Response& res);
  Json page_values(const User& user) const;
  // The login page's values: the user name typed (kept after a failed
  // sign-in) and the sign-in settings still at their placeholder addresses.
  Json login_values(const std::string& username = "") const;
};

App::Impl::Impl(AppOptions opts) : options(std::move(opts)) {
  if (options.app_dir.empty()) options.app_dir = find_app_dir();
  if (!options.http) options.http = http::default_client();
  if (!options.clock) options.clock = real_clock();
  if (!options.launcher) options.launcher = proc::default_launcher();

  std::string initial = env::get_or("USERNAME", "admin");
  users = std::make_unique<UsersRegistry>(initial);

  SessionStoreOptions& store = session_options;
  store.secret = env::get_or("SECRET_KEY", "");
  if (store.secret.empty()) store.secret = get_config().get("SECRET_KEY", "");
  if (store.secret.empty())
    logger()->warn(
        "SECRET_KEY is not set: sessions are signed with a random secret for this run, "
        "so every sign-in ends when the node host stops");
  store.path = (fs::path(options.data_dir.empty() ? node_host_data_dir() : options.data_dir) /
                "sessions.sqlite3").string();
  store.expiry = session_expiry_setting();
  store.max_sessions = options.max_sessions;
  store.busy_wait = options.session_busy_wait;
  store.clock = options.clock;
  // Sessions of users this run's registry does not hold stay stored: they may
  // be another node host's on the same file, and here they open nothing (a
  // session must name the user its ID has in this run).
  templates = std::make_unique<TemplateCache>(fs::path(options.app_dir) / "templates");

  std::stringstream hosts(endpoints::setting("NODE_HOST_ALLOWED_HOSTS", ""));
  std::string h;
  while (std::getline(hosts, h, ',')) {
    h = host_only(h);
    if (!h.empty()) allowed_hosts.push_back(h);
  }
  proxy_hosts = allowed_hosts;
  node_api_origins = OriginAllowList::from_settings();
  std::string bound = host_only(options.bind_host);
  if (!bound.empty() && bound != "0.0.0.0" && bound != "::") allowed_hosts.push_back(bound);

  status_body = Json{{"status", "online"}, {"version", "1.0.0"}}.dump();

  context.app_dir = options.app_dir;
  context.data_dir = options.data_dir.empty() ? node_host_data_dir() : options.data_dir;
  context.recent_requests = std::make_shared<RecentRequests>(100);
  context.http = options.http;
  context.clock = options.clock;
  context.launcher = options.launcher;
  context.primary_node = options.primary_node;
  context.node_service = options.node_service;
  context.node_tasks = options.node_tasks;
  context.create_node_note = options.create_node_note;
  context.health = std::make_shared<NodeHostHealth>();
  context.signed_in_user = [this](const httplib::Request& req) -> std::optional<std::string> {
    auto u = current_user(req);
    if (!u) return std::nullopt;
    return u->username;
  };

  server::tune(server, options.max_body_bytes);
  server.set_keep_alive_max_count(1000);
  server.limits().workers = std::max<size_t>(options.threads, 2);
  // Node calls may wait minutes each: they never take the last workers, which
  // stay for pages and sign-in.
  server.limits().long_call_prefix = "/api/node/";
  server.limits().long_call_workers = server.limits().workers - std::max<size_t>(1, server.limits().workers / 8);
  routes();
  context.health->settings_loaded = true;
}

SessionStore& App::Impl::sessions() const {
  std::call_once(sessions_opened, [this] { session_store = std::make_unique<SessionStore>(session_options); });
  return *session_store;
}

bool App::Impl::host_allowed(const httplib::Request& req) const {
  if (!req.has_header("Host")) return true;  // HTTP/1.0 tools; browsers always send Host
  // A scheduler's probes name the address they reach (a pod's own IP); the
  // answers hold nothing a rebound page could use.
  if (req.path == "/healthz" || req.path == "/readyz") return true;
  std::string host = host_only(req.get_header_value("Host"));
  if (is_loopback_host(host)) return true;
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

// A sign-in form may only be posted by our own pages: a browser names the
// posting page's origin, which must be this server, port included (another
// port of the same host is another site), or a reverse proxy's host name.
bool App::Impl::origin_allowed(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  return same_origin(req.get_header_value("Origin"), req.get_header_value("Host"), proxy_hosts);
}

bool App::Impl::cross_origin_guard(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("Origin")) return true;  // not a browser's cross-origin request
  const std::string origin = req.get_header_value("Origin");
  if (is_node_api_path(req.path)) {
    if (!node_api_origins.allows(origin)) {
      logger()->warn("Refused a node API request from origin {}", origin);
      server::send_error(res, 403, "This origin may not use the node API; add it to NODE_HOST_ALLOWED_ORIGINS");
      return false;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    return true;
  }
  static const std::set<std::string> changing = {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (!changing.count(req.method) || origin_allowed(req)) return true;
  logger()->warn("Refused a {} {} request from origin {}", req.method, req.path, origin);
  server::send_error(res, 403,
                     req.path == "/login" ? "Sign-in is only accepted from this server's own login page"
                                          : "This route only accepts requests from this server's own pages");
  return false;
}

std::optional<std::string> App::Impl::session_id(const httplib::Request& req) const {
  std::string cookie = cookie_from(req);
  if (cookie.empty()) return std::nullopt;
  return sessions().verify(cookie);
}

void App::Impl::set_cookie(const httplib::Request& req, httplib::Response& res, const std::string& name,
                           const std::string& value, bool clear) {
  std::string cookie = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (clear) cookie += "; Max-Age=0";
  if (forwarded_https(req)) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  res.set_header("Cache-Control", "no-store");
}

// A signed-in browser keeps its notices in its session; any other gets them in
// a signed cookie, so that anonymous requests store nothing on the server.
void App::Impl::flash(const httplib::Request& req, httplib::Response& res, const std::string& category,
                      const std::string& message) {
  if (auto id = session_id(req); id && sessions().add_flash(*id, {category, message})) return;
  auto pending = sessions().open_flashes(cookie_from(req, kNoticeCookie));
  pending.push_back({category, message});
  set_cookie(req, res, kNoticeCookie, sessions().seal_flashes(pending));
}

std::optional<User> App::Impl::current_user(const httplib::Request& req) const {
  auto id = session_id(req);
  if (!id) return std::nullopt;
  auto data = sessions().get(*id);
  if (!data) return std::nullopt;
  auto user = users->find_by_id(data->user_id);
  // The ID must still name the person who signed in.
  if (!user || user->username != data->username) return std::nullopt;
  return user;
}

void App::Impl::render(const httplib::Request& req, httplib::Response& res, const std::string& name,
                       Json values, const std::vector<Flash>& now) {
  auto tmpl = templates->get(name);
  if (!tmpl) {
    logger()->error("{}", tmpl.error());
    server::send_error(res, 500, tmpl.error());
    return;
  }
  // Flashed messages are shown once: rendering takes them out of the session.
  std::vector<Flash> shown;
  if (auto id = session_id(req)) shown = sessions().take_flashes(*id);
  if (std::string carried = cookie_from(req, kNoticeCookie); !carried.empty()) {
    for (auto& f : sessions().open_flashes(carried)) shown.push_back(std::move(f));
    set_cookie(req, res, kNoticeCookie, "", true);
  }
  shown.insert(shown.end(), now.begin(), now.end());
  Json flashes = Json::array();
  for (const auto& f : shown) flashes.push_back({{"category", f.category}, {"message", f.message}});
  values["flashes"] = flashes;
  values["has_flashes"] = !flashes.empty();
  bool sandbox = !env::get_or("NODE_HOST_SANDBOX", "").empty();
  values["sandbox"] = sandbox;
  if (sandbox) values["sandbox_user"] = env::get_or("NODE_HOST_SANDBOX_USER", "");
  res.status = 200;
  res.set_content(tmpl->render(values), "text/html; charset=utf-8");
}

void App::Impl::redirect(httplib::Response& res, const std::string& to, int status) {
  res.status = status;
  res.set_header("Location", to);
}

void App::Impl::guarded(const httplib::Request& req, httplib::Response& res,
                        const std::function<void(const User&)>& page) {
  if (auto user = current_user(req)) {
    page(*user);
    return;
  }
  flash(req, res, "info", "Please sign in to open this page.");
  redirect(res, "/login");
}

Json App::Impl::page_values(const User& user) const {
  const auto now = options.clock->now();
  // The page's clock ticks on from the server's time, shown at the server's offset.
  return Json{{"current_time", current_time_text(now)},
              // As text: the template engine's numbers are too small for milliseconds since 1970.
              {"now_ms", std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count())},
              {"utc_offset_s", std::to_string(timeutil::machine_offset_at(now).count())},
              {"system_status", "Operational"},
              {"username", user.username}};
}

Json App::Impl::login_values(const std::string& username) const {
  Json values = {{"username", username}, {"has_username", !username.empty()}};
  const auto left = endpoints::sign_in_settings_left_at_defaults();
  values["services_unset"] = !left.empty();
  std::string names;
  for (const auto& name : left) names += (names.empty() ? "" : " and ") + name;
  values["unset_settings"] = names;
  values["unset_plural"] = left.size() > 1;
  return values;
}

void App::Impl::login_post(const httplib::Request& req, httplib::Response& res) {
  if (!origin_allowed(req)) {
    logger()->warn("Refused a sign-in form posted from another origin: {}", req.get_header_value("Origin"));
    server::send_error(res, 403, "Sign-in is only accepted from this server's own login page");
    return;
  }
  // The form body only: credentials in the URL's query would end up in
  // browser histories and proxy logs, so they are not read from there.
  httplib::Params form;
  if (text::starts_with(lower(req.get_header_value("Content-Type")), "application/x-www-form-urlencoded"))
    httplib::detail::parse_query_text(req.body, form);
  auto field = [&](const char* name) -> std::string {
    if (auto it = form.find(name); it != form.end()) return valid_utf8(it->second);
    if (req.has_file(name)) return valid_utf8(req.get_file_value(name).content);
    return "";
  };
  const std::string username = field("username");
  const std::string access_code = field("access_code");
  // A failed sign-in shows its message on the page it renders; it creates no session.
  auto fail = [&](const std::string& message) {
    render(req, res, "login.html", login_values(username), {{"error", message}});
  };
  if (username.empty() || access_code.empty()) {
    fail("Username and access code are required");
    return;
  }

  logger()->info("Attempting authentication for user: {}", username);
  SignInSettings settings{endpoints::enterprise_auth_base_url(), endpoints::brevane_credentials_base_url(),
                          options.auth_timeout};
  auto signed_in = sign_in(*options.http, settings, username, access_code);
  if (!signed_in) {
    fail(signed_in.error());
    return;
  }
  User user = users->get_or_add(username);
  // A fresh session ID at sign-in, so that an ID known before sign-in is worth nothing after it.
  SessionData data;
  auto old = session_id(req);
  if (old)
    if (auto previous = sessions().get(*old)) data = *previous;
  data.user_id = user.id;
  data.username = user.username;
  data.enterprise_token = signed_in->enterprise_token;
  data.person_token = signed_in->person_token;
  data.brevane_token = signed_in->brevane_token;
  data.person_info = signed_in->person_info;
  // Stored before anything else changes: a sign-in that cannot be kept (a
  // full disk) leaves the running credentials and the old session as they were.
  std::string id;
  try {
    id = sessions().create(data);
  } catch (const std::exception& e) {
    logger()->error("Cannot store the session of {}: {}", username, e.what());
    fail("Signed in, but this node host cannot store the session (" + std::string(e.what()) +
         "). Free some disk space and sign in again.");
    return;
  }
  if (old) sessions().remove(*old);
  // The three runtime credentials change together, so that a reader never
  // sees one person's token with another's ID.
  env::set_beside({{"USERNAME", username},
                  {"BREVANE_TOKEN", signed_in->brevane_token},
                  {"PERSON_ID", signed_in->person_id}});
  logger()->info("User {} authenticated successfully", username);
  set_cookie(req, res, kCookieName, sessions().cookie_value(id));
  redirect(res, "/listener");
}

void App::Impl::routes() {
  auto& srv = server;

  // No page may be framed by another site, nor any answer read as another type.
  srv.set_default_headers({{"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy", "frame-ancestors 'none'"},
                           {"X-Content-Type-Options", "nosniff"}});

  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req)) {
      logger()->warn("Refused a request for host {} from {}", req.get_header_value("Host"),
                        client_address(req));
      server::send_error(res, 403, "This host name is not allowed; add it to NODE_HOST_ALLOWED_HOSTS");
      return httplib::Server::HandlerResponse::Handled;
    }
    drop_brotli(const_cast<httplib::Request&>(req));  // the request object itself is not const
    if (!cross_origin_guard(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (req.method == "OPTIONS") {  // CORS preflight (listed origins only, see above), no credentials
      res.status = 204;
      if (res.has_header("Access-Control-Allow-Origin")) {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        std::string asked = req.get_header_value("Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked);
        res.set_header("Access-Control-Max-Age", "600");
        // Chrome asks before a public page may reach a loopback server.
        if (lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true")
          res.set_header("Access-Control-Allow-Private-Network", "true");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // A browser asking for a page gets a page, with a way back; API clients
    // (which do not ask for HTML) keep the JSON answer.
    if (res.status == 404 && req.method == "GET" && lower(req.get_header_value("Accept")).find("text/html") != std::string::npos) {
      if (auto page = templates->get("not_found.html")) {
        res.set_content(page->render(Json{{"path", valid_utf8(req.path)}}), "text/html; charset=utf-8");
        return;
      }
    }
    std::string message;
    switch (res.status) {
      case 400: message = "Bad request"; break;
      case 404: message = "Not found"; break;
      case 405: message = "Method not allowed"; break;
      case 413: message = "Request body too large"; break;
      case 414: message = "Request URI too long"; break;
      default: message = "HTTP error " + std::to_string(res.status);
    }
    server::send_error(res, res.status, message);
  });

  srv.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger()->error("Error while serving {} {}: {}", req.method, req.path, what);
    server::send_error(res, 500, options.debug ? "Internal server error: " + what : "Internal server error");
  });

  srv.Get("/", [this](const httplib::Request&, httplib::Response& res) { redirect(res, "/login"); });

  srv.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    render(req, res, "login.html", login_values());
  });
  srv.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { login_post(req, res); });

  srv.Get("/listener", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](const User& user) {
      logger()->info("User {} accessed the listener dashboard", user.username);
      Json values = page_values(user);
      values["nav_listener"] = true;
      values["stats"] = {{"active_users", 1234},    {"active_change", "+12%"},
                         {"server_load", "67%"},    {"load_change", "-5%"},
                         {"response_time", "42ms"}, {"response_change", "+8%"},
                         {"database_size", "1.2TB"}, {"db_change", "+2%"}};
      render(req, res, "listener.html", std::move(values));
    });
  });

  srv.Get("/computer_agent", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](const User& user) {
      logger()->info("User {} accessed the computer agent page", user.username);
      Json values = page_values(user);
      values["nav_computer_agent"] = true;
      render(req, res, "computer_agent.html", std::move(values));
    });
  });

  srv.Get("/logout", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](const User& user) {
      logger()->info("User {} logged out", user.username);
      // Ends the session (its stored tokens go with it); the runtime credentials stay.
      if (auto id = session_id(req)) sessions().remove(*id);
      set_cookie(req, res, kCookieName, "", true);
      redirect(res, "/login");
    });
  });

  auto to_swagger = [this](const httplib::Request&, httplib::Response& res) { redirect(res, "/swagger/"); };
  srv.Get("/docs", to_swagger);
  srv.Get("/api-docs", to_swagger);
  srv.Get("/swagger", [this](const httplib::Request&, httplib::Response& res) { redirect(res, "/swagger/", 308); });
  srv.Get("/swagger/", [this](const httplib::Request& req, httplib::Response& res) {
    render(req, res, "swagger.html", Json::object());
  });
  // The Swagger UI assets our page uses, installed from npm and served from
  // this machine. Only those: the package's own demo page (index.html and its
  // initializer) would load another site's API description and validator.
  srv.Get(R"(/swagger/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> kAssets = {"swagger-ui.css", "swagger-ui-bundle.js",
                                                  "swagger-ui-standalone-preset.js"};
    if (!kAssets.contains(req.matches[1].str())) {
      res.status = 404;  // the error handler writes the answer
      return;
    }
    send_static(res, fs::path(options.app_dir) / "node_modules" / "swagger-ui-dist", req.matches[1]);
  });
  srv.Get("/swagger.yaml", [this](const httplib::Request&, httplib::Response& res) {
    auto body = read_file(fs::path(options.app_dir) / "swagger.yaml");
    if (!body) {
      server::send_error(res, 404, "swagger.yaml not found");
      return;
    }
    res.set_content(std::move(*body), "text/yaml");
  });

  srv.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(status_body, "application/json");
  });

  srv.Get(R"(/static/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    send_static(res, fs::path(options.app_dir) / "static", req.matches[1]);
  });

  register_node_api_routes(srv, context);
  register_skill_routes(srv, context);
  register_dashboard_routes(srv, context);
  std::shared_ptr<StoreProbe> store;
  if (!env::get_or("SUPABASE_URL").empty() && !env::get_or("SUPABASE_ANON_KEY").empty()) {
    auto state = std::make_shared<SupabaseStateService>("", "", context.http, context.clock);
    store = std::make_shared<StoreProbe>([state] { return state->test_connection(); }, context.clock,
                                         std::chrono::seconds(30));
  }
  register_health_routes(srv, context, std::move(store));
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
App::~App() = default;
httplib::Server& App::server() { return impl_->server; }
AppContext& App::context() { return impl_->context; }
UsersRegistry& App::users() { return *impl_->users; }
SessionStore& App::sessions() { return impl_->sessions(); }
const std::string& App::app_dir() const { return impl_->options.app_dir; }

int run_app(const std::string& host, int port, bool debug, AppOptions options) {
  options.bind_host = host;
  options.debug = debug;
  if (!is_loopback_host(host_only(host)) && text::trim(endpoints::setting("NODE_HOST_ALLOWED_HOSTS", "")).empty())
    logger()->warn(
        "Listening on {} with NODE_HOST_ALLOWED_HOSTS empty: requests that name this machine by a host name "
        "(the cloud's node oracle, a reverse proxy) will be refused; list those names in NODE_HOST_ALLOWED_HOSTS",
        host);
  App app(std::move(options));
  if (!app.server().bind_to_port(host.c_str(), port)) {
    logger()->error("Cannot listen on {}:{}", host, port);
    print_line("❌ Cannot listen on " + host + ":" + std::to_string(port) + " (is another node host running?)");
    return 1;
  }
  app.sessions();  // opened now that the port is ours, so its warnings come at start
  open_node_api_journal(app.context(), host + "-" + std::to_string(port));
  print_line("✅ Node host running on http://" + host + ":" + std::to_string(port) + "/");
  logger()->info("Serving on http://{}:{} from {}", host, port, app.app_dir());
  // On SIGTERM or SIGINT the node host drains before the watcher ends the
  // children: the server goes on answering (node work with 503) meanwhile.
  const auto grace = node_api_settings_from_env().stop_grace;
  const auto drain = shutdown::add_hook([&app, grace] { drain_node_api(app.context(), grace); });
  const bool served = app.server().listen_after_bind();
  shutdown::remove_hook(drain);
  return served ? 0 : 1;
}

}  // namespace vt
