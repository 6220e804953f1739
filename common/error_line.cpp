#include "common/error_line.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zb::common {

namespace {

// 0 or errno. Partial writes go on from where they stopped.
int write_all(std::string_view text) {
  constexpr char kLineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&kLineFeed), 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

void write_error_line(std::string_view text) noexcept {
  const int saved_errno = errno;
  // A pipe without a reader raises SIGPIPE in the writing thread; held back
  // here and taken away again, so that it cannot end the program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) == 0;
  sigset_t pending;
  const bool was_pending = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  const int error = write_all(text);

  if (masked) {
    if (error == EPIPE && !was_pending) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  errno = saved_errno;
}

}  // namespace zb::common
