#include "common/capped_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

static_assert(AT_FDCWD == -100, "read_capped_file passes AT_FDCWD by value");

zb::Result<std::string, int> read_capped(int fd, std::size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::unexpected(EFBIG);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);

  // Sized from the stat; a file that grows meanwhile is read on, but never
  // past one byte beyond the cap, which is enough to tell it is too large.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > cap) return std::unexpected(EFBIG);
      bytes.resize(std::min(cap + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > cap) return std::unexpected(EFBIG);
  bytes.resize(filled);
  return bytes;
}

zb::Result<std::string, int> read_capped_at(int dir_fd, const std::filesystem::path& name, std::size_t cap,
                                            FinalLink links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd.valid()) return std::unexpected(errno);
  return read_capped(fd.get(), cap);
}

}  // namespace zb::common
