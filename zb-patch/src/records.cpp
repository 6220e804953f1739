#include "zb-patch/records.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/rules.hpp"

namespace zb::patch {

namespace {

namespace json = common::json;

enum class ReadOutcome {
  read,
  not_found,  // no such record, or no state folder at all
  linked,     // `.zb-patch` is a symbolic link: not a state folder to trust
  failed,     // a record is there but could not be read
};

struct RecordBytes {
  ReadOutcome outcome;
  std::string bytes;
};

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
  const std::string file_name(name);
  // A record is a regular file of the folder itself: a planted link is not
  // followed (ELOOP), and O_NONBLOCK keeps a pipe from holding the open for
  // ever; a launcher's overview must never wait on a record.
  common::UniqueFd file(::openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return {errno == ENOENT ? ReadOutcome::not_found : ReadOutcome::failed, {}};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {ReadOutcome::failed, {}};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {ReadOutcome::failed, {}};

  // Read straight into a buffer of the file's size; a file that grows
  // meanwhile is read on to its end.
  RecordBytes out{ReadOutcome::read, {}};
  std::size_t filled = 0;
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  while (true) {
    if (filled == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
    const ssize_t n = ::read(file.get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::failed, {}};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.bytes.resize(filled);
  return out;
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

std::optional<InstallState> load_state(const std::filesystem::path& install_dir) {
  const auto record = read_record(install_dir, kStateFileName);
  if (record.outcome != ReadOutcome::read) return std::nullopt;
  auto state = json::read_document(record.bytes, kInstallStateReader);
  if (!state || !validate_manifest(state->manifest)) return std::nullopt;
  return std::move(*state);
}

PendingStatus load_pending(const std::filesystem::path& install_dir) {
  const auto record = read_record(install_dir, kPendingFileName);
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
  auto pending = json::read_document(record.bytes, kPendingReader);
  if (!pending) return PendingStatus::damaged();
  for (const auto& path : pending->files) {
    if (!check_relative_path(path)) return PendingStatus::damaged();
  }
  return PendingStatus::present(std::move(*pending));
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
