// The loopback listener and its streams: real sockets on 127.0.0.1.
#include "common/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/task.hpp"
#include "common/task_sync.hpp"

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
  sleep_for(50ms);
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
  std::expected<void, std::error_code> sent;
  for (int i = 0; i < 64 && sent; ++i) sent = server->write_all(chunk);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error() == std::errc::broken_pipe || sent.error() == std::errc::connection_reset)
      << sent.error().message();
}

}  // namespace
}  // namespace zb::common
