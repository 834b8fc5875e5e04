/*
 * Checks request framing on plain strings first, then the whole server over real loopback sockets.
 * The framing tests feed bytes to a RequestFramer and compare its state, rewritten request and
 * error status. The socket tests share a fixture that starts a Server with a few small routes, and
 * they talk to it through raw sockets where exact bytes or timing matter and through httplib's
 * client elsewhere. Handlers that block until a flag is set let a test pin workers down and watch
 * how the others behave. A test sets its limits and time-outs before calling start(), since they
 * are read there.
 */
#include "platform/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/http_framing.h"
#include "tests/test_support.h"

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using State = RequestFramer::State;

// ---------------------------------------------------------------------------
// Framing, without sockets

struct Framed {
  State state;
  std::string request;  // normalised, when complete
  // Stays 0 unless the framer refused the input.
  int status = 0;
  std::string rest;     // bytes left for the next request
};

// Feeds input to a new framer and reports where it ended up. The default limits are 1024 bytes of
// head and 100 of body, which the case table below is written around. With byte_by_byte the loop
// stops at the first state other than kNeedMore, so bytes after a complete request are never fed
// and do not show up in rest.
Framed frame(std::string input, FramingLimits limits = {1024, 100}, bool byte_by_byte = false) {
  RequestFramer framer(limits);
  std::string in;
  State state = State::kNeedMore;
  if (byte_by_byte) {
    for (char c : input) {
      in += c;
      // The same string is passed each time because feed() takes it by reference and removes what
      // it has used; whatever it leaves stays in front of the next byte.
      state = framer.feed(in);
      if (state != State::kNeedMore) break;
    }
  } else {
    in = input;
    state = framer.feed(in);
  }
  // The request is asked for only when complete; in the other states the result holds an empty
  // string, which is what the table expects there.
  return {state, state == State::kComplete ? framer.request() : "", framer.error_status(), in};
}

