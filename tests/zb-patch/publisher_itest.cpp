// The test publisher and the engine agree on releases: signature, manifest
// form and rules, chunk boundaries and hashes, chunk addresses; and the patch
// server answers chunks, ranges and its fault switches as documented.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/url.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunk_url.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/signing.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using common::Url;
using testing::FileTree;

// The chunk sizes both sides must share. No size is given when the releases are published, so
// these have to equal the publisher's own defaults; the manifest test compares the recorded
// chunking with them, and engine_chunks() cuts with them.
constexpr std::uint32_t kMin = 1024, kAvg = 4096, kMax = 16384;

// Views the characters as bytes without copying them. The span borrows, so the string behind it
// has to live as long as the span is used; a temporary string passed in a call lives to the end of
// that full expression, which is enough for the hash and signature checks here.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chunk list the engine's own chunker gives for these bytes.
std::vector<std::pair<ChunkHash, std::uint32_t>> engine_chunks(std::string_view data) {
  auto cdc = FastCdc::create({kMin, kAvg, kMax});
  EXPECT_TRUE(cdc);
  std::vector<std::pair<ChunkHash, std::uint32_t>> out;
  // The chunker yields offsets and lengths, and hashing each slice in order gives a list that can
  // be compared one to one with a manifest entry. An empty buffer has to give an empty list, since
  // empty.dat is listed without chunks.
  for (const auto& e : split_buffer(*cdc, bytes_of(data)))
    out.emplace_back(hash_bytes(bytes_of(data.substr(e.offset, e.length))), e.length);
  return out;
}

// Returns 0 when the path cannot be read, so a caller has to rule out 0 before it compares two
// results: two missing files would otherwise look like one and the same file.
std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One release, one server and one client are made once and shared by the tests through static
// members. A test may add to the output folder, as the one for 1.5.0 does, but release_, manifest_
// and manifest_bytes_ keep describing 1.4.0. The server's fault switches are the state that tests
// change and that must not leak from one into the next.
class Publisher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_.emplace(testing::make_temp_dir("publisher"));
    // 60000 bytes cannot fit in three chunks of at most 16384 (49152 bytes), so game.bin has at
    // least four. That is what lets chunk_a() and chunk_b() take the first two without asking, and
    // neither of them is the shorter last chunk.
    const std::string base = testing::random_bytes(60000, 1);
    tree_ = {
        {"game.bin", base},
        {"empty.dat", ""},
        {"readme.txt", "shorter than min_size\n"},
        // The same content behind another prefix: the cuts fall in step again
        // and the files share chunks.
        {"data/levels/one.pak", testing::random_bytes(9000, 2) + base},
        {"data/Ünï code.bin", base.substr(20000) + testing::random_bytes(5000, 3)},
        // No cut point: max_size chunks, one hash three times, then the rest.
        {"data/zeros.bin", std::string(3 * kMax + 100, '\0')},
    };
    // The order from here on matters: the tree must be on disk before it is published, the release
    // must exist before its manifest is read, and the client is built from the running server. A
    // failed ASSERT leaves this function at once, so later members stay unset.
    testing::write_tree(src(), tree_);
    auto key = testing::shared_signing_key();
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    auto release = testing::publish_release(src(), out(), key_, {.version = "1.4.0", .launch = "game.bin"});
    ASSERT_TRUE(release) << release.error();
    release_ = *release;
    auto server = testing::start_patch_server(out());
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto client = testing::trusting_client(*server_);
    ASSERT_TRUE(client) << client.error();
    client_.emplace(*client);
    // The raw bytes are kept beside the parsed manifest because the signature covers these exact
    // bytes, and because the compact form is checked by writing the parsed manifest out again and
    // comparing.
    manifest_bytes_ = testing::read_file(release_.manifest_path);
    auto manifest = parse_manifest(manifest_bytes_);
    ASSERT_TRUE(manifest) << manifest.error().display();
    manifest_ = *manifest;
  }
  // Lets go in the reverse order of creation: the client before the server it talks to, and the
  // server before the folder it serves.
  static void TearDownTestSuite() {
    client_.reset();
    server_.reset();
    work_.reset();
  }
  // Runs after a test that stopped early at an ASSERT too, so clearing the switches here holds
  // where a last line in the test body would be passed over.
  void TearDown() override { server_->clear_faults(); }

  static fs::path src() { return work_->path() / "src"; }
  static fs::path out() { return work_->path() / "out"; }

  static Url manifest_address() { return *Url::parse(testing::manifest_url(*server_, release_)); }
  // Resolves the manifest's chunk base against the manifest's own address, as the engine does:
  // from /live/1.4.0/manifest.json, "../chunks/" leads to /live/chunks/, and the path made from
  // the hash follows.
  static std::string chunk_address(const Manifest& m, const ChunkHash& hash) {
    auto url = chunk_url(*Url::parse(testing::manifest_url(*server_, release_)), m.chunk_base, hash);
    EXPECT_TRUE(url) << url.error().display();
    return url ? url->href() : std::string();
  }
  // Statuses such as 416 and 503 are ordinary responses here, and tests read them from the result.
  // A fetch that fails as a whole marks the test failed and gives an empty response, so a test
  // that expects a broken transfer must call the client itself.
  static common::HttpResponse get(const std::string& url, std::optional<std::uint64_t> range_start = {}) {
    common::HttpRequest request;
    request.url = url;
    request.range_start = range_start;
    auto r = client_->fetch(request, common::kNoBodyLimit);
    EXPECT_TRUE(r) << url;
    return r ? *r : common::HttpResponse{};
  }
  // A missing header becomes a visible text rather than an empty string, so it cannot pass for a
  // header that is present but empty.
  static std::string header(const common::HttpResponse& r, std::string_view name) {
    return std::string(r.head.header(name).value_or("<none>"));
  }
  // Two different chunks of game.bin, as their hashes and the bytes on disk.
  static ChunkHash chunk_a() { return manifest_.files.at("game.bin").chunks.at(0); }
  static ChunkHash chunk_b() { return manifest_.files.at("game.bin").chunks.at(1); }
  static std::string stored(const ChunkHash& h) {
    return testing::read_file(testing::published_chunk_path(out(), h));
  }

  static inline std::optional<testing::OwnedFolder> work_;
  static inline FileTree tree_;
  static inline testing::SigningKey key_;
  static inline testing::PublishedRelease release_;
  static inline std::optional<testing::TestServer> server_;
  static inline std::optional<common::HttpClient> client_;
  static inline std::string manifest_bytes_;
  static inline Manifest manifest_;
};

