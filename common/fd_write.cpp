/*
 * Retry loops around write and fsync that hand back the error as a value.
 */
#include "common/fd_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zb::common {

int write_all(int fd, std::string_view bytes, int wrote_nothing) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No errno comes with a zero return, and trying again could loop forever.
    if (n == 0) return wrote_nothing;
    // After 3 of 10 bytes, the next pass offers the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace zb::common
