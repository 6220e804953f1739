// The AVX-512 kernel of the cut search: 16 hash chains, one 64-bit lane each,
// over 16 consecutive lanes of a tile. Gathers are slow on the processors that
// have these instructions, so the gear values come from byte permutes over the
// table cut into byte slices, and a byte transpose turns them into the lanes.
// Only this file is built for AVX-512; the dispatch checks the processor first.
#include "cut_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#define ZB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512ifma")))

namespace zb::patch::cut_search {
namespace {

// The low 48 bits of the gear values are all the masks look at.
constexpr int kSlices = 6;
static_assert(kSlices * 8 == kWarmUp);

// Slice j holds byte j of every gear value, by byte value.
alignas(64) constexpr auto kSlice = [] {
  std::array<std::array<std::uint8_t, 256>, kSlices> slices{};
  for (int j = 0; j < kSlices; ++j) {
    for (int b = 0; b < 256; ++b) slices[j][b] = static_cast<std::uint8_t>(kGear[b] >> (8 * j));
  }
  return slices;
}();

constexpr std::size_t kLanes = 16;  // two registers of eight chains
constexpr std::size_t kStep = 16;   // bytes of each lane taken per round
constexpr std::size_t kMinLaneLength = 64;
constexpr std::size_t kMaxLaneLength = 2048;

// A hint only: it never faults, so it may point past the input.
inline void prefetch(std::uintptr_t address) {
  _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0);
}

// Loads 16 bytes from each of eight lanes (at p, p + length, ...) as the two
// index vectors of eight steps: byte 16 * r + 2 * m + e of `low` is byte m of
// lane 2 * r + e, and of `high` byte 8 + m. The transpose in gear_values()
// then puts lane l into 64-bit element l.
ZB_AVX512 inline void load_indexes(const std::uint8_t* p, std::size_t length, __m512i& low,
                                   __m512i& high) {
  const auto at = [&](std::size_t lane) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lane * length));
  };
  __m512i even = _mm512_castsi128_si512(at(0));
  even = _mm512_inserti32x4(even, at(2), 1);
  even = _mm512_inserti32x4(even, at(4), 2);
  even = _mm512_inserti32x4(even, at(6), 3);
  __m512i odd = _mm512_castsi128_si512(at(1));
  odd = _mm512_inserti32x4(odd, at(3), 1);
  odd = _mm512_inserti32x4(odd, at(5), 2);
  odd = _mm512_inserti32x4(odd, at(7), 3);
  low = _mm512_unpacklo_epi8(even, odd);
  high = _mm512_unpackhi_epi8(even, odd);
}

// Byte slices of the gear values of two index vectors; each table is loaded
// once for both.
ZB_AVX512 inline void look_up(__m512i x, __m512i y, __m512i (&sx)[kSlices],
                              __m512i (&sy)[kSlices]) {
  // The permutes take seven index bits; the eighth picks the table half.
  const __mmask64 upper_x = _mm512_movepi8_mask(x);
  const __mmask64 upper_y = _mm512_movepi8_mask(y);
#pragma GCC unroll 8
  for (int j = 0; j < kSlices; ++j) {
    const auto* t = reinterpret_cast<const __m512i*>(kSlice[j].data());
    const __m512i t0 = _mm512_load_si512(t);
    const __m512i t1 = _mm512_load_si512(t + 1);
    const __m512i t2 = _mm512_load_si512(t + 2);
    const __m512i t3 = _mm512_load_si512(t + 3);
    sx[j] = _mm512_mask_blend_epi8(upper_x, _mm512_permutex2var_epi8(t0, x, t1),
                                   _mm512_permutex2var_epi8(t2, x, t3));
    sy[j] = _mm512_mask_blend_epi8(upper_y, _mm512_permutex2var_epi8(t0, y, t1),
                                   _mm512_permutex2var_epi8(t2, y, t3));
  }
}

