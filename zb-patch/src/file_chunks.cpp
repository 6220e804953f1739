/*
 * Cuts an open file into content-defined chunks with their hashes, so that it can be compared with
 * a manifest's chunk list. A file is either cut from scratch or hashed along an earlier chunk
 * list, which needs no search for cuts while the bytes match. On the first difference the second
 * way rewinds and hands the rest to the cutting loop of the first. Both ways need a descriptor
 * that stands at the start of the file. Progress and cancellation are handled chunk by chunk.
 */
#include "zb-patch/file_chunks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/result.hpp"
#include "zb-patch/chunker.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kAlgorithm = "fastcdc-v2020";
constexpr std::string_view kUnsupportedChunking = "unsupported chunking {}";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Compares whole components in any ASCII letter case, the last one included: "Game/SAVED/a.txt"
// and a plain file "Saved" match, "saved_games/a.txt" does not, as that component has eleven
// characters.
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

namespace {

zb::Result<FastCdc, PatchError> chunker_for(const Chunking& chunking) {
  // Starts as an error, so that an unknown algorithm and sizes that FastCdc refuses leave through
  // the same branch below.
  zb::Result<FastCdc, std::string> cdc = std::unexpected(std::string());
  if (chunking.algorithm == kAlgorithm) cdc = FastCdc::create({chunking.min_size, chunking.avg_size, chunking.max_size});
  if (!cdc) {
    return std::unexpected(PatchError::manifest(fmt::format(fmt::runtime(kUnsupportedChunking), chunking.debug())));
  }
  return *cdc;
}

// Counts what was hashed up to `end` of the file, each byte once however
// often it is read.
void count_up_to(std::uint64_t end, std::uint64_t& counted, std::atomic<std::uint64_t>* done) {
  // With 1000 counted, an end of 1500 adds 500; a later end of 1200, met while cutting again after
  // a rewind, adds nothing.
  if (end <= counted) return;
  if (done) done->fetch_add(end - counted, std::memory_order_relaxed);
  counted = end;
}

// Cuts the file from its current position, which is `from`, to its end.
zb::Result<void, PatchError> cut_rest(const FastCdc& cdc, int fd, const std::filesystem::path& path,
                                      std::uint64_t from, std::vector<FileChunk>& chunks, std::uint64_t& counted,
                                      std::atomic<std::uint64_t>* done, const common::CancelFlag* cancel) {
  StreamChunker chunker(cdc, fd);
  for (;;) {
    auto next = chunker.next();
    if (!next) return std::unexpected(io_error(kReading, path, next.error()));
    if (!*next) return {};
    const Chunk& c = **next;
    // The chunker counts from where it started: with `from` at 4096, its offset 1000 is byte 5096
    // of the file.
    const std::uint64_t offset = from + c.offset;
    chunks.push_back(FileChunk{hash_bytes(c.data), offset, static_cast<std::uint32_t>(c.data.size())});
    count_up_to(offset + c.data.size(), counted, done);
    if (cancel && cancel->is_set()) return std::unexpected(PatchError::cancelled());
  }
}

// Small enough to stay in a core's cache between the read and the hashing.
constexpr std::size_t kAlongReadSize = std::size_t{256} << 10;

// A short read is passed on as it is, and zero means the end of the file; only a read interrupted
// by a signal is tried again.
zb::Result<std::size_t, int> read_some(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

zb::Result<std::vector<FileChunk>, PatchError> chunk_open_file(int fd, const std::filesystem::path& path,
                                                               const Chunking& chunking,
                                                               std::atomic<std::uint64_t>* done,
                                                               const common::CancelFlag* cancel) {
  auto cdc = chunker_for(chunking);
  if (!cdc) return std::unexpected(std::move(cdc.error()));
  std::vector<FileChunk> chunks;
  std::uint64_t counted = 0;
  if (auto cut = cut_rest(*cdc, fd, path, 0, chunks, counted, done, cancel); !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  return chunks;
}

// `recorded` must list the chunks back to back from byte 0, cut with this same chunking: where the
// hashes match, its boundaries are returned without being checked against the sizes.
zb::Result<std::vector<FileChunk>, PatchError> chunk_open_file_along(int fd, const std::filesystem::path& path,
                                                                     const Chunking& chunking,
                                                                     std::span<const FileChunk> recorded,
                                                                     std::atomic<std::uint64_t>* done,
                                                                     const common::CancelFlag* cancel) {
  auto cdc = chunker_for(chunking);
  if (!cdc) return std::unexpected(std::move(cdc.error()));
  std::vector<FileChunk> chunks;
  chunks.reserve(recorded.size());
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kAlongReadSize);
  Hasher hasher;
  std::size_t next = 0;  // the recorded chunk being hashed
  std::uint64_t left = recorded.empty() ? 0 : recorded.front().length;
  std::uint64_t counted = 0;
  bool differs = false;
  while (!differs) {
    auto got = read_some(fd, std::span(buffer.get(), kAlongReadSize));
    if (!got) return std::unexpected(io_error(kReading, path, got.error()));
    if (*got == 0) {
      differs = next < recorded.size();  // it ends inside a chunk, or where one should begin
      break;
    }
    std::span<const std::uint8_t> bytes(buffer.get(), *got);
    while (!bytes.empty()) {
      if (next == recorded.size()) {  // it goes on past the last chunk
        differs = true;
        break;
      }
      // A chunk may span reads. With 300000 bytes left and a full read of 262144, all are taken
      // and 37856 stay open; the next full read closes the chunk, and its other 224288 bytes go to
      // the chunks after it.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
      hasher.update(bytes.first(take));
      bytes = bytes.subspan(take);
      left -= take;
      if (left > 0) break;
      const FileChunk& expected = recorded[next];
      const bool same = hasher.finalize() == expected.hash;
      // Counted even when the hash differs, since the bytes were hashed; cutting them again adds
      // nothing.
      count_up_to(expected.offset + expected.length, counted, done);
      if (cancel && cancel->is_set()) return std::unexpected(PatchError::cancelled());
      if (!same) {
        differs = true;
        break;
      }
      chunks.push_back(expected);
      hasher.reset();
      if (++next < recorded.size()) left = recorded[next].length;
    }
  }
  if (!differs) return chunks;

  // A cut depends on the bytes up to and including the first one after it:
  // only the cuts before the last chunk that still holds its bytes are sure,
  // so the chunker takes over at that chunk's start.
  std::uint64_t from = 0;
  // If the chunks at 0 and 100 matched and the one at 250 did not, the chunk at 100 is dropped and
  // cutting starts again there. If none matched, it starts at 0.
  if (!chunks.empty()) {
    from = chunks.back().offset;
    chunks.pop_back();
  }
  // The reads above went past this point, and cut_rest begins wherever the descriptor stands.
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return std::unexpected(io_error(kReading, path, errno));
  if (auto cut = cut_rest(*cdc, fd, path, from, chunks, counted, done, cancel); !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  return chunks;
}

// Compares hashes in order and nothing else: offsets and lengths play no part, and two empty lists
// are the same.
bool same_chunks(const std::vector<FileChunk>& chunks, const std::vector<ChunkHash>& expected) noexcept {
  if (chunks.size() != expected.size()) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].hash != expected[i]) return false;
  }
  return true;
}

}  // namespace zb::patch
