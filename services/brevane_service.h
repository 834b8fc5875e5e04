#pragma once
// Client of the cloud service's secret store: the model and cloud keys a node
// runs with, and the log-in data of a person's plugins. It keeps no cache and
// only its base URL, so one instance is safely shared between threads; every
// call reads the token afresh (a sign-in between two calls changes the token
// of the second). Failures are logged and come back as nullopt; nothing throws.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/json_fwd.h"

namespace vt::http { class Client; }

namespace vt {

class BrevaneService {
 public:
  // Both fetches give up after this long; a time-out is a failure like any other.
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  // Reads the setting BREVANE_BASE_URL once, now.
  explicit BrevaneService(std::shared_ptr<http::Client> http = nullptr);

  // The environment's BREVANE_TOKEN when non-empty, else the setting (may be empty).
  std::string get_current_token() const;

  // The parsed JSON record, or nullopt on any failure (logged).
  std::optional<Json> get_plugin_secure_credentials(const std::string& person_id) const;
  // Sent to the second base URL of the service, not to base_url().
  std::optional<Json> get_node_secure_credentials(const std::string& node_id) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::optional<Json> fetch(const std::string& url, const std::string& error_prefix) const;

  std::string base_url_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace vt