// g++ 12's plain _mm512_unpack*_epi32 warn of an uninitialised value inside
// the header; the zero-masked form with every element kept is the same op.
ZB_AVX512 inline __m512i unpacklo_epi32(__m512i a, __m512i b) {
  return _mm512_maskz_unpacklo_epi32(0xffff, a, b);
}
ZB_AVX512 inline __m512i unpackhi_epi32(__m512i a, __m512i b) {
  return _mm512_maskz_unpackhi_epi32(0xffff, a, b);
}

// Byte slices to gear values: out[m] holds step m of lanes 0 to 7.
ZB_AVX512 inline void gear_values(const __m512i (&s)[kSlices], __m512i (&out)[8]) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i a01l = _mm512_unpacklo_epi8(s[0], s[1]);
  const __m512i a01h = _mm512_unpackhi_epi8(s[0], s[1]);
  const __m512i a23l = _mm512_unpacklo_epi8(s[2], s[3]);
  const __m512i a23h = _mm512_unpackhi_epi8(s[2], s[3]);
  const __m512i a45l = _mm512_unpacklo_epi8(s[4], s[5]);
  const __m512i a45h = _mm512_unpackhi_epi8(s[4], s[5]);
  const __m512i b0 = _mm512_unpacklo_epi16(a01l, a23l);
  const __m512i b1 = _mm512_unpackhi_epi16(a01l, a23l);
  const __m512i b2 = _mm512_unpacklo_epi16(a01h, a23h);
  const __m512i b3 = _mm512_unpackhi_epi16(a01h, a23h);
  const __m512i c0 = _mm512_unpacklo_epi16(a45l, zero);
  const __m512i c1 = _mm512_unpackhi_epi16(a45l, zero);
  const __m512i c2 = _mm512_unpacklo_epi16(a45h, zero);
  const __m512i c3 = _mm512_unpackhi_epi16(a45h, zero);
  out[0] = unpacklo_epi32(b0, c0);
  out[1] = unpackhi_epi32(b0, c0);
  out[2] = unpacklo_epi32(b1, c1);
  out[3] = unpackhi_epi32(b1, c1);
  out[4] = unpacklo_epi32(b2, c2);
  out[5] = unpackhi_epi32(b2, c2);
  out[6] = unpacklo_epi32(b3, c3);
  out[7] = unpackhi_epi32(b3, c3);
}

struct Chains {
  __m512i low;   // lanes 0 to 7
  __m512i high;  // lanes 8 to 15
};

// Advances every chain by kStep bytes. With kTest, returns a bit per lane,
// set when none of those steps hit. Inlined so that the chains stay in
// registers across rounds.
template <bool kTest>
ZB_AVX512 __attribute__((always_inline)) inline unsigned advance(Chains& h,
                                                                 const std::uint8_t* p,
                                                                 std::size_t length, __m512i mask) {
  const __m512i two = _mm512_set1_epi64(2);
  __m512i lx[2], hx[2];
  load_indexes(p, length, lx[0], lx[1]);
  load_indexes(p + 8 * length, length, hx[0], hx[1]);
  __mmask8 quiet_low = 0xff;
  __mmask8 quiet_high = 0xff;
  // Unrolled, so that every array lives in registers.
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    __m512i sl[kSlices], sh[kSlices];
    look_up(lx[half], hx[half], sl, sh);
    __m512i gl[8], gh[8];
    gear_values(sl, gl);
    gear_values(sh, gh);
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
      // h = 2 * h + gear, exact in the low 52 bits, all the test looks at.
      h.low = _mm512_madd52lo_epu64(gl[m], h.low, two);
      h.high = _mm512_madd52lo_epu64(gh[m], h.high, two);
      if constexpr (kTest) {
        quiet_low = _mm512_mask_test_epi64_mask(quiet_low, h.low, mask);
        quiet_high = _mm512_mask_test_epi64_mask(quiet_high, h.high, mask);
      }
    }
  }
  return static_cast<unsigned>(quiet_low) | static_cast<unsigned>(quiet_high) << 8;
}

