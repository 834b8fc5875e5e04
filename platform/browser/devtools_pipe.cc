/*
 * Carries DevTools commands and their answers over one Unix stream socket, as JSON messages each
 * ended by a NUL byte. A Pipe must first listen and then accept one connection before send can
 * succeed. Incoming bytes gather in buffer_, take_messages moves the complete ones to messages_,
 * and wait sorts those into answers and events. Every descriptor is non-blocking, so waiting
 * happens in poll, bounded by the caller's deadline. Once the connection closes, it is not opened
 * again.
 */
#include "platform/browser/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/json_parse.h"

namespace vt::browser::devtools {
namespace {

using Clock = std::chrono::steady_clock;

// A message longer than this (a capture of a huge page) ends the pipe: the
// session goes on over the driver.
constexpr size_t kMaxMessageBytes = 64u << 20;

// Rounds up, so 0.3 ms left gives 1 and the result is 0 only once the deadline has passed, which
// callers read as time up. The cap of 60000 means a longer wait takes several polls.
int poll_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
}

}  // namespace

// With "abc" kept from before and "d", NUL, "ef" appended, `from` is 3: the NUL is found at 4,
// "abcd" goes out and "ef" stays. Starting at `from` spares a long message a fresh scan on each
// read.
void take_messages(std::string& buffer, size_t from, std::vector<Json>& out) {
  size_t start = 0;
  for (size_t end; (end = buffer.find('\0', from)) != std::string::npos; from = start = end + 1)
    out.push_back(parse_json(std::string_view(buffer).substr(start, end - start), false));
  buffer.erase(0, start);
}

std::unique_ptr<Pipe> Pipe::listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its closing NUL in sun_path.
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  // A socket file left at this path would make bind fail, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Pipe> p(new Pipe());
  p->path_ = path;
  p->listen_fd_ = fd;
  return p;
}

Pipe::~Pipe() {
  close_connection();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void Pipe::close_connection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Pipe::accept(Deadline deadline) {
  if (fd_ >= 0) return true;
  // The listening socket is gone after the first accept, so a closed connection cannot be
  // replaced.
  if (listen_fd_ < 0) return false;
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      fd_ = fd;
      // Only the one relay of this session connects.
      ::close(listen_fd_);
      listen_fd_ = -1;
      ::unlink(path_.c_str());
      return true;
    }
    // Accept is tried before the clock is read, so a connection already waiting is taken even when
    // the deadline has passed.
    if (errno != EAGAIN && errno != EINTR) return false;
    const int ms = poll_ms(deadline);
    if (ms <= 0) return false;
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
  }
}

long long Pipe::send(const std::string& method, const Json& params, const std::string& session, Deadline deadline) {
  if (fd_ < 0) return -1;
  const long long id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string bytes = message.dump();
  bytes.push_back('\0');
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int ms = n < 0 && errno == EAGAIN ? poll_ms(deadline) : 0;
    if (ms <= 0) {
      close_connection();  // a message cut short cannot be framed any more
      return -1;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, ms);
  }
  return id;
}

bool Pipe::read_some(Deadline deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int pr = ::poll(&p, 1, poll_ms(deadline));
  if (pr <= 0) return true;  // nothing yet (or EINTR): the caller looks at the time
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      close_connection();
      return false;
    }
    const size_t from = buffer_.size();
    buffer_.append(chunk, static_cast<size_t>(n));
    take_messages(buffer_, from, messages_);
    // Complete messages have left the buffer by now, so the limit applies to the unfinished one
    // alone.
    if (buffer_.size() > kMaxMessageBytes) {
      buffer_.clear();
      close_connection();
      return false;
    }
    // A chunk that was not filled means the socket is drained for now; a full one may have more
    // behind it.
    if (static_cast<size_t>(n) < sizeof chunk) return true;
  }
}

// The callback must not call wait or pump on this pipe, since both change messages_ while it is
// being walked here.
Pipe::Wait Pipe::wait(const std::vector<long long>& ids, std::map<long long, Json>& answers, Deadline deadline,
                      const std::function<bool(const Json&)>& on_event) {
  auto missing = [&] {
    return std::any_of(ids.begin(), ids.end(), [&](long long id) { return !answers.count(id); });
  };
  while (true) {
    for (size_t i = 0; i < messages_.size(); ++i) {
      Json& m = messages_[i];
      if (!m.is_object()) continue;
      if (m.contains("id")) {
        const long long id = m["id"].is_number_integer() ? m["id"].get<long long>() : -1;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) answers[id] = std::move(m);
      } else if (m.contains("method") && on_event && !on_event(m)) {
        // Stopping at index 2 of 5 drops the first three messages and leaves two for the next
        // call.
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return Wait::kStopped;
      }
    }
    messages_.clear();
    if (!missing()) return Wait::kAnswered;
    // Tested after the queue, so messages read before a close are still handed out.
    if (fd_ < 0) return Wait::kClosed;
    if (Clock::now() >= deadline) return Wait::kTimedOut;
    if (!read_some(deadline)) return Wait::kClosed;
  }
}

void Pipe::pump(const std::function<bool(const Json&)>& on_event) {
  std::map<long long, Json> none;
  if (fd_ >= 0) read_some(Clock::now());
  // With no ids nothing is missing, so wait returns after one pass over the queue.
  wait({}, none, Clock::now(), on_event);
}

}  // namespace vt::browser::devtools
