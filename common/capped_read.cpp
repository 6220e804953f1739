#include "common/capped_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/result.hpp"

namespace zb::common {

static_assert(AT_FDCWD == -100, "read_capped_file passes AT_FDCWD by value");

namespace {

zb::Result<std::string, int> read_whole(const RegularFile& file, std::size_t cap) {
  if (file.size > cap) return std::unexpected(EFBIG);

  // Sized from the open; a file that grows meanwhile is read on, but never
  // past one byte beyond the cap, which is enough to tell it is too large.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(file.size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > cap) return std::unexpected(EFBIG);
      bytes.resize(std::min(cap + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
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

}  // namespace

zb::Result<std::string, int> read_capped_at(int dir_fd, const std::filesystem::path& name, std::size_t cap,
                                            FinalLink links) {
  auto file = open_regular_file_at(dir_fd, name.c_str(), links);
  if (!file) return std::unexpected(file.error() == EISDIR || file.error() == kNotRegularFile ? EINVAL : file.error());
  return read_whole(*file, cap);
}

}  // namespace zb::common
