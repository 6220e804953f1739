#include "zb-patch/manifest.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/signing.hpp"

namespace zb::patch {

namespace {

namespace json = common::json;

struct HashText {
  zb::Result<ChunkHash, std::string> operator()(std::string text) const { return parse_chunk_hash(text); }
};

// The readers with every text bounded by `most`, its members named after
// the texts they bound.
struct Most {
  std::size_t version;
  std::size_t path;
  std::size_t hash;
  std::size_t algorithm;
  std::size_t chunk_base;
};

auto manifest_reader(const Most& most) {
  const auto chunking = json::record<Chunking>(
      "Chunking",                                                                             //
      json::field("algorithm", &Chunking::algorithm, json::string_within(most.algorithm)),  //
      json::field("min_size", &Chunking::min_size, json::u32),                                //
      json::field("avg_size", &Chunking::avg_size, json::u32),                                //
      json::field("max_size", &Chunking::max_size, json::u32));
  const auto file_entry = json::record<FileEntry>(
      "FileEntry",                                       //
      json::field("size", &FileEntry::size, json::u64),  //
      json::field("chunks", &FileEntry::chunks,
                  json::sequence(json::checked_string(HashText{}, "a 64-character lower-case hex BLAKE3 hash",
                                                      most.hash))));
  return json::record<Manifest>(
      "Manifest",                                                                          //
      json::field("format", &Manifest::format, json::u32),                                 //
      json::field("version", &Manifest::version, json::string_within(most.version)),       //
      json::field("launch", &Manifest::launch, json::string_within(most.path)),            //
      json::field("chunking", &Manifest::chunking, chunking),                              //
      json::field("chunk_base", &Manifest::chunk_base, json::string_within(most.chunk_base))
          .or_default(std::string(kDefaultChunkBase)),
      json::field("files", &Manifest::files,
                  json::map(json::string_key, file_entry).keys_within(most.path, json::LongText::fault)),
      json::field("chunk_sizes", &Manifest::chunk_sizes,
                  json::map(HashText{}, json::u32).keys_within(most.hash, json::LongText::fault)));
}

constexpr std::size_t kAny = std::string::npos;
const auto kManifestReader = manifest_reader({kAny, kAny, kAny, kAny, kAny});
// The launch target is one of the files, so a path too. A fetched manifest
// is at most kManifestSizeLimit bytes, and no text it holds is longer.
const auto kAcceptedManifestReader = manifest_reader(
    {kMaxVersionBytes, kMaxPathBytes, 2 * kChunkHashSize, kChunkingAlgorithm.size(), kManifestSizeLimit});

}  // namespace

std::string Chunking::debug() const {
  return fmt::format("Chunking {{ algorithm: {}, min_size: {}, avg_size: {}, max_size: {} }}",
                     common::quoted(algorithm), min_size, avg_size, max_size);
}

std::string default_chunk_base() { return std::string(kDefaultChunkBase); }

json::Result<Manifest> read_manifest(json::Reader& in, TextBounds bounds) {
  return bounds == TextBounds::accepted ? kAcceptedManifestReader(in) : kManifestReader(in);
}

zb::Result<Manifest, PatchError> read_manifest_document(std::string_view bytes) {
  auto manifest = json::read_document(bytes, kManifestReader);
  if (!manifest) return std::unexpected(PatchError::manifest(manifest.error().text()));
  return std::move(*manifest);
}

zb::Result<Manifest, PatchError> parse_manifest(std::string_view bytes) {
  auto manifest = read_manifest_document(bytes);
  if (!manifest) return manifest;
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

zb::Result<Manifest, PatchError> parse_manifest(std::span<const std::uint8_t> bytes) {
  return parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_manifest(json::Writer& out, const Manifest& m) {
  out.begin_object();
  out.key("format").number(m.format);
  out.key("version").string(m.version);
  out.key("launch").string(m.launch);
  out.key("chunking").begin_object();
  out.key("algorithm").string(m.chunking.algorithm);
  out.key("min_size").number(m.chunking.min_size);
  out.key("avg_size").number(m.chunking.avg_size);
  out.key("max_size").number(m.chunking.max_size);
  out.end_object();
  out.key("chunk_base").string(m.chunk_base);
  out.key("files").begin_object();
  for (const auto& [path, entry] : m.files) {
    out.key(path).begin_object();
    out.key("size").number(entry.size);
    out.key("chunks").begin_array();
    for (const auto& hash : entry.chunks) out.string(hash_hex(hash));
    out.end_array();
    out.end_object();
  }
  out.end_object();
  out.key("chunk_sizes").begin_object();
  for (const auto& [hash, size] : m.chunk_sizes) out.key(hash_hex(hash)).number(size);
  out.end_object();
  out.end_object();
}

std::string to_json(const Manifest& manifest) {
  json::Writer out;
  write_manifest(out, manifest);
  return std::move(out).take();
}

}  // namespace zb::patch
