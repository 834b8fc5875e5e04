#pragma once
// Fernet tokens (the published format): version 0x80, 64-bit big-endian time
// stamp, 16-byte IV, AES-128-CBC ciphertext with PKCS7 padding, HMAC-SHA256 of
// all of that; the whole written in URL-safe Base64 with padding. The key is
// 32 bytes in URL-safe Base64: signing key first, encryption key second.
// A Fernet object holds only its key, so one object may be used from several
// threads at once. Nothing here throws.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vt::crypto {

class Fernet {
 public:
  // Fails when the key does not read (loosely, see base64url_decode_loose) as
  // 32 bytes.
  static Result<Fernet> from_key(std::string_view key);
  // A new random key in its text form (44 characters).
  static std::string generate_key();

  // The token text; fails only when the random generator or the cipher fails.
  Result<std::string> encrypt(std::string_view plaintext) const;
  // With a given time stamp and IV, for the published test vectors.
  Result<std::string> encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                                 const std::array<unsigned char, 16>& iv) const;
  // The plaintext of a token (read loosely, like keys), with no age limit;
  // fails for a token that is damaged, foreign (another key) or not a token.
  Result<std::string> decrypt(std::string_view token) const;
  // The time stamp of a token whose signature is valid.
  std::optional<std::uint64_t> timestamp_of(std::string_view token) const;

 private:
  Fernet() = default;
  Result<std::string> verified_payload_(std::string_view token) const;
  bool mac_(std::string_view data, unsigned char* out) const;

  // HMAC-SHA256 states after the padded signing key, computed once per key
  // and never changed, so copies and threads share them.
  struct MacKey;
  std::shared_ptr<const MacKey> mac_key_;
  std::array<unsigned char, 16> encryption_key_{};
};

// Base64 in both alphabets, always with "=" padding. Decoding is strict: any
// character outside the alphabet or wrong padding gives nullopt.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// The forgiving decoding of Python's base64 module, which the other
// applications that share keys and rows use: characters outside the alphabet
// (line breaks, blanks) are skipped, decoding stops after a complete padding,
// and only a text that ends inside a quad fails. The URL-safe form also takes
// "+" and "/". Keys and tokens are read this way, so that every key and token
// those applications accept works here too.
std::optional<std::string> base64_decode_loose(std::string_view text);
std::optional<std::string> base64url_decode_loose(std::string_view text);

}  // namespace vt::crypto
