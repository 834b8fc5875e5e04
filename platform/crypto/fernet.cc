#include "platform/crypto/fernet.h"

// The SHA-256 block interface is marked deprecated in OpenSSL 3 but stays
// supported; it lets the HMAC key states be computed once per key.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

namespace vt::crypto {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = unsigned{in[i]} << 16;
    if (rest == 2) v |= unsigned{in[i + 1]} << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

struct DecodeTable {
  signed char value[256];
  explicit DecodeTable(const char* alphabet) {
    for (auto& v : value) v = -1;
    for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
  }
};

std::optional<std::string> decode(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  const std::size_t full = text.size() - (pad ? 4 : 0);  // quads without padding
  auto digit = [&](std::size_t k, bool& bad) {
    int d = table.value[static_cast<unsigned char>(text[k])];
    bad |= d < 0;
    return static_cast<unsigned>(d);
  };
  bool bad = false;
  for (std::size_t i = 0; i < full; i += 4) {
    unsigned v = (digit(i, bad) << 18) | (digit(i + 1, bad) << 12) | (digit(i + 2, bad) << 6) | digit(i + 3, bad);
    *o++ = static_cast<char>((v >> 16) & 0xff);
    *o++ = static_cast<char>((v >> 8) & 0xff);
    *o++ = static_cast<char>(v & 0xff);
  }
  if (pad) {
    std::size_t i = full;
    unsigned v = (digit(i, bad) << 18) | (digit(i + 1, bad) << 12);
    if (pad == 1) v |= digit(i + 2, bad) << 6;
    *o++ = static_cast<char>((v >> 16) & 0xff);
    if (pad == 1) *o++ = static_cast<char>((v >> 8) & 0xff);
  }
  if (bad) return std::nullopt;
  return out;
}

const DecodeTable& std_table() {
  static const DecodeTable t(kStd);
  return t;
}
const DecodeTable& url_table() {
  static const DecodeTable t(kUrl);
  return t;
}

// The cipher is fetched once per process and a context is kept per thread
// and direction; re-keying a context that already holds the cipher skips the
// reset and parameter parsing that would cost more than a short message.
const EVP_CIPHER* aes_algorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct ThreadCipher {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  bool has_cipher = false;
};

// AES-128-CBC with PKCS7 padding in either direction, appended to `out`;
// false on any failure (a wrong padding when decrypting included).
bool aes_cbc(bool encrypt, const std::array<unsigned char, 16>& key, const unsigned char* iv, std::string_view input,
             std::string& out) {
  thread_local ThreadCipher contexts[2];
  ThreadCipher& tc = contexts[encrypt ? 1 : 0];
  EVP_CIPHER_CTX* ctx = tc.ctx.get();
  if (!ctx || !aes_algorithm()) return false;
  if (EVP_CipherInit_ex2(ctx, tc.has_cipher ? nullptr : aes_algorithm(), key.data(), iv, encrypt ? 1 : 0,
                         nullptr) != 1) {
    tc.has_cipher = false;
    return false;
  }
  tc.has_cipher = true;
  const std::size_t start = out.size();
  out.resize(start + input.size() + kBlock);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return false;
  total = len;
  if (EVP_CipherFinal_ex(ctx, dst + total, &len) != 1) return false;
  total += len;
  out.resize(start + static_cast<std::size_t>(total));
  return true;
}

// A fresh IV from OpenSSL's generator. Drawing one block of 64 IVs per call
// of the generator costs a fraction of 64 calls; each IV is handed out once.
// A forked child discards what its parent had drawn (the fork count changes),
// so parent and child never share an IV.
std::atomic<unsigned> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool random_iv(std::array<unsigned char, 16>& iv) {
  static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)registered;
  struct Pool {
    std::array<unsigned char, 16 * 64> bytes{};
    std::size_t used = sizeof(bytes);
    unsigned generation = 0;
  };
  thread_local Pool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    pool.used = 0;
    pool.generation = generation;
  }
  std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), iv.size(), iv.begin());
  pool.used += iv.size();
  return true;
}

// The forgiving reading of Base64 that other applications sharing our keys
// and rows use (Python's base64 module): characters outside the alphabet, line
// breaks included, are skipped; a complete padding ends the data and whatever
// follows it is ignored; a "=" that cannot start a padding is skipped. Only a
// text that ends inside a quad fails.
std::optional<std::string> decode_loose(std::string_view text, const DecodeTable& table, bool url_safe) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int d = table.value[static_cast<unsigned char>(ch)];
    if (d < 0 && url_safe) d = std_table().value[static_cast<unsigned char>(ch)];
    if (d < 0) continue;
    const auto v = static_cast<unsigned>(d);
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out += static_cast<char>(((left << 2) | (v >> 4)) & 0xff);
        left = v & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>(((left << 4) | (v >> 2)) & 0xff);
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out += static_cast<char>(((left << 6) | v) & 0xff);
        quad_pos = 0;
    }
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> base64_decode_loose(std::string_view text) {
  return decode_loose(text, std_table(), false);
}
std::optional<std::string> base64url_decode_loose(std::string_view text) {
  return decode_loose(text, url_table(), true);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, std_table()); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, url_table()); }

