#include "zb-patch/commit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "by_path.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "zb-patch/fault_point.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/stamp.hpp"

namespace zb::patch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVanished = "{} vanished after it was written";

// The path's components, with repeated and trailing separators and inner
// "." dropped, so "a//b/" and "a/./b" are both a/b.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// How many "/"-separated names a relative path has.
std::size_t names_in(std::string_view relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// Where the first `count` names of a relative path with more of them end:
// the position of the "/" after them.
std::size_t end_of_names(std::string_view relative, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) end = relative.find('/', i == 0 ? 0 : end + 1);
  return end;
}

class Committer {
 public:
  // Everything goes one name at a time below the open install folder, so a
  // file that only a deep install folder puts past PATH_MAX is placed and
  // removed like any other.
  // Its two walks (the one of the targets and the one inside a target that
  // was a folder) share what the budget leaves beside a record being
  // written.
  Committer(const OpenFolder& install_dir, const OpenFolder& staging_dir, const ScanPlan& plan,
            const OpenFileBudget& budget)
      : install_dir_(install_dir),
        staging_dir_(staging_dir),
        planned_removals_(plan.removals.begin(), plan.removals.end()),
        walk_levels_(std::min(FolderWalk::kOpenLevels, budget.share(2, kRecordWrite))),
        walk_(install_dir.fd(), walk_levels_) {}

