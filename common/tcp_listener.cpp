#include "common/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zb::common {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Milliseconds for poll(2) until `deadline`, rounded up so that a wait never
// ends before it; -1 for no deadline.
int poll_timeout(TimePoint deadline) {
  if (deadline == TimePoint::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

std::expected<TcpStream, std::error_code> TcpStream::connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  const sockaddr_in a = loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return TcpStream(std::move(fd));
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> into, TimePoint deadline) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) {
      // poll may wake a little early on a coarse clock; only a passed
      // deadline ends the read.
      if (Clock::now() >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
      continue;
    }
    const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (sent == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, std::error_code> TcpStream::shutdown_write() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(last_error());
  return {};
}

// The watcher thread polls the socket only while no readiness is pending, so
// a connection nobody has taken yet does not keep it spinning.
struct TcpListener::State : detail::Notifier {
  UniqueFd socket;  // non-blocking, so accept never waits under the lock
  UniqueFd stop;    // eventfd that ends the watcher's poll
  std::uint16_t port = 0;
  bool ready = false;   // under m_
  bool closed = false;  // under m_
  std::condition_variable rearm;
  std::thread watcher;

  void watch_socket() {
    for (;;) {
      {
        std::unique_lock lk(m_);
        rearm.wait(lk, [&] { return !ready || closed; });
        if (closed) return;
      }
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && fds[1].revents != 0) return;
      // Readable, an error on the socket, or poll itself failing: the taker
      // finds out which by accepting.
      std::lock_guard lk(m_);
      ready = true;
      notify_locked();
    }
  }
};

TcpListener::TcpListener(std::unique_ptr<State> state) : s_(std::move(state)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

std::expected<TcpListener, std::error_code> TcpListener::bind_loopback(std::uint16_t port) {
  auto state = std::make_unique<State>();
  state->socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->socket.valid()) return std::unexpected(last_error());
  sockaddr_in a = loopback(port);
  if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(last_error());
  if (::listen(state->socket.get(), SOMAXCONN) != 0) return std::unexpected(last_error());
  socklen_t len = sizeof a;
  if (::getsockname(state->socket.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected(last_error());
  state->port = ntohs(a.sin_port);
  state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop.valid()) return std::unexpected(last_error());
  try {
    state->watcher = std::thread([s = state.get()] { s->watch_socket(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return TcpListener(std::move(state));
}

std::uint16_t TcpListener::port() const { return s_->port; }

int TcpListener::native_handle() const {
  std::lock_guard lk(s_->m_);
  return s_->socket.get();
}

void TcpListener::close() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m_);
    if (s_->closed) return;
    s_->closed = true;
    s_->notify_locked();
  }
  s_->rearm.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(s_->stop.get(), &one, sizeof one);
  if (s_->watcher.joinable()) s_->watcher.join();
  std::lock_guard lk(s_->m_);
  // A program being started on another thread holds a copy of every
  // descriptor until its exec closes it; shutting the socket down stops the
  // listening itself, whoever still holds it.
  ::shutdown(s_->socket.get(), SHUT_RDWR);
  s_->socket.reset();
}

bool TcpListener::is_ready() const {
  std::lock_guard lk(s_->m_);
  return s_->ready || s_->closed;
}

void TcpListener::watch(detail::Waker& w) const { s_->watch(w); }
void TcpListener::unwatch(detail::Waker& w) const { s_->unwatch(w); }

std::expected<TcpStream, std::error_code> TcpListener::take() {
  for (;;) {
    wait(*this);
    std::lock_guard lk(s_->m_);
    if (s_->closed) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int fd = ::accept4(s_->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    s_->ready = false;
    s_->rearm.notify_one();
    if (fd >= 0) return TcpStream(UniqueFd(fd));
    // The peer gave up before we got to it, or another taker was faster.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
    return std::unexpected(std::error_code(error, std::system_category()));
  }
}

}  // namespace zb::common
