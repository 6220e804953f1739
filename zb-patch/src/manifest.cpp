/*
 * Turns a Manifest into JSON text and back. The reading side is put together from field readers:
 * one record layout is shared, and only the text bounds and the two map readers plugged into it
 * vary. read_manifest builds a fresh value, while read_manifest_beside compares the document with
 * a manifest already in memory and returns an empty optional when they agree. parse_manifest adds
 * the rule check of validate_manifest, which the other readers leave out. write_manifest emits the
 * same keys that the record layout names.
 */
#include "zb-patch/manifest.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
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

// Gives parse_chunk_hash a type of its own, so that it can serve as the check on a list element,
// as a json::map key parser and as the KeyParse of BesideMap.
struct HashText {
  zb::Result<ChunkHash, std::string> operator()(std::string_view text) const { return parse_chunk_hash(text); }
};

// The readers with every text bounded by `most`, its members named after
// the texts they bound.
struct Most {
  std::size_t version;
  // Bounds `launch` as well as the keys of `files`.
  std::size_t path;
  // Bounds the hashes in a file's chunk list as well as the keys of `chunk_sizes`.
  std::size_t hash;
  std::size_t algorithm;
  std::size_t chunk_base;
};

auto file_entry_reader(const Most& most) {
  return json::record<FileEntry>(
      "FileEntry",                                       //
      json::field("size", &FileEntry::size, json::u64),  //
      json::field("chunks", &FileEntry::chunks,
                  json::sequence(json::checked_string(HashText{}, "a 64-character lower-case hex BLAKE3 hash",
                                                      most.hash))));
}

// The Manifest reader with `files` and `chunk_sizes` read by the readers given.
template <class Files, class Sizes>
auto manifest_record(const Most& most, Files files, Sizes sizes) {
  const auto chunking = json::record<Chunking>(
      "Chunking",                                                                             //
      json::field("algorithm", &Chunking::algorithm, json::string_within(most.algorithm)),  //
      json::field("min_size", &Chunking::min_size, json::u32),                                //
      json::field("avg_size", &Chunking::avg_size, json::u32),                                //
      json::field("max_size", &Chunking::max_size, json::u32));
  // Only chunk_base is given a default here: a document without it reads as kDefaultChunkBase, so
  // leaving the key out and spelling out the default give equal manifests.
  return json::record<Manifest>(
      "Manifest",                                                                          //
      json::field("format", &Manifest::format, json::u32),                                 //
      json::field("version", &Manifest::version, json::string_within(most.version)),       //
      json::field("launch", &Manifest::launch, json::string_within(most.path)),            //
      json::field("chunking", &Manifest::chunking, chunking),                              //
      json::field("chunk_base", &Manifest::chunk_base, json::string_within(most.chunk_base))
          .or_default(std::string(kDefaultChunkBase)),
      json::field("files", &Manifest::files, std::move(files)),
      json::field("chunk_sizes", &Manifest::chunk_sizes, std::move(sizes)));
}

auto manifest_reader(const Most& most) {
  return manifest_record(
      most, json::map(json::string_key, file_entry_reader(most)).keys_within(most.path, json::LongText::fault),
      json::map(HashText{}, json::u32).keys_within(most.hash, json::LongText::fault));
}

// A map read as json::map reads it (keys over `max_key_bytes` a fault), beside
// the reference's map. While the entries come in the reference's order with
// its values they are only compared; from the first that differs the map is
// built in full, the matched ones copied from the reference. `matched` tells
// which way it went: true, and nothing kept, when the map is the reference's.
template <class KeyParse, class Element, class K, class V>
struct BesideMap {
  KeyParse parse_key;
  Element element;
  std::size_t max_key_bytes;
  // Borrowed, like `matched`: both must outlive the reader, and the map must not change while it
  // reads.
  const std::map<K, V>* reference;
  // Written only once the whole object was read; on an error it keeps its earlier value.
  bool* matched;

