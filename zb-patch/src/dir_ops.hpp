#pragma once
// Folder creation shared by the layout and the commit, and the removal of
// whatever stands under one of the engine's own names.
#include <filesystem>
#include <system_error>

namespace zb::patch {

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path);

// Removes what stands at `path`, a folder with everything in it, without
// following any link: a link is removed, never what it leads to. Nothing
// there counts as removed.
std::error_code remove_entry(const std::filesystem::path& path);

}  // namespace zb::patch
