// The packed page files: lookups, and the shell's keys and serving fallbacks,
// on a small table of our own; the table the build packed, against the page
// folder it came from; and the packing tool run on a folder of our own.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "app/assets/assets.hpp"
#include "platform/asset_keys.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

// Packs with the strongest quality, 11, and a 22-bit window. The buffer starts at the worst-case
// size; `size` goes in as that capacity and comes back as the real length, to which the string is
// then cut.
std::string brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  // An empty view may hold a null pointer, so the encoder gets the address of an empty literal
  // instead.
  const auto* in = reinterpret_cast<const std::uint8_t*>(plain.empty() ? "" : plain.data());
  if (BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(), in, &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
    ADD_FAILURE() << "brotli failed";
  out.resize(size);
  return out;
}

// Builds a script source as a Content-Security-Policy header writes it, single quotes included, to
// compare with the hashes in the table.
std::string script_hash(std::string_view plain) {
  // sodium_init gives 0 the first time and 1 once the library is already set up, so only a
  // negative result is a failure.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  // The length macro counts the terminating NUL: 32 digest bytes make 44 characters, so the array
  // has 45, and formatting stops at the NUL.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", text);
}

// 768 bytes with each value three times, NUL included, so that code treating the content as text
// or as a C string would change or shorten it.
std::string every_byte() {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Plain and packed bytes of our own table; the table keeps views of them.
struct OwnFiles {
  std::vector<std::pair<std::string, std::string>> plain = {
      {"/index.html", "<!doctype html><title>own</title>"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/fonts/a b.woff2", every_byte()},
      {"/empty.txt", ""},
      // Grows the output buffer many times over its stored size.
      {"/big.txt", std::string(3 << 20, 'z')},
  };
  std::vector<std::pair<std::string, std::string>> packed;
  // Packs each plain file, then adds four entries that are no valid stream. Those have no
  // counterpart in `plain`, so loops over `plain` see only readable files.
  OwnFiles() {
    for (const auto& [path, bytes] : plain) packed.emplace_back(path, brotli(bytes));
    const std::string stream = brotli("a stream cut short, a stream with bytes after it");
    // The last three bytes are missing, so the decoder runs out of input before the stream ends.
    packed.emplace_back("/cut.bin", stream.substr(0, stream.size() - 3));
    // The stream is complete here, but two bytes follow it; a decoder that stopped at the end of
    // the stream without checking for leftovers would accept it.
    packed.emplace_back("/trailing.bin", stream + "xx");
    packed.emplace_back("/garbage.bin", "not a brotli stream at all");
    // No packed bytes at all, unlike /empty.txt, whose empty content still packs to a valid,
    // non-empty stream.
    packed.emplace_back("/nothing.bin", "");
  }
  // The table must not outlive this object, whose `packed` strings it views.
  AssetTable table() const {
    std::vector<PackedFile> files;
    // Reversed, so the table has to sort them itself.
    for (auto it = packed.rbegin(); it != packed.rend(); ++it) files.push_back({it->first, it->second});
    return AssetTable(std::move(files), {{PolicyHashKind::script, "'sha256-own'"}});
  }
  // The path must be one listed in `plain`; the search result is dereferenced without a check for
  // the end.
  const std::string& bytes(std::string_view path) const {
    return std::ranges::find(plain, path, &std::pair<std::string, std::string>::first)->second;
  }
};

// The shell's lookup over a table, as the launcher hands it the packed one.
std::optional<std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string* served_key = nullptr) {
  return platform::find_asset(
      request_path, [&table](std::string_view key) { return table.lookup(key); }, served_key);
}

// Without printing megabytes when they differ.
bool same(const std::optional<std::string>& found, const std::string& expected) {
  return found.has_value() && *found == expected;
}

// Built on first use and kept until the program ends, so tables made from it keep valid views and
// the large file is packed only once.
const OwnFiles& own() {
  static const OwnFiles files;
  return files;
}

TEST(AssetTableLookup, FindsExactPathsOnlyAndRefusesBrokenStreams) {
  const AssetTable table = own().table();
  for (const auto& [path, bytes] : own().plain) {
    EXPECT_TRUE(same(table.lookup(path), bytes)) << path;
  }
  // The table compares keys byte for byte: case, a missing or doubled slash and percent codes all
  // make a miss, since turning a request into a key is the work of asset_key. A broken stream
  // counts as a miss too, never as partial content.
  for (const std::string_view missing :
       {"index.html", "/Index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/", "", "/docs", "/docs/",
        "/fonts", "/fonts/a%20b.woff2", "/cut.bin", "/trailing.bin", "/garbage.bin", "/nothing.bin"})
    EXPECT_EQ(table.lookup(missing), std::nullopt) << missing;
  EXPECT_EQ(AssetTable({}, {}).lookup("/index.html"), std::nullopt);
}

TEST(AssetTableLookup, PolicyHashesAreTheCommonListForEveryPage) {
  const AssetTable table = own().table();
  // The unknown page gets the hash as well, so the answer does not depend on the path asked.
  for (const std::string_view page : {"/index.html", "/about.html", "/unknown"}) {
    const auto hashes = table.policy_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, PolicyHashKind::script);
    EXPECT_EQ(hashes[0].text, "'sha256-own'");
  }
}

