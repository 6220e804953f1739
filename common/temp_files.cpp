#include "common/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace zb::common {

namespace {

constexpr int kNameAttempts = 16;

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Names need only differ, not be secret: what stands under one is never opened.
    static std::atomic<std::uint64_t> counter{0};
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
  }
  return bits;
}

std::string random_name(const TempPattern& pattern) {
  const std::string digits = fmt::format("{:016x}", random_bits());
  return pattern.prefix + digits.substr(digits.size() - pattern.digits) + pattern.suffix;
}

}  // namespace

bool TempPattern::matches(std::string_view name) const {
  if (name.size() != prefix.size() + digits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (const char c : name.substr(prefix.size(), digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

zb::Result<LockedTemp, int> make_locked_temp(int dir_fd, const TempPattern& pattern, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = random_name(pattern);
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // A lock that cannot be taken only leaves the file to sweeps, which
    // cannot take one there either: the write goes on.
    (void)::flock(fd.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      const int error = errno;
      (void)::unlinkat(dir_fd, name.c_str(), 0);
      return std::unexpected(error);
    }
    // A sweep may have taken it between the creation and the lock: then it
    // has no name any more, and another one is made.
    if (st.st_nlink == 0) continue;
    return LockedTemp{std::move(name), std::move(fd)};
  }
  return std::unexpected(EEXIST);
}

void remove_unheld_temps(int dir_fd, const TempPattern& pattern) {
  const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!pattern.matches(entry->d_name)) continue;
    UniqueFd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a live writer's
      // No locks here (ENOLCK): a live writer's file cannot be told from a
      // dead one's, so nothing is removed.
      break;
    }
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace zb::common
