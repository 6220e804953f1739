#include "zb-patch/install_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "by_path.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/signing.hpp"

namespace zb::patch {

namespace {

namespace json = common::json;

// The install record holds the manifest (fetched up to kManifestSizeLimit)
// and one stamp per file, which is never twice the file's manifest entry.
static_assert(kRecordSizeLimit >= 3 * kManifestSizeLimit);

enum class ReadOutcome {
  read,
  not_found,  // no such record, or no state folder at all
  linked,     // `.zb-patch` is a symbolic link: not a state folder to trust
  failed,     // a record is there but could not be read
};

struct OpenRecord {
  ReadOutcome outcome;
  common::UniqueFd fd;
};

// A record is a regular file of the folder itself: a planted link is not
// followed, a pipe never holds the open, and a record larger than any install
// writes is refused before anything is read.
OpenRecord open_record_at(int dir_fd, std::string_view name) {
  common::UniqueFd fd(
      ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return {errno == ENOENT ? ReadOutcome::not_found : ReadOutcome::failed, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kRecordSizeLimit) {
    return {ReadOutcome::failed, {}};
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return {ReadOutcome::read, std::move(fd)};
}

OpenRecord open_record(const std::filesystem::path& install_dir, std::string_view name) {
  const auto state_dir = install_dir / kStateDirName;
  // A final link is refused here, and the record opened relative to the
  // folder that was opened, so no link can slip in between.
  common::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return {ReadOutcome::not_found, {}};
    if (err == ENOTDIR || err == ELOOP) {
      struct stat st {};
      if (::lstat(state_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {ReadOutcome::linked, {}};
      // Something else stands where the folder belongs, or a parent is no
      // folder: there is no state folder, so no record.
      return {ReadOutcome::not_found, {}};
    }
    return {ReadOutcome::failed, {}};
  }
  return open_record_at(dir.get(), name);
}

// The record read with read(2) one piece at a time as it is parsed, never
// mapped: a record cut short or rewritten in place by another program, or
// one that fails to read, is a fault of the parse like any damage, and the
// parse stops at the first fault however large the file.
class RecordSource final : public json::Source {
 public:
  explicit RecordSource(int fd) : fd_(fd) {}

  zb::Result<std::size_t, std::string> read(std::span<char> out) override {
    while (true) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      total_ += static_cast<std::size_t>(n);
      // Grown past what any install writes while it was read.
      if (total_ > kRecordSizeLimit) return std::unexpected(std::string("larger than any record"));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::size_t total_ = 0;
};

// Texts are bounded as the rules bound them: a record that holds a longer one
// breaks a rule, and reading it stops there.
struct ManifestValue {
  json::Result<Manifest> operator()(json::Reader& in) const { return read_manifest(in, TextBounds::accepted); }
};

// Which paths of an interrupted update a run or an uninstall must still look
// at (load_pending with a PendingBeside), judged one at a time as they are
// read, so that no other is ever held. Looks go below the open install
// folder and follow links on the way as a walk to the file does.
class PendingFilter {
 public:
  explicit PendingFilter(const PendingBeside& beside) : beside_(beside) {}

  bool keep(const std::string& path) {
    if (named_by(beside_.run, path) || named_by(beside_.recorded, path)) return false;
    // Nothing of it there, nor a folder to prune above it.
    if (!in_install_folder(std::string_view(path).substr(0, path.find('/')))) return false;
    struct stat st {};
    if (::fstatat(beside_.install_dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || !is_not_there(errno)) {
      // There, or what stands there cannot be looked at: the caller's own
      // look decides.
      return true;
    }
    const std::string& folder = deepest_folder(path);
    return !folder.empty() && prune_points_.insert(folder).second;
  }

 private:
  static bool named_by(const Manifest* manifest, const std::string& path) {
    return manifest != nullptr && manifest->files.contains(path);
  }

  // Whether the install folder itself holds `name`, from its listing, read
  // once: most paths of a record of millions lead nowhere, and are judged
  // without a look each. A folder that cannot be listed has each looked at.
  bool in_install_folder(std::string_view name) {
    if (!listed_) {
      listed_ = true;
      top_names_ = names_in_folder(beside_.install_dir);
    }
    return !top_names_ || top_names_->contains(name);
  }

  // The deepest folder above `path` that is there ("" for the install
  // folder): a prune above the path starts there. Paths in a row often
  // share their folder, which is then looked at once.
  const std::string& deepest_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (parent.empty()) {
      last_deepest_.clear();
      last_parent_.clear();
      return last_deepest_;
    }
    if (parent == last_parent_) return last_deepest_;
    last_parent_ = parent;
    last_deepest_.clear();
    for (auto at = path.find('/'); at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
      const std::string folder = path.substr(0, at);
      struct stat st {};
      if (::fstatat(beside_.install_dir, folder.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) break;
      last_deepest_ = folder;
    }
    return last_deepest_;
  }

  PendingBeside beside_;
  bool listed_ = false;
  std::optional<std::set<std::string, std::less<>>> top_names_;
  std::set<std::string> prune_points_;
  std::string last_parent_;
  std::string last_deepest_;
};

// A JSON array of strings, each held to the path rules as it is read (one
// that breaks them is a fault) and kept unless the filter drops it; a path
// given twice is kept once.
struct PathSet {
  PendingFilter* filter = nullptr;

  json::Result<std::set<std::string>> operator()(json::Reader& in) const {
    if (auto r = in.enter_array(); !r) return std::unexpected(std::move(r.error()));
    std::set<std::string> out;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto path = in.read_string("a string", kMaxPathBytes);
      if (!path) return std::unexpected(std::move(path.error()));
      if (!check_relative_path(*path)) return std::unexpected(in.error_at_last("breaks a path rule"));
      if (filter != nullptr && !filter->keep(*path)) continue;
      out.insert(std::move(*path));
    }
    if (auto r = in.leave_array(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

const auto kStampReader = json::record<Stamp>("Stamp",                                       //
                                              json::field("size", &Stamp::size, json::u64),  //
                                              json::field("modified_ns", &Stamp::modified_ns, json::u64));

// A stamp is only ever looked up for a path of the manifest, so one for a
// longer path is read and dropped, never held.
const auto kStampsReader =
    json::map(json::string_key, kStampReader).keys_within(kMaxPathBytes, json::LongText::dropped);

// The stamps read as kStampsReader reads them, holding only those for paths
// of `files`; every other is read, checked and dropped, and `dropped` (when
// given) set.
struct StampsOf {
  const std::map<std::string, FileEntry>* files;
  bool* dropped;

  json::Result<std::map<std::string, Stamp>> operator()(json::Reader& in) const {
    if (auto r = in.enter_object(); !r) return std::unexpected(std::move(r.error()));
    std::map<std::string, Stamp> out;
    while (true) {
      auto key = in.next_key(kMaxPathBytes, json::LongText::dropped);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      auto stamp = kStampReader(in);
      if (!stamp) return std::unexpected(std::move(stamp.error()));
      if ((*key)->dropped || !files->contains((*key)->text)) {
        if (dropped != nullptr) *dropped = true;
        continue;
      }
      // Written in path order, a record's stamps insert at the end at once.
      out.insert_or_assign(out.end(), std::move((*key)->text), *stamp);
    }
    if (auto r = in.leave_object(); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
};

const std::map<std::string, FileEntry> kNoFiles;

const auto kInstallStateReader = json::record<InstallState>(
    "InstallState",                                                     //
    json::field("manifest", &InstallState::manifest, ManifestValue{}),  //
    json::field("stamps", &InstallState::stamps, kStampsReader));

// The install record read beside a run's manifest: none for a manifest equal
// to the run's.
struct StateBeside {
  std::optional<Manifest> manifest;
  std::map<std::string, Stamp> stamps;
};

// The install record whose stamps are checked but none held.
const auto kInstalledManifestReader = json::record<InstallState>(
    "InstallState",                                                     //
    json::field("manifest", &InstallState::manifest, ManifestValue{}),  //
    json::field("stamps", &InstallState::stamps, StampsOf{&kNoFiles, nullptr}));

struct ManifestBeside {
  const Manifest* reference;
  json::Result<std::optional<Manifest>> operator()(json::Reader& in) const {
    return read_manifest_beside(in, *reference, TextBounds::accepted);
  }
};

}  // namespace

namespace {

std::optional<InstallState> state_from(const OpenRecord& record) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  RecordSource source(record.fd.get());
  auto state = json::read_document(source, kInstallStateReader);
  if (!state || !validate_manifest(state->manifest)) return std::nullopt;
  return std::move(*state);
}

PendingStatus pending_from(const OpenRecord& record, PendingFilter* filter = nullptr) {
  switch (record.outcome) {
    case ReadOutcome::read:
      break;
    case ReadOutcome::not_found:
      return PendingStatus::absent();
    case ReadOutcome::linked:
      // Whatever lies behind the link is not this install's record; calling
      // it damaged makes an uninstall refuse rather than guess.
    case ReadOutcome::failed:
      return PendingStatus::damaged();
  }
  RecordSource source(record.fd.get());
  const auto reader = json::record<Pending>("Pending", json::field("files", &Pending::files, PathSet{filter}));
  auto pending = json::read_document(source, reader);
  if (!pending) return PendingStatus::damaged();
  return PendingStatus::present(std::move(*pending));
}

std::optional<Manifest> installed_manifest_from(const OpenRecord& record) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  RecordSource source(record.fd.get());
  auto state = json::read_document(source, kInstalledManifestReader);
  if (!state || !validate_manifest(state->manifest)) return std::nullopt;
  return std::move(state->manifest);
}

std::optional<RunRecord> run_record_from(const OpenRecord& record, const ValidManifest& run_manifest) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  RecordSource source(record.fd.get());
  bool other_stamps = false;
  const auto reader = json::record<StateBeside>(
      "InstallState",                                                                    //
      json::field("manifest", &StateBeside::manifest, ManifestBeside{&*run_manifest}),  //
      json::field("stamps", &StateBeside::stamps, StampsOf{&run_manifest->files, &other_stamps}));
  auto state = json::read_document(source, reader);
  if (!state) return std::nullopt;
  // The run's manifest passed the rules already; any other is held to them.
  if (!state->manifest) return RunRecord{run_manifest.shared(), std::move(state->stamps), other_stamps};
  if (!validate_manifest(*state->manifest)) return std::nullopt;
  return RunRecord{std::make_shared<const Manifest>(std::move(*state->manifest)), std::move(state->stamps),
                   other_stamps};
}

void write_stamp(json::Writer& out, const std::string& path, const Stamp& stamp) {
  out.key(path).begin_object();
  out.key("size").number(stamp.size);
  out.key("modified_ns").number(stamp.modified_ns);
  out.end_object();
}

}  // namespace

std::optional<RunRecord> load_state(const std::filesystem::path& install_dir, const ValidManifest& run_manifest) {
  return run_record_from(open_record(install_dir, kStateFileName), run_manifest);
}

std::optional<RunRecord> load_state(const OpenFolder& state_dir, const ValidManifest& run_manifest) {
  return run_record_from(open_record_at(state_dir.fd(), kStateFileName), run_manifest);
}

std::optional<InstallState> load_state(const std::filesystem::path& install_dir) {
  return state_from(open_record(install_dir, kStateFileName));
}

PendingStatus load_pending(const std::filesystem::path& install_dir) {
  return pending_from(open_record(install_dir, kPendingFileName));
}

PendingStatus load_pending(const OpenFolder& state_dir, const PendingBeside& beside) {
  PendingFilter filter(beside);
  return pending_from(open_record_at(state_dir.fd(), kPendingFileName), &filter);
}

PendingStatus load_pending(const std::filesystem::path& install_dir, const PendingBeside& beside) {
  PendingFilter filter(beside);
  return pending_from(open_record(install_dir, kPendingFileName), &filter);
}

std::optional<Manifest> load_installed_manifest(const std::filesystem::path& install_dir) {
  return installed_manifest_from(open_record(install_dir, kStateFileName));
}

std::optional<Manifest> load_installed_manifest(const OpenFolder& state_dir) {
  return installed_manifest_from(open_record_at(state_dir.fd(), kStateFileName));
}

std::string to_json(const InstallState& state) { return state_json(state.manifest, state.stamps); }

std::string to_json(const Pending& pending) {
  return pending_json(std::vector<std::string_view>(pending.files.begin(), pending.files.end()));
}

std::string state_json(const Manifest& manifest, const std::map<std::string, Stamp>& stamps,
                       const std::map<std::string, Stamp>& placed) {
  json::Writer out;
  out.begin_object();
  out.key("manifest");
  write_manifest(out, manifest);
  out.key("stamps").begin_object();
  // Both in path order: merged, a placed file's stamp over the other.
  auto a = stamps.begin();
  auto b = placed.begin();
  while (a != stamps.end() || b != placed.end()) {
    if (b == placed.end() || (a != stamps.end() && a->first < b->first)) {
      write_stamp(out, a->first, a->second);
      ++a;
      continue;
    }
    if (a != stamps.end() && a->first == b->first) ++a;
    write_stamp(out, b->first, b->second);
    ++b;
  }
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

std::string pending_json(std::vector<std::string_view> paths) {
  // Set order: by the paths' bytes as unsigned values, which is how
  // string_view compares.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  json::Writer out;
  out.begin_object();
  out.key("files").begin_array();
  for (const auto path : paths) out.string(path);
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

std::optional<std::string> installed_version(const std::filesystem::path& install_dir) {
  auto manifest = load_installed_manifest(install_dir);
  if (!manifest) return std::nullopt;
  return std::move(manifest->version);
}

std::optional<std::string> installed_launch_target(const std::filesystem::path& install_dir) {
  auto manifest = load_installed_manifest(install_dir);
  if (!manifest) return std::nullopt;
  return std::move(manifest->launch);
}

}  // namespace zb::patch
