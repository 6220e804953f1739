#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/result.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kNotARegularFile = "not a regular file";

}  // namespace

IoError not_a_regular_file() { return IoError::custom(IoErrorKind::InvalidInput, std::string(kNotARegularFile)); }

bool is_no_file(const IoError& error) { return error.code() == ELOOP || error == not_a_regular_file(); }

zb::Result<RegularFile, IoError> open_regular(const std::filesystem::path& path, common::FinalLink links) {
  return open_regular_at(AT_FDCWD, path.c_str(), links);
}

zb::Result<RegularFile, IoError> open_regular_at(int dir, const char* name, common::FinalLink links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == common::FinalLink::refuse) flags |= O_NOFOLLOW;
  common::UniqueFd fd(::openat(dir, name, flags));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  // Known to be a regular file now, which never blocks a read anyway.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zb::patch
