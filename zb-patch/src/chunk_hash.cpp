#include "zb-patch/chunk_hash.hpp"

#include <array>
#include <cstdint>
#include <new>

#include <blake3.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::patch {
namespace {

constexpr std::string_view kBadHashText = "not a lower-case BLAKE3 hex hash: {}";
constexpr char kHexDigits[] = "0123456789abcdef";

static_assert(BLAKE3_OUT_LEN == kChunkHashSize);

// The value of each lower-case hex digit, 0xff for every other byte: a
// manifest and its record hold several of these texts per file.
constexpr std::array<std::uint8_t, 256> kNibbles = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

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
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < kChunkHashSize; ++i) {
    const std::uint8_t hi = kNibbles[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kNibbles[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    hash.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
  }
  // Only a byte that is no digit has a bit above the low four.
  if (bad > 0x0f) return fail();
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
