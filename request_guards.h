#pragma once
// Who may ask the node host what: the checks on a request's Origin that the
// web application runs before any route.
//
// - The node API takes prompts without sign-in, so a web page must not be able
//   to drive it: a request carrying an Origin that is not on the allow-list is
//   refused; requests without Origin (command-line clients, the cloud's node
//   oracle) pass. The list holds the loopback origins, the origins of the
//   configured cloud service URLs, and NODE_HOST_ALLOWED_ORIGINS.
// - The pages' own state-changing routes (sign-in, skills) accept a browser's
//   request only from the node host's own origin, port included.
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// "scheme://host[:port]" lower-cased, without a default port (80 for http,
// 443 for https) and without a trailing slash or path; "" when the text is not
// an http or https origin ("null", other schemes, garbage).
std::string normalize_origin(std::string_view origin);

class OriginAllowList {
 public:
  // `origins`: entries as written in the setting ("*" allows every origin).
  explicit OriginAllowList(const std::vector<std::string>& origins);
  // Loopback origins, the configured cloud URLs' origins and the setting's.
  static OriginAllowList from_settings();

  // True for a listed origin and for any http(s) origin on a loopback host.
  bool allows(std::string_view origin) const;
  const std::vector<std::string>& listed() const { return origins_; }

 private:
  std::vector<std::string> origins_;  // normalised
  bool any_ = false;
};

// True when a browser's Origin names the page's own server: same host and port
// as the Host header the request was sent with (scheme http, or https behind a
// proxy), or one of `extra_hosts` (host names a reverse proxy serves the node
// host under; any port).
bool same_origin(std::string_view origin, std::string_view host_header, const std::vector<std::string>& extra_hosts);

// True for the routes that answer other origins under the allow-list.
bool is_node_api_path(std::string_view path);

}  // namespace vt
