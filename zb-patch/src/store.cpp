// The chunk store's names and the download plan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "dir_ops.hpp"
#include "regular_file.hpp"
#include "zb-patch/store.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kNoSize = "no size for chunk {}";
constexpr std::size_t kReadPiece = 256 * 1024;

}  // namespace

std::string chunk_name(const ChunkHash& hash) { return hash_hex(hash); }

std::string chunk_part_name(const ChunkHash& hash) { return fmt::format("{}.part", hash_hex(hash)); }

std::filesystem::path chunk_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash) {
  return chunks_dir / chunk_name(hash);
}

std::filesystem::path chunk_part_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash) {
  return chunks_dir / chunk_part_name(hash);
}

namespace {

zb::Result<void, IoError> hash_all(int fd, Hasher& hasher) {
  std::vector<std::uint8_t> piece(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    hasher.update(std::span(piece.data(), static_cast<std::size_t>(n)));
  }
}

enum class Stored { chunk, no_chunk, unreadable };

// What lies under a chunk's name. No chunk: a file whose bytes or length are
// not the chunk's, and whatever is no file of the store's own (a folder, a
// link, a pipe, a device): it is never read. Unreadable: missing, no right.
Stored judge_stored(const OpenFolder& chunks, const std::string& stored, const ChunkHash& hash,
                    std::optional<std::uint64_t> size) {
  auto file = open_regular_at(chunks.fd(), stored.c_str(), common::FinalLink::refuse);
  if (!file) {
    const bool no_file = is_no_file(file.error()) || file.error().code() == EISDIR;
    return no_file ? Stored::no_chunk : Stored::unreadable;
  }
  if (size && file->size != *size) return Stored::no_chunk;
  Hasher hasher;
  if (!hash_all(file->fd.get(), hasher)) return Stored::unreadable;
  return hasher.finalize() == hash ? Stored::chunk : Stored::no_chunk;
}

}  // namespace

zb::Result<void, IoError> hash_file_into(const OpenFolder& chunks, const std::string& name, Hasher& hasher) {
  auto file = open_regular_at(chunks.fd(), name.c_str(), common::FinalLink::refuse);
  if (!file) return std::unexpected(std::move(file.error()));
  return hash_all(file->fd.get(), hasher);
}

std::uint64_t file_length_or_zero(const OpenFolder& chunks, const std::string& name) {
  struct stat st{};
  if (::fstatat(chunks.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

zb::Result<DownloadPlan, PatchError> plan_downloads(const OpenFolder& chunks, const Manifest& manifest,
                                                    const std::vector<ChunkHash>& needed) {
  DownloadPlan plan;
  for (const ChunkHash& hash : needed) {
    const std::string stored = chunk_name(hash);
    const auto size = manifest.chunk_sizes.find(hash);
    const auto known = size == manifest.chunk_sizes.end() ? std::nullopt : std::optional<std::uint64_t>(size->second);
    // Unreadable (missing, no right) counts as not stored; the fetcher's
    // rename then replaces the file. A folder it could not replace, so what
    // is no chunk goes now, a folder with its content.
    switch (judge_stored(chunks, stored, hash, known)) {
      case Stored::chunk:
        continue;
      case Stored::no_chunk:
        if (const int err = remove_entry_at(chunks.fd(), stored); err != 0) {
          return std::unexpected(io_error(kRemoving, chunks / stored, err));
        }
        break;
      case Stored::unreadable:
        break;
    }

    const std::uint64_t have = file_length_or_zero(chunks, chunk_part_name(hash));
    if (!known) return std::unexpected(PatchError::manifest(fmt::format(fmt::runtime(kNoSize), hash)));
    plan.to_fetch.push_back(hash);
    // A part file as long as its chunk or longer adds nothing; the download
    // hashes the first or starts the second over.
    plan.total_bytes += *known > have ? *known - have : 0;
  }
  return plan;
}

}  // namespace zb::patch
