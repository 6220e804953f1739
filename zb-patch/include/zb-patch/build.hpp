#pragma once
// The build phase: every file to build is written as tmp/<n>.tmp in the
// state folder from chunks of files on disk or of the chunk store, each chunk
// checked against its hash before it is written. Staged files are forced to
// disk in batches while the next ones are written; when build_files returns
// success, every staged file is on the disk. Nothing in the install folder
// changes. The manifest's launch file is staged with mode 0755, every other
// file 0644. The files on disk, the staging folder and the store are reached
// through the install folder, the state folder and the store the run opened,
// never again by path. The files held open at once stay within the run's
// budget of open files.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/open_files.hpp"
#include "zb-patch/scan.hpp"

namespace zb::patch {

struct StagedFile {
  std::filesystem::path staged;  // tmp_dir/<n>.tmp
  std::string path;              // the manifest path it becomes

  bool operator==(const StagedFile&) const = default;
};

struct BuildResult {
  std::vector<StagedFile> staged;  // in to_build order
  std::uint64_t bytes_reused = 0;  // read from files on disk through chunk_index
  OpenFolder staging_dir;          // the staging folder the files are in
};

// Clears and re-creates the staging folder `tmp` in `state_dir`, then builds
// every path of plan.to_build in order, reading the plan's sources below
// `install_dir` and stored chunks from `chunks`;
// `done` grows by each chunk written; the cancel flag is read before every
// chunk and before each staged file is forced to disk. A failure to force a
// file is reported once its batch has been forced, so a later file's own
// failure may come first.
zb::Result<BuildResult, PatchError> build_files(const Manifest& manifest, const ScanPlan& plan,
                                                const OpenFolder& install_dir, const OpenFolder& state_dir,
                                                const OpenFolder& chunks, std::atomic<std::uint64_t>& done,
                                                const common::CancelFlag& cancel,
                                                const OpenFileBudget& budget = OpenFileBudget::left_now());

}  // namespace zb::patch
