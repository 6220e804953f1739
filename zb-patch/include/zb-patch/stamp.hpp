#pragma once
// File stamps (a file's size and last-write time, by which the scan trusts an
// unchanged file) and the crash-safe writing of the engine's records.
//
// write_json_atomically: after a crash or power loss at any moment the record
// is either the previous complete one or the new complete one (or still
// absent if there was none). Success means the new record is in place and its
// bytes are on the disk. The folder is flushed afterwards so that the rename
// survives a power loss too, but that flush is not reported: when it fails,
// the write has still succeeded, and a power loss may then bring back the
// previous record. After a failure the record is unchanged. A `.json.tmp` may
// be left behind; it is never read as a record, and the next write removes
// it and creates a new one, so whatever stands under that name (a symbolic
// link, a pipe) is never followed or opened.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zb-patch/error.hpp"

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

// Stores the bytes as the record at record_path through the temporary file
// beside it whose extension is "json.tmp" (state.json -> state.json.tmp):
// write, sync, rename over the record, then flush the folder. Failures are
// Io: "creating" (the left-over temporary file included, when it cannot be
// removed), "writing" or "syncing" with the temporary file, "replacing" with
// the record.
std::expected<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                      std::string_view json);

}  // namespace zb::patch
