#include "zb-patch/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "common/result.hpp"
#include "cut_search.hpp"

namespace zb::patch {

namespace cut_search {
namespace {

constexpr auto kGearLs = [] {
  std::array<std::uint64_t, 256> shifted{};
  for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] = kGear[i] << 1;
  return shifted;
}();

// avg_size selects entries 7 to 23; the kernels rely on their fitting in kHashBits.
static_assert([] {
  for (std::size_t i = 7; i <= 23; ++i) {
    if ((kMasks[i] & ~kHashBits) != 0) return false;
  }
  return true;
}());

constexpr std::size_t kPlainLanes = 8;

struct LaneHit {
  std::size_t lane = kPlainLanes;  // kPlainLanes: none
  std::size_t step = 0;            // position within the lane
};

// Eight chains side by side over [q, q + 8 * kLength), lane l over
// [q + l * kLength, q + (l + 1) * kLength), each begun kWarmUp bytes before
// its lane, two bytes a step as in the byte-by-byte search. Returns the first
// hit met in lockstep order: the first hit of its lane, with every lane before
// it tested up to that step. REQUIRES: q >= origin + kWarmUp.
template <std::size_t kLength>
LaneHit plain_tile(const std::uint8_t* data, std::size_t q, std::uint64_t mask) noexcept {
  static_assert(kLength % 2 == 0 && kWarmUp % 2 == 0);
  return [&]<std::size_t... L>(std::index_sequence<L...>) noexcept {
    const std::uint8_t* p = data + q - kWarmUp;
    const std::uint64_t mask_ls = mask << 1;
    std::uint64_t h[kPlainLanes] = {};
    for (std::size_t t = 0; t < kWarmUp; t += 2) {
      ((h[L] = (h[L] << 2) + kGearLs[p[L * kLength + t]] + kGear[p[L * kLength + t + 1]]), ...);
    }
    std::size_t lane = 0;
    // Eight streams a lane apart are more than the hardware prefetchers
    // follow: each step fetches its share of the next tile. (A hint: it
    // never faults, so the address may lie past the input.)
    const auto next = reinterpret_cast<std::uintptr_t>(p) + kPlainLanes * kLength;
    for (std::size_t t = kWarmUp; t < kWarmUp + kLength; t += 2) {
      __builtin_prefetch(reinterpret_cast<const void*>(next + kPlainLanes * (t - kWarmUp)));
      // The folds stop at the first lane that hits.
      if (((h[L] = (h[L] << 2) + kGearLs[p[L * kLength + t]],
            (h[L] & mask_ls) == 0 && (lane = L, true)) || ...)) {
        return LaneHit{lane, t - kWarmUp};
      }
      if (((h[L] += kGear[p[L * kLength + t + 1]], (h[L] & mask) == 0 && (lane = L, true)) ||
           ...)) {
        return LaneHit{lane, t + 1 - kWarmUp};
      }
    }
    return LaneHit{};
  }(std::make_index_sequence<kPlainLanes>());
}

// Runs plain tiles from p while a whole one fits before `to`. True when one
// hit, with the first hit in `found`; otherwise p is where the tiles stopped.
template <std::size_t kLength>
bool plain_tiles(const std::uint8_t* data, std::size_t origin, std::size_t& p, std::size_t to,
                 std::uint64_t mask, std::size_t& found) noexcept {
  for (; to - p >= kPlainLanes * kLength; p += kPlainLanes * kLength) {
    const LaneHit hit = plain_tile<kLength>(data, p, mask);
    if (hit.lane == kPlainLanes) continue;
    // The untested rest of every earlier lane comes before the hit.
    for (std::size_t j = 0; j < hit.lane; ++j) {
      const std::size_t lane_end = p + (j + 1) * kLength;
      const std::size_t r =
          find_plain(data, origin, lane_end - kLength + hit.step + 1, lane_end, mask);
      if (r < lane_end) {
        found = r;
        return true;
      }
    }
    found = p + hit.lane * kLength + hit.step;
    return true;
  }
  return false;
}

}  // namespace

std::size_t hit_distance(std::uint64_t mask) noexcept {
  return std::size_t{1} << std::popcount(mask);
}

std::size_t find_sequential(const std::uint8_t* data, std::size_t origin, std::size_t from,
                            std::size_t to, std::uint64_t mask) noexcept {
  const std::uint64_t mask_ls = mask << 1;
  std::uint64_t h = 0;
  std::size_t i = from - origin > kWarmUp ? from - kWarmUp : origin;
  for (; i + 2 <= from; i += 2) h = (h << 2) + kGearLs[data[i]] + kGear[data[i + 1]];
  if (i < from) h = (h << 1) + kGear[data[i++]];
  for (; i + 2 <= to; i += 2) {
    h = (h << 2) + kGearLs[data[i]];
    if ((h & mask_ls) == 0) return i;
    h += kGear[data[i + 1]];
    if ((h & mask) == 0) return i + 1;
  }
  if (i < to) {
    h = (h << 1) + kGear[data[i]];
    if ((h & mask) == 0) return i;
  }
  return to;
}

std::size_t find_plain(const std::uint8_t* data, std::size_t origin, std::size_t from,
                       std::size_t to, std::uint64_t mask) noexcept {
  std::size_t p = from;
  // The lanes begin their chains kWarmUp bytes early, never before origin.
  if (p < origin + kWarmUp) {
    const std::size_t end = std::min(to, origin + kWarmUp);
    const std::size_t r = find_sequential(data, origin, p, end, mask);
    if (r < end || end == to) return r;
    p = end;
  }
  // Longer lanes spread the warm-up over more bytes, shorter ones waste
  // fewer past the hit; lanes up to about sqrt(48 * distance) measured best.
  const double best_length = std::sqrt(48.0 * double(hit_distance(mask)));
  std::size_t found = 0;
  if ((best_length >= 1024 && plain_tiles<1024>(data, origin, p, to, mask, found)) ||
      (best_length >= 256 && plain_tiles<256>(data, origin, p, to, mask, found)) ||
      plain_tiles<64>(data, origin, p, to, mask, found)) {
    return found;
  }
  return find_sequential(data, origin, p, to, mask);
}

bool kernel_available(Kernel kernel) noexcept {
  switch (kernel) {
    case Kernel::plain:
      return true;
    case Kernel::avx512:
#if defined(__x86_64__)
      return avx512_supported();
#else
      return false;
#endif
  }
  return false;
}

std::string_view kernel_name(Kernel kernel) noexcept {
  return kernel == Kernel::avx512 ? "avx512" : "plain";
}

std::optional<Kernel> kernel_named(std::string_view name) noexcept {
  for (const Kernel kernel : {Kernel::plain, Kernel::avx512}) {
    if (name == kernel_name(kernel)) return kernel;
  }
  return std::nullopt;
}

Kernel fastest_kernel() noexcept {
  static const Kernel fastest = [] {
    if (const char* setting = std::getenv(kKernelSetting); setting != nullptr) {
      const std::optional<Kernel> named = kernel_named(setting);
      if (named && kernel_available(*named)) return *named;
    }
    return kernel_available(Kernel::avx512) ? Kernel::avx512 : Kernel::plain;
  }();
  return fastest;
}

std::size_t find_first(Kernel kernel, const std::uint8_t* data, std::size_t origin,
                       std::size_t from, std::size_t to, std::uint64_t mask) noexcept {
#if defined(__x86_64__)
  if (kernel == Kernel::avx512) return find_avx512(data, origin, from, to, mask);
#endif
  return find_plain(data, origin, from, to, mask);
}

std::size_t cut_window(Kernel kernel, std::span<const std::uint8_t> window,
                       const ChunkerParams& params, std::uint64_t mask_s,
                       std::uint64_t mask_l) noexcept {
  const std::size_t n = window.size();
  const std::size_t min_size = params.min_size;
  if (n <= min_size) return n;
  const std::size_t remaining = std::min<std::size_t>(n, params.max_size);
  const std::size_t center = n < params.avg_size ? n : params.avg_size;
  // The byte-by-byte search goes two bytes a step from the even position at
  // or below min_size, so each region ends at an even position.
  const std::size_t start = min_size & ~std::size_t{1};
  const std::size_t small_end = center & ~std::size_t{1};
  const std::size_t large_end = remaining & ~std::size_t{1};
  const std::uint8_t* w = window.data();
  const std::size_t small = find_first(kernel, w, start, start, small_end, mask_s);
  if (small < small_end) return small;
  const std::size_t large = find_first(kernel, w, start, small_end, large_end, mask_l);
  if (large < large_end) return large;
  return remaining;
}

}  // namespace cut_search

