#pragma once
// The engine's calls by path, for tests that hold no lock and no open
// folder: each reaches its folders by path first and then does what the
// call on open folders does. A run and an uninstall never use them: they
// reach everything through the folders they locked.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/task.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/scan.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

// The four folders of one run; a plain value.
struct InstallLayout {
  std::filesystem::path root_dir;    // the install folder as the caller gave it
  std::filesystem::path state_dir;   // root_dir/.zb-patch
  std::filesystem::path chunks_dir;  // state_dir/chunks
  std::filesystem::path tmp_dir;     // state_dir/tmp

  // Forms the paths; touches no file.
  static InstallLayout of(std::filesystem::path root_dir);

  bool operator==(const InstallLayout&) const = default;
};

// The folder at `path`, never through a final symbolic link (ENOTDIR):
// the errno of the open.
zb::Result<OpenFolder, int> open_folder(const std::filesystem::path& path);

// lock_install for the install folder at `install_dir`, opened first; one
// that cannot be opened is Io "opening" with the lock file.
zb::Result<InstallLock, PatchError> lock_install(const std::filesystem::path& install_dir);

// scan_install for any manifest, with the install folder and the records
// reached by their paths.
zb::Result<ScanPlan, PatchError> scan_install(const std::filesystem::path& install_dir, const Manifest& manifest,
                                              bool verify, std::atomic<std::uint64_t>& total,
                                              std::atomic<std::uint64_t>& done, const common::CancelFlag& cancel,
                                              unsigned threads = default_scan_threads(),
                                              const OpenFileBudget& budget = OpenFileBudget::left_now());

// install_dir/.zb-patch/state.json, read, parsed and validated anew each call.
std::optional<InstallState> load_state(const std::filesystem::path& install_dir);

// load_installed_manifest of install_dir/.zb-patch: none where load_state
// gives none.
std::optional<Manifest> load_installed_manifest(const std::filesystem::path& install_dir);

// install_dir/.zb-patch/pending.json; every path must pass check_relative_path.
PendingStatus load_pending(const std::filesystem::path& install_dir);

// load_pending beside an install folder, of install_dir/.zb-patch.
PendingStatus load_pending(const std::filesystem::path& install_dir, const PendingBeside& beside);

// load_state for a run of `run_manifest`: the record load_state gives, or
// none when it gives none, without the stamps for paths outside the run's
// manifest.
std::optional<RunRecord> load_state(const std::filesystem::path& install_dir, const ValidManifest& run_manifest);

// write_json_atomically for the record at record_path, in the folder the
// path leads to.
zb::Result<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                   std::string_view json);

// Removes the emptied folders above `file`, upwards from the deepest that is
// still there, stopping at the first that cannot be removed and never
// removing `root` itself. Never fails.
void prune_empty_dirs(const std::filesystem::path& root, const std::filesystem::path& file) noexcept;

enum class RemoveResult { removed, was_not_there };

// Removes a file; a missing one is no error (also when a folder on its way is
// a file, or its own name is too long for any file to have it; a whole path
// too long to pass at once is an error). Never follows a
// link. When the removal fails and the entry is a write-protected regular
// file, it is made writable and removed once more; that second result is
// final.
zb::Result<RemoveResult, IoError> remove_file_forced(const std::filesystem::path& path);

}  // namespace zb::patch