  // With a reference of {a:1, b:2, c:3} and input a:1, b:5, c:3, the entry a only moves `next` on
  // to b. There the key agrees but the value does not, so a is copied into `out` and b goes in
  // with 5. From then on `in_step` is false, and c is parsed and inserted without being compared.
  json::Result<std::map<K, V>> operator()(json::Reader& in) const {
    if (auto r = in.enter_object(); !r) return std::unexpected(std::move(r.error()));
    std::map<K, V> out;
    auto next = reference->begin();
    bool in_step = true;
    // Once off the reference's path: what matched so far is taken from it.
    const auto leave_step = [&] {
      // `next` is the first entry not matched, so the copy stops before it. Both maps sort alike,
      // which makes the end hint right for every entry copied here.
      for (auto it = reference->begin(); it != next; ++it) out.insert(out.end(), *it);
      in_step = false;
    };
    while (true) {
      auto key = in.next_key_view(max_key_bytes, json::LongText::fault);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const bool at_next = in_step && next != reference->end();
      // A path that is the reference's is compared as it stands, not copied
      // only to be compared; any other key is parsed.
      bool same_key = false;
      if constexpr (std::is_same_v<KeyParse, json::StringKey>) same_key = at_next && next->first == (*key)->text;
      // Stays empty when the key was recognised as the reference's without parsing; the insertion
      // below then takes the key from `next`, which still points at that entry.
      std::optional<K> k;
      if (!same_key) {
        auto parsed = parse_key((*key)->text);
        if (!parsed) return std::unexpected(in.error_at_last(std::string(std::move(parsed.error()))));
        k = std::move(*parsed);
        same_key = at_next && next->first == *k;
      }
      auto v = element(in);
      if (!v) return std::unexpected(std::move(v.error()));
      if (same_key && next->second == *v) {
        ++next;
        continue;
      }
      if (in_step) leave_step();
      // The end hint suits keys that arrive in ascending order; others still land in their place.
      // A key seen before has its value replaced, so the last one wins.
      out.insert_or_assign(out.end(), k ? std::move(*k) : next->first, std::move(*v));
    }
    if (auto r = in.leave_object(); !r) return std::unexpected(std::move(r.error()));
    // Input that ends early has matched so far but is not the reference: with {a, b} against an
    // input of a alone, `next` rests on b, so a is copied and the map counts as different.
    if (in_step && next != reference->end()) leave_step();
    *matched = in_step;
    return out;
  }
};

template <class KeyParse, class Element, class K, class V>
BesideMap<KeyParse, Element, K, V> beside_map(KeyParse parse_key, Element element, std::size_t max_key_bytes,
                                              const std::map<K, V>& reference, bool& matched) {
  return {std::move(parse_key), std::move(element), max_key_bytes, &reference, &matched};
}

constexpr std::size_t kAny = std::string::npos;
constexpr Most kAnyLength{kAny, kAny, kAny, kAny, kAny};
// The launch target is one of the files, so a path too. A fetched manifest
// is at most kManifestSizeLimit bytes, and no text it holds is longer.
constexpr Most kAcceptedLength{kMaxVersionBytes, kMaxPathBytes, 2 * kChunkHashSize, kChunkingAlgorithm.size(),
                               kManifestSizeLimit};
const auto kManifestReader = manifest_reader(kAnyLength);
const auto kAcceptedManifestReader = manifest_reader(kAcceptedLength);

}  // namespace

std::string Chunking::debug() const {
  return fmt::format("Chunking {{ algorithm: {}, min_size: {}, avg_size: {}, max_size: {} }}",
                     common::quoted(algorithm), min_size, avg_size, max_size);
}

std::string default_chunk_base() { return std::string(kDefaultChunkBase); }

// Checks form and text bounds only; a caller that needs the manifest's rules kept must run
// validate_manifest as well.
json::Result<Manifest> read_manifest(json::Reader& in, TextBounds bounds) {
  return bounds == TextBounds::accepted ? kAcceptedManifestReader(in) : kManifestReader(in);
}

// An empty optional means the document equals `reference`, which the caller can go on using. A
// returned manifest need not differ in content: the same entries in another order also take a map
// off the matching path.
json::Result<std::optional<Manifest>> read_manifest_beside(json::Reader& in, const Manifest& reference,
                                                          TextBounds bounds) {
  const Most& most = bounds == TextBounds::accepted ? kAcceptedLength : kAnyLength;
  bool files_matched = false;
  bool sizes_matched = false;
  const auto reader = manifest_record(
      most, beside_map(json::string_key, file_entry_reader(most), most.path, reference.files, files_matched),
      beside_map(HashText{}, json::u32, most.hash, reference.chunk_sizes, sizes_matched));
  auto read = reader(in);
  if (!read) return std::unexpected(std::move(read.error()));
  // The flags stand in for comparing the maps, since a matched map comes back empty in `read`.
  if (files_matched && sizes_matched && read->format == reference.format && read->version == reference.version &&
      read->launch == reference.launch && read->chunking == reference.chunking &&
      read->chunk_base == reference.chunk_base) {
    return std::optional<Manifest>();
  }
  // Another manifest: the maps that were only compared are the reference's.
  if (files_matched) read->files = reference.files;
  if (sizes_matched) read->chunk_sizes = reference.chunk_sizes;
  return std::optional<Manifest>(std::move(*read));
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

// std::map iterates in sorted order, so equal manifests give equal text, and read_manifest_beside
// stays in step when it reads back what was written from its own reference.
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
