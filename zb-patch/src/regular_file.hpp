#pragma once
// Opening the engine's own files, and the game's, to read them: only a
// regular file is read. The open never waits (a pipe without a writer, a
// device), a final link is refused when asked, and a folder is EISDIR.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/capped_read.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

struct RegularFile {
  common::UniqueFd fd;  // blocking reads, positioned at the start
  std::uint64_t size = 0;
};

// ELOOP for a final link refused; the error of not_a_regular_file() for a
// pipe, a device or a socket.
zb::Result<RegularFile, IoError> open_regular(const std::filesystem::path& path, common::FinalLink links);

// The same for `name` relative to the open folder `dir`.
zb::Result<RegularFile, IoError> open_regular_at(int dir, const char* name, common::FinalLink links);

IoError not_a_regular_file();

// True for a final link refused or anything but a regular file or a folder:
// what stands there is no file of the engine's, whatever it leads to.
bool is_no_file(const IoError& error);

}  // namespace zb::patch
