#include "zb-patch/chunk_hash.hpp"

#include <new>

#include <blake3.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::patch {
namespace {

constexpr std::string_view kBadHashText = "not a lower-case BLAKE3 hex hash: {}";
constexpr char kHexDigits[] = "0123456789abcdef";

static_assert(BLAKE3_OUT_LEN == kChunkHashSize);

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
  for (std::size_t i = 0; i < kChunkHashSize; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail();
    hash.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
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
