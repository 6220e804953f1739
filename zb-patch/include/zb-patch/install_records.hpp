#pragma once
// The two records in an install's state folder: the install record
// `state.json` (the installed manifest and the stamps of its files) and the
// interrupted-update record `pending.json` (every path a commit may change),
// their compact JSON forms, their loaders and the queries built on them.
// The loaders never fail and report nothing: an install record that cannot be
// read or breaks a manifest rule is none; an interrupted-update record is
// Absent only when there is no such file, Damaged whenever one exists but
// cannot be used. Neither loader reads through a `.zb-patch` that is a
// symbolic link, and neither ever reads a left-over `.json.tmp`. A record
// must be a regular file: one that is a symbolic link is not followed, and
// anything else (a pipe, a folder) is never waited on; such a record is none
// or Damaged, and so is one larger than kRecordSizeLimit, which no install
// writes: it is never read into memory. A record is read in pieces as it is
// parsed, never held whole and never mapped: a damaged one costs the reading
// up to its first fault, a text longer than the manifest rules allow is such
// a fault, and a record that another program cuts short or that fails to read
// is one that cannot be read, never the end of the process. Readers take no
// lock: the engine changes the records only by a replacing rename.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/record_write.hpp"
#include "zb-patch/stamp.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

// Larger than any record an install writes from a manifest the engine
// accepts; a bigger file is unreadable.
inline constexpr std::size_t kRecordSizeLimit = std::size_t{1} << 30;

struct InstallState {
  Manifest manifest;
  // Ordered like Manifest::files; paths here are never checked by a rule.
  std::map<std::string, Stamp> stamps;

  bool operator==(const InstallState&) const = default;
};

struct Pending {
  std::set<std::string> files;

  bool operator==(const Pending&) const = default;
};

class PendingStatus {
 public:
  enum class Kind { Absent, Present, Damaged };

  static PendingStatus absent() { return PendingStatus(Kind::Absent, {}); }
  static PendingStatus present(Pending pending) { return PendingStatus(Kind::Present, std::move(pending)); }
  static PendingStatus damaged() { return PendingStatus(Kind::Damaged, {}); }

  Kind kind() const { return kind_; }
  // The record when Present; null otherwise.
  const Pending* pending() const { return kind_ == Kind::Present ? &pending_ : nullptr; }

  bool operator==(const PendingStatus&) const = default;

 private:
  PendingStatus(Kind kind, Pending pending) : kind_(kind), pending_(std::move(pending)) {}

  Kind kind_;
  Pending pending_;
};

// install_dir/.zb-patch/state.json, read, parsed and validated anew each call.
std::optional<InstallState> load_state(const std::filesystem::path& install_dir);

// install_dir/.zb-patch/pending.json; every path must pass check_relative_path.
PendingStatus load_pending(const std::filesystem::path& install_dir);

// The installed manifest alone: none where load_state gives none, and the
// stamps checked as it checks them but never held, so a record of many
// stamps costs no more than its manifest. The second reads in the state
// folder held open, as the uninstall locked it.
std::optional<Manifest> load_installed_manifest(const std::filesystem::path& install_dir);
std::optional<Manifest> load_installed_manifest(const OpenFolder& state_dir);

// What a run or an uninstall reads the interrupted-update record beside:
// the install folder it works in, held open, and the manifests whose paths
// it looks at anyway (either may be null).
struct PendingBeside {
  int install_dir = -1;
  const Manifest* run = nullptr;
  const Manifest* recorded = nullptr;
};

// load_pending for a run or an uninstall: Present, Absent or Damaged just
// when load_pending is, but holding only the paths still to be looked at,
// judged as they are read. A path either manifest names is left out (the
// caller looks at it anyway), and so is one of which nothing is on disk,
// unless it is the first to lead to a folder that is there and that a prune
// above it would start from (never the install folder itself). So what is
// held is bounded by what the install folder holds, however many paths the
// record lists.
PendingStatus load_pending(const OpenFolder& state_dir, const PendingBeside& beside);
PendingStatus load_pending(const std::filesystem::path& install_dir, const PendingBeside& beside);

// The install record as a run reads it beside the manifest it installs.
struct RunRecord {
  // The recorded manifest: the run's own when the record holds that very
  // manifest, which is then neither held twice nor validated again.
  std::shared_ptr<const Manifest> manifest;
  // Only those for paths of the run's manifest: no other is ever looked up.
  std::map<std::string, Stamp> stamps;
  // The record held stamps for other paths, read and dropped: it is not the
  // record a commit of this manifest writes.
  bool other_stamps = false;
};

// load_state for a run of `run_manifest`: the record load_state gives, or
// none when it gives none, without the stamps for paths outside the run's
// manifest.
std::optional<RunRecord> load_state(const std::filesystem::path& install_dir, const ValidManifest& run_manifest);
std::optional<RunRecord> load_state(const OpenFolder& state_dir, const ValidManifest& run_manifest);

// The compact forms handed to write_json_atomically.
std::string to_json(const InstallState& state);
std::string to_json(const Pending& pending);
// The same as to_json(InstallState{manifest, stamps with `placed` put over
// them}) and to_json(Pending{paths}) (the paths in any order, one given twice
// kept once), made without building either.
std::string state_json(const Manifest& manifest, const std::map<std::string, Stamp>& stamps,
                       const std::map<std::string, Stamp>& placed = {});
std::string pending_json(std::vector<std::string_view> paths);

// The installed manifest's `version` and `launch`, exactly as stored; none
// without a usable install record. The launch path is relative to the folder
// and need not exist.
std::optional<std::string> installed_version(const std::filesystem::path& install_dir);
std::optional<std::string> installed_launch_target(const std::filesystem::path& install_dir);

}  // namespace zb::patch