  // Moves one staged file onto its target; its stamp afterwards.
  zb::Result<Stamp, PatchError> place(const StagedFile& file) {
    const auto target = full_path(install_dir_.path(), file.path);
    auto dir = parent_for(file.path, target);
    if (!dir) return std::unexpected(std::move(dir.error()));

    const auto staged_name = file.staged.filename();
    const std::string name(last_name(file.path));
    if (::renameat(staging_dir_.fd(), staged_name.c_str(), *dir, name.c_str()) != 0) {
      if (errno == EISDIR) {
        // A folder where the file goes: what the plan removes from it goes
        // first, and then the folder, unless it holds more.
        if (auto cleared = clear_target(file.path, *dir); !cleared) return std::unexpected(cleared.error());
      } else {
        // A game copied from read-only media may keep its files
        // write-protected; lifting that once is what the player expects of
        // an update. The mode bits never stop the owner's rename here, so
        // the second try usually fails alike (an immutable file).
        struct stat st {};
        if (::fstatat(*dir, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
          (void)::fchmodat(*dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
        }
      }
      if (::renameat(staging_dir_.fd(), staged_name.c_str(), *dir, name.c_str()) != 0) {
        return std::unexpected(io_error(kReplacingInUse, target, errno));
      }
    }
    struct stat st {};
    const auto stamp = ::fstatat(*dir, name.c_str(), &st, 0) == 0 ? stamp_of(st) : std::nullopt;
    if (!stamp) return std::unexpected(PatchError::integrity(fmt::format(fmt::runtime(kVanished), file.path)));
    return *stamp;
  }

  // The removal of one planned path, unless placing already did it.
  zb::Result<void, PatchError> remove_planned(const std::string& relative) {
    if (!handled_.insert(relative).second) return {};
    bool removed = false;
    int err = 0;
    if (const auto dir = walk_.parent_of(relative); !dir) {
      err = dir.error();
    } else if (::unlinkat(*dir, std::string(last_name(relative)).c_str(), 0) == 0) {
      removed = true;
    } else {
      err = errno;
    }
    if (err != 0 && !is_not_there(err)) return std::unexpected(removing(relative, err));
    // Also when the file was gone already: a removal stopped before or
    // during its prune would otherwise leave the emptied folders for good.
    if (removed) ZB_FAULT_POINT("commit:file-unlinked");
    walk_.prune();
    if (removed) ZB_FAULT_POINT("commit:file-removed");
    return {};
  }

  // The emptied folders above a path that is gone already.
  void prune_above(const std::string& relative) noexcept {
    static_cast<void>(walk_.parent_of(relative));
    walk_.prune();
  }

  // The build gives a file it writes as the launch file its run bits, but the
  // launch file may have been installed as data by an earlier version, or
  // lost them in a copy. Runnable means by the owner and by whoever may read
  // it. By name, with a final link followed as the scan reads the game file
  // through it; a refusal (another owner) fails nothing, since the files are
  // all correct, and starting the game then tells the player.
  void make_runnable(const std::string& launch) noexcept {
    const auto dir = walk_.parent_of(launch);
    if (!dir) return;
    const std::string name(last_name(launch));
    struct stat st {};
    if (::fstatat(*dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    const mode_t mode = st.st_mode & 07777;
    const mode_t runnable = mode | S_IXUSR | ((mode & (S_IRGRP | S_IROTH)) >> 2);
    if (runnable != mode) static_cast<void>(::fchmodat(*dir, name.c_str(), runnable, 0));
  }

 private:
  PatchError removing(const std::string& relative, int err) const {
    return io_error(kRemoving, full_path(install_dir_.path(), relative), err);
  }

  // The entry `relative` in its open folder; true when removed, false when
  // it was not there. `planned` is the planned removal it is, when that
  // names the entry in another case.
  zb::Result<bool, PatchError> remove_one(int dir, const std::string& relative, const std::string& planned = {}) {
    const std::string& removal = planned.empty() ? relative : planned;
    handled_.insert(removal);
    if (::unlinkat(dir, std::string(last_name(relative)).c_str(), 0) == 0) return true;
    const int err = errno;
    if (is_not_there(err)) return false;
    return std::unexpected(removing(removal, err));
  }

  // The target's folder, made when missing. The walk holds it while the
  // files placed in a row share it: one look at the way there for each
  // folder rather than for each file. Nothing but this commit changes the
  // folders above a target between two files of one folder.
  zb::Result<int, PatchError> parent_for(const std::string& relative, const fs::path& target) {
    const auto slash = relative.rfind('/');
    const std::string_view parent_relative =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    if (!parent_known_ || parent_relative != parent_relative_) {
      parent_known_ = false;
      if (auto cleared = clear_ancestors(relative, Names::as_given); !cleared) {
        return std::unexpected(cleared.error());
      }
    }
    auto dir = walk_.made_parent_of(relative);
    // No folder where one must be, and no planned removal of that name: on
    // a volume that ignores case it may be one under another case of it.
    if (!dir && (dir.error() == EEXIST || dir.error() == ENOTDIR)) {
      auto cleared = clear_ancestors(relative, Names::any_case);
      if (!cleared) return std::unexpected(cleared.error());
      if (*cleared) dir = walk_.made_parent_of(relative);
    }
    if (!dir) return std::unexpected(io_error(kCreating, target.parent_path(), dir.error()));
    parent_known_ = true;
    parent_relative_ = parent_relative;
    return *dir;
  }

  // A path that was a file and becomes a folder, or the reverse, would block
  // the placing. What stands in the way is cleared only when the plan removes
  // it anyway; pending.json already names it, so this stays crash-safe.
  // (a) A file or link where a folder above the target must be. Only a
  // planned removal can be one; above anything else the folder creation
  // fails normally. With `any_case`, a planned removal that the volume
  // makes one entry with the folder's name counts too. True when one was
  // removed.
  enum class Names { as_given, any_case };
  zb::Result<bool, PatchError> clear_ancestors(const std::string& relative, Names names) {
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      const std::string ancestor = relative.substr(0, slash);
      std::string twin;  // the planned removal it is, when that names it in another case
      if (!planned_removals_.contains(ancestor)) {
        auto found = names == Names::any_case ? removal_twin_of(ancestor) : std::nullopt;
        if (!found) continue;
        twin = std::move(*found);
      }
      // Looked at and removed by the name the folder is made under next,
      // the one entry both names reach: a driver that keeps an entry for
      // each name it was asked for (FUSE) then keeps none under that one.
      const auto dir = walk_.parent_of(ancestor);
      if (!dir) break;  // a folder above it is missing or no folder
      struct stat st {};
      if (::fstatat(*dir, std::string(last_name(ancestor)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISDIR(st.st_mode)) continue;
      if (auto removed = remove_one(*dir, ancestor, twin); !removed) return std::unexpected(removed.error());
      ZB_FAULT_POINT("commit:file-removed");
      return true;
    }
    return false;
  }

  // (b) A folder where the file goes: the planned removals below it first,
  // each with the folders it empties.
  zb::Result<void, PatchError> clear_target(const std::string& relative, int dir) {
    struct stat target_st {};
    const std::string name(last_name(relative));
    if (::fstatat(dir, name.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(target_st.st_mode)) return {};
    const std::string prefix = relative + "/";
    std::vector<std::string_view> below_target;
    for (auto it = planned_removals_.lower_bound(prefix); it != planned_removals_.end() && it->starts_with(prefix);
         ++it) {
      below_target.push_back(*it);
    }
    for (const std::string_view twin : removal_twins_below(relative)) below_target.push_back(twin);
    // The folder holding the target is the top of this walk, so that no
    // prune takes it from under the file about to be placed there. The walk
    // goes in by the target's own name, which the file is placed under
    // next, also to a removal that names the folder in another case.
    const std::size_t names = names_in(relative);
    FolderWalk inside(dir, walk_levels_);
    for (const std::string_view removal : below_target) {
      if (handled_.contains(removal)) continue;
      const std::string path(removal);
      const std::string below = name + std::string(removal.substr(end_of_names(removal, names)));
      const auto folder = inside.parent_of(below);
      if (!folder) {
        if (!is_not_there(folder.error())) return std::unexpected(removing(path, folder.error()));
        handled_.insert(path);
        continue;
      }
      auto removed = remove_one(*folder, path);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) {
        inside.prune();
        ZB_FAULT_POINT("commit:file-removed");
      }
    }
    // Still holding something the plan keeps: the rename then fails as usual.
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return {};
  }

  // On a volume that ignores case, what stands in a target's way may be a
  // planned removal whose name differs only by case (a file "Data" that
  // becomes a folder "data"): the planned removals by their lower-case form,
  // made at the first need.
  const std::multimap<std::string, std::string_view>& lower_removals() {
    if (!lower_removals_) {
      lower_removals_.emplace();
      std::string lower;
      for (const auto& removal : planned_removals_) {
        lower_case(removal, lower);
        lower_removals_->emplace(lower, removal);
      }
    }
    return *lower_removals_;
  }

  // The planned removal still there that is the very entry `path` names.
  std::optional<std::string> removal_twin_of(std::string_view path) {
    if (planned_removals_.empty()) return std::nullopt;
    std::string lower;
    lower_case(path, lower);
    const auto [from, to] = lower_removals().equal_range(lower);
    for (auto it = from; it != to; ++it) {
      // Each look afresh: the commit changes the folders it would list.
      if (!handled_.contains(it->second) && CaseTwins(install_dir_.fd()).one_entry(it->second, path)) {
        return std::string(it->second);
      }
    }
    return std::nullopt;
  }

  // The planned removals below the folder that `relative` names on disk
  // under another letter case.
  std::vector<std::string_view> removal_twins_below(const std::string& relative) {
    std::vector<std::string_view> twins;
    if (planned_removals_.empty()) return twins;
    const std::string prefix = relative + "/";
    std::string lower;
    lower_case(prefix, lower);
    const std::size_t names = names_in(relative);
    const auto& index = lower_removals();
    for (auto it = index.lower_bound(lower); it != index.end() && it->first.starts_with(lower); ++it) {
      const std::string_view removal = it->second;
      if (removal.starts_with(prefix)) continue;  // found by its bytes already
      const std::string_view folder = removal.substr(0, end_of_names(removal, names));
      if (CaseTwins(install_dir_.fd()).one_entry(folder, relative)) twins.push_back(removal);
    }
    return twins;
  }

  // A record written holds its temporary file and its folder open.
  static constexpr std::size_t kRecordWrite = 2;

  const OpenFolder& install_dir_;
  const OpenFolder& staging_dir_;
  std::set<std::string, std::less<>> planned_removals_;
  const std::size_t walk_levels_;
  std::set<std::string, std::less<>> handled_;  // planned removals already done or found gone
  std::optional<std::multimap<std::string, std::string_view>> lower_removals_;
  FolderWalk walk_;
  bool parent_known_ = false;    // the folders above the last target are cleared
  std::string parent_relative_;  // its folder's relative path, "" for the install folder
};

}  // namespace

zb::Result<PatchSummary, PatchError> commit_update(const OpenFolder& install_dir, const OpenFolder& state_dir,
                                                   const Manifest& manifest, const ScanPlan& plan,
                                                   const OpenFolder& staging_dir, std::vector<StagedFile> staged,
                                                   const OpenFileBudget& budget) {
  // Every path this commit may change is on disk before anything changes. A
  // commit that places, removes and prunes nothing changes no path, and an
  // interrupted update's record, if there is one, stays as it is until the
  // end.
  const std::string pending_name(kPendingFileName);
  if (!staged.empty() || !plan.removals.empty() || !plan.gone.empty()) {
    std::vector<std::string_view> paths;
    paths.reserve(manifest.files.size() + plan.removals.size() + plan.gone.size());
    for (const auto& [path, entry] : manifest.files) paths.push_back(path);
    paths.insert(paths.end(), plan.removals.begin(), plan.removals.end());
    paths.insert(paths.end(), plan.gone.begin(), plan.gone.end());
    if (auto written = write_json_atomically(state_dir, pending_name, pending_json(std::move(paths))); !written) {
      return std::unexpected(written.error());
    }
    ZB_FAULT_POINT("commit:pending-written");
  }

  // The new record holds the stamps of the files the scan found up to date
  // and of the files placed now, so only placed files are measured again.
  std::map<std::string, Stamp> placed;

  // Each staged file goes in by rename and is stamped as it lies, so the
  // next scan can trust it without reading it.
  Committer committer(install_dir, staging_dir, plan, budget);
  for (const auto& file : staged) {
    auto stamp = committer.place(file);
    if (!stamp) return std::unexpected(stamp.error());
    placed.insert_or_assign(file.path, *stamp);
    ZB_FAULT_POINT("commit:file-placed");
  }

  // Taken as the scan made it: no player-data rule here.
  for (const auto& relative : plan.removals) {
    if (auto removed = committer.remove_planned(relative); !removed) return std::unexpected(removed.error());
  }
  for (const auto& relative : plan.gone) committer.prune_above(relative);
  // Before the record, so that no kill leaves a complete install whose
  // launch file cannot start.
  committer.make_runnable(manifest.launch);

  // The new install record: from here on the update is complete, whatever
  // stops the rest. One that would only say again what the record says is
  // neither made nor written.
  if (!placed.empty() || !plan.record_matches) {
    if (auto written =
            write_json_atomically(state_dir, std::string(kStateFileName), state_json(manifest, plan.stamps, placed));
        !written) {
      return std::unexpected(written.error());
    }
    ZB_FAULT_POINT("commit:state-written");
  }

  // The install is complete; what is left is tidying, and its failures
  // only leave files that the next run or an uninstall clears. A folder
  // under the record's name, which no commit wrote, goes too, unfollowed.
  (void)remove_entry_at(state_dir.fd(), pending_name);
  ZB_FAULT_POINT("commit:pending-removed");
  (void)remove_tree_at(state_dir.fd(), std::string(kChunksDirName));
  (void)remove_tree_at(state_dir.fd(), std::string(kTmpDirName));

  // The download counts are the run's to fill in.
  PatchSummary summary;
  summary.version = manifest.version;
  summary.files_checked = plan.files_checked;
  summary.files_rebuilt = plan.to_build.size();
  summary.files_removed = plan.removals.size();
  return summary;
}

void prune_empty_dirs(const fs::path& root, const fs::path& file) noexcept {
  try {
    const auto root_parts = components(root);
    fs::path current = file.parent_path();
    while (!current.empty()) {
      if (components(current) == root_parts) return;
      // A folder already gone is one a stopped prune removed: go on above it.
      if (::rmdir(current.c_str()) != 0 && errno != ENOENT) return;
      auto parent = current.parent_path();
      if (parent == current) return;
      current = std::move(parent);
    }
  } catch (...) {
    // Only forming paths can throw (out of memory); pruning is best effort.
  }
}

}  // namespace zb::patch