TEST_F(Publisher, SignatureVerifiesOverTheManifestBytesWithThePublicKeyLine) {
  EXPECT_EQ(release_.manifest_path, out() / "1.4.0" / "manifest.json");
  EXPECT_EQ(key_.public_key.size(), 56u);
  const std::string signature = testing::read_file(release_.signature_path);
  const std::vector<std::string> keys{key_.public_key};
  // Verification takes the bytes as read from disk, not a manifest written out again, so this
  // check does not depend on the serializer.
  auto verified = verify_manifest_signature(bytes_of(manifest_bytes_), signature, keys);
  EXPECT_TRUE(verified) << verified.error().display();

  // The served copies are the same bytes, at the addresses the engine forms.
  EXPECT_EQ(get(manifest_address().href()).body, manifest_bytes_);
  EXPECT_EQ(get(signature_url(manifest_address()).href()).body, signature);
}

TEST_F(Publisher, ManifestIsTheEnginesCompactFormWithTheGivenFields) {
  // Parsing and writing out again must give the same bytes, so a difference in spacing, key order
  // or number form between publisher and engine fails here even when both would parse to equal
  // values.
  EXPECT_EQ(to_json(manifest_), manifest_bytes_);
  EXPECT_EQ(manifest_.format, 1u);
  EXPECT_EQ(manifest_.version, "1.4.0");
  EXPECT_EQ(manifest_.launch, "game.bin");
  EXPECT_EQ(manifest_.chunking, (Chunking{"fastcdc-v2020", kMin, kAvg, kMax}));
  EXPECT_EQ(manifest_.chunk_base, "../chunks/");
}

