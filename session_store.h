#pragma once
// Server-side sessions of the node host's sign-in. The browser holds only
// "<id>.<hmac(secret, id)>"; tokens and person_info stay on the server.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

struct Flash {
  std::string category;
  std::string message;
};

struct SessionData {
  int user_id = 0;  // 0: not signed in
  nlohmann::json enterprise_token;
  nlohmann::json person_token;
  nlohmann::json brevane_token;
  nlohmann::json person_info;
  std::vector<Flash> flashes;
};

class SessionStore {
 public:
  SessionStore(std::string secret, size_t capacity);
  ~SessionStore();

  std::string cookie_value(const std::string& id) const;
  // The session ID of a cookie value whose signature holds and whose session exists.
  std::optional<std::string> verify(const std::string& cookie) const;
  std::string create(SessionData data = {});
  std::optional<SessionData> get(const std::string& id) const;
  // Runs f on the session's data under the lock; false when the session is gone.
  bool update(const std::string& id, const std::function<void(SessionData&)>& f);
  void remove(const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `bytes` random bytes from the secure generator, as lower-case hex.
std::string random_hex(size_t bytes);

}  // namespace vt
