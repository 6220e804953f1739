#pragma once
// The rules a readable manifest must meet before the engine uses it, and the
// rules every relative path of a manifest or a record must meet.
// Both only read and stop at the first broken rule, which they name with one
// `Manifest` text; a path that passes can be joined to an install folder
// without leaving it, without naming a Windows device and without reaching
// into the launcher's state folder.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// The longest relative path and version that pass, and the one chunking
// algorithm there is.
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::string_view kChunkingAlgorithm = "fastcdc-v2020";

// Format, version, chunking, every file's path and the length of each of its
// names (at most 255 bytes), case collisions, chunk sizes and size sums,
// files inside files, then the launch target, in that order.
zb::Result<void, PatchError> validate_manifest(const Manifest& manifest);

// "unsafe path {quoted path}: {reason}" for a path that is empty or too long,
// absolute, has an empty, "." or ".." component, a reserved character, a
// trailing dot or space, a Windows device name, or begins with the state
// folder's name.
zb::Result<void, PatchError> check_relative_path(std::string_view path);

// The full Unicode lower-case mapping of the whole text, context included (a
// capital sigma that ends a word becomes the final sigma), in place of what
// `out` held: its room serves again. Two paths with one such form are one
// path to the rules, and may be one file on a volume that ignores case.
void lower_case(std::string_view text, std::string& out);

}  // namespace zb::patch