TEST_F(Publisher, EveryFileIsCutAndHashedAsTheEngineDoesIt) {
  std::set<std::string> paths;
  for (const auto& [path, entry] : manifest_.files) paths.insert(path);
  std::set<std::string> expected_paths;
  for (const auto& [path, bytes] : tree_) expected_paths.insert(path);
  EXPECT_EQ(paths, expected_paths);

  std::set<ChunkHash> used;
  for (const auto& [path, bytes] : tree_) {
    const auto& entry = manifest_.files.at(path);
    EXPECT_EQ(entry.size, bytes.size()) << path;
    std::vector<ChunkHash> hashes;
    for (const auto& [hash, length] : engine_chunks(bytes)) {
      hashes.push_back(hash);
      // A hash missing from chunk_sizes makes at() throw, which fails the test. The comparison of
      // listed with used further down covers the other direction: a size entry that no file refers
      // to.
      EXPECT_EQ(manifest_.chunk_sizes.at(hash), length) << path;
    }
    EXPECT_EQ(entry.chunks, hashes) << path;
    used.insert(entry.chunks.begin(), entry.chunks.end());
  }
  std::set<ChunkHash> listed;
  for (const auto& [hash, size] : manifest_.chunk_sizes) listed.insert(hash);
  EXPECT_EQ(listed, used);

  // The fixture has the shapes it claims.
  EXPECT_TRUE(manifest_.files.at("empty.dat").chunks.empty());
  EXPECT_EQ(manifest_.files.at("readme.txt").chunks.size(), 1u);
  const auto& zeros = manifest_.files.at("data/zeros.bin").chunks;
  // The file has 3 * 16384 + 100 = 49252 bytes, so it is cut into three chunks of 16384 and one of
  // 100. The checks below guard the fixture itself: if the data or sizes changed so that no chunk
  // repeated, the comparisons above would still pass but cover less.
  ASSERT_EQ(zeros.size(), 4u);
  EXPECT_EQ(zeros[0], zeros[2]);
  EXPECT_EQ(manifest_.chunk_sizes.at(zeros[0]), kMax);
  EXPECT_EQ(manifest_.chunk_sizes.at(zeros[3]), 100u);
  const auto& game = manifest_.files.at("game.bin").chunks;
  const auto& pak = manifest_.files.at("data/levels/one.pak").chunks;
  std::set<ChunkHash> in_game(game.begin(), game.end());
  EXPECT_TRUE(std::any_of(pak.begin(), pak.end(), [&](const auto& h) { return in_game.contains(h); }));
}

TEST_F(Publisher, EveryChunkAddressServesExactlyItsBytes) {
  // Keyed by hash, so a chunk that occurs several times is fetched once and then used at each of
  // its places: the three equal chunks of zeros.bin come from a single request.
  std::map<ChunkHash, std::string> fetched;
  for (const auto& [hash, size] : manifest_.chunk_sizes) {
    const auto url = chunk_address(manifest_, hash);
    ASSERT_EQ(url, server_->url("/live/chunks/" + chunk_url_path(hash)));
    const auto r = get(url);
    ASSERT_EQ(r.head.status, 200) << url;
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(size)) << url;
    EXPECT_EQ(hash_bytes(bytes_of(r.body)), hash) << url;
    fetched.emplace(hash, r.body);
  }
  // The chunks in list order give back every source file.
  for (const auto& [path, entry] : manifest_.files) {
    std::string content;
    for (const auto& h : entry.chunks) content += fetched.at(h);
    EXPECT_EQ(content, tree_.at(path)) << path;
  }
}

TEST_F(Publisher, RangeRequestsGetTheRestOrA416) {
  const auto whole = stored(chunk_a());
  const auto length = whole.size();
  // The last position in Content-Range is inclusive. For a chunk of 5000 bytes, a start of 10
  // gives "bytes 10-4999/5000" with 4990 bytes of body, and a start of 4999 gives one byte. A
  // start of 5000 is just past the end, so it gets 416, the bare length and an empty body.
  struct Case {
    std::uint64_t start;
    int status;
    std::string content_range, body;
  } cases[] = {
      {0, 206, fmt::format("bytes 0-{}/{}", length - 1, length), whole},
      {10, 206, fmt::format("bytes 10-{}/{}", length - 1, length), whole.substr(10)},
      {length - 1, 206, fmt::format("bytes {0}-{0}/{1}", length - 1, length), whole.substr(length - 1)},
      {length, 416, fmt::format("bytes */{}", length), ""},
  };
  for (const auto& c : cases) {
    const auto r = get(chunk_address(manifest_, chunk_a()), c.start);
    EXPECT_EQ(r.head.status, c.status) << c.start;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.start;
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size())) << c.start;
    EXPECT_EQ(r.body, c.body) << c.start;
  }
}

