#include "zb-patch/install_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "by_path.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/unique_fd.hpp"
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

// A JSON array of strings; a path given twice is kept once.
struct PathSet {
  json::Result<std::set<std::string>> operator()(json::Reader& in) const {
    if (auto r = in.enter_array(); !r) return std::unexpected(std::move(r.error()));
    std::set<std::string> out;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto path = in.read_string("a string", kMaxPathBytes);
      if (!path) return std::unexpected(std::move(path.error()));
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

struct ManifestBeside {
  const Manifest* reference;
  json::Result<std::optional<Manifest>> operator()(json::Reader& in) const {
    return read_manifest_beside(in, *reference, TextBounds::accepted);
  }
};

const auto kPendingReader = json::record<Pending>("Pending", json::field("files", &Pending::files, PathSet{}));

}  // namespace

namespace {

std::optional<InstallState> state_from(const OpenRecord& record) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  RecordSource source(record.fd.get());
  auto state = json::read_document(source, kInstallStateReader);
  if (!state || !validate_manifest(state->manifest)) return std::nullopt;
  return std::move(*state);
}

PendingStatus pending_from(const OpenRecord& record) {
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
  auto pending = json::read_document(source, kPendingReader);
  if (!pending) return PendingStatus::damaged();
  for (const auto& path : pending->files) {
    if (!check_relative_path(path)) return PendingStatus::damaged();
  }
  return PendingStatus::present(std::move(*pending));
}

std::optional<RunRecord> run_record_from(const OpenRecord& record, const ValidManifest& run_manifest) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  RecordSource source(record.fd.get());
  const auto reader = json::record<StateBeside>(
      "InstallState",                                                                    //
      json::field("manifest", &StateBeside::manifest, ManifestBeside{&*run_manifest}),  //
      json::field("stamps", &StateBeside::stamps, kStampsReader));
  auto state = json::read_document(source, reader);
  if (!state) return std::nullopt;
  // The run's manifest passed the rules already; any other is held to them.
  if (!state->manifest) return RunRecord{run_manifest.shared(), std::move(state->stamps)};
  if (!validate_manifest(*state->manifest)) return std::nullopt;
  return RunRecord{std::make_shared<const Manifest>(std::move(*state->manifest)), std::move(state->stamps)};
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

std::optional<InstallState> load_state(const OpenFolder& state_dir) {
  return state_from(open_record_at(state_dir.fd(), kStateFileName));
}

PendingStatus load_pending(const std::filesystem::path& install_dir) {
  return pending_from(open_record(install_dir, kPendingFileName));
}

PendingStatus load_pending(const OpenFolder& state_dir) {
  return pending_from(open_record_at(state_dir.fd(), kPendingFileName));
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
  auto state = load_state(install_dir);
  if (!state) return std::nullopt;
  return std::move(state->manifest.version);
}

std::optional<std::string> installed_launch_target(const std::filesystem::path& install_dir) {
  auto state = load_state(install_dir);
  if (!state) return std::nullopt;
  return std::move(state->manifest.launch);
}

}  // namespace zb::patch
