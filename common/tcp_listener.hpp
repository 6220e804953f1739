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
// - A ConnectionServer serves all the connections of its listener on one
//   thread, with at most a fixed number open at once, so neither a silent
//   peer nor a crowd of them costs a thread or a descriptor each, or keeps a
//   newer connection out for long.
// Not guaranteed: several threads taking from one listener at once get the
// connections in no particular order; a stream is used by one thread at a
// time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

// One accepted (or connected) TCP connection, closed when dropped.
class TcpStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // A blocking connection to 127.0.0.1 at `port`.
  static zb::Result<TcpStream, std::error_code> connect_loopback(std::uint16_t port);

  // Waits for bytes, the end of the peer's data, or `deadline`: the count
  // read, 0 at the end of the stream, std::errc::timed_out once the deadline
  // passed, or the system's error.
  zb::Result<std::size_t, std::error_code> read_some(std::span<char> into, TimePoint deadline);
  // Sends every byte (without SIGPIPE when the peer is gone).
  zb::Result<void, std::error_code> write_all(std::string_view bytes);
  // Ends our sending direction; the peer reads the end of the stream.
  zb::Result<void, std::error_code> shutdown_write();

  int native_handle() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1 at `port`; 0 lets the system choose one.
  static zb::Result<TcpListener, std::error_code> bind_loopback(std::uint16_t port = 0);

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
  zb::Result<TcpStream, std::error_code> take();
  zb::Result<TcpStream, std::error_code> accept() { return take(); }

  int native_handle() const;

 private:
  struct State;
  explicit TcpListener(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A loopback listener whose connections are read and answered on the one
// thread that runs it. Each connection gets a reader of its own, fed every
// piece that arrives; the reader's answer is written, the sending direction
// shut down, the answer's follow-up run, and the connection closed.
// - At most `max_open` connections are open at once. A connection accepted
//   beyond that closes the one accepted longest ago, unanswered: a peer
//   that is still silent by then is the likeliest idle one, and a crowd of
//   idle peers cannot keep a newer connection out.
// - A connection whose reader has not answered `read_limit` after its
//   accept, or whose read fails, is closed unanswered.
// - stop_listening() refuses later connection attempts and resets queued
//   ones before it returns; connections already accepted are still served.
class ConnectionServer {
 public:
  struct Limits {
    std::size_t max_open = 8;
    Duration read_limit = std::chrono::seconds(10);
    // After a failed accept, so that a lasting failure is no busy loop.
    Duration accept_pause = std::chrono::milliseconds(50);
    // The most bytes one read asks for.
    std::size_t read_piece = 2048;
  };

  struct Answer {
    // Written as far as the peer takes them at once; a peer that sent a
    // request has room for a small answer.
    std::string bytes;
    // Runs once the answer is out and the sending direction is shut down.
    std::move_only_function<void()> then;
  };
  // Called with each piece read, and once more with `ended` (and no bytes)
  // when the peer's data ends; none reads on.
  using Reader = std::move_only_function<std::optional<Answer>(std::string_view piece, bool ended)>;
  using NewReader = std::function<Reader()>;

  // Listens on 127.0.0.1 at `port`; 0 lets the system choose one.
  static zb::Result<std::shared_ptr<ConnectionServer>, std::error_code> bind_loopback(Limits limits,
                                                                                      std::uint16_t port = 0);

  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  ~ConnectionServer();

  std::uint16_t port() const { return port_; }
  // Serves until stop_listening() and then until every open connection has
  // ended. REQUIRES: called once.
  void run(const NewReader& new_reader);
  // From any thread; idempotent.
  void stop_listening();

 private:
  struct Open;
  ConnectionServer(Limits limits, UniqueFd socket, UniqueFd wake, std::uint16_t port);
  bool listening() const;
  void accept_waiting(std::vector<Open>& open, const NewReader& new_reader, std::string& piece,
                      TimePoint& paused_until);

  const Limits limits_;
  const std::uint16_t port_;
  UniqueFd wake_;  // eventfd: stop_listening() ends the wait of run()
  mutable std::mutex m_;
  UniqueFd socket_;        // the listening socket; closed by run() once stopped
  bool stopped_ = false;   // under m_
};

}  // namespace zb::common
