#pragma once
// Writing the engine's own files whole. A write that stored nothing is the
// engine's WriteZero error, as its records and downloads report it, not EIO.
#include <expected>
#include <string_view>

#include "common/fd_write.hpp"
#include "common/result.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

inline IoError wrote_nothing_error() {
  return IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
}

inline zb::Result<void, IoError> write_whole(int fd, std::string_view bytes) {
  constexpr int kWroteNothing = -1;  // no errno is negative
  const int err = common::write_all(fd, bytes, kWroteNothing);
  if (err == 0) return {};
  if (err == kWroteNothing) return std::unexpected(wrote_nothing_error());
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace zb::patch
