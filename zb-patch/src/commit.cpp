#include "zb-patch/commit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "zb-patch/fault_point.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/stamp.hpp"

namespace zb::patch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVanished = "{} vanished after it was written";

// ENOTDIR means a folder on the way is a file: the file cannot be there
// either, which other systems report as not found.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The same for a call given one name: a name too long for any file.
bool is_absent_name(int err) { return is_absent(err) || err == ENAMETOOLONG; }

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

class Committer {
 public:
  // Removals go one name at a time below the open install folder `root`, so
  // a file that only a deep install folder puts past PATH_MAX goes as well.
  Committer(const InstallLayout& layout, const OpenFolder& staging_dir, const ScanPlan& plan, int root)
      : layout_(layout),
        staging_dir_(staging_dir),
        planned_removals_(plan.removals.begin(), plan.removals.end()),
        walk_(root) {}

  // Moves one staged file onto its target; its stamp afterwards.
  zb::Result<Stamp, PatchError> place(const StagedFile& file) {
    const auto target = full_path(layout_.root_dir, file.path);
    auto dir = parent_for(file.path, target);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto cleared = clear_target(file.path, target, *dir); !cleared) return std::unexpected(cleared.error());

    const auto staged_name = file.staged.filename();
    const std::string name(last_name(file.path));
    if (::renameat(staging_dir_.fd(), staged_name.c_str(), *dir, name.c_str()) != 0) {
      // A game copied from read-only media may keep its files write-protected;
      // lifting that once is what the player expects of an update. The mode
      // bits never stop the owner's rename here, so the second try usually
      // fails alike (an immutable file, a target that became a folder).
      struct stat st {};
      if (::fstatat(*dir, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        (void)::fchmodat(*dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);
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
    if (err != 0 && !is_absent_name(err)) {
      return std::unexpected(io_error(kRemoving, full_path(layout_.root_dir, relative), err));
    }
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
  // True when removed, false when it was not there.
  zb::Result<bool, PatchError> remove_one(const std::string& relative, const fs::path& path) {
    handled_.insert(relative);
    if (::unlink(path.c_str()) == 0) return true;
    const int err = errno;
    if (is_absent(err)) return false;
    return std::unexpected(io_error(kRemoving, path, err));
  }

  // The target's folder, made when missing and held open while the files
  // placed in a row share it: one look at the way there for each folder
  // rather than for each file. Nothing but this commit changes the folders
  // above a target between two files of one folder.
  zb::Result<int, PatchError> parent_for(const std::string& relative, const fs::path& target) {
    const auto slash = relative.rfind('/');
    const std::string_view parent_relative =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    if (parent_fd_.valid() && parent_relative == parent_relative_) return parent_fd_.get();
    parent_fd_.reset();
    if (auto cleared = clear_ancestors(relative); !cleared) return std::unexpected(cleared.error());
    const auto parent = target.parent_path();
    if (const int err = create_dir_all(parent); err != 0) return std::unexpected(io_error(kCreating, parent, err));
    common::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(io_error(kOpening, parent, errno));
    parent_fd_ = std::move(dir);
    parent_relative_ = parent_relative;
    return parent_fd_.get();
  }

  // A path that was a file and becomes a folder, or the reverse, would block
  // the placing. What stands in the way is cleared only when the plan removes
  // it anyway; pending.json already names it, so this stays crash-safe.
  // (a) A file or link where a folder above the target must be.
  zb::Result<void, PatchError> clear_ancestors(const std::string& relative) {
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      const std::string ancestor = relative.substr(0, slash);
      const auto path = full_path(layout_.root_dir, ancestor);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) break;
      if (S_ISDIR(st.st_mode)) continue;
      if (!planned_removals_.contains(ancestor)) break;  // the folder creation fails normally
      if (auto removed = remove_one(ancestor, path); !removed) return std::unexpected(removed.error());
      ZB_FAULT_POINT("commit:file-removed");
      break;
    }
    return {};
  }

  // (b) A folder where the file goes: the planned removals below it first.
  zb::Result<void, PatchError> clear_target(const std::string& relative, const fs::path& target, int dir) {
    struct stat target_st {};
    const std::string name(last_name(relative));
    if (::fstatat(dir, name.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(target_st.st_mode)) return {};
    const std::string prefix = relative + "/";
    for (auto it = planned_removals_.lower_bound(prefix); it != planned_removals_.end() && it->starts_with(prefix);
         ++it) {
      if (handled_.contains(*it)) continue;
      const auto path = full_path(layout_.root_dir, *it);
      auto removed = remove_one(*it, path);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) {
        prune_empty_dirs(target, path);
        ZB_FAULT_POINT("commit:file-removed");
      }
    }
    // Still holding something the plan keeps: the rename then fails as usual.
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return {};
  }

  const InstallLayout& layout_;
  const OpenFolder& staging_dir_;
  std::set<std::string, std::less<>> planned_removals_;
  std::set<std::string, std::less<>> handled_;  // planned removals already done or found gone
  FolderWalk walk_;
  common::UniqueFd parent_fd_;   // the folder of the last target placed
  std::string parent_relative_;  // its relative path, "" for the install folder
};

}  // namespace

zb::Result<PatchSummary, PatchError> commit_update(const InstallLayout& layout, const OpenFolder& state_dir,
                                                   const Manifest& manifest, const ScanPlan& plan,
                                                   const OpenFolder& staging_dir, std::vector<StagedFile> staged) {
  const common::UniqueFd root(::open(layout.root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(io_error(kOpening, layout.root_dir, errno));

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
  Committer committer(layout, staging_dir, plan, root.get());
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
