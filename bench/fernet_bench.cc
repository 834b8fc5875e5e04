// Fernet tokens per second, encrypting and decrypting, for
// 100 B, 1 KiB and 64 KiB messages; beside it Python's cryptography Fernet
// (Debian's /usr/bin/python3) measured in the same run, and the ceiling that
// `openssl speed` gives for one AES-128-CBC pass plus one HMAC-SHA256 pass.
// Usage: bench-fernet [seconds-per-measurement]. bench/fernet_bench.sh builds
// an optimised copy and runs it; a Debug build gives no useful numbers.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/command_line.h"
#include "platform/crypto/fernet.h"
#include "platform/process.h"

namespace {

// Rates are per second of CPU time, as `openssl speed` reports them, so that
// other work on a shared machine does not skew the comparison.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double rate(double seconds, F&& f) {
  std::size_t n = 0;
  const double start = cpu_seconds();
  while (cpu_seconds() - start < seconds) {
    for (int i = 0; i < 256; ++i) f();  // the CPU clock is a system call: read it seldom
    n += 256;
  }
  return static_cast<double>(n) / (cpu_seconds() - start);
}

// Bytes per second of one `openssl speed` algorithm at one block size.
std::optional<double> openssl_speed(const std::vector<std::string>& algo, std::size_t bytes, double seconds) {
  std::vector<std::string> args = {"speed", "-seconds", std::to_string(std::max(1, static_cast<int>(seconds))),
                                   "-bytes", std::to_string(bytes)};
  args.insert(args.end(), algo.begin(), algo.end());
  auto r = vt::proc::default_launcher()->run({"openssl", args}, std::chrono::seconds(60));
  if (r.exit_code != 0) return std::nullopt;
  std::istringstream in(r.out);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  auto k = last.rfind('k');
  auto sp = last.rfind(' ', k);
  if (k == std::string::npos || sp == std::string::npos) return std::nullopt;
  return std::atof(last.substr(sp + 1, k - sp - 1).c_str()) * 1000.0;
}

// Python's tokens per second: "enc dec" for each size, one line each.
std::vector<std::pair<double, double>> python_rates(const std::vector<std::size_t>& sizes, double seconds) {
  const char* script = R"(import sys, time
from cryptography.fernet import Fernet
secs = float(sys.argv[1])
f = Fernet(Fernet.generate_key())
def rate(fn):
    n, start = 0, time.process_time()
    while time.process_time() - start < secs:
        for _ in range(16): fn()
        n += 16
    return n / (time.process_time() - start)
for size in map(int, sys.argv[2:]):
    msg = b"x" * size
    tok = f.encrypt(msg)
    print(rate(lambda: f.encrypt(msg)), rate(lambda: f.decrypt(tok)))
)";
  std::vector<std::string> args = {"-c", script, std::to_string(seconds)};
  for (auto s : sizes) args.push_back(std::to_string(s));
  auto r = vt::proc::default_launcher()->run({"/usr/bin/python3", args}, std::chrono::seconds(600));
  std::vector<std::pair<double, double>> out;
  std::istringstream in(r.out);
  double e = 0, d = 0;
  while (in >> e >> d) out.emplace_back(e, d);
  if (r.exit_code != 0) std::fprintf(stderr, "python failed: %s\n", r.err.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  vt::cli::Options options("bench-fernet",
                           "Fernet tokens per second, encrypting and decrypting 100 B, 1 KiB and 64 KiB\n"
                           "messages, beside Python's cryptography Fernet and the `openssl speed` ceiling\n"
                           "measured in the same run (bench/fernet_bench.sh builds an optimised copy).");
  options.number_argument("SECONDS", "time of each measurement (default 1)", &seconds, 0.001, 3600);
  if (auto status = options.parse(argc, argv)) return *status;
  const std::vector<std::size_t> sizes = {100, 1024, 64 * 1024};
  auto f = vt::crypto::Fernet::from_key(vt::crypto::Fernet::generate_key());
  auto py = python_rates(sizes, seconds);

  std::puts(fmt::format("{:>7} | {:>12} {:>12} | {:>12} {:>12} | {:>12} | {:>7} {:>7} | {:>6}", "size", "enc/s",
                        "dec/s", "python enc", "python dec", "ceiling/s", "enc%", "dec%", "x py")
                .c_str());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string msg(sizes[i], 'x');
    const std::string token = *f->encrypt(msg);
    double enc = rate(seconds, [&] { (void)f->encrypt(msg); });
    double dec = rate(seconds, [&] { (void)f->decrypt(token); });
    // Encrypted bytes (PKCS7-padded) and signed bytes of one token.
    std::size_t padded = (sizes[i] / 16 + 1) * 16;
    std::size_t signed_bytes = 25 + padded;
    auto aes = openssl_speed({"-evp", "aes-128-cbc"}, padded, seconds);
    auto mac = openssl_speed({"-hmac", "sha256"}, signed_bytes, seconds);
    double ceiling = (aes && mac) ? 1.0 / (padded / *aes + signed_bytes / *mac) : 0.0;
    double py_enc = i < py.size() ? py[i].first : 0.0;
    double py_dec = i < py.size() ? py[i].second : 0.0;
    std::puts(fmt::format("{:>7} | {:>12.0f} {:>12.0f} | {:>12.0f} {:>12.0f} | {:>12.0f} | {:>6.0f}% {:>6.0f}% | {:>6.1f}",
                          sizes[i], enc, dec, py_enc, py_dec, ceiling, ceiling ? 100 * enc / ceiling : 0.0,
                          ceiling ? 100 * dec / ceiling : 0.0, py_enc ? enc / py_enc : 0.0)
                  .c_str());
  }
  return 0;
}
