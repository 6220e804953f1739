#pragma once
// Folder creation shared by the layout and the commit.
#include <filesystem>

namespace zb::patch {

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path);

}  // namespace zb::patch
