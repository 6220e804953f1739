#pragma once
// The patch run: installs, updates or verifies the game in one install folder
// from a validated manifest, in four phases (scanning, downloading, building,
// finalizing) under the install lock, which is held from before the scan until
// the run returns, on every path.
//
// Guarantees: a run that fails or is cancelled leaves the game as it was or,
// once finalizing has begun, as the commit phase promises (commit.hpp); what it
// stored (chunks, partial downloads, staged files) stays for the next run. A
// cancel is noticed within about 100 ms in the scanning, downloading and
// building phases; once building has finished the run completes.
// The sink is called on the calling thread only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/url.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/progress.hpp"
#include "zb-patch/summary.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

struct PatchOptions {
  common::CancelFlag cancel;             // whoever holds a copy may set it
  std::uint64_t parallel_downloads = 8;  // download workers (0 counts as 1)
  std::uint32_t retries = 4;             // further attempts per chunk
  bool verify = false;                   // hash every file, trust no stamp
};

PatchOptions patch_options(bool verify);

// Blocks the calling thread until the run ends; the phases run on
// runtime_here(). `manifest_url` is only the base of the chunk addresses.
// The manifest is validated once, before anything on disk is touched; one
// that fails ends the run with validate_manifest's error.
zb::Result<PatchSummary, PatchError> run_patch(const common::HttpClient& client,
                                               const std::filesystem::path& install_dir,
                                               const common::Url& manifest_url,
                                               std::shared_ptr<const Manifest> manifest,
                                               const PatchOptions& options, const ProgressSink& sink);

// The same for a manifest validated already (fetch_signed_manifest's), which
// is not checked again.
zb::Result<PatchSummary, PatchError> run_patch(const common::HttpClient& client,
                                               const std::filesystem::path& install_dir,
                                               const common::Url& manifest_url, const ValidManifest& manifest,
                                               const PatchOptions& options, const ProgressSink& sink);

}  // namespace zb::patch