// The first hit in [q, q + 16 * length), or q + 16 * length. REQUIRES:
// q >= origin + kWarmUp; length a multiple of kStep.
ZB_AVX512 std::size_t avx512_tile(const std::uint8_t* data, std::size_t q, std::size_t length,
                                  std::uint64_t mask) {
  const std::uint8_t* base = data + q - kWarmUp;
  const __m512i vmask = _mm512_set1_epi64(static_cast<long long>(mask));
  Chains h{_mm512_setzero_si512(), _mm512_setzero_si512()};
  for (std::size_t t = 0; t < kWarmUp; t += kStep) advance<false>(h, base + t, length, vmask);
  // The first hit is in the lowest lane that has one, at that lane's first
  // round with one; later lanes cannot change it, earlier ones still can.
  std::size_t first_lane = kLanes;
  std::size_t first_round = 0;
  for (std::size_t t = kWarmUp; t < kWarmUp + length; t += kStep) {
    // Sixteen streams a lane apart are more than the hardware prefetchers
    // follow: each round fetches a quarter kilobyte of the next tile.
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(base) + kLanes * length +
                                (t - kWarmUp) / kStep * 4 * 64;
    for (std::uintptr_t line = next; line < next + 4 * 64; line += 64) prefetch(line);
    const unsigned hits = ~advance<true>(h, base + t, length, vmask) & 0xffffu;
    if (hits == 0) [[likely]] continue;
    const auto lane = static_cast<std::size_t>(__builtin_ctz(hits));
    if (lane < first_lane) {
      first_lane = lane;
      first_round = t - kWarmUp;
      if (lane == 0) break;
    }
  }
  const std::size_t end = q + kLanes * length;
  if (first_lane == kLanes) return end;
  const std::size_t from = q + first_lane * length + first_round;
  const std::size_t r = find_sequential(data, from - kWarmUp, from, from + kStep, mask);
  // The round flagged a hit, so the exact search finds it; should it not,
  // the plain kernel still gives the right answer.
  return r < from + kStep ? r : find_plain(data, q - kWarmUp, q, end, mask);
}

}  // namespace

bool avx512_supported() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512ifma");
}

std::size_t find_avx512(const std::uint8_t* data, std::size_t origin, std::size_t from,
                        std::size_t to, std::uint64_t mask) noexcept {
  std::size_t p = from;
  if (p < origin + kWarmUp) {
    const std::size_t end = std::min(to, origin + kWarmUp);
    const std::size_t r = find_sequential(data, origin, p, end, mask);
    if (r < end || end == to) return r;
    p = end;
  }
  // Longer lanes spread the warm-up over more bytes, shorter ones waste
  // fewer past the hit; the power of two nearest sqrt(6 * distance) balances
  // the two (and keeps every lane's loads in step with the cache lines).
  const double best_length = std::sqrt(6.0 * double(hit_distance(mask)));
  const std::size_t lane_length = std::clamp<std::size_t>(
      std::size_t{1} << static_cast<int>(std::lround(std::log2(best_length))), kMinLaneLength,
      kMaxLaneLength);
  if (to - p >= kLanes * lane_length) {
    // Each tile fetches the next one ahead; the first is fetched here.
    const auto first = reinterpret_cast<std::uintptr_t>(data + p - kWarmUp);
    for (std::uintptr_t line = first; line < first + kLanes * lane_length + kWarmUp; line += 64) {
      prefetch(line);
    }
  }
  for (; to - p >= kLanes * lane_length; p += kLanes * lane_length) {
    const std::size_t r = avx512_tile(data, p, lane_length, mask);
    if (r < p + kLanes * lane_length) return r;
  }
  // One shorter tile for the rest, while its lanes stay long against the
  // warm-up; the plain kernel takes what is left.
  const std::size_t length = (to - p) / kLanes / kStep * kStep;
  if (length >= kMinLaneLength) {
    const std::size_t r = avx512_tile(data, p, length, mask);
    if (r < p + kLanes * length) return r;
    p += kLanes * length;
  }
  return find_plain(data, origin, p, to, mask);
}

}  // namespace zb::patch::cut_search

#endif  // defined(__x86_64__)
