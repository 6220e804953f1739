#pragma once
// A TCP listener on the loopback address for the task runtime, and the
// streams it accepts.
//
// Guarantees:
// - The listener binds 127.0.0.1 only, at the port asked for (0: one the
//   system chooses), and nothing listens on any other address.
// - The listener is an Awaitable (common/task.hpp): it is ready once a
//   connection waits to be accepted, an accept would fail, or it was closed,
//   so `race`, `wait_until` and `until_cancelled` can wait on it; `take()`
//   accepts one connection or gives the failure. Nothing busy-waits: a
//   watcher thread of the listener sleeps in poll(2) and wakes the waiters.
// - close() (or dropping the listener) stops the listening before it
//   returns, even while a copy of the descriptor lives on (in a program
//   being started, until its exec): later connection attempts are refused,
//   and connections still queued and not yet accepted are reset.
// - Every descriptor is close-on-exec, so a started program never inherits a
//   listener or a connection. Writes never raise SIGPIPE.
// - A stream's read waits at most until the deadline it is given.
// Not guaranteed: several threads taking from one listener at once get the
// connections in no particular order; a stream is used by one thread at a
// time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "common/task.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

// One accepted (or connected) TCP connection, closed when dropped.
class TcpStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // A blocking connection to 127.0.0.1 at `port`.
  static std::expected<TcpStream, std::error_code> connect_loopback(std::uint16_t port);

  // Waits for bytes, the end of the peer's data, or `deadline`: the count
  // read, 0 at the end of the stream, std::errc::timed_out once the deadline
  // passed, or the system's error.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> into, TimePoint deadline);
  // Sends every byte (without SIGPIPE when the peer is gone).
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Ends our sending direction; the peer reads the end of the stream.
  std::expected<void, std::error_code> shutdown_write();

  int native_handle() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1 at `port`; 0 lets the system choose one.
  static std::expected<TcpListener, std::error_code> bind_loopback(std::uint16_t port = 0);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The bound port. REQUIRES: not moved from.
  std::uint16_t port() const;
  // Closes the socket; waiters wake and their take() fails. Idempotent.
  void close();

  // Awaitable. REQUIRES: not moved from.
  bool is_ready() const;
  TimePoint deadline() const { return TimePoint::max(); }
  void watch(detail::Waker& w) const;
  void unwatch(detail::Waker& w) const;
  // Waits for a connection and accepts it; a closed listener gives EBADF.
  std::expected<TcpStream, std::error_code> take();
  std::expected<TcpStream, std::error_code> accept() { return take(); }

  int native_handle() const;

 private:
  struct State;
  explicit TcpListener(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace zb::common
