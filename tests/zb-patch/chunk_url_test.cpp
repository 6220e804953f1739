/*
 * Checks how the address of a chunk is built from the manifest's address, the manifest's chunk
 * base and the chunk's hash. One hash serves all cases; the tables vary the base and the manifest
 * address. Accepted bases are compared as finished addresses through address_of, while refused
 * ones go to chunk_url directly, so that the error's kind and its text can both be checked.
 */
#include "zb-patch/chunk_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zb::patch {
namespace {

// 2 + 60 + 2 gives the 64 digits of a hash. The first two differ from the zeros after them, so a
// path prefix taken from the wrong place shows.
const std::string kHex = "3f" + std::string(60, '0') + "a9";
// Initialised at start-up in order of definition, so it has to stay below kHex.
const ChunkHash kHash = parse_chunk_hash(kHex).value();

common::Url url(std::string_view text) { return common::Url::parse(text).value(); }

// Folds both outcomes into one string: when a base is refused unexpectedly, the failed comparison
// prints the error text in place of an address.
std::string address_of(std::string_view manifest, std::string_view base) {
  auto r = chunk_url(url(manifest), base, kHash);
  return r ? r->href() : r.error().display();
}

TEST(ChunkUrlPath, IsTheFirstTwoDigitsASlashAndAll64) {
  EXPECT_EQ(chunk_url_path(kHash), "3f/" + kHex);
}

TEST(ChunkUrl, ResolvesTheBaseAgainstTheManifestAddress) {
  // Resolution drops the last segment, so relative bases start from /live/1.4.0/: "chunks" stays
  // in that folder and "../chunks" lands in /live/. More ".." than there are folders stop at the
  // root.
  const std::string manifest = "https://patch.example.com/live/1.4.0/manifest.json";
  struct Case {
    std::string manifest;
    std::string base;
    std::string address;
  } cases[] = {
      {manifest, "../chunks/", "https://patch.example.com/live/chunks/3f/" + kHex},
      // the final slash is added when missing
      {manifest, "../chunks", "https://patch.example.com/live/chunks/3f/" + kHex},
      {manifest, "chunks", "https://patch.example.com/live/1.4.0/chunks/3f/" + kHex},
      // an empty base is the root of the manifest's host
      {manifest, "", "https://patch.example.com/3f/" + kHex},
      {manifest, "/", "https://patch.example.com/3f/" + kHex},
      // an absolute base replaces the manifest address
      {manifest, "https://cdn.example.net/store", "https://cdn.example.net/store/3f/" + kHex},
      {manifest, "http://cdn.example.net:8080/a/b/", "http://cdn.example.net:8080/a/b/3f/" + kHex},
      {manifest, "//mirror.example.org/c", "https://mirror.example.org/c/3f/" + kHex},
      // the manifest's query and fragment do not reach the chunks
      {"https://patch.example.com/live/m.json?sig=1#top", "../chunks/", "https://patch.example.com/chunks/3f/" + kHex},
      {"http://127.0.0.1:8443/m.json", "../../../../chunks", "http://127.0.0.1:8443/chunks/3f/" + kHex},
  };
  for (const auto& c : cases) EXPECT_EQ(address_of(c.manifest, c.base), c.address) << c.base;
}

TEST(ChunkUrl, RefusedBaseNamesTheBaseAsWrittenAndTheParserText) {
  const std::string manifest = "https://patch.example.com/live/1.4.0/manifest.json";
  struct Case {
    std::string base;
    std::string display;
  } cases[] = {
      {"http://[::1", "invalid manifest: chunk_base \"http://[::1\": invalid IPv6 address"},
      {"http://cdn.example.net:99999/c/", "invalid manifest: chunk_base \"http://cdn.example.net:99999/c/\": "
                                          "invalid port number"},
      {"http://", "invalid manifest: chunk_base \"http://\": empty host"},
      {"http://1.2.3.999/", "invalid manifest: chunk_base \"http://1.2.3.999/\": invalid IPv4 address"},
      {"http://a b/", "invalid manifest: chunk_base \"http://a b/\": invalid domain character"},
      {"http://[\"]", "invalid manifest: chunk_base \"http://[\\\"]\": invalid IPv6 address"},
      // a base of a scheme without a path hierarchy cannot hold the chunk path
      {"mailto:chunks", "invalid manifest: chunk_base \"mailto:chunks\": relative URL with a cannot-be-a-base base"},
  };
  for (const auto& c : cases) {
    auto r = chunk_url(url(manifest), c.base, kHash);
    ASSERT_FALSE(r) << c.base << " gave " << r->href();
    // The base is a field of the manifest, so a bad one counts as a manifest error.
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Manifest);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

}  // namespace
}  // namespace zb::patch
