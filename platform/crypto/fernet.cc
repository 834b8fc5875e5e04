#include "platform/crypto/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>

namespace vt::crypto {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void set_error(std::string* error, const char* text) {
  if (error) *error = text;
}

std::string encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t quad_pad = last ? pad : 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (k >= 4 - quad_pad) {
        v <<= 6;
        continue;
      }
      int d = table[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (quad_pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (quad_pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

bool hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) != nullptr &&
         len == kMacSize;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-CBC with PKCS7 padding in either direction; nullopt on any failure
// (a wrong padding when decrypting included).
std::optional<std::string> aes_cbc(bool encrypt, const std::array<unsigned char, 16>& key, const unsigned char* iv,
                                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  std::string out(input.size() + kBlock, '\0');
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return std::nullopt;
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

std::optional<Fernet> Fernet::from_key(std::string_view key, std::string* error) {
  auto raw = base64url_decode(key);
  if (!raw || raw->size() != 32) {
    set_error(error, "Fernet key must be 32 url-safe base64-encoded bytes.");
    return std::nullopt;
  }
  Fernet f;
  std::copy(raw->begin(), raw->begin() + 16, f.signing_key_.begin());
  std::copy(raw->begin() + 16, raw->end(), f.encryption_key_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return f;
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) return "";
  return base64url_encode(raw);
}

std::optional<std::string> Fernet::encrypt(std::string_view plaintext, std::string* error) const {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    set_error(error, "random generator failed");
    return std::nullopt;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return encrypt_at(plaintext, static_cast<std::uint64_t>(now), iv, error);
}

std::optional<std::string> Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                                              const std::array<unsigned char, 16>& iv, std::string* error) const {
  auto ciphertext = aes_cbc(true, encryption_key_, iv.data(), plaintext);
  if (!ciphertext) {
    set_error(error, "AES encryption failed");
    return std::nullopt;
  }
  std::string token;
  token.reserve(kHeaderSize + ciphertext->size() + kMacSize);
  token += static_cast<char>(kVersion);
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xff);
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  token += *ciphertext;
  unsigned char mac[kMacSize];
  if (!hmac_sha256(signing_key_, token, mac)) {
    set_error(error, "HMAC failed");
    return std::nullopt;
  }
  token.append(reinterpret_cast<const char*>(mac), kMacSize);
  return base64url_encode(token);
}

// The decoded token with its signature checked; errors name the kind of damage
// without echoing the token.
std::optional<std::string> Fernet::verified_payload_(std::string_view token, std::string* error) const {
  auto data = base64url_decode(token);
  if (!data) {
    set_error(error, "Invalid token: not URL-safe Base64");
    return std::nullopt;
  }
  if (data->size() < kHeaderSize + kBlock + kMacSize ||
      static_cast<unsigned char>((*data)[0]) != kVersion) {
    set_error(error, "Invalid token: too short or wrong version");
    return std::nullopt;
  }
  std::string_view signed_part(data->data(), data->size() - kMacSize);
  unsigned char mac[kMacSize];
  if (!hmac_sha256(signing_key_, signed_part, mac) ||
      CRYPTO_memcmp(mac, data->data() + signed_part.size(), kMacSize) != 0) {
    set_error(error, "Invalid token: signature does not match");
    return std::nullopt;
  }
  return data;
}

std::optional<std::string> Fernet::decrypt(std::string_view token, std::string* error) const {
  auto data = verified_payload_(token, error);
  if (!data) return std::nullopt;
  std::string_view body(data->data() + kHeaderSize, data->size() - kHeaderSize - kMacSize);
  if (body.size() % kBlock != 0) {
    set_error(error, "Invalid token: ciphertext is not whole blocks");
    return std::nullopt;
  }
  auto plain = aes_cbc(false, encryption_key_, reinterpret_cast<const unsigned char*>(data->data() + 9), body);
  if (!plain) {
    set_error(error, "Invalid token: bad padding");
    return std::nullopt;
  }
  return plain;
}

std::optional<std::uint64_t> Fernet::timestamp_of(std::string_view token) const {
  auto data = verified_payload_(token, nullptr);
  if (!data) return std::nullopt;
  std::uint64_t ts = 0;
  for (int k = 1; k <= 8; ++k) ts = (ts << 8) | static_cast<unsigned char>((*data)[static_cast<std::size_t>(k)]);
  return ts;
}

}  // namespace vt::crypto
