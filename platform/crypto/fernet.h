#pragma once
// Fernet tokens (the published format): version 0x80, 64-bit big-endian time
// stamp, 16-byte IV, AES-128-CBC ciphertext with PKCS7 padding, HMAC-SHA256 of
// all of that; the whole written in URL-safe Base64 with padding. The key is
// 32 bytes in URL-safe Base64: signing key first, encryption key second.
// A Fernet object holds only its key, so one object may be used from several
// threads at once. Nothing here throws.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::crypto {

class Fernet {
 public:
  // nullopt with `error` set when the key is not URL-safe Base64 of 32 bytes.
  static std::optional<Fernet> from_key(std::string_view key, std::string* error = nullptr);
  // A new random key in its text form (44 characters).
  static std::string generate_key();

  // The token text; nullopt (with `error`) only when the random generator or
  // the cipher fails.
  std::optional<std::string> encrypt(std::string_view plaintext, std::string* error = nullptr) const;
  // With a given time stamp and IV, for the published test vectors.
  std::optional<std::string> encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                                        const std::array<unsigned char, 16>& iv,
                                        std::string* error = nullptr) const;
  // The plaintext of a token, with no age limit; nullopt with `error` for a
  // token that is damaged, foreign (another key) or not a token.
  std::optional<std::string> decrypt(std::string_view token, std::string* error = nullptr) const;
  // The time stamp of a token whose signature is valid.
  std::optional<std::uint64_t> timestamp_of(std::string_view token) const;

 private:
  Fernet() = default;
  std::optional<std::string> verified_payload_(std::string_view token, std::string* error) const;

  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

// Base64 in both alphabets, always with "=" padding. Decoding is strict: any
// character outside the alphabet or wrong padding gives nullopt.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vt::crypto
