#pragma once
// Removal of the game from one install folder: every file either record
// names, except player data that is not exactly as installed; then the state
// folder; then the install folder itself when nothing else is left. A folder
// without a state folder is never touched. Takes the install lock, so it
// never runs beside a patch run of the same folder.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/result.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

struct UninstallOutcome {
  std::uint64_t files_removed = 0;  // game files this call deleted
  bool folder_gone = false;         // the install folder no longer exists

  bool operator==(const UninstallOutcome&) const = default;
};

zb::Result<UninstallOutcome, PatchError> uninstall_game_files(const std::filesystem::path& install_dir);

enum class RemoveResult { removed, was_not_there };

// Removes a file; a missing one is no error (also when a folder on its way is
// a file, or its own name is too long for any file to have it; a whole path
// too long to pass at once is an error). Never follows a
// link. When the removal fails and the entry is a write-protected regular
// file, it is made writable and removed once more; that second result is
// final.
zb::Result<RemoveResult, IoError> remove_file_forced(const std::filesystem::path& path);

}  // namespace zb::patch
