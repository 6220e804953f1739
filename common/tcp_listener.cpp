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

#include "common/result.hpp"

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

struct Listening {
  UniqueFd socket;  // non-blocking, so that an accept never waits
  std::uint16_t port = 0;
};

zb::Result<Listening, std::error_code> listen_loopback(std::uint16_t port) {
  Listening l{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), 0};
  if (!l.socket.valid()) return std::unexpected(last_error());
  sockaddr_in a = loopback(port);
  if (::bind(l.socket.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::unexpected(last_error());
  if (::listen(l.socket.get(), SOMAXCONN) != 0) return std::unexpected(last_error());
  socklen_t len = sizeof a;
  if (::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(last_error());
  l.port = ntohs(a.sin_port);
  return l;
}

// A program being started on another thread holds a copy of every
// descriptor until its exec closes it; shutting the socket down stops the
// listening itself, whoever still holds it.
void stop_and_close(UniqueFd& listening_socket) {
  if (!listening_socket.valid()) return;
  ::shutdown(listening_socket.get(), SHUT_RDWR);
  listening_socket.reset();
}

}  // namespace

zb::Result<TcpStream, std::error_code> TcpStream::connect_loopback(std::uint16_t port) {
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

zb::Result<std::size_t, std::error_code> TcpStream::read_some(std::span<char> into, TimePoint deadline) {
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

zb::Result<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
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

zb::Result<void, std::error_code> TcpStream::shutdown_write() {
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

zb::Result<TcpListener, std::error_code> TcpListener::bind_loopback(std::uint16_t port) {
  auto listening = listen_loopback(port);
  if (!listening) return std::unexpected(listening.error());
  auto state = std::make_unique<State>();
  state->socket = std::move(listening->socket);
  state->port = listening->port;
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
  stop_and_close(s_->socket);
}

bool TcpListener::is_ready() const {
  std::lock_guard lk(s_->m_);
  return s_->ready || s_->closed;
}

void TcpListener::watch(detail::Waker& w) const { s_->watch(w); }
void TcpListener::unwatch(detail::Waker& w) const { s_->unwatch(w); }

zb::Result<TcpStream, std::error_code> TcpListener::take() {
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

// One accepted connection and its reader.
struct ConnectionServer::Open {
  UniqueFd fd;
  TimePoint deadline;
  Reader reader;
};

namespace {

// Writes what the peer takes at once, shuts our direction down, runs the
// follow-up. Failures change nothing: the peer has gone or will see the end.
void deliver(int fd, ConnectionServer::Answer& answer) {
  std::string_view bytes = answer.bytes;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  if (answer.then) answer.then();
}

enum class ReadEnd { more, done };

// One read of a connection fed to its reader; done when the connection is
// to be closed (answered, or not to be answered at all).
ReadEnd read_once(int fd, ConnectionServer::Reader& reader, std::string& piece) {
  ssize_t got;
  do {
    got = ::recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::more : ReadEnd::done;
  const bool ended = got == 0;
  auto answer = reader(std::string_view(piece.data(), static_cast<std::size_t>(got)), ended);
  if (answer) {
    deliver(fd, *answer);
    return ReadEnd::done;
  }
  return ended ? ReadEnd::done : ReadEnd::more;
}

}  // namespace

zb::Result<std::shared_ptr<ConnectionServer>, std::error_code> ConnectionServer::bind_loopback(Limits limits,
                                                                                                std::uint16_t port) {
  auto listening = listen_loopback(port);
  if (!listening) return std::unexpected(listening.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(last_error());
  limits.max_open = std::max<std::size_t>(limits.max_open, 1);
  limits.read_piece = std::max<std::size_t>(limits.read_piece, 1);
  return std::shared_ptr<ConnectionServer>(
      new ConnectionServer(limits, std::move(listening->socket), std::move(wake), listening->port));
}

ConnectionServer::ConnectionServer(Limits limits, UniqueFd socket, UniqueFd wake, std::uint16_t port)
    : limits_(limits), port_(port), wake_(std::move(wake)), socket_(std::move(socket)) {}

ConnectionServer::~ConnectionServer() {
  std::lock_guard lk(m_);
  stop_and_close(socket_);
}

bool ConnectionServer::listening() const {
  std::lock_guard lk(m_);
  return !stopped_;
}

void ConnectionServer::stop_listening() {
  std::lock_guard lk(m_);
  if (stopped_) return;
  stopped_ = true;
  // The socket stays open until run() sees the flag, so that it is never
  // closed under a poll of it.
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void ConnectionServer::accept_waiting(std::vector<Open>& open, const NewReader& new_reader, std::string& piece,
                                      TimePoint& paused_until) {
  // A few at a time, so that a flood of connections cannot keep the open
  // ones from being read.
  for (std::size_t accepted = 0; accepted < limits_.max_open;) {
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Anything but an empty queue (out of descriptors, say) is left for a
      // while; the open connections are served meanwhile.
      if (errno != EAGAIN && errno != EWOULDBLOCK) paused_until = Clock::now() + limits_.accept_pause;
      return;
    }
    ++accepted;
    Open connection{UniqueFd(fd), Clock::now() + limits_.read_limit, new_reader()};
    // A request sent right after the connect is often here already.
    if (read_once(fd, connection.reader, piece) == ReadEnd::done) continue;
    if (open.size() >= limits_.max_open) open.erase(open.begin());
    open.push_back(std::move(connection));
  }
}

void ConnectionServer::run(const NewReader& new_reader) {
  std::vector<Open> open;  // in the order of their accepts, so of their deadlines
  std::vector<pollfd> fds;
  std::string piece(limits_.read_piece, '\0');
  TimePoint paused_until = TimePoint::min();
  bool listener_open = true;
  for (;;) {
    if (listener_open && !listening()) {
      std::lock_guard lk(m_);
      stop_and_close(socket_);
      listener_open = false;
    }
    const TimePoint now = Clock::now();
    // Checked before any read: a peer that keeps trickling bytes is still
    // cut off at its limit.
    std::erase_if(open, [&](const Open& c) { return c.deadline <= now; });
    if (!listener_open && open.empty()) return;

    fds.clear();
    const bool accepting = listener_open && now >= paused_until;
    if (listener_open) fds.push_back({wake_.get(), POLLIN, 0});
    if (accepting) fds.push_back({socket_.get(), POLLIN, 0});
    const std::size_t first_open = fds.size();
    for (const Open& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
    TimePoint until = open.empty() ? TimePoint::max() : open.front().deadline;
    if (listener_open && !accepting) until = std::min(until, paused_until);

    const int n = ::poll(fds.data(), fds.size(), poll_timeout(until));
    if (n < 0 && errno != EINTR) {
      // Nothing to wait with: end as a stop would, without reading on.
      std::lock_guard lk(m_);
      stopped_ = true;
      stop_and_close(socket_);
      return;
    }
    if (n <= 0) continue;

    // Reads first, then accepts, so that an accept beyond the limit never
    // closes a connection whose request has just arrived.
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[first_open + i].revents == 0) continue;
      if (read_once(open[i].fd.get(), open[i].reader, piece) == ReadEnd::done) open[i].fd.reset();
    }
    std::erase_if(open, [](const Open& c) { return !c.fd.valid(); });
    if (accepting && fds[1].revents != 0 && listening()) accept_waiting(open, new_reader, piece, paused_until);
  }
}

}  // namespace zb::common
