#include "zb-patch/install_records.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

// A record mapped read-only rather than copied into memory: a damaged one
// costs only the pages the parse reads up to its first fault, however large
// the file. The engine replaces records by rename and never cuts one short
// in place, so the mapped file keeps its length while it is read.
class MappedRecord {
 public:
  MappedRecord() = default;
  MappedRecord(void* base, std::size_t size) : base_(base), size_(size) {}
  MappedRecord(MappedRecord&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedRecord& operator=(MappedRecord&&) = delete;
  MappedRecord(const MappedRecord&) = delete;
  MappedRecord& operator=(const MappedRecord&) = delete;
  ~MappedRecord() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }

  std::string_view bytes() const { return {static_cast<const char*>(base_), size_}; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

struct RecordBytes {
  ReadOutcome outcome;
  MappedRecord mapped;
};

// A record is a regular file of the folder itself: a planted link is not
// followed, a pipe never holds the open, and a record larger than any install
// writes is refused before anything is read.
RecordBytes map_record(int dir_fd, std::string_view name) {
  common::UniqueFd fd(
      ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return {errno == ENOENT ? ReadOutcome::not_found : ReadOutcome::failed, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kRecordSizeLimit) {
    return {ReadOutcome::failed, {}};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return {ReadOutcome::read, {}};
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) return {ReadOutcome::failed, {}};
  (void)::madvise(base, size, MADV_SEQUENTIAL);
  return {ReadOutcome::read, MappedRecord(base, size)};
}

RecordBytes read_record(const std::filesystem::path& install_dir, std::string_view name) {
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
  return map_record(dir.get(), name);
}

struct ManifestValue {
  json::Result<Manifest> operator()(json::Reader& in) const { return read_manifest(in); }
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
      auto path = in.read_string();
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

const auto kInstallStateReader = json::record<InstallState>(
    "InstallState",                                                     //
    json::field("manifest", &InstallState::manifest, ManifestValue{}),  //
    json::field("stamps", &InstallState::stamps, json::map(json::string_key, kStampReader)));

const auto kPendingReader = json::record<Pending>("Pending", json::field("files", &Pending::files, PathSet{}));

}  // namespace

namespace {

std::optional<InstallState> state_from(const RecordBytes& record) {
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  auto state = json::read_document(record.mapped.bytes(), kInstallStateReader);
  if (!state || !validate_manifest(state->manifest)) return std::nullopt;
  return std::move(*state);
}

PendingStatus pending_from(const RecordBytes& record) {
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
  auto pending = json::read_document(record.mapped.bytes(), kPendingReader);
  if (!pending) return PendingStatus::damaged();
  for (const auto& path : pending->files) {
    if (!check_relative_path(path)) return PendingStatus::damaged();
  }
  return PendingStatus::present(std::move(*pending));
}

}  // namespace

std::optional<InstallState> load_state(const std::filesystem::path& install_dir) {
  return state_from(read_record(install_dir, kStateFileName));
}

std::optional<InstallState> load_state(const OpenFolder& state_dir) {
  return state_from(map_record(state_dir.fd(), kStateFileName));
}

PendingStatus load_pending(const std::filesystem::path& install_dir) {
  return pending_from(read_record(install_dir, kPendingFileName));
}

PendingStatus load_pending(const OpenFolder& state_dir) {
  return pending_from(map_record(state_dir.fd(), kPendingFileName));
}

std::string to_json(const InstallState& state) {
  json::Writer out;
  out.begin_object();
  out.key("manifest");
  write_manifest(out, state.manifest);
  out.key("stamps").begin_object();
  for (const auto& [path, stamp] : state.stamps) {
    out.key(path).begin_object();
    out.key("size").number(stamp.size);
    out.key("modified_ns").number(stamp.modified_ns);
    out.end_object();
  }
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

std::string to_json(const Pending& pending) {
  json::Writer out;
  out.begin_object();
  out.key("files").begin_array();
  for (const auto& path : pending.files) out.string(path);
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
