/*
 * Checks the type on the open descriptor, not on the name, so the file examined is the one
 * returned even if the name is replaced meanwhile.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace zb::common {

zb::Result<RegularFile, int> open_regular_file_at(int dir, const char* name, FinalLink links) {
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir, name, flags));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  // Known to be a regular file now, which never blocks a read anyway.
  const int status = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the status flags as a whole, so only the one bit is cleared.
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zb::common
