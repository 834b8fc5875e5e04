#pragma once
// The node host's local users: each name that signs in gets a small whole
// number ID, in the order of first sign-in, for as long as the process runs.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vt {

// One local user of the web server.
struct User {
  int id = 0;
  std::string username;
};

// Users registry: name -> User, in memory only. Entries are never removed or
// changed. Thread-safe: one lock guards the map, so concurrent first sign-ins
// of new names get distinct, consecutive IDs.
class UsersRegistry {
 public:
  explicit UsersRegistry(const std::string& initial_username);
  // The user of that name, added with the next ID when it is new.
  User get_or_add(const std::string& username);
  std::optional<User> find_by_id(int id) const;
  std::optional<User> find(const std::string& username) const;
  size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt
