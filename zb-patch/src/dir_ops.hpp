#pragma once
// The one way of reaching a folder below the install folder, the making of
// the install folder itself, and the removal of whatever stands under one of
// the engine's own names.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::patch {

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path);

// ENOENT, ENOTDIR (a folder on the way is a file) and ENAMETOOLONG (here
// always of one name, which no file can have): nothing is there. The rule of
// every call given one name relative to an open folder.
bool is_not_there(int err) noexcept;

// The way to the folders below the open install folder, and below any open
// folder: one name at a time, so that a path that only a player's deep
// install folder makes longer than PATH_MAX is reached all the same. Paths
// given in ascending order share the folders they have in common, each
// opened once, and a folder found missing stays missing for the paths below
// it. No more than `open_levels` folders below the root are open at once,
// the deepest; one above them is opened again, name by name from the root,
// when a later path needs it. Links to folders are followed, as for the root
// itself.
class FolderWalk {
 public:
  // How deep a walk holds folders open when nobody says.
  static constexpr std::size_t kOpenLevels = 16;

  // Below a folder that the caller keeps open for the walk's life.
  explicit FolderWalk(int root, std::size_t open_levels = kOpenLevels) noexcept
      : root_(root), open_levels_(std::max<std::size_t>(open_levels, 1)) {}

  // The open folder that holds the last name of `relative`, or the errno of
  // the folder on the way that could not be opened.
  zb::Result<int, int> parent_of(std::string_view relative);

  // The same with every missing folder on the way made. Something that is no
  // folder where one must be is EEXIST when it is the last folder and
  // ENOTDIR above it, as mkdir -p says.
  zb::Result<int, int> made_parent_of(std::string_view relative);

  // Removes the folders that the last parent_of opened while they are
  // empty, from the deepest upwards, never the root. After a parent_of that
  // failed it starts at the deepest folder still there, so a chain that a
  // kill left half removed goes all the same. Never fails.
  void prune() noexcept;

 private:
  struct Level {
    std::string name;
    common::UniqueFd fd;  // closed once deeper levels push it out
  };
  zb::Result<int, int> reach(std::string_view relative, bool make);
  // Opens the first `count` levels again from the root.
  int reopen(std::size_t count);
  int push(std::string name, bool make, bool last);
  int deepest() const noexcept { return levels_.empty() ? root_ : levels_.back().fd.get(); }

  int root_;
  std::size_t open_levels_;
  std::vector<Level> levels_;  // folders below the root, outermost first
  // The name below the deepest level that was found missing, with why.
  std::optional<std::pair<std::string, int>> missing_;
};

// Whether two relative paths that differ only by letter case reach one entry
// below an open folder, as they do on a volume that ignores case. At each
// name where they differ, device and inode tell; where the inodes differ,
// or are one file's under several names, the folder's listing does, since a
// driver may number each name it is asked for (FUSE does): two names that
// are both listed are two entries. Unknown counts as one entry, so that no
// file is taken for another's twin and removed. Paths in ascending order
// share the last listing.
class CaseTwins {
 public:
  explicit CaseTwins(int root) noexcept : root_(root) {}

  bool one_entry(std::string_view a, std::string_view b);

 private:
  // The names in the folder `dir`, reached by `folder` from the root; null
  // when it cannot be listed.
  const std::set<std::string, std::less<>>* listing(int dir, std::string_view folder);

  int root_;
  std::optional<std::string> listed_folder_;
  std::optional<std::set<std::string, std::less<>>> listed_;
};

// The names in the open folder `dir`, "." and ".." among them; none when it
// cannot be listed.
std::optional<std::set<std::string, std::less<>>> names_in_folder(int dir);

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

}  // namespace zb::patch
