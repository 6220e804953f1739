// The loopback listener and its streams: real sockets on 127.0.0.1.
#include "common/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/task_sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sockets.hpp"

namespace zb::common {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything that should happen at once; only a hang or a
// missed wake-up exceeds it.
constexpr auto kPatience = 10s;

TcpListener listening() {
  auto listener = TcpListener::bind_loopback();
  EXPECT_TRUE(listener) << listener.error().message();
  return std::move(*listener);
}

TcpStream connected(std::uint16_t port) {
  auto stream = TcpStream::connect_loopback(port);
  EXPECT_TRUE(stream) << stream.error().message();
  return std::move(*stream);
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string read_all(TcpStream& s) {
  std::string out;
  std::array<char, 256> buf;
  for (;;) {
    auto n = s.read_some(buf, Clock::now() + kPatience);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(TcpListener, ListensOnLoopbackAtAPortOfItsOwnAndCarriesBytesBothWays) {
  auto a = listening();
  auto b = listening();
  EXPECT_NE(a.port(), 0);
  EXPECT_NE(a.port(), b.port());

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(a.native_handle(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_TRUE(close_on_exec(a.native_handle()));

  auto client = connected(a.port());
  ASSERT_TRUE(wait_for(a, kPatience));
  auto server = a.take();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(close_on_exec(server->native_handle()));

  ASSERT_TRUE(client.write_all("GET /callback HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.shutdown_write());
  EXPECT_EQ(read_all(*server), "GET /callback HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server->write_all("answer"));
  ASSERT_TRUE(server->shutdown_write());
  EXPECT_EQ(read_all(client), "answer");
}

TEST(TcpListener, IsAnAwaitableThatRacesAndCancelledWaitsCanWaitOn) {
  auto listener = listening();
  // Nobody connects: the sleep wins, and nothing is ready afterwards.
  EXPECT_EQ(race(listener, Sleep(50ms)), 1);
  EXPECT_FALSE(listener.is_ready());

  // A connection made while a race waits wakes it.
  std::thread later([port = listener.port()] {
    sleep_for(50ms);
    auto c = TcpStream::connect_loopback(port);
    EXPECT_TRUE(c);
    sleep_for(200ms);
  });
  Signal never;
  EXPECT_EQ(race(listener, never), 0);
  EXPECT_TRUE(listener.take());
  later.join();

  // Each connection is ready once, and taken once.
  auto first = connected(listener.port());
  auto second = connected(listener.port());
  EXPECT_TRUE(listener.take());
  EXPECT_TRUE(listener.take());
  EXPECT_FALSE(wait_for(listener, 100ms));

  CancelFlag stop;
  std::thread stopper([stop] {
    sleep_for(50ms);
    stop.set();
  });
  auto cancelled = until_cancelled(stop, listener);
  stopper.join();
  EXPECT_FALSE(cancelled);
}

TEST(TcpListener, ClosingRefusesNewConnectionsResetsQueuedOnesAndWakesWaiters) {
  auto listener = listening();
  const std::uint16_t port = listener.port();
  auto queued = connected(port);  // in the queue, never accepted

  std::thread closer([&] {
    sleep_for(50ms);
    listener.close();
  });
  // A waiter blocked on the listener wakes, and its accept fails.
  wait(listener);
  closer.join();
  auto after_close = listener.take();
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), std::errc::bad_file_descriptor);

  auto refused = TcpStream::connect_loopback(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::connection_refused);

  std::array<char, 16> buf;
  auto got = queued.read_some(buf, Clock::now() + kPatience);
  EXPECT_TRUE(!got || *got == 0) << "a queued connection outlived its listener";

  listener.close();  // again: nothing happens
}

TEST(TcpListener, ClosingStopsTheListeningWhileACopyOfTheDescriptorLives) {
  // A program started on another thread holds such a copy until its exec.
  auto listener = listening();
  const std::uint16_t port = listener.port();
  UniqueFd copy(::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(copy.valid());
  auto queued = connected(port);
  listener.close();

  auto refused = TcpStream::connect_loopback(port);
  ASSERT_FALSE(refused) << "still listening through the copy";
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
  std::array<char, 16> buf;
  auto got = queued.read_some(buf, Clock::now() + kPatience);
  EXPECT_TRUE(!got || *got == 0) << "a queued connection outlived its listener";
}

TEST(TcpStream, ReadsEndAtTheDeadlineOrTheEndOfTheStream) {
  auto listener = listening();
  auto client = connected(listener.port());
  auto server = listener.take();
  ASSERT_TRUE(server);

  std::array<char, 16> buf;
  const auto before = Clock::now();
  auto silent = server->read_some(buf, before + 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), std::errc::timed_out);
  EXPECT_GE(Clock::now(), before + 200ms);

  // A deadline already passed still reads what is there.
  ASSERT_TRUE(client.write_all("x"));
  pollfd arrived{server->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  auto waiting = server->read_some(buf, before);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 1u);

  ASSERT_TRUE(client.shutdown_write());
  auto end = server->read_some(buf, Clock::now() + kPatience);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(TcpStream, WritingToAVanishedPeerFailsWithoutASignal) {
  auto listener = listening();
  auto client = std::make_optional(connected(listener.port()));
  auto server = listener.take();
  ASSERT_TRUE(server);
  // A reset instead of an orderly close: later sends fail with EPIPE or
  // ECONNRESET, which would raise SIGPIPE without MSG_NOSIGNAL.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();

  const std::string chunk(64 * 1024, 'x');
  zb::Result<void, std::error_code> sent;
  for (int i = 0; i < 64 && sent; ++i) sent = server->write_all(chunk);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error() == std::errc::broken_pipe || sent.error() == std::errc::connection_reset)
      << sent.error().message();
}

// A ConnectionServer on a thread of its own whose readers answer a line
// with "got " and the line, and record what they saw.
class LineServer {
 public:
  explicit LineServer(ConnectionServer::Limits limits) {
    auto bound = ConnectionServer::bind_loopback(limits);
    EXPECT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    serving_ = std::thread([this] {
      server_->run([this]() -> ConnectionServer::Reader {
        return [this, line = std::string()](std::string_view piece, bool ended) mutable
                   -> std::optional<ConnectionServer::Answer> {
          line.append(piece);
          if (!ended && line.find('\n') == std::string::npos) return std::nullopt;
          if (ended) ++ends_;
          return ConnectionServer::Answer{"got " + line, [this] { ++follow_ups_; }};
        };
      });
      done_ = true;
    });
  }
  ~LineServer() {
    server_->stop_listening();
    serving_.join();
  }
  ConnectionServer& operator*() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  bool done() const { return done_; }
  int ends() const { return ends_; }
  int follow_ups() const { return follow_ups_; }

 private:
  std::shared_ptr<ConnectionServer> server_;
  std::atomic<bool> done_ = false;
  std::atomic<int> ends_ = 0;
  std::atomic<int> follow_ups_ = 0;
  std::thread serving_;
};

TEST(ConnectionServer, AnswersEachConnectionByItsReaderThenRunsTheFollowUp) {
  LineServer server({.max_open = 4});
  const auto port = server.port();
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool end_after;  // shut our sending direction after the writes
    std::string answer;
  };
  const Case cases[] = {
      {"one write", {"hello\n"}, false, "got hello\n"},
      {"in pieces", {"he", "l", "lo", "\n"}, false, "got hello\n"},
      {"ended before a line end", {"hel"}, true, "got hel"},
      {"nothing before the end", {}, true, "got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connected(port);
    for (const auto& w : c.writes) ASSERT_TRUE(client.write_all(w));
    if (c.end_after) {
      ASSERT_TRUE(client.shutdown_write());
    }
    EXPECT_EQ(read_all(client), c.answer);
  }
  EXPECT_TRUE(zb::testing::eventually([&] { return server.follow_ups() == 4; }));
  EXPECT_EQ(server.ends(), 2);
}

TEST(ConnectionServer, ACrowdOfIdlePeersCostsNoThreadOrDescriptorEachAndKeepsNoNewcomerOut) {
  LineServer server({.max_open = 4, .read_limit = std::chrono::seconds(60)});
  const auto port = server.port();
  const auto threads = zb::testing::thread_count();
  std::vector<TcpStream> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connected(port));
  // An accept beyond the limit holds the newcomer a moment before it closes
  // the oldest, so the count is read once the crowd has been taken in.
  EXPECT_TRUE(zb::testing::eventually([&] {
    return zb::testing::accept_queue_length(port) == 0u && zb::testing::accepted_connections(port) <= 4u;
  })) << zb::testing::accepted_connections(port) << " held";
  EXPECT_EQ(zb::testing::thread_count(), threads);

  // A newcomer closes the oldest idle one and is answered at once.
  auto newcomer = connected(port);
  ASSERT_TRUE(newcomer.write_all("hi\n"));
  EXPECT_EQ(read_all(newcomer), "got hi\n");
  // The newest idle peers are the ones still open; the first is long closed.
  std::array<char, 8> buf;
  auto first = idle.front().read_some(buf, Clock::now() + kPatience);
  EXPECT_TRUE(first && *first == 0) << "the oldest idle peer was kept open";
  // The newcomer's end reaches us when the server shuts its side, a moment
  // before it closes the descriptor.
  EXPECT_TRUE(zb::testing::eventually([&] { return zb::testing::accepted_connections(port) <= 4u; }))
      << zb::testing::accepted_connections(port) << " held";
}

TEST(ConnectionServer, AConnectionWithoutARequestInTimeIsClosedUnanswered) {
  LineServer server({.read_limit = std::chrono::milliseconds(200)});
  // A peer that trickles bytes is cut off as surely as a silent one.
  auto silent = connected(server.port());
  auto trickling = connected(server.port());
  bool cut_off = false;
  for (const auto give_up = Clock::now() + kPatience; Clock::now() < give_up;) {
    if (!trickling.write_all("a")) {
      cut_off = true;
      break;
    }
    sleep_for(20ms);
  }
  EXPECT_TRUE(cut_off) << "the trickling peer was never closed";
  EXPECT_EQ(read_all(silent), "");
  EXPECT_EQ(server.follow_ups(), 0);
}

TEST(ConnectionServer, StoppingRefusesNewcomersAndStillServesTheAcceptedOnes) {
  LineServer server({});
  const auto port = server.port();
  auto accepted = connected(port);
  ASSERT_TRUE(zb::testing::eventually([&] { return zb::testing::accepted_connections(port) == 1; }));
  (*server).stop_listening();
  auto refused = TcpStream::connect_loopback(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
  EXPECT_FALSE(server.done()) << "ended before its open connection";

  ASSERT_TRUE(accepted.write_all("late\n"));
  EXPECT_EQ(read_all(accepted), "got late\n");
  EXPECT_TRUE(zb::testing::eventually([&] { return server.done(); }));
}

}  // namespace
}  // namespace zb::common