TEST_F(Publisher, CorruptInvertsTheChosenChunksOnly) {
  const auto a = stored(chunk_a());
  std::string inverted = a;
  for (auto& c : inverted) c = static_cast<char>(~c);
  // The doubled braces are fmt's escape for literal ones; the single pair takes the chunk path.
  server_->set_faults_json(
      fmt::format(R"({{"corrupt":true,"paths":["/live/chunks/{}"]}})", chunk_url_path(chunk_a())));

  // Status and length stay those of a good answer, so nothing but the content, and with it the
  // hash, gives the damage away.
  const auto bad = get(chunk_address(manifest_, chunk_a()));
  EXPECT_EQ(bad.head.status, 200);
  EXPECT_EQ(header(bad, "Content-Length"), std::to_string(a.size()));
  EXPECT_EQ(bad.body, inverted);
  // Inversion goes byte by byte, so the tail from 100 has to equal the inverted chunk from 100 on;
  // a resumed download would meet the same damage as a whole one.
  const auto bad_tail = get(chunk_address(manifest_, chunk_a()), 100);
  EXPECT_EQ(bad_tail.head.status, 206);
  EXPECT_EQ(bad_tail.body, inverted.substr(100));
  EXPECT_EQ(get(chunk_address(manifest_, chunk_b())).body, stored(chunk_b()));
}

TEST_F(Publisher, FirstLimitsTheSwitchesToTheFirstRequestsOfEachPath) {
  const std::string faults = R"({"status":503,"first":2,"paths":["/live/chunks/"]})";
  server_->set_faults_json(faults);
  const auto a = chunk_address(manifest_, chunk_a());
  const auto b = chunk_address(manifest_, chunk_b());
  std::vector<int> seen;
  // Each path has its own count of two. In the order a, b, a, a, b, b, the third request for a is
  // the fourth overall and gets 200, and the third for b is the last; one count for both paths
  // would have given 200 from the third request on.
  for (const auto* url : {&a, &b, &a, &a, &b, &b}) seen.push_back(get(*url).head.status);
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 503, 200, 503, 200}));
  EXPECT_EQ(get(manifest_address().href()).head.status, 200);  // outside `paths`
  EXPECT_EQ(get(a).body, stored(chunk_a()));

  // Writing the switches again starts the count again.
  server_->set_faults_json(faults);
  EXPECT_EQ(get(a).head.status, 503);

  // Applied to a break-off, the retry with Range is what succeeds.
  server_->set_faults_json(R"({"cut_after_bytes":100,"first":1})");
  common::HttpRequest request;
  request.url = a;
  // Called on the client directly because failure is what is expected here, and get() would report
  // it as an error. This request uses up the one allowed by "first", so the ranged retry on the
  // same path runs to its end.
  EXPECT_FALSE(client_->fetch(request, common::kNoBodyLimit));
  const auto rest = get(a, 100);
  EXPECT_EQ(rest.head.status, 206);
  EXPECT_EQ(rest.body, stored(chunk_a()).substr(100));
}

