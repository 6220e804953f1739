#pragma once
// Opens a file to read it only when it is a regular file. The open never
// waits (a named pipe without a writer, a device), a final link is refused
// when asked, and what is opened is read blocking. Errors are errno values:
// ELOOP for a final link refused, EISDIR for a folder, and kNotRegularFile
// for anything else that is no regular file (a pipe, a device, a socket).
#include <cstdint>
#include <expected>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

enum class FinalLink { follow, refuse };

// No errno names "some other kind of file", so it has a value of its own.
inline constexpr int kNotRegularFile = -1;

struct RegularFile {
  UniqueFd fd;  // blocking reads, positioned at the start
  std::uint64_t size = 0;
};

// `name` relative to the open folder `dir` (AT_FDCWD for a plain path).
zb::Result<RegularFile, int> open_regular_file_at(int dir, const char* name, FinalLink links);

}  // namespace zb::common
