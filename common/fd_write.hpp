#pragma once
// Writing to a descriptor until done: interrupted calls are made again and
// short writes go on where they stopped. Nothing is said about what reached
// the disk unless fsync_retrying() returned 0.
#include <cerrno>
#include <string_view>

namespace zb::common {

// 0 once every byte is written; else errno, or `wrote_nothing` for a write
// that stored nothing (a caller may keep that case apart from EIO).
int write_all(int fd, std::string_view bytes, int wrote_nothing = EIO);

// fsync(), made again when interrupted: 0 or errno.
int fsync_retrying(int fd);

}  // namespace zb::common
