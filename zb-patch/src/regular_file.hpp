#pragma once
// The engine's view of common::open_regular_file_at: its failures as IoError, and
// anything that is no regular file or folder as the one error that
// is_no_file() knows.
#include <expected>

#include "common/regular_file.hpp"
#include "common/result.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

using common::RegularFile;

// ELOOP for a final link refused, EISDIR for a folder; the error of
// not_a_regular_file() for a pipe, a device or a socket.
zb::Result<RegularFile, IoError> open_regular_at(int dir, const char* name, common::FinalLink links);

IoError not_a_regular_file();

// True for a final link refused or anything but a regular file or a folder:
// what stands there is no file of the engine's, whatever it leads to.
bool is_no_file(const IoError& error);

}  // namespace zb::patch
