#pragma once
// Reads a small file of our own whole, guarded against what may stand in its
// place: only a regular file is read, the open never waits (a named pipe or a
// device is refused, not read), and no more than `cap` bytes are ever held, so
// a sparse or endless file cannot exhaust memory. Errors are errno values:
// EFBIG for a file over the cap, EINVAL for anything but a regular file, ELOOP
// for a final link when links are refused.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "common/regular_file.hpp"
#include "common/result.hpp"

namespace zb::common {

// Opens `name` relative to `dir_fd` (AT_FDCWD for a plain path) and reads it.
zb::Result<std::string, int> read_capped_at(int dir_fd, const std::filesystem::path& name, std::size_t cap,
                                            FinalLink links);

inline zb::Result<std::string, int> read_capped_file(const std::filesystem::path& file, std::size_t cap,
                                                     FinalLink links) {
  return read_capped_at(-100 /* AT_FDCWD */, file, cap, links);
}

}  // namespace zb::common