TEST_F(Publisher, VersionsShareTheChunkFolderAndKeepStoredChunks) {
  const auto kept_chunk = testing::published_chunk_path(out(), manifest_.files.at("data/levels/one.pak").chunks[0]);
  // This chunk belongs to a file that is the same in both versions. A copy written anew and
  // renamed into place would have another inode, so an equal number after the second publish shows
  // that the stored file was kept, which equal content alone would not.
  const auto kept_inode = inode_of(kept_chunk);
  ASSERT_NE(kept_inode, 0u);

  FileTree next = tree_;
  next.erase("readme.txt");
  // Four bytes replace four, so the size stays at 60000 and the rest of the file is unchanged; the
  // entry differs from the old one through its chunks alone.
  next["game.bin"].replace(30000, 4, "v1.5");
  const auto src2 = work_->path() / "src2";
  testing::write_tree(src2, next);
  // An absolute path without its final slash finds the same folder.
  auto release = testing::publish_release(src2, out(), key_,
                                          {.version = "1.5.0", .launch = "game.bin", .chunk_base = "/live/chunks"});
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->url_path, "/live/1.5.0/manifest.json");
  auto m2 = parse_manifest(testing::read_file(release->manifest_path));
  ASSERT_TRUE(m2) << m2.error().display();
  EXPECT_EQ(m2->chunk_base, "/live/chunks");
  EXPECT_EQ(m2->files.at("data/levels/one.pak"), manifest_.files.at("data/levels/one.pak"));
  EXPECT_NE(m2->files.at("game.bin"), manifest_.files.at("game.bin"));
  EXPECT_EQ(inode_of(kept_chunk), kept_inode);

  const std::string signature = testing::read_file(release->signature_path);
  const std::vector<std::string> keys{key_.public_key};
  EXPECT_TRUE(verify_manifest_signature(bytes_of(testing::read_file(release->manifest_path)), signature, keys));

  const auto address = *Url::parse(testing::manifest_url(*server_, *release));
  for (const auto& [hash, size] : m2->chunk_sizes) {
    auto url = chunk_url(address, m2->chunk_base, hash);
    ASSERT_TRUE(url);
    EXPECT_EQ(hash_bytes(bytes_of(get(url->href()).body)), hash);
  }

  // One file per chunk of either version, and no scratch left behind.
  std::set<std::string> expected;
  // The expected names are the union over both manifests. Chunks that 1.5.0 no longer uses must
  // still be there, since 1.4.0 still refers to them, and a chunk used by both appears once.
  for (const auto* m : {&manifest_, &*m2})
    for (const auto& [hash, size] : m->chunk_sizes) expected.insert("chunks/" + chunk_url_path(hash));
  std::set<std::string> on_disk;
  for (const auto& [path, bytes] : testing::read_tree(out(), {"1.4.0", "1.5.0"})) on_disk.insert(path);
  EXPECT_EQ(on_disk, expected);
  // The manifest and its signature, with no temporary file beside them.
  EXPECT_EQ(testing::read_tree(out() / "1.4.0").size(), 2u);
}

TEST_F(Publisher, RefusedInputsSayWhy) {
  const auto odd = work_->path() / "odd";
  fs::create_directories(odd);
  testing::write_file(odd / "game.bin", "x");
  const auto bad_names = work_->path() / "bad-names";
  fs::create_directories(bad_names);
  // The byte 0xff cannot occur in UTF-8, so this name is invalid whatever surrounds it.
  testing::write_file(bad_names / "\xff.bin", "x");
  struct Case {
    const char* what;
    fs::path src;
    testing::PublishOptions options;
    std::string reason;
    fs::path out = {};  // empty: a fresh folder
  } cases[] = {
      {"min_size below 64", odd, {.min_size = 32}, "unsupported chunk sizes: min size 32 outside 64..=1048576"},
      {"avg_size above max_size", odd, {.avg_size = 8192, .max_size = 4096}, "min <= avg <= max"},
      {"no such folder", work_->path() / "missing", {}, "is not a folder"},
      {"a name that is not UTF-8", bad_names, {}, "file name is not UTF-8"},
      {"the output inside the source", odd, {}, "--out must not lie inside --src", odd / "out"},
  };
  for (const auto& c : cases) {
    // Cases without a folder of their own share this one, which works because each of them is
    // refused before a manifest appears in it.
    const auto target = c.out.empty() ? work_->path() / "refused" : c.out;
    auto r = testing::publish_release(c.src, target, key_, c.options);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
    // No case sets a version, so the path rests on the publisher's default being 1.0.0. If that
    // default changes, this has to change with it, or it would look where nothing is ever written
    // and pass.
    EXPECT_FALSE(fs::exists(target / "1.0.0" / "manifest.json")) << c.what;
  }
}

}  // namespace
}  // namespace zb::patch