// Runs each case through the framer and compares the state, the normalised request and the status.
// A complete request comes out with one plain Content-Length whatever framing it arrived with, so
// the code behind the framer has a single form to read.
TEST(RequestFramer, NormalisesTheFramingOrRefusesBeforeReadingTheBody) {
  struct Case {
    std::string name;
    std::string input;
    State state;
    std::string request;  // expected normalised request, or ""
    int status;
  };
  const std::string big(200, 'x');
  // Chunk sizes are hexadecimal, and the body limit is 100. Size 65 is 101 bytes, one too many,
  // and is refused from the size line alone. Sizes 32 and 33 are 50 and 51 bytes: each fits, but
  // their sum of 101 does not. The long request line has 2005 bytes and no line end, so the
  // 1024-byte head limit has to act before the head is finished.
  const std::vector<Case> cases = {
      {"declared length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcNEXT", State::kComplete,
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 0},
      {"no length at all: an empty body, at once", "POST /a HTTP/1.1\r\nHost: h\r\n\r\n", State::kComplete,
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0},
      {"chunked, with extension and trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       State::kComplete, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde", 0},
      {"expect header dropped", "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
       State::kComplete, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nz", 0},
      {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", State::kComplete,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0},
      {"body still coming", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", State::kNeedMore, "", 0},
      {"declared length past the limit, no body sent", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n",
       State::kRefused, "", 413},
      {"huge declared length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999999999\r\n\r\n", State::kRefused,
       "", 413},
      {"chunk past the limit, its data not sent", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n",
       State::kRefused, "", 413},
      {"chunks adding up past the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'a') + "\r\n33\r\n",
       State::kRefused, "", 413},
      {"length and chunked together", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kRefused, "", 400},
      {"two different lengths", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       State::kRefused, "", 400},
      {"length not a number", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\n", State::kRefused, "", 400},
      {"other transfer coding", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::kRefused,
       "", 501},
      {"compressed body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
       State::kRefused, "", 415},
      {"folded header line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", State::kRefused, "", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\n", State::kRefused, "", 400},
      {"bare line feed inside the head", "GET / HTTP/1.1\r\nHost: h\r\nX: a\nContent-Length: 5\r\n\r\n", State::kRefused, "",
       400},
      {"bad chunk size", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::kRefused, "", 400},
      {"head past its limit", "GET /" + std::string(2000, 'a'), State::kRefused, "", 431},
      // What the standard refuses, since parsers in front of us may read it otherwise.
      {"chunk extension ending in a bare LF",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x\nabc\r\n0\r\n\r\n", State::kRefused,
       "", 400},
      {"chunk extension with a quoted value",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3 ; x = \"a;b\"\r\nabc\r\n0\r\n\r\n",
       State::kComplete, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 0},
      {"chunk size followed by junk",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n", State::kRefused, "",
       400},
      {"bare LF inside a trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\nX: 2\r\n\r\n", State::kRefused, "",
       400},
      {"tab in the request line", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused, "", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused, "", 400},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", State::kRefused, "", 400},
      {"version not HTTP/d.d", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", State::kRefused, "", 400},
      {"control byte in a header value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", State::kRefused, "",
       400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", State::kRefused, "", 400},
      {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", State::kRefused, "", 400},
      {"two Host headers", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", State::kRefused, "", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", State::kRefused, "", 400},
      {"HTTP/1.0 without Host is fine", "GET / HTTP/1.0\r\n\r\n", State::kComplete,
       "GET / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 0},
      {"Host with a port and an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", State::kComplete,
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 0\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways must give the same result, because TCP may split a request at any byte. A framer
    // that judged a line before its end had arrived would pass the first round and fail the
    // second.
    for (bool byte_by_byte : {false, true}) {
      Framed f = frame(c.input, {1024, 100}, byte_by_byte);
      EXPECT_EQ(f.state, c.state);
      EXPECT_EQ(f.request, c.request);
      EXPECT_EQ(f.status, c.status);
    }
  }
  // Relies on the case with NEXT after its body staying first in the table. It is fed whole, since
  // byte by byte the loop would stop at the end of the body and leave nothing over.
  EXPECT_EQ(frame(cases[0].input).rest, "NEXT");
}

// Covers the interim 100 answer: take_continue() reports that the client is waiting for it, and
// must do so once, and only for a body that will be accepted.
TEST(RequestFramer, AsksForContinueOncePerRequestWithABody) {
  RequestFramer framer({1024, 100});
  std::string in = "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(framer.feed(in), State::kNeedMore);
  EXPECT_TRUE(framer.take_continue());
  // Taking the flag clears it, so a caller that asks after each feed() does not send the interim
  // answer twice.
  EXPECT_FALSE(framer.take_continue());
  in = "ok";
  // The string now holds the body alone, so completing here shows that the framer kept the head
  // from the first call.
  EXPECT_EQ(framer.feed(in), State::kComplete);
  // Readies the framer for another request, as on a kept connection. The next one declares 200
  // bytes against a limit of 100, so it is refused on its head.
  framer.reset();
  in = "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 200\r\n\r\n";
  EXPECT_EQ(framer.feed(in), State::kRefused);
  EXPECT_FALSE(framer.take_continue()) << "a refused body is never invited";
}

// ---------------------------------------------------------------------------
// The server over sockets

// A raw client socket to 127.0.0.1:port.
class RawClient {
 public:
  // Opens the connection at once. A failure is not thrown but kept for connected(), which a test
  // can assert on.
  explicit RawClient(int port, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Set after connect(), so these bound the later sends and receives. They keep a test from
    // hanging when the server neither answers nor closes.
    timeval tv{timeout_seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Loops because one call may take only part of the data. It returns false on an error, a
  // time-out or a connection the server has closed, which some tests expect.
  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the peer closes or the time-out passes without a byte.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A close, an error and a time-out all end here with the bytes so far, so the caller cannot
      // tell them apart. On a connection that stays open this waits out the full time-out, which
      // is why most requests read this way carry Connection: close.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Reads the status of the first answer in the text, or gives -1 when it does not begin like an
// HTTP/1.1 status line. The prefix is 9 characters long, so the code sits at positions 9 to 11 and
// at least 12 are needed. Later pipelined answers have to be searched for in the text.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Server::Limits limits = {}, int keep_alive_seconds = kKeepAliveSeconds) {
    // Limits left at the default of 64 workers become 4, so that a few clients can occupy them
    // all. Another value, such as 1, is kept.
    if (limits.workers == Server::Limits{}.workers) limits.workers = 4;
    server_ = std::make_unique<Server>(limits);
    // Comes before the setters below so that the time-outs chosen here are the ones that stand.
    tune(*server_, 64 * 1024);
    server_->set_keep_alive_timeout(keep_alive_seconds);
    server_->set_read_timeout(30, 0);
    server_->set_write_timeout(write_timeout_s_, 0);
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 256 KiB is four times the 64 KiB of unread answers the server tolerates, so one such
      // answer is enough to cross that mark.
      res.set_content(std::string(256 * 1024, 'b'), "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      send_json(res, 200, {{"bytes", req.body.size()}});
    });
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    // Runs until released, as a node call answered in the same request does.
    server_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++holding_;
      // At most 2000 sleeps of 5 ms, so about 10 seconds: a test that fails before setting
      // release_ still gets its worker back. Sleeping uses no processor time, which marks this
      // request as waiting and not computing.
      for (int i = 0; i < 2000 && !release_; ++i) std::this_thread::sleep_for(5ms);
      --holding_;
      res.set_content("held", "text/plain");
    });
    // Computes until released.
    server_->Get("/spin", [this](const httplib::Request&, httplib::Response& res) {
      ++holding_;
      const auto until = std::chrono::steady_clock::now() + 20s;
      // Never sleeps, so the thread stays busy on a core, unlike /hold. The 20 second limit ends
      // it if the test never releases it.
      while (!release_ && std::chrono::steady_clock::now() < until) {
      }
      --holding_;
      res.set_content("spun", "text/plain");
    });
    runner_ = std::make_unique<BackgroundServer>(*server_);
    port_ = runner_->start();
    // A fatal assertion leaves only this function, not the test that called it, so a test goes on
    // after a failed start.
    ASSERT_GT(port_, 0);
  }
  // Stops the server while the fixture is still whole: the handlers use holding_ and release_,
  // which are destroyed before runner_. The pointer is null when the test never got as far as
  // starting a server.
  void TearDown() override {
    if (runner_) runner_->stop();
  }
  httplib::Result get_hello() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(5, 0);
    cli.set_connection_timeout(5, 0);
    return cli.Get("/hello");
  }

  std::unique_ptr<Server> server_;
  // Declared after server_ so that it is destroyed first, as it holds a reference to that server.
  std::unique_ptr<BackgroundServer> runner_;
  int port_ = -1;
  // Read by start(), so a test that wants another value sets it before that call.
  time_t write_timeout_s_ = 10;
  std::atomic<int> holding_{0};
  std::atomic<bool> release_{false};
};

TEST_F(ServerTest, ChunkedBodyPastTheLimitGets413AndTheRestIsNotKept) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 2 MiB in 16 KiB chunks against a 64 KiB limit; the server may stop reading
  // (and close) before all of it is sent.
  const std::string chunk = "4000\r\n" + std::string(16 * 1024, 'a') + "\r\n";
  // Hex 4000 is 16384, so four chunks fill the 65536-byte limit exactly and the fifth goes past
  // it. A failed send just ends the loop, since the server may already have closed.
  for (int i = 0; i < 128 && c.send(chunk); ++i) {
  }
  std::string answer = c.read_all();
  EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("message":"Request body too large")"), std::string::npos);

  // Under the limit, chunked bodies still reach the route whole.
  RawClient ok(port_);
  ASSERT_TRUE(ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  std::string whole = ok.read_all();
  EXPECT_EQ(status_of(whole), 200);
  EXPECT_NE(whole.find(R"({"bytes":11})"), std::string::npos) << whole;
}

TEST_F(ServerTest, PostWithoutBodyOrLengthIsAnsweredByTheRouteAtOnce) {
  start();
  // As `curl -X POST` sends it. The library read such a body until its read
  // time-out (30 s here); this client waits 5 s at most.
  RawClient c(port_, 5);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer = c.read_all();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find(R"({"bytes":0})"), std::string::npos) << answer;
}

TEST_F(ServerTest, SlowHeadersHoldNoWorkerAndTimeOut) {
  Server::Limits limits;
  limits.header_timeout = 1500ms;
  start(limits);
  // Far more trickling connections than workers (4).
  std::vector<std::unique_ptr<RawClient>> slow;
  // Each head lacks its closing blank line, so none of these requests is ever complete.
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  for (auto& s : slow) s->send("X-Slow: 1\r\n");
  auto r = get_hello();
  ASSERT_TRUE(r) << "the server did not answer while slow clients held connections";
  EXPECT_EQ(r->status, 200);
  // A head not finished within the time-out is answered 408 and closed.
  std::string answer = slow.front()->read_all();
  EXPECT_EQ(status_of(answer), 408) << answer;
}

// A request that reaches an idle connection just as its keep-alive time runs
// out is answered, not lost with the connection; and clients are told the
// time so that they close first.
TEST_F(ServerTest, AnIdleConnectionWithARequestWaitingIsServedNotClosed) {
  Server::Limits limits;
  limits.workers = 1;  // held by /hold, so the late request waits past the idle deadline
  limits.standing_workers = 1;
  start(limits, 1);
  RawClient idle(port_);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  char buf[4096];
  // The connection is kept open, so reading until it closes would wait for the idle close; this
  // stops once the body has arrived.
  while (first.find("\r\n\r\nhi") == std::string::npos) {
    ssize_t n = ::recv(idle.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << first;
    first.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(first.find("Keep-Alive: timeout=1"), std::string::npos) << first;
  RawClient holder(port_);
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The second request must not be sent before the only worker is inside /hold, or it could be
  // answered straight away and prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return holding_ == 1; }, 5s));
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);  // the idle deadline passes while the request waits
  release_ = true;
  std::string answer = idle.read_all();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos) << answer;
  EXPECT_EQ(status_of(holder.read_all()), 200);
}

TEST_F(ServerTest, ServeBytesRunsPipelinedRequestsThroughTheRoutes) {
  start();
  std::string out = server_->serve_bytes(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
  EXPECT_EQ(status_of(out), 200);
  EXPECT_NE(out.find("\r\n\r\nhi"), std::string::npos);
  EXPECT_NE(out.find(R"({"bytes":3})"), std::string::npos);
  // The third request declares far more than 64 KiB and sends no body, so its refusal has to come
  // from the head alone.
  EXPECT_NE(out.find("HTTP/1.1 413 "), std::string::npos) << out;
}

// A connection is served by the worker that accepts it when its request came
// with it; otherwise, and between requests on a kept connection, it waits in
// the epoll set like any other.
TEST_F(ServerTest, ConnectionsServedOnAcceptingAlsoWaitForLaterRequests) {
  start();
  RawClient quiet(port_, 5);  // connects, and only later sends
  RawClient kept(port_, 5);
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  char buf[4096];
  while (first.find("\r\n\r\nhi") == std::string::npos) {
    ssize_t n = ::recv(kept.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no answer to the first request: " << first;
    first.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(status_of(first), 200);
  // Gives the worker time to finish with the kept connection, so that its next request arrives
  // while it is waiting.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(quiet.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (RawClient* c : {&kept, &quiet}) {
    const std::string answer = c->read_all();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos) << answer;
  }
}

// A refusal quotes the client's header; bytes that are not UTF-8 there once
// ended the whole process (found by fuzzing the request path).
TEST_F(ServerTest, RefusalQuotingBytesThatAreNotUtf8IsAnsweredAndTheServerLives) {
  start();
  RawClient c(port_, 5);
  // The byte 0xff never occurs in valid UTF-8. The altered word is no longer a known transfer
  // coding, hence 501 below.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chun\xff\xffked\r\n\r\n0\r\n\r\n"));
  const std::string answer = c.read_all();
  EXPECT_EQ(status_of(answer), 501) << answer;
  EXPECT_NE(answer.find("\"status\":\"error\""), std::string::npos) << answer;
  auto r = get_hello();
  ASSERT_TRUE(r) << "the server is gone";
  EXPECT_EQ(r->status, 200);
}

// Two workers stand free. A request that runs long does not count as free, so
// each held one makes another start, up to the most allowed (4 here); the
// extra workers end once idle.
TEST_F(ServerTest, HeldRequestsMakeWorkersStartUpToTheCapAndTheyEndWhenIdle) {
  Server::Limits limits;
  limits.standing_workers = 2;
  limits.spare_idle = 300ms;
  start(limits);
  ASSERT_TRUE(testing::eventually([&] { return server_->worker_count() == 2; }, 10s));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  auto hold = [&] {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(30, 0);
      auto r = cli.Get("/hold");
      if (r && r->status == 200) ++answered;
    });
  };
  hold();
  // One worker is held and two must stand free, so three run.
  EXPECT_TRUE(testing::eventually([&] { return holding_ == 1 && server_->worker_count() == 3; }, 10s))
      << "one held request leaves two workers free";
  // Five requests now want a worker and the cap is 4.
  for (int i = 0; i < 4; ++i) hold();
  EXPECT_TRUE(testing::eventually([&] { return holding_ == 4; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holding_, 4) << "the fifth request must wait for a worker";
  EXPECT_EQ(server_->worker_count(), 4u);
  // Must come before the joins, or each client would wait until its handler gives up by itself.
  // The fifth request then gets a worker, so all five are answered.
  release_ = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 5);
  EXPECT_TRUE(testing::eventually([&] { return server_->worker_count() == 2; }, 10s));
  auto r = get_hello();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Requests of the long-call kind (node calls) never take the last workers:
// past their share they are refused at once, and other requests are answered
// while they run.
TEST_F(ServerTest, LongCallsLeaveWorkersForEveryOtherRequest) {
  Server::Limits limits;
  limits.long_call_prefix = "/hold";
  limits.long_call_workers = 2;
  start(limits);
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(30, 0);
      auto r = cli.Get("/hold");
      if (r && r->status == 200) ++answered;
      if (r && r->status == 503 && r->get_header_value("Retry-After") == "1") ++refused;
    });
  }
  // Two of the four calls fill the share and the other two are turned away while those still run,
  // so two workers remain for /hello.
  EXPECT_TRUE(testing::eventually([&] { return holding_ == 2 && refused == 2; }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  auto r = get_hello();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "a page waited for the node calls";
  EXPECT_EQ(holding_, 2);
  release_ = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 2);
}

// A pipelining client that never reads its answers holds no worker while they
// wait, and is closed once the write time-out passes.
TEST_F(ServerTest, AClientThatLeavesAnswersUnreadHoldsNoWorkerAndIsClosed) {
  Server::Limits limits;
  limits.workers = 1;
  limits.standing_workers = 1;
  write_timeout_s_ = 3;
  start(limits);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  // Set before connecting, so that the small window applies from the start and unread answers pile
  // up on the server's side.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string requests;
  // Forty answers of 256 KiB make 10 MiB, meant to be far more than the sockets hold.
  for (int i = 0; i < 40; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);  // its answers fill the socket
  auto r = get_hello();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The bound lies below the 3 second write time-out, so the answer cannot have come merely
  // because the unread client was closed.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "the only worker waited on a client that never reads";
  // The client inside get_hello() is gone once that call returns, so the unread connection is the
  // one left to count.
  EXPECT_TRUE(testing::eventually([&] { return server_->connection_count() == 0; }, 8s))
      << "the unread connection stays open";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s) << "closed before its write time-out";
  ::close(fd);
}

// A request that computes (or a worker waiting its turn for a core) starts no
// worker: another would only share the same cores.
TEST_F(ServerTest, ARequestThatComputesStartsNoWorker) {
  Server::Limits limits;
  limits.standing_workers = 1;
  start(limits);
  ASSERT_TRUE(testing::eventually([&] { return server_->worker_count() == 1; }, 10s));
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    auto r = cli.Get("/spin");
    EXPECT_TRUE(r && r->status == 200);
  });
  ASSERT_TRUE(testing::eventually([&] { return holding_ == 1; }, 10s));
  // The reaper looks every 5 ms while a request runs.
  std::this_thread::sleep_for(300ms);
  // Up to 4 workers are allowed here, so it is not the cap that keeps the count at one.
  EXPECT_EQ(server_->worker_count(), 1u);
  release_ = true;
  client.join();
}

}  // namespace
}  // namespace vt::server
