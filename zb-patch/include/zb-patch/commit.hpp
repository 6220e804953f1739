#pragma once
// The commit phase: puts the staged files in place and removes the files that
// left the game, under the interrupted-update record.
//
// Against a crash at any moment: before `pending.json` is written nothing in
// the install folder has changed; from then until `state.json` holds the new
// record, `pending.json` lists every path that may have changed (every new
// manifest path, every planned removal and every leaving path already gone),
// so the next run or an uninstall knows them; after that the install is
// complete and only clean-up is left. A commit that places, removes and
// prunes nothing writes no `pending.json`, and one whose new record would be
// the install record again (ScanPlan::record_matches, nothing placed) leaves
// `state.json` untouched; a left-over `pending.json` is removed either way.
// A path that changes between file and folder is cleared before placing,
// but only of what the plan removes anyway. The launch file gets its run
// bits before the new record is written.
// Not cancellable; reports no progress.
#include <expected>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "zb-patch/build.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/open_files.hpp"
#include "zb-patch/scan.hpp"
#include "zb-patch/summary.hpp"

namespace zb::patch {

// Everything is placed and removed below `install_dir`, the records are
// written in `state_dir`, the folders the run locked, and the staged files
// are moved out of `staging_dir`; all three are the run's open folders, and
// the store and the staging folder cleared afterwards are the ones inside
// `state_dir`. Messages name paths below the install folder's path.
// Returns the summary's version, files_checked, files_rebuilt and
// files_removed (planned removals, also those already gone); the download and
// reuse counts are left 0 for the run to fill in.
zb::Result<PatchSummary, PatchError> commit_update(const OpenFolder& install_dir, const OpenFolder& state_dir,
                                                   const Manifest& manifest, const ScanPlan& plan,
                                                   const OpenFolder& staging_dir, std::vector<StagedFile> staged,
                                                   const OpenFileBudget& budget = OpenFileBudget::left_now());

}  // namespace zb::patch
