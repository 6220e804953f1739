#include "zb-patch/chunk_hash.hpp"

#include <array>
#include <cstdint>
#include <new>

#include <blake3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::patch {
namespace {

constexpr std::string_view kBadHashText = "not a lower-case BLAKE3 hex hash: {}";
constexpr char kHexDigits[] = "0123456789abcdef";

static_assert(BLAKE3_OUT_LEN == kChunkHashSize);

#if !defined(__SSE2__)
// The value of each lower-case hex digit, 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> kNibbles = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();
#endif

// The 32 bytes written as 64 lower-case hex digits at `text`; false when a
// character is no such digit (`out` then holds anything). A manifest and its
// record hold several of these texts per file: sixteen digits at a time.
bool hex_to_bytes(const char* text, std::uint8_t* out) {
#if defined(__SSE2__)
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i a_digit = _mm_set1_epi8('a');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i five = _mm_set1_epi8(5);
  const __m128i ten = _mm_set1_epi8(10);
  const __m128i low_bytes = _mm_set1_epi16(0x00ff);
  for (std::size_t block = 0; block < 4; ++block) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * block));
    // x < n as unsigned bytes: min(x, n - 1) == x.
    const __m128i digit = _mm_sub_epi8(c, zero_digit);
    const __m128i letter = _mm_sub_epi8(c, a_digit);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter);
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
    const __m128i nibbles =
        _mm_or_si128(_mm_and_si128(is_digit, digit), _mm_and_si128(is_letter, _mm_add_epi8(letter, ten)));
    // Each pair of digits, high one first, into one 16-bit lane, then packed.
    const __m128i pairs =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, low_bytes), 4), _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * block), _mm_packus_epi16(pairs, pairs));
  }
  return true;
#else
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < kChunkHashSize; ++i) {
    const std::uint8_t hi = kNibbles[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kNibbles[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
  }
  // Only a byte that is no digit has a bit above the low four.
  return bad <= 0x0f;
#endif
}

// The byte array is storage in which the C struct lives (an implicit-lifetime
// type, so the array provides it).
blake3_hasher* state_of(std::byte* storage) {
  return std::launder(reinterpret_cast<blake3_hasher*>(storage));
}
const blake3_hasher* state_of(const std::byte* storage) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(storage));
}

}  // namespace

std::string hash_hex(const ChunkHash& hash) {
  std::string text(2 * kChunkHashSize, '0');
  for (std::size_t i = 0; i < kChunkHashSize; ++i) {
    text[2 * i] = kHexDigits[hash.bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[hash.bytes[i] & 0x0f];
  }
  return text;
}

zb::Result<ChunkHash, std::string> parse_chunk_hash(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(fmt::format(kBadHashText, zb::common::quoted(text)));
  };
  if (text.size() != 2 * kChunkHashSize) return fail();
  ChunkHash hash;
  if (!hex_to_bytes(text.data(), hash.bytes.data())) return fail();
  return hash;
}

ChunkHash hash_bytes(std::span<const std::uint8_t> data) {
  blake3_hasher state;
  blake3_hasher_init(&state);
  blake3_hasher_update(&state, data.data(), data.size());
  ChunkHash hash;
  blake3_hasher_finalize(&state, hash.bytes.data(), hash.bytes.size());
  return hash;
}

ChunkHash hash_bytes(std::span<const std::byte> data) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hasher::Hasher() {
  static_assert(sizeof(blake3_hasher) <= kStateSize);
  static_assert(alignof(blake3_hasher) <= 8);
  blake3_hasher_init(state_of(state_));
}

void Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(state_of(state_), data.data(), data.size());
}

void Hasher::update(std::span<const std::byte> data) {
  blake3_hasher_update(state_of(state_), data.data(), data.size());
}

ChunkHash Hasher::finalize() const {
  ChunkHash hash;
  blake3_hasher_finalize(state_of(state_), hash.bytes.data(), hash.bytes.size());
  return hash;
}

void Hasher::reset() { blake3_hasher_reset(state_of(state_)); }

}  // namespace zb::patch
