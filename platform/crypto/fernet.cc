#include "platform/crypto/fernet.h"

namespace vt::crypto {

std::optional<Fernet> Fernet::from_key(std::string_view, std::string* error) {
  if (error) *error = "not implemented";
  return std::nullopt;
}
std::string Fernet::generate_key() { return ""; }
std::optional<std::string> Fernet::encrypt(std::string_view, std::string*) const { return std::nullopt; }
std::optional<std::string> Fernet::encrypt_at(std::string_view, std::uint64_t, const std::array<unsigned char, 16>&,
                                              std::string*) const {
  return std::nullopt;
}
std::optional<std::string> Fernet::decrypt(std::string_view, std::string*) const { return std::nullopt; }
std::optional<std::uint64_t> Fernet::timestamp_of(std::string_view) const { return std::nullopt; }
std::optional<std::string> Fernet::verified_payload_(std::string_view, std::string*) const { return std::nullopt; }
std::string base64_encode(std::string_view) { return ""; }
std::optional<std::string> base64_decode(std::string_view) { return std::nullopt; }
std::string base64url_encode(std::string_view) { return ""; }
std::optional<std::string> base64url_decode(std::string_view) { return std::nullopt; }

}  // namespace vt::crypto
