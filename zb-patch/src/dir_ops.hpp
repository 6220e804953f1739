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
  explicit FolderWalk(common::UniqueFd root) noexcept : owned_root_(std::move(root)), root_(owned_root_.get()) {}
  // Below a folder that the caller keeps open for the walk's life.
  explicit FolderWalk(int root) noexcept : root_(root) {}

  // The open folder that holds the last name of `relative`, or the errno of
  // the folder on the way that could not be opened.
  zb::Result<int, int> parent_of(std::string_view relative);

  // Removes the folders that the last parent_of opened while they are
  // empty, from the deepest upwards, never the root. After a parent_of that
  // failed it starts at the deepest folder still there, so a chain that a
  // kill left half removed goes all the same. Never fails.
  void prune() noexcept;

 private:
  struct Level {
    std::string name;
    common::UniqueFd fd;
  };
  int deepest() const noexcept { return levels_.empty() ? root_ : levels_.back().fd.get(); }

  common::UniqueFd owned_root_;
  int root_;
  std::vector<Level> levels_;  // open folders below the root, outermost first
};

// The name after the last "/" of a relative path.
std::string_view last_name(std::string_view relative) noexcept;

// Removes the entry `name` in the open folder `dir` with everything in it,
// never following a link: 0 or the errno of the first step that failed. A
// bounded number of folders is open at once, however deep the tree.
int remove_tree_at(int dir, const std::string& name);

// Opens a path of any length: one too long to hand to the system whole is
// opened one folder at a time. Links are followed as open(2) follows them.
common::UniqueFd open_any_length(const std::filesystem::path& path, int flags);

// Removes the entry `name` in the open folder `dir` with everything in it,
// never following a link: 0 or the errno of the first step that failed.
// Nothing there counts as removed.
int remove_entry_at(int dir, const std::string& name);

// Removes what stands at `path`, a folder with everything in it, without
// following any link: a link is removed, never what it leads to. Nothing
// there counts as removed.
std::error_code remove_entry(const std::filesystem::path& path);

}  // namespace zb::patch
