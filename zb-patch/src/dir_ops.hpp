#pragma once
// Folder creation shared by the layout and the commit, the removal of
// whatever stands under one of the engine's own names, and the uninstall's
// walks, which go one name at a time relative to an open folder: a path that
// only a player's deep install folder makes longer than PATH_MAX is reached
// all the same.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::patch {

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path);

// Opens the folders above relative paths given in ascending order, below one
// open root folder; a folder shared with the previous path stays open.
// Links to folders are followed, as for the root itself.
class FolderWalk {
 public:
  explicit FolderWalk(common::UniqueFd root) noexcept : root_(std::move(root)) {}

  // The open folder that holds the last name of `relative`, or the errno of
  // the folder on the way that could not be opened.
  zb::Result<int, int> parent_of(std::string_view relative);

  // Removes the folders above the last name that parent_of reached while
  // they are empty, upwards, never the root. Nothing when that parent_of
  // failed: a missing folder has nothing to prune. Never fails.
  void prune() noexcept;

 private:
  struct Level {
    std::string name;
    common::UniqueFd fd;
  };
  int deepest() const noexcept { return levels_.empty() ? root_.get() : levels_.back().fd.get(); }

  common::UniqueFd root_;
  std::vector<Level> levels_;  // open folders below the root, outermost first
  bool reached_ = false;       // the last parent_of opened every folder
};

// The name after the last "/" of a relative path.
std::string_view last_name(std::string_view relative) noexcept;

// Removes the entry `name` in the open folder `dir` with everything in it,
// never following a link: 0 or the errno of the first step that failed. A
// bounded number of folders is open at once, however deep the tree.
int remove_tree_at(int dir, const std::string& name);

// Removes the entry `name` in the open folder `dir` with everything in it,
// never following a link: 0 or the errno of the first step that failed.
// Nothing there counts as removed.
int remove_entry_at(int dir, const std::string& name);

// Removes what stands at `path`, a folder with everything in it, without
// following any link: a link is removed, never what it leads to. Nothing
// there counts as removed.
std::error_code remove_entry(const std::filesystem::path& path);

}  // namespace zb::patch
