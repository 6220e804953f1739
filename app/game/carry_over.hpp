#pragma once
// The saved-settings carry-over before each start of the game: when the
// installed game keeps saved data inside its install folder and the per-user
// game data folder has no "Config" yet, "Config", "Account" and "SaveGames"
// are copied over, never replacing anything that is already there.
//
// Guarantees: no symbolic link is followed, neither in the copied trees nor
// at the targets (a link is skipped in the source; a target entry that
// exists in any form, a link too, is left alone); only regular files are
// copied, so a named pipe never makes it wait; a file whose copy failed is
// removed again, so no half file is left to be kept later; a tree of any
// depth is walked with the same few descriptors, so a deep one neither fails
// for want of them nor takes them from the rest of the launcher.
// Not guaranteed: rollback. The first error ends the carry-over and what
// was copied before it stays.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace zb::app {

// The game executable, relative to the install folder: nothing is carried
// over unless it is a file.
inline constexpr std::string_view kGameExecutable = "Zembrithal/Binaries/Win64/Zembrithal-Win64-Shipping.exe";

// The number of files copied, or the first error's text ("{action} {path}:
// {operating-system error}").
zb::Result<std::uint64_t, std::string> carry_saved_settings(const std::filesystem::path& install_dir,
                                                            const std::filesystem::path& game_data_dir);

// Copies every file of `source` missing in `target`, folders recursively,
// creating `target` with its parents.
zb::Result<std::uint64_t, std::string> copy_missing_files(const std::filesystem::path& source,
                                                          const std::filesystem::path& target);

}  // namespace zb::app
