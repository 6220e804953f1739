#pragma once
// The content-defined chunker of the manifest format: FastCDC 2020 with
// normalized chunking level 1, two bytes per step, and its fixed mask and gear
// tables. The cuts depend only on the bytes and the three sizes, never on how
// the input arrives: a buffer cut whole and the same bytes streamed in reads
// of any size give the same chunks. No chunk is longer than max_size; every
// chunk but the last is at least min_size long (min_size - 1 when min_size is
// odd: the search starts at an even position); an empty input has none.
// At first use the search settles on the fastest code this processor runs
// (or on the one the variable ZB_CUT_SEARCH names, for benches); every
// variant gives the same cuts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace zb::patch {

struct ChunkerParams {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;

  friend bool operator==(const ChunkerParams&, const ChunkerParams&) = default;
};

// Inclusive limits of each size; besides, min_size <= avg_size <= max_size.
struct SizeBounds {
  std::uint32_t lowest;
  std::uint32_t highest;
};
inline constexpr SizeBounds kMinSizeBounds{64, 1'048'576};
inline constexpr SizeBounds kAvgSizeBounds{256, 4'194'304};
inline constexpr SizeBounds kMaxSizeBounds{1'024, 16'777'216};

bool chunker_params_supported(const ChunkerParams& params);

// The cut-point search with its masks worked out once.
class FastCdc {
 public:
  // Fails with a text naming the three sizes when they are not supported.
  static zb::Result<FastCdc, std::string> create(const ChunkerParams& params);

  // Length of the chunk that begins the window: the whole window when it is
  // at most min_size long, never more than max_size. REQUIRES: the window
  // holds max_size bytes, or all that is left of the input when fewer;
  // otherwise the cut is not the one the input gives.
  std::size_t cut_point(std::span<const std::uint8_t> window) const noexcept;

  const ChunkerParams& params() const noexcept { return params_; }

 private:
  explicit FastCdc(const ChunkerParams& params);

  ChunkerParams params_;
  std::uint64_t mask_s_;
  std::uint64_t mask_l_;
};

struct ChunkExtent {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const ChunkExtent&, const ChunkExtent&) = default;
};

// Every chunk of an input held whole in memory, in order.
std::vector<ChunkExtent> split_buffer(const FastCdc& cdc, std::span<const std::uint8_t> data);

// Fills a prefix of the span; returns how many bytes it wrote, 0 at the end of
// the input, or the operating-system error.
using ReadFn =
    std::function<zb::Result<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

struct Chunk {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;  // valid until the next call of next()
};

// Cuts a stream read once from start to end through one buffer of four
// max_size windows (two above 2 MiB). Before every cut it holds a full window (max_size bytes,
// or all that is left), so the cuts do not depend on how the reads come; it
// reads whenever less than that is left, asking for all the free room, and
// moves the unread rest to the front only then.
class StreamChunker {
 public:
  StreamChunker(const FastCdc& cdc, ReadFn read);
  // Reads the descriptor from its current position; the caller keeps it open
  // and owns it.
  StreamChunker(const FastCdc& cdc, int fd);

  // The next chunk, or none at the end. A read failure is final: every later
  // call returns it again.
  zb::Result<std::optional<Chunk>, std::error_code> next();

 private:
  FastCdc cdc_;
  ReadFn read_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t filled_ = 0;    // bytes of the buffer holding input
  std::size_t begin_ = 0;     // where the chunk handed out last begins
  std::size_t consumed_ = 0;  // its length
  std::uint64_t offset_ = 0;  // input offset of the byte at begin_
  bool at_end_ = false;
  std::error_code failure_;
};

}  // namespace zb::patch