namespace {

bool within(std::uint32_t value, SizeBounds bounds) {
  return value >= bounds.lowest && value <= bounds.highest;
}

zb::Result<std::size_t, std::error_code> read_fd(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

// Windows the stream buffer holds: a full window before every cut, and room
// to read three more at once, so the unread rest moves to the front at most
// once per three windows cut. Above kLargeWindow one extra window will do:
// the scan hashes several files at once, each with its own buffer.
constexpr std::size_t kBufferWindows = 4;
constexpr std::size_t kLargeWindow = 2u << 20;

std::size_t stream_capacity(std::size_t max_size) {
  return max_size <= kLargeWindow ? kBufferWindows * max_size : 2 * max_size;
}

}  // namespace

bool chunker_params_supported(const ChunkerParams& p) {
  return within(p.min_size, kMinSizeBounds) && within(p.avg_size, kAvgSizeBounds) &&
         within(p.max_size, kMaxSizeBounds) && p.min_size <= p.avg_size &&
         p.avg_size <= p.max_size;
}

zb::Result<FastCdc, std::string> FastCdc::create(const ChunkerParams& params) {
  if (!chunker_params_supported(params)) {
    return std::unexpected(fmt::format("unsupported chunk sizes: min {}, avg {}, max {}",
                                       params.min_size, params.avg_size, params.max_size));
  }
  return FastCdc(params);
}

FastCdc::FastCdc(const ChunkerParams& params) : params_(params) {
  // lround rounds half away from zero; with the supported avg_size, bits is 8..=22.
  const auto bits = static_cast<std::size_t>(std::lround(std::log2(double(params.avg_size))));
  mask_s_ = cut_search::kMasks[bits + 1];
  mask_l_ = cut_search::kMasks[bits - 1];
}

std::size_t FastCdc::cut_point(std::span<const std::uint8_t> window) const noexcept {
  return cut_search::cut_window(cut_search::fastest_kernel(), window, params_, mask_s_, mask_l_);
}

std::vector<ChunkExtent> split_buffer(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  std::vector<ChunkExtent> chunks;
  const std::size_t max_size = cdc.params().max_size;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length =
        cdc.cut_point(data.subspan(offset, std::min(max_size, data.size() - offset)));
    chunks.push_back({offset, static_cast<std::uint32_t>(length)});
    offset += length;
  }
  return chunks;
}

