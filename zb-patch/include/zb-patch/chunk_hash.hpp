#pragma once
// ChunkHash: the plain 32-byte BLAKE3 digest that names every chunk, its one
// text form (64 lower-case hex digits) and the ways to compute it.
// Hashes order byte by byte, first byte most significant, which is also the
// order of their text forms. Hashing cannot fail; reading text can, with the
// one message "not a lower-case BLAKE3 hex hash: {}".
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.hpp"

namespace zb::patch {

inline constexpr std::size_t kChunkHashSize = 32;

struct ChunkHash {
  std::array<std::uint8_t, kChunkHashSize> bytes{};

  friend bool operator==(const ChunkHash&, const ChunkHash&) = default;
  friend std::strong_ordering operator<=>(const ChunkHash&, const ChunkHash&) = default;
};

// The 64-character text form, high nibble first.
std::string hash_hex(const ChunkHash& hash);

// Exactly 64 characters of 0-9 and a-f; anything else fails with
// "not a lower-case BLAKE3 hex hash: " and the whole text in quoted form.
zb::Result<ChunkHash, std::string> parse_chunk_hash(std::string_view text);

// BLAKE3 of the bytes in one call.
ChunkHash hash_bytes(std::span<const std::uint8_t> data);
ChunkHash hash_bytes(std::span<const std::byte> data);

// Incremental BLAKE3: any split of the input into update() calls gives the
// digest of the whole. No allocation; copying copies the state.
class Hasher {
 public:
  Hasher();

  void update(std::span<const std::uint8_t> data);
  void update(std::span<const std::byte> data);
  // The digest of everything given so far; the state stays usable.
  ChunkHash finalize() const;
  // Back to the state of a fresh hasher.
  void reset();

 private:
  // Room for the C library's blake3_hasher, kept out of this header; the
  // source file checks that it fits.
  static constexpr std::size_t kStateSize = 1912;
  alignas(8) std::byte state_[kStateSize];
};

}  // namespace zb::patch

// Chunk digests are uniform, so their first bytes make a good bucket hash.
template <>
struct std::hash<zb::patch::ChunkHash> {
  std::size_t operator()(const zb::patch::ChunkHash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

// Messages show a hash as its text form, unquoted.
template <>
struct fmt::formatter<zb::patch::ChunkHash> : fmt::formatter<std::string_view> {
  auto format(const zb::patch::ChunkHash& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zb::patch::hash_hex(h), ctx);
  }
};
