/*
 * Numbers users from 1 and finds them by name or by ID. The map serves lookups by name and the
 * vector lookups by ID; get_or_add extends both under one lock, which keeps them in step. Copies
 * of a registry share one Impl.
 */
#include "users_registry.h"

#include <map>
#include <mutex>
#include <vector>

namespace vt {

struct UsersRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::string, User> by_name;  // guarded by mutex
  std::vector<std::string> names;       // index = id - 1; guarded by mutex
};

UsersRegistry::UsersRegistry(const std::string& initial_username) : impl_(std::make_shared<Impl>()) {
  get_or_add(initial_username);
}

User UsersRegistry::get_or_add(const std::string& username) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_name.find(username);
  if (it != impl_->by_name.end()) return it->second;
  // The size is read before the insert: with two users held, the next gets ID 3 and lands at
  // names[2].
  User u{static_cast<int>(impl_->by_name.size()) + 1, username};
  impl_->by_name.emplace(username, u);
  impl_->names.push_back(username);
  return u;
}

std::optional<User> UsersRegistry::find_by_id(int id) const {
  std::lock_guard lock(impl_->mutex);
  // The lower bound is tested first, because a negative id cast to size_t would become huge.
  if (id < 1 || static_cast<size_t>(id) > impl_->names.size()) return std::nullopt;
  return User{id, impl_->names[static_cast<size_t>(id) - 1]};
}

std::optional<User> UsersRegistry::find(const std::string& username) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_name.find(username);
  if (it == impl_->by_name.end()) return std::nullopt;
  return it->second;
}

size_t UsersRegistry::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->by_name.size();
}

}  // namespace vt