TEST(AssetKey, RequestPathsMapToKeys) {
  // Decoding makes one pass. In "/%%41" the first percent sign is not followed by two hex digits
  // and stays, then "%41" becomes A, giving "/%A". Only "" and "/" stand for the index page: "//"
  // merely loses a slash and becomes "/", which is not an index key. A single dot segment is
  // dropped, but ".." is kept as it stands.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"fonts/eb-garamond.woff2", "/fonts/eb-garamond.woff2"},
      {"/docs/", "/docs"},
      {"/docs//", "/docs"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/a/../b"},
      {"fonts\\x.woff2", "/fonts/x.woff2"},
      {"/fonts/a%20b.woff2", "/fonts/a b.woff2"},
      {"/%41%62", "/Ab"},
      {"/a%2Fb", "/a/b"},
      {"/a%5cb", "/a/b"},
      {"/a%2F", "/a"},  // the trailing "/" is dropped before decoding: this one is a name separator
      {"/%", "/%"},
      {"/50%", "/50%"},
      {"/%4", "/%4"},
      {"/%zz%4g", "/%zz%4g"},
      {"/%%41", "/%A"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(platform::asset_key(request), key) << request;
}

TEST(ServeAsset, FallsBackInOrder) {
  const AssetTable table = own().table();
  // A key that misses is tried with ".html" added and as a folder holding index.html, and at last
  // the root page is served. "/Index.html" ends there through that last step, not because case is
  // ignored, and "/cut.bin" does so because its broken stream counts as a miss.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"fonts/a%20b.woff2", "/fonts/a b.woff2"},
      {"/art/missing.jpg", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/cut.bin", "/index.html"},
  };
  for (const auto& [request, expected_key] : cases) {
    // Fresh for each request, so a key left from the previous case cannot pass for this one's.
    std::string served_key;
    const auto bytes = serve_asset(table, request, &served_key);
    EXPECT_TRUE(same(bytes, own().bytes(expected_key))) << request;
    EXPECT_EQ(served_key, expected_key) << request;
  }
}

TEST(ServeAsset, NothingFoundGivesNone) {
  // Needs a name of its own: the table views these bytes, and a temporary would be gone before the
  // lookups.
  const std::string about = brotli("about");
  const AssetTable without_index({{"/about.html", about}}, {});
  std::string served_key = "untouched";
  EXPECT_EQ(serve_asset(without_index, "/missing", &served_key), std::nullopt);
  EXPECT_EQ(serve_asset(without_index, "", &served_key), std::nullopt);
  // The key is written only when something is found, so two misses leave the caller's text as it
  // was.
  EXPECT_EQ(served_key, "untouched");
  EXPECT_EQ(serve_asset(without_index, "/about"), "about");
  EXPECT_EQ(serve_asset(AssetTable({}, {}), "index.html"), std::nullopt);
}

// The table the build packed, compared with the folder it was packed from.
class EmbeddedTable : public ::testing::Test {
 protected:
  static fs::path ui_dir() { return ZB_UI_DIR; }
  static const AssetTable& table() { return AssetTable::embedded(); }
  void require(std::string_view path) {
    if (!fs::is_regular_file(ui_dir() / path)) GTEST_SKIP() << "the page folder has no " << path << " yet";
  }
};

TEST_F(EmbeddedTable, HoldsEveryFileOfThePageFolderByteForByte) {
  std::vector<std::string> keys;
  std::vector<std::string> scripts;
  // Without a page folder both lists stay empty, and the table is then expected to hold no files
  // and no hashes.
  if (fs::is_directory(ui_dir())) {
    for (const auto& entry : fs::recursive_directory_iterator(ui_dir())) {
      if (!entry.is_regular_file()) continue;
      // Keys are the path relative to the folder, with forward slashes and a leading one:
      // fonts/x.woff2 becomes /fonts/x.woff2.
      const std::string key = "/" + entry.path().lexically_relative(ui_dir()).generic_string();
      keys.push_back(key);
      EXPECT_TRUE(same(table().lookup(key), testing::read_file(entry.path()))) << key << " differs from the file";
      if (entry.path().extension() == ".js") scripts.push_back(key);
    }
  }
  // Directory iteration has no fixed order. The table's own list is left unsorted below, so the
  // comparison also requires that it is in key order and holds nothing beyond the folder.
  std::ranges::sort(keys);
  std::vector<std::string> packed;
  for (const auto& file : table().files()) packed.emplace_back(file.path);
  EXPECT_EQ(packed, keys);
  EXPECT_EQ(table().policy_hashes("/index.html").size(), scripts.size());
}

TEST_F(EmbeddedTable, LooksUpExactPaths) {
  require("index.html");
  require("fonts/eb-garamond.woff2");
  EXPECT_TRUE(same(table().lookup("/index.html"), testing::read_file(ui_dir() / "index.html")));
  for (const std::string_view missing : {"index.html", "/Index.html", "/", "/fonts", "/fonts/"})
    EXPECT_EQ(table().lookup(missing), std::nullopt) << missing;
}

TEST_F(EmbeddedTable, ServesThePageItsFilesAndFallsBackToThePage) {
  require("index.html");
  require("fonts/eb-garamond.woff2");
  const std::string page = testing::read_file(ui_dir() / "index.html");
  // The first three name the page itself; the last is a miss that ends at the page, with the key
  // telling what was really served.
  for (const std::string_view request : {"", "/", "index.html", "/art/not-packed.png"}) {
    std::string served_key;
    EXPECT_TRUE(same(serve_asset(table(), request, &served_key), page)) << request;
    EXPECT_EQ(served_key, "/index.html") << request;
  }
  EXPECT_TRUE(same(serve_asset(table(), "fonts/eb-garamond.woff2"),
                   testing::read_file(ui_dir() / "fonts" / "eb-garamond.woff2")));
}

TEST_F(EmbeddedTable, ScriptHashIsThatOfThePageScriptAsPacked) {
  require("main.js");
  const std::string expected = script_hash(testing::read_file(ui_dir() / "main.js"));
  // The parts add up as 8 for the opening quote and "sha256-", 44 for the base64 text and 1 for
  // the closing quote.
  EXPECT_EQ(expected.size(), 53u);
  for (const std::string_view page : {"/index.html", "/sigil.svg"}) {
    const auto hashes = table().policy_hashes(page);
    // Exactly one hash is expected, so a second script in the page folder fails this test and
    // calls for a change here.
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, PolicyHashKind::script);
    EXPECT_EQ(hashes[0].text, expected) << page;
  }
}

// The tool itself, on a folder of our own: every file at any depth under its
// key, a hash for each script that follows the script's bytes, and an empty
// table for a folder that does not exist.
TEST(PackAssets, PacksEveryFileAndHashesEachScript) {
  testing::OwnedFolder folder(testing::make_temp_dir("pack-assets"));
  const fs::path ui = folder.path() / "ui";
  const fs::path out = folder.path() / "embedded.cpp";
  fs::create_directories(ui / "deep" / "er");
  testing::write_file(ui / "main.js", "console.log(1);\n");
  testing::write_file(ui / "deep" / "er" / "extra.js", "let x;\n");
  testing::write_file(ui / "deep" / "er" / "notes.txt", "");
  // Each run writes to the same output path and returns the generated source as text; it is
  // searched, not compiled. The quotes keep a path with spaces in one argument, and a non-zero
  // exit status is recorded as a failure.
  const auto pack = [&](const fs::path& dir) {
    const std::string command = fmt::format("'{}' '{}' '{}'", ZB_PACK_ASSETS, dir.string(), out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testing::read_file(out);
  };

  std::string source = pack(ui);
  // The quotation marks are part of the search, so the key must appear as a whole string literal
  // and not as the tail of a longer path.
  for (const std::string_view key : {"\"/main.js\"", "\"/deep/er/extra.js\"", "\"/deep/er/notes.txt\""})
    EXPECT_NE(source.find(key), std::string::npos) << key;
  const std::string before = script_hash("console.log(1);\n");
  EXPECT_NE(source.find(before), std::string::npos);
  EXPECT_NE(source.find(script_hash("let x;\n")), std::string::npos);
  // This is the hash notes.txt would have if it were treated as a script.
  EXPECT_EQ(source.find(script_hash("")), std::string::npos) << "only scripts are hashed";

  testing::write_file(ui / "main.js", "console.log(2);\n");
  source = pack(ui);
  // The old hash must be gone, which shows that a second run replaces the output and does not add
  // to it.
  EXPECT_EQ(source.find(before), std::string::npos);
  EXPECT_NE(source.find(script_hash("console.log(2);\n")), std::string::npos);

  source = pack(folder.path() / "absent");
  // The function is still defined for an absent folder, so code calling it links, while no file
  // data and no hash is written.
  EXPECT_NE(source.find("AssetTable::embedded()"), std::string::npos);
  EXPECT_EQ(source.find("kFile"), std::string::npos);
  EXPECT_EQ(source.find("sha256"), std::string::npos);
}

}  // namespace
}  // namespace zb::app
