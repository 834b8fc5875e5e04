#include "session_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace vt {

namespace {

std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("no secure random bytes available");
  return hex(buf.data(), buf.size());
}

struct SessionStore::Impl {
  Impl(std::string s, size_t c) : secret(std::move(s)), capacity(c) {}

  std::string mac(const std::string& id) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(id.data()), id.size(), out, &len);
    return hex(out, len);
  }

  struct Entry {
    SessionData data;
    std::list<std::string>::iterator position;
  };
  const std::string secret;
  const size_t capacity;
  mutable std::mutex mutex;
  std::list<std::string> order;                       // guarded by mutex
  std::unordered_map<std::string, Entry> sessions;    // guarded by mutex
};

SessionStore::SessionStore(std::string secret, size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(secret), capacity)) {}
SessionStore::~SessionStore() = default;

std::string SessionStore::cookie_value(const std::string& id) const { return id + "." + impl_->mac(id); }

std::optional<std::string> SessionStore::verify(const std::string& cookie) const {
  auto dot = cookie.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string id = cookie.substr(0, dot);
  std::string sig = cookie.substr(dot + 1);
  std::string want = impl_->mac(id);
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0)
    return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->sessions.count(id)) return std::nullopt;
  return id;
}

std::string SessionStore::create(SessionData data) {
  std::string id = random_hex(16);
  std::lock_guard lock(impl_->mutex);
  impl_->order.push_front(id);
  impl_->sessions[id] = {std::move(data), impl_->order.begin()};
  while (impl_->sessions.size() > impl_->capacity) {
    impl_->sessions.erase(impl_->order.back());
    impl_->order.pop_back();
  }
  return id;
}

std::optional<SessionData> SessionStore::get(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sessions.find(id);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second.data;
}

bool SessionStore::update(const std::string& id, const std::function<void(SessionData&)>& f) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sessions.find(id);
  if (it == impl_->sessions.end()) return false;
  impl_->order.splice(impl_->order.begin(), impl_->order, it->second.position);  // most recently used first
  f(it->second.data);
  return true;
}

void SessionStore::remove(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sessions.find(id);
  if (it == impl_->sessions.end()) return;
  impl_->order.erase(it->second.position);
  impl_->sessions.erase(it);
}

}  // namespace vt
