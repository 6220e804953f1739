#include "zb-patch/file_chunks.hpp"

#include <fmt/format.h>

#include "common/result.hpp"
#include "zb-patch/chunker.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kAlgorithm = "fastcdc-v2020";
constexpr std::string_view kUnsupportedChunking = "unsupported chunking {}";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_saved_data(std::string_view relative_path) noexcept {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative_path.find('/', start);
    const std::string_view part =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.size() == 5) {
      char lowered[5];
      for (std::size_t i = 0; i < 5; ++i) lowered[i] = ascii_lower(part[i]);
      if (std::string_view(lowered, 5) == "saved") return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::filesystem::path full_path(const std::filesystem::path& root, std::string_view relative_path) {
  return root / std::filesystem::path(relative_path);
}

zb::Result<std::vector<FileChunk>, PatchError> chunk_open_file(int fd, const std::filesystem::path& path,
                                                               const Chunking& chunking,
                                                               std::atomic<std::uint64_t>* done,
                                                               const common::CancelFlag* cancel) {
  zb::Result<FastCdc, std::string> cdc = std::unexpected(std::string());
  if (chunking.algorithm == kAlgorithm) cdc = FastCdc::create({chunking.min_size, chunking.avg_size, chunking.max_size});
  if (!cdc) {
    return std::unexpected(PatchError::manifest(fmt::format(fmt::runtime(kUnsupportedChunking), chunking.debug())));
  }

  std::vector<FileChunk> chunks;
  StreamChunker chunker(*cdc, fd);
  for (;;) {
    auto next = chunker.next();
    if (!next) return std::unexpected(io_error(kReading, path, next.error()));
    if (!*next) break;
    const Chunk& c = **next;
    chunks.push_back(FileChunk{hash_bytes(c.data), c.offset, static_cast<std::uint32_t>(c.data.size())});
    if (done) done->fetch_add(c.data.size(), std::memory_order_relaxed);
    if (cancel && cancel->is_set()) return std::unexpected(PatchError::cancelled());
  }
  return chunks;
}

bool same_chunks(const std::vector<FileChunk>& chunks, const std::vector<ChunkHash>& expected) noexcept {
  if (chunks.size() != expected.size()) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].hash != expected[i]) return false;
  }
  return true;
}

}  // namespace zb::patch
