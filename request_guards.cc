/*
 * Parses origins into a normal form and decides from it whether a request may pass. parse_origin
 * reduces the text to scheme, host and port, and to_text writes these back, so that two spellings
 * of one origin compare equal as strings. The allow-list stores such strings and also admits
 * loopback hosts; same_origin compares against the Host header and a list of extra hosts instead.
 * A text that does not parse matches nothing, except under the allow-list's "*".
 */
#include "request_guards.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>

#include "config/cloud_endpoints.h"
#include "platform/text.h"
#include "setup_config.h"

namespace vt {

namespace {

struct Origin {
  std::string scheme;
  std::string host;  // lower-case; IPv6 without brackets
  std::string port;  // "" for the scheme's default
};

// Fills out from the lower-cased text: an https origin for Node.:0443/x loses its path, the final
// dot and the leading zero, then 443 is dropped as the default, leaving the host node and an empty
// port. On false, out may be partly filled and must not be used.
bool parse_origin(std::string_view text, Origin& out) {
  std::string s = text::to_lower(text::trim(text));
  auto sep = s.find("://");
  if (sep == std::string::npos) return false;
  out.scheme = s.substr(0, sep);
  if (out.scheme != "http" && out.scheme != "https") return false;
  std::string authority = s.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Before an @ stands user information, not the host, so a text such as localhost@node is refused
  // rather than split.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string port;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  while (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  if (out.host.empty() || out.host.find_first_of(" \t,;") != std::string::npos) return false;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  if ((out.scheme == "http" && port == "80") || (out.scheme == "https" && port == "443")) port.clear();
  out.port = port;
  return true;
}

std::string to_text(const Origin& o) {
  // Unbracketed hosts are cut at their first colon, so a colon here means an IPv6 address and the
  // brackets go back on.
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return o.scheme + "://" + host + (o.port.empty() ? "" : ":" + o.port);
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || text::ends_with(host, ".localhost")) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  // Any IPv4 address starting with 127 is loopback; the shift finds that octet once the value is
  // in host byte order.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Separates at blanks and commas alike: "a, b,,c" gives a, b and c, without empty items.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::stringstream ss(text);
  while (ss >> item) {
    std::stringstream parts(item);
    std::string part;
    while (std::getline(parts, part, ','))
      if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

std::string normalize_origin(std::string_view origin) {
  Origin o;
  return parse_origin(origin, o) ? to_text(o) : "";
}

OriginAllowList::OriginAllowList(const std::vector<std::string>& origins) {
  for (const auto& entry : origins) {
    if (text::trim(entry) == "*") {
      any_ = true;
      continue;
    }
    std::string o = normalize_origin(entry);
    if (!o.empty() && std::find(origins_.begin(), origins_.end(), o) == origins_.end()) origins_.push_back(o);
  }
}

OriginAllowList OriginAllowList::from_settings() {
  std::vector<std::string> entries = {endpoints::setting("BREVANE_BASE_URL", kDefaultBrevaneBaseUrl),
                                      endpoints::brevane_default_base_url(),
                                      endpoints::brevane_credentials_base_url(),
                                      endpoints::enterprise_auth_base_url()};
  for (auto& e : split_list(endpoints::setting("NODE_HOST_ALLOWED_ORIGINS", ""))) entries.push_back(e);
  return OriginAllowList(entries);
}

bool OriginAllowList::allows(std::string_view origin) const {
  if (any_) return true;
  Origin o;
  if (!parse_origin(origin, o)) return false;
  if (is_loopback(o.host)) return true;
  return std::find(origins_.begin(), origins_.end(), to_text(o)) != origins_.end();
}

bool same_origin(std::string_view origin, std::string_view host_header, const std::vector<std::string>& extra_hosts) {
  Origin o;
  if (!parse_origin(origin, o)) return false;
  std::string host = text::trim(host_header);
  if (!host.empty()) {
    std::string own = to_text(o);
    // A Host header has no scheme, so both are tried: node:443 matches an https origin for node
    // through the https form, which drops the port.
    for (const char* scheme : {"http://", "https://"})
      if (normalize_origin(scheme + host) == own) return true;
  }
  if (is_loopback(o.host)) return false;  // another port of this machine is another site's page
  // Compared with the normalised host, so entries match only in lower case and without port or
  // brackets.
  return std::find(extra_hosts.begin(), extra_hosts.end(), o.host) != extra_hosts.end();
}

bool is_node_api_path(std::string_view path) {
  // The prefix is ten characters long; a shorter path yields a shorter piece and does not match.
  return path == "/api/status" || path.substr(0, 10) == "/api/node/";
}

}  // namespace vt