// HMAC (RFC 2104) from SHA-256 states that have already absorbed the padded
// key, so that each token costs only its own blocks.
struct Fernet::MacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

bool Fernet::mac_(std::string_view data, unsigned char* out) const {
  if (!mac_key_) return false;
  SHA256_CTX state = mac_key_->inner;
  unsigned char inner_digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Update(&state, data.data(), data.size()) != 1 || SHA256_Final(inner_digest, &state) != 1) return false;
  state = mac_key_->outer;
  return SHA256_Update(&state, inner_digest, sizeof inner_digest) == 1 && SHA256_Final(out, &state) == 1;
}

Result<Fernet> Fernet::from_key(std::string_view key) {
  auto raw = base64url_decode_loose(key);
  if (!raw || raw->size() != 32) return Status::failure("Fernet key must be 32 url-safe base64-encoded bytes.");
  Fernet f;
  auto mac_key = std::make_shared<MacKey>();
  unsigned char pad[64];
  for (int fill : {0x36, 0x5c}) {
    std::memset(pad, fill, sizeof pad);
    for (std::size_t i = 0; i < 16; ++i) pad[i] ^= static_cast<unsigned char>((*raw)[i]);
    SHA256_CTX& state = fill == 0x36 ? mac_key->inner : mac_key->outer;
    SHA256_Init(&state);
    SHA256_Update(&state, pad, sizeof pad);
  }
  OPENSSL_cleanse(pad, sizeof pad);
  f.mac_key_ = std::move(mac_key);
  std::copy(raw->begin() + 16, raw->end(), f.encryption_key_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return f;
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) return "";
  return base64url_encode(raw);
}

Result<std::string> Fernet::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  if (!random_iv(iv)) return Status::failure("random generator failed");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return encrypt_at(plaintext, static_cast<std::uint64_t>(now), iv);
}

Result<std::string> Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                                       const std::array<unsigned char, 16>& iv) const {
  std::string token;
  token.reserve(kHeaderSize + plaintext.size() + kBlock + kMacSize);
  token += static_cast<char>(kVersion);
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xff);
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  if (!aes_cbc(true, encryption_key_, iv.data(), plaintext, token)) return Status::failure("AES encryption failed");
  unsigned char mac[kMacSize];
  if (!mac_(token, mac)) return Status::failure("HMAC failed");
  token.append(reinterpret_cast<const char*>(mac), kMacSize);
  return base64url_encode(token);
}

// The decoded token with its signature checked; errors name the kind of damage
// without echoing the token.
Result<std::string> Fernet::verified_payload_(std::string_view token) const {
  auto data = base64url_decode_loose(token);
  if (!data) return Status::failure("Invalid token: not URL-safe Base64");
  if (data->size() < kHeaderSize + kBlock + kMacSize ||
      static_cast<unsigned char>((*data)[0]) != kVersion) return Status::failure("Invalid token: too short or wrong version");
  std::string_view signed_part(data->data(), data->size() - kMacSize);
  unsigned char mac[kMacSize];
  if (!mac_(signed_part, mac) ||
      CRYPTO_memcmp(mac, data->data() + signed_part.size(), kMacSize) != 0) return Status::failure("Invalid token: signature does not match");
  return std::move(*data);
}

Result<std::string> Fernet::decrypt(std::string_view token) const {
  auto data = verified_payload_(token);
  if (!data) return data.status();
  std::string_view body(data->data() + kHeaderSize, data->size() - kHeaderSize - kMacSize);
  if (body.size() % kBlock != 0) return Status::failure("Invalid token: ciphertext is not whole blocks");
  std::string plain;
  if (!aes_cbc(false, encryption_key_, reinterpret_cast<const unsigned char*>(data->data() + 9), body, plain)) return Status::failure("Invalid token: bad padding");
  return plain;
}

std::optional<std::uint64_t> Fernet::timestamp_of(std::string_view token) const {
  auto data = verified_payload_(token);
  if (!data) return std::nullopt;
  std::uint64_t ts = 0;
  for (int k = 1; k <= 8; ++k) ts = (ts << 8) | static_cast<unsigned char>((*data)[static_cast<std::size_t>(k)]);
  return ts;
}

}  // namespace vt::crypto