StreamChunker::StreamChunker(const FastCdc& cdc, ReadFn read)
    : cdc_(cdc),
      read_(std::move(read)),
      capacity_(stream_capacity(cdc.params().max_size)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

StreamChunker::StreamChunker(const FastCdc& cdc, int fd)
    : StreamChunker(cdc, [fd](std::span<std::uint8_t> into) { return read_fd(fd, into); }) {}

zb::Result<std::optional<Chunk>, std::error_code> StreamChunker::next() {
  if (failure_) return std::unexpected(failure_);
  begin_ += consumed_;
  offset_ += consumed_;
  consumed_ = 0;
  // A full window before every cut keeps the cuts independent of read sizes.
  const std::size_t max_size = cdc_.params().max_size;
  if (!at_end_ && filled_ - begin_ < max_size) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, filled_ - begin_);
    filled_ -= begin_;
    begin_ = 0;
    while (!at_end_ && filled_ < max_size) {
      auto got = read_(std::span(buffer_.get() + filled_, capacity_ - filled_));
      if (!got) {
        failure_ = got.error();
        return std::unexpected(failure_);
      }
      if (*got == 0) at_end_ = true;
      filled_ += std::min(*got, capacity_ - filled_);
    }
  }
  if (filled_ == begin_) return std::nullopt;
  const std::size_t window = std::min(filled_ - begin_, max_size);
  consumed_ = cdc_.cut_point(std::span(buffer_.get() + begin_, window));
  return Chunk{offset_, std::span(buffer_.get() + begin_, consumed_)};
}

}  // namespace zb::patch
