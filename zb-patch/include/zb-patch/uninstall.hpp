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

}  // namespace zb::patch
