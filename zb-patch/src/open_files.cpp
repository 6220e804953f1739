#include "zb-patch/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace zb::patch {

namespace {

// Kept apart from what the limit leaves: a quarter, and never less than this.
constexpr std::size_t kLeastKeptApart = 8;
// Where the limit says nothing (none, or none that can be read).
constexpr std::size_t kWithoutLimit = 4096;

// The descriptors open now, the listing's own not counted; none when they
// cannot be counted.
std::size_t open_descriptors() noexcept {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

OpenFileBudget OpenFileBudget::left_now() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return OpenFileBudget(kWithoutLimit);
  }
  const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t open = open_descriptors();
  const std::size_t left = cap > open ? cap - open : 0;
  const std::size_t apart = std::max(kLeastKeptApart, left / 4);
  return OpenFileBudget(left > apart ? left - apart : 0);
}

std::size_t OpenFileBudget::users(std::size_t wanted, std::size_t each, std::size_t kept) const noexcept {
  return std::clamp<std::size_t>(room(kept) / std::max<std::size_t>(each, 1), 1, std::max<std::size_t>(wanted, 1));
}

std::size_t OpenFileBudget::share(std::size_t users, std::size_t kept) const noexcept {
  return std::max<std::size_t>(room(kept) / std::max<std::size_t>(users, 1), 1);
}

}  // namespace zb::patch
