// The chunk store's names and the download plan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "zb-patch/fetch.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kNoSize = "no size for chunk {}";
constexpr std::size_t kReadPiece = 256 * 1024;

}  // namespace

std::filesystem::path chunk_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash) {
  return chunks_dir / hash_hex(hash);
}

std::filesystem::path chunk_part_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash) {
  return chunks_dir / fmt::format("{}.part", hash_hex(hash));
}

std::expected<void, int> hash_file_into(const std::filesystem::path& path, Hasher& hasher) {
  // O_NONBLOCK: a named pipe in the store reads as empty instead of hanging.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(errno);
  std::vector<std::uint8_t> piece(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    hasher.update(std::span(piece.data(), static_cast<std::size_t>(n)));
  }
}

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<DownloadPlan, PatchError> plan_downloads(const std::filesystem::path& chunks_dir,
                                                       const Manifest& manifest,
                                                       const std::vector<ChunkHash>& needed) {
  DownloadPlan plan;
  for (const ChunkHash& hash : needed) {
    const auto stored = chunk_path(chunks_dir, hash);
    Hasher hasher;
    // Unreadable for whatever reason (missing, a folder, no right) counts as
    // not stored; the fetcher's rename then replaces whatever is there.
    if (hash_file_into(stored, hasher)) {
      if (hasher.finalize() == hash) continue;
      if (::unlink(stored.c_str()) != 0) return std::unexpected(io_error(kRemoving, stored, errno));
    }

    const std::uint64_t have = file_length_or_zero(chunk_part_path(chunks_dir, hash));
    const auto size = manifest.chunk_sizes.find(hash);
    if (size == manifest.chunk_sizes.end()) {
      return std::unexpected(PatchError::manifest(fmt::format(fmt::runtime(kNoSize), hash)));
    }
    plan.to_fetch.push_back(hash);
    // A part file as long as its chunk or longer adds nothing; the download
    // hashes the first or starts the second over.
    const std::uint64_t want = size->second;
    plan.total_bytes += want > have ? want - have : 0;
  }
  return plan;
}

}  // namespace zb::patch
