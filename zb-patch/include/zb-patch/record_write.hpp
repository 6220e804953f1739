#pragma once
// The crash-safe writing of the engine's records (state.json, pending.json).
//
// After a crash or power loss at any moment the record is either the
// previous complete one or the new complete one (or still absent if there
// was none). Success means the new record is in place and its bytes are on
// the disk. The folder is flushed afterwards so that the rename survives a
// power loss too, but that flush is not reported: when it fails, the write
// has still succeeded, and a power loss may then bring back the previous
// record. After a failure the record is unchanged. A `.json.tmp` may be left
// behind; it is never read as a record, and the next write removes it and
// creates a new one, so whatever stands under that name (a symbolic link, a
// pipe, a folder with its content) is never followed or opened. A folder
// under the record's own name, which reads as no record, is swapped for the
// new record in one step and then removed the same way; only on a file
// system that cannot swap is it removed before the rename.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"

namespace zb::patch {

// Stores the bytes as the record `name` in the open folder `dir` through the
// temporary file beside it whose extension is "json.tmp" (state.json ->
// state.json.tmp), both reached relative to the folder: write, sync, rename
// over the record, then flush the folder. Failures are Io: "creating" (the
// left-over temporary file included, when it cannot be removed), "writing"
// or "syncing" with the temporary file, "replacing" with the record.
zb::Result<void, PatchError> write_json_atomically(const OpenFolder& dir, const std::string& name,
                                                   std::string_view json);

// The same for the record at record_path, in the folder the path leads to.
zb::Result<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                   std::string_view json);

}  // namespace zb::patch
