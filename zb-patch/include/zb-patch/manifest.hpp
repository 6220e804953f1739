#pragma once
// The release manifest: the signed description of one game version, read from
// its JSON bytes and written back in compact form.
// Guarantees: parse_manifest accepts only a document that reads by the strict
// reading rules and passes validate_manifest; a reading fault is `Manifest`
// "{message} at line {line} column {column}". Writing cannot fail, and reading
// what was written gives back an equal Manifest. A Manifest is never changed
// by the engine after reading, so threads may share one freely.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

// The value of an absent `chunk_base`.
inline constexpr std::string_view kDefaultChunkBase = "../chunks/";

struct Chunking {
  std::string algorithm;
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;

  // Chunking { algorithm: "fastcdc-v2020", min_size: 1, avg_size: 2, max_size: 3 }
  std::string debug() const;

  bool operator==(const Chunking&) const = default;
};

struct FileEntry {
  std::uint64_t size = 0;
  // The file's content is these chunks in this order; a hash may repeat.
  std::vector<ChunkHash> chunks;

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::string launch;
  Chunking chunking;
  std::string chunk_base;
  // Ordered by the paths' UTF-8 bytes as unsigned values.
  std::map<std::string, FileEntry> files;
  std::map<ChunkHash, std::uint32_t> chunk_sizes;

  bool operator==(const Manifest&) const = default;
};

std::string default_chunk_base();

// Reads the document, refuses anything but white space after it, then holds
// the result against validate_manifest, whose error comes back unchanged.
zb::Result<Manifest, PatchError> parse_manifest(std::string_view bytes);
zb::Result<Manifest, PatchError> parse_manifest(std::span<const std::uint8_t> bytes);

// The reading half of parse_manifest alone: the same reading faults, no rule
// checked. For a caller that validates once it has let go of the bytes.
zb::Result<Manifest, PatchError> read_manifest_document(std::string_view bytes);

// How long the texts of a manifest may be while it is read.
enum class TextBounds {
  // Every text read whole: validate_manifest names the rule one breaks.
  none,
  // A path, version, hash or chunking algorithm longer than any manifest
  // that passes validate_manifest holds, or a chunk base longer than a
  // fetched manifest can be, is a fault the moment it passes that length.
  accepted,
};

// The Manifest reader alone: one JSON value at the reader's position, no
// trailing-text check, no validation (the install record embeds it).
common::json::Result<Manifest> read_manifest(common::json::Reader& in, TextBounds bounds = TextBounds::none);

// read_manifest for a value that is most likely a copy of `reference`: none
// when it equals `reference`, which then costs the comparison and none of the
// memory of a second copy; otherwise what read_manifest gives. The reading
// faults are read_manifest's.
common::json::Result<std::optional<Manifest>> read_manifest_beside(common::json::Reader& in,
                                                                  const Manifest& reference,
                                                                  TextBounds bounds = TextBounds::none);

// The compact form, keys in field order, `chunk_base` always present.
std::string to_json(const Manifest& manifest);
// The same, as the next value of a Writer (inside another record).
void write_manifest(common::json::Writer& out, const Manifest& manifest);

}  // namespace zb::patch
