#pragma once
// Test releases made outside the engine: a minisign key pair, a folder
// published by testing/publish_release.py (signed manifest plus chunk files)
// and testing/patch_server.py serving the result over HTTPS; also file-tree
// fixtures and deterministic bytes.
// A failed tool run comes back as an error text with the tool's own message.
// Nothing here checks a release against the engine's rules: a test may make
// a release the engine must refuse.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tests/support/test_server.hpp"
#include "zb-patch/chunk_hash.hpp"

namespace zb::testing {

struct SigningKey {
  std::filesystem::path secret_key;
  std::filesystem::path public_key_file;
  std::string public_key;  // the 56-character base64 line a launcher trusts
};

// A key pair without password in `dir` (kept when one is already there).
zb::Result<SigningKey, std::string> make_signing_key(const std::filesystem::path& dir);
// One key pair for the whole test program, made at first use.
zb::Result<SigningKey, std::string> shared_signing_key();

// The publisher's defaults, except `version` and `launch`, which it needs.
struct PublishOptions {
  std::string version = "1.0.0";
  std::string launch = "game.bin";
  std::uint32_t min_size = 1024;
  std::uint32_t avg_size = 4096;
  std::uint32_t max_size = 16384;
  std::optional<std::string> chunk_base = {};  // unset: "../chunks/"
  std::vector<std::string> extra_args = {};    // more publisher options, e.g. "--pretty"
};

struct PublishedRelease {
  std::filesystem::path manifest_path;   // OUT/<version>/manifest.json
  std::filesystem::path signature_path;  // the same with ".minisig"
  std::string url_path;                  // its path on the patch server: "/live/<version>/manifest.json"
};

// Publishes `src` into `out`; chunks go to out/chunks, shared by every
// version published into the same `out`.
zb::Result<PublishedRelease, std::string> publish_release(const std::filesystem::path& src,
                                                          const std::filesystem::path& out, const SigningKey& key,
                                                          const PublishOptions& options = {});

// Signs a manifest again after a test edited it.
zb::Result<void, std::string> sign_manifest(const std::filesystem::path& manifest, const SigningKey& key);

// Where the publisher put a chunk under `out`.
std::filesystem::path published_chunk_path(const std::filesystem::path& out, const patch::ChunkHash& hash);

// The patch server with `release_dir` (a publisher's `out`) under /live/.
// Its extra switches (`corrupt`, `first`) go through set_faults_json().
zb::Result<TestServer, std::string> start_patch_server(const std::filesystem::path& release_dir);
// The manifest's full address on that server.
std::string manifest_url(const TestServer& server, const PublishedRelease& release);

// Relative path ("/"-separated) to content.
using FileTree = std::map<std::string, std::string>;

// Writes every file, creating its folders; throws when it cannot.
void write_tree(const std::filesystem::path& root, const FileTree& files);
// Every regular file under `root` (links followed), except below the
// top-level names in `skip` (an install folder's ".zb-patch", say).
FileTree read_tree(const std::filesystem::path& root, const std::set<std::string>& skip = {});

// `length` bytes that depend only on the seed.
std::string random_bytes(std::size_t length, std::uint64_t seed);

}  // namespace zb::testing
