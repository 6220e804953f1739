#pragma once
// File stamps: a file's size and last-write time, by which the scan trusts an
// unchanged file.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zb::patch {

struct Stamp {
  std::uint64_t size = 0;         // bytes
  std::uint64_t modified_ns = 0;  // since 1970-01-01 UTC, a multiple of 100

  bool operator==(const Stamp&) const = default;
};

// A last-write time given as seconds and nanoseconds since 1970 in
// nanoseconds, cut to the 100 ns resolution that stamps are kept in; none
// before 1970 or when it does not fit in 64 bits.
std::optional<std::uint64_t> stamp_time_ns(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

// The stamp of a regular file, links followed; none for anything else, for a
// dangling link, for metadata that cannot be read, and for a time outside
// stamp_time_ns. The scan and the commit measure by this one rule.
std::optional<Stamp> measure_stamp(const std::filesystem::path& path) noexcept;

// The stamp by the same rule from metadata already read (links followed).
std::optional<Stamp> stamp_of(const struct stat& st) noexcept;

}  // namespace zb::patch
