/*
 * Reduces a regular file's size and modification time to a stamp, the time cut down to whole 100
 * ns ticks; a time before 1970 or past the 64-bit range gives none.
 */
#include "zb-patch/stamp.hpp"

#include <sys/stat.h>

#include <limits>

namespace zb::patch {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns ticks
constexpr std::uint64_t kMaxTicks = std::numeric_limits<std::uint64_t>::max() / 100;

}  // namespace

std::optional<std::uint64_t> stamp_time_ns(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return std::nullopt;
  if (seconds < 0) return std::nullopt;  // before 1970, whatever the fraction
  // Checked before the multiplication, which could otherwise overflow.
  if (static_cast<std::uint64_t>(seconds) > kMaxTicks / kTicksPerSecond) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + nanoseconds / 100);
  // Second 18446744073 passes the check above, yet with more than 709551600 ns its ticks times 100
  // would wrap.
  if (ticks > kMaxTicks) return std::nullopt;
  return ticks * 100;
}

std::optional<Stamp> measure_stamp(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // Follows links, so a link is stamped as its target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<Stamp> stamp_of(const struct stat& st) noexcept {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const auto modified_ns = stamp_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (!modified_ns) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size), *modified_ns};
}

}  // namespace zb::patch
