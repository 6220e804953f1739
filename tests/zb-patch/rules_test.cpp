/*
 * Compares the verdicts of check_relative_path and validate_manifest with the exact texts they are
 * expected to give. A path goes through fault_of, which turns the result into one string, either
 * "ok" or the full error text. Manifest cases start from good(), a manifest that passes; each
 * row's change edits a fresh copy, and the loop at the end validates it and compares. Rows that
 * break two rules at once pin down which rule is checked first, so reordering the checks fails
 * here even when every rule still holds.
 */
#include "zb-patch/rules.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zb::patch {
namespace {

// Gives a hash with every byte the same, so two hashes differ whenever their fill bytes do and the
// hex form is easy to write by hand: 0xbb prints as a run of 'b'.
ChunkHash filled(std::uint8_t byte) {
  ChunkHash h;
  h.bytes.fill(byte);
  return h;
}

// The two chunks that good() uses. They must stay distinct, since both are keys of chunk_sizes and
// a shared key would leave just one size for the two.
const ChunkHash kA = filled(0xaa);
const ChunkHash kB = filled(0xbb);
// ΟΔΟΣ with its capital sigma, and οδος, οδοσ with the final and the medial
// small sigma.
const std::string kUpperSigma = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";
// Differs from kMedialSigma only in its last byte, 0x82 against 0x83. Its first letter, CE BF,
// sorts after the CE 9F of kUpperSigma, so this path is met second and is the one the collision
// error names.
const std::string kFinalSigma = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82";
// Passes beside kUpperSigma: the capital at the end of that word becomes the final sigma, not this
// one. Lower-casing letter by letter without regard to the word's end would swap the verdicts of
// the two sigma cases.
const std::string kMedialSigma = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";
// The form in which error texts print kB, two hex digits for each byte. It has to change together
// with kB's fill byte.
const std::string kHexB(64, 'b');

// U+65E5 (three bytes in UTF-8) repeated: 255 and 282 bytes.
std::string repeated_cjk(std::size_t n) {
  // Grows by three bytes a round, so n characters give 3n bytes. The name limit counts bytes,
  // which is why the two strings built here are sized by their byte length.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xE6\x97\xA5";
  return out;
}
// 85 * 3 = 255 bytes, exactly the longest name that passes.
const std::string kCjk85 = repeated_cjk(85);
// 94 * 3 = 282 bytes, and 286 with the ".pak" its case appends. That is only 98 characters, so a
// limit that counted characters instead of bytes would let it through.
const std::string kCjk94 = repeated_cjk(94);

// Folds success and failure into one string, so a table row needs a single comparison. No error
// text can be mistaken for "ok", as the expected ones start with "invalid manifest:". The view
// keeps its length, so a path with a NUL inside, such as the three bytes of "a\0b", arrives whole.
std::string fault_of(std::string_view path) {
  auto r = check_relative_path(path);
  return r ? std::string("ok") : r.error().display();
}

// A manifest that passes: game.exe of chunks A and B, sizes 10 and 20.
Manifest good() {
  Manifest m;
  m.format = 1;
  // The version cases allow at most 64 characters and refuse a leading '.', '-' or '_', though
  // each of these may stand further in, as in "1.4.0+build_7" and "Beta-2.X".
  m.version = "1.4.0";
  // Has to equal a key of files, case included: "Game.exe" is refused. A case that clears files
  // therefore fails on this rule.
  m.launch = "game.exe";
  // The sizes are minimum, average and maximum. The maximum also caps each used chunk: 1024 passes
  // and 1025 is refused. The minimum doesn't bind chunk sizes, since the chunks below have 10 and
  // 20 bytes against a minimum of 64.
  m.chunking = {"fastcdc-v2020", 64, 256, 1024};
  m.chunk_base = "../chunks/";
  // The size must equal the sum of the listed chunks, 10 + 20 = 30. A case that changes a chunk's
  // size has to change this one too, or the sum rule may answer in place of the rule it is after.
  m.files["game.exe"] = {30, {kA, kB}};
  // Each hash a file lists needs an entry here. Entries no file lists are not checked, so extra
  // ones with a size of 0 or 99999 still pass.
  m.chunk_sizes[kA] = 10;
  m.chunk_sizes[kB] = 20;
  return m;
}

// Size 0 with no chunks satisfies the sum rule, 0 = 0, so only the paths themselves can break a
// rule. A path already in the manifest has its entry replaced, so passing "game.exe" would drop
// its chunks.
void add_empty(Manifest& m, std::initializer_list<std::string> paths) {
  for (const auto& p : paths) m.files[p] = {0, {}};
}

TEST(CheckRelativePath, RefusesEachUnsafeFormWithItsReason) {
  struct Case {
    std::string path;
    std::string display;
  } cases[] = {
      {"", "invalid manifest: unsafe path \"\": empty or too long"},
      {std::string(1025, 'a'),
       "invalid manifest: unsafe path \"" + std::string(1025, 'a') + "\": empty or too long"},
      {"/game.exe", "invalid manifest: unsafe path \"/game.exe\": absolute"},
      {"/", "invalid manifest: unsafe path \"/\": absolute"},
      {"a//b", "invalid manifest: unsafe path \"a//b\": empty, '.' or '..' component"},
      {"a/", "invalid manifest: unsafe path \"a/\": empty, '.' or '..' component"},
      {"./a", "invalid manifest: unsafe path \"./a\": empty, '.' or '..' component"},
      {"a/../b", "invalid manifest: unsafe path \"a/../b\": empty, '.' or '..' component"},
      {"..", "invalid manifest: unsafe path \"..\": empty, '.' or '..' component"},
      {"a\\b", "invalid manifest: unsafe path \"a\\\\b\": reserved character"},
      {"C:/x", "invalid manifest: unsafe path \"C:/x\": reserved character"},
      {"a?b", "invalid manifest: unsafe path \"a?b\": reserved character"},
      {"a*b", "invalid manifest: unsafe path \"a*b\": reserved character"},
      {"a\"b", "invalid manifest: unsafe path \"a\\\"b\": reserved character"},
      {"a<b", "invalid manifest: unsafe path \"a<b\": reserved character"},
      {"a>b", "invalid manifest: unsafe path \"a>b\": reserved character"},
      {"a|b", "invalid manifest: unsafe path \"a|b\": reserved character"},
      {"a\tb", "invalid manifest: unsafe path \"a\\tb\": reserved character"},
      {std::string("a\0b", 3), "invalid manifest: unsafe path \"a\\0b\": reserved character"},
      {"a\x7f", "invalid manifest: unsafe path \"a\\u{7f}\": reserved character"},
      {"a\xC2\x85", "invalid manifest: unsafe path \"a\\u{85}\": reserved character"},
      {"a\xC2\x9F", "invalid manifest: unsafe path \"a\\u{9f}\": reserved character"},
      {"a./b", "invalid manifest: unsafe path \"a./b\": trailing dot or space"},
      {"game.exe.", "invalid manifest: unsafe path \"game.exe.\": trailing dot or space"},
      {"dir /x", "invalid manifest: unsafe path \"dir /x\": trailing dot or space"},
      {"con", "invalid manifest: unsafe path \"con\": Windows device name"},
      {"Con.txt", "invalid manifest: unsafe path \"Con.txt\": Windows device name"},
      {"lpt0", "invalid manifest: unsafe path \"lpt0\": Windows device name"},
      {"COM9.log", "invalid manifest: unsafe path \"COM9.log\": Windows device name"},
      {"aux.tar.gz", "invalid manifest: unsafe path \"aux.tar.gz\": Windows device name"},
      {"prn", "invalid manifest: unsafe path \"prn\": Windows device name"},
      {"sub/NUL.dat", "invalid manifest: unsafe path \"sub/NUL.dat\": Windows device name"},
      {".zb-patch/x", "invalid manifest: unsafe path \".zb-patch/x\": inside the launcher's state directory"},
      {".ZB-PATCH", "invalid manifest: unsafe path \".ZB-PATCH\": inside the launcher's state directory"},
      // The checks of one component run in order, and one component before
      // the next.
      {"a:./b", "invalid manifest: unsafe path \"a:./b\": reserved character"},
      {"con./x", "invalid manifest: unsafe path \"con./x\": trailing dot or space"},
      {"con/a:b", "invalid manifest: unsafe path \"con/a:b\": Windows device name"},
      {"x:/../a", "invalid manifest: unsafe path \"x:/../a\": reserved character"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.path), c.display) << c.path;
}

// Near misses of the refused forms. The state directory's name is reserved only as the first
// component and only as a whole name, and a device name takes exactly one digit, so "com10.txt"
// passes.
TEST(CheckRelativePath, AllowsWhatIsSafe) {
  // The last two paths are 1024 bytes long, the second as 511 + 1 + 512. Their components exceed
  // 255 bytes and still pass, because that limit belongs to validate_manifest and not to the path
  // check.
  const std::string allowed[] = {
      "sub/.zb-patch/x",
      "COM",
      "com10.txt",
      "conf.ini",
      "LPT",
      "nul_x",
      ".config/x",
      ".zb-patchx",
      "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.pak",  // été/日本.pak
      "a b/c",
      "a\xC2\xA0",  // U+00A0 is past the control range
      std::string(1024, 'a'),
      std::string(511, 'a') + "/" + std::string(512, 'b'),
  };
  for (const auto& path : allowed) EXPECT_EQ(fault_of(path), "ok") << path;
}

// The order the rows fix is format, version, chunking, then the files in byte order, then files
// inside files, then the launch target. Each file is checked completely, path, case collision,
// chunk sizes and sum, before the next one. An "inside" error spells the outer file as the inner
// path does: "bin", even where the manifest lists "BIN".
TEST(ValidateManifest, EachRuleWithItsText) {
  struct Case {
    std::string name;
    // Edits the manifest in place.
    std::function<void(Manifest&)> change;
    std::string display;  // "ok" when the manifest passes
  } cases[] = {
      {"good", [](Manifest&) {}, "ok"},
      {"format 2", [](Manifest& m) { m.format = 2; }, "invalid manifest: unsupported format 2 (expected 1)"},
      {"format 0", [](Manifest& m) { m.format = 0; }, "invalid manifest: unsupported format 0 (expected 1)"},
      // version
      {"version of 64", [](Manifest& m) { m.version = std::string(64, '7'); }, "ok"},
      {"version of 65", [](Manifest& m) { m.version = std::string(65, '7'); },
       "invalid manifest: invalid version \"" + std::string(65, '7') + "\""},
      {"version empty", [](Manifest& m) { m.version = ""; }, "invalid manifest: invalid version \"\""},
      {"version .1", [](Manifest& m) { m.version = ".1"; }, "invalid manifest: invalid version \".1\""},
      {"version -1", [](Manifest& m) { m.version = "-1"; }, "invalid manifest: invalid version \"-1\""},
      {"version _1", [](Manifest& m) { m.version = "_1"; }, "invalid manifest: invalid version \"_1\""},
      {"version space", [](Manifest& m) { m.version = "1 0"; }, "invalid manifest: invalid version \"1 0\""},
      {"version slash", [](Manifest& m) { m.version = "1/0"; }, "invalid manifest: invalid version \"1/0\""},
      {"version accent", [](Manifest& m) { m.version = "1\xC3\xA9"; },
       "invalid manifest: invalid version \"1\xC3\xA9\""},
      {"version tab", [](Manifest& m) { m.version = "1\t"; }, "invalid manifest: invalid version \"1\\t\""},
      {"version punctuation", [](Manifest& m) { m.version = "1.4.0+build_7"; }, "ok"},
      {"version letters", [](Manifest& m) { m.version = "Beta-2.X"; }, "ok"},
      // chunking
      {"fastcdc-v2016", [](Manifest& m) { m.chunking.algorithm = "fastcdc-v2016"; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2016\", min_size: 64, "
       "avg_size: 256, max_size: 1024 }"},
      {"algorithm case", [](Manifest& m) { m.chunking.algorithm = "FastCDC-v2020"; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"FastCDC-v2020\", min_size: 64, "
       "avg_size: 256, max_size: 1024 }"},
      {"min 32", [](Manifest& m) { m.chunking.min_size = 32; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 32, "
       "avg_size: 256, max_size: 1024 }"},
      {"avg above max", [](Manifest& m) { m.chunking.avg_size = 2048; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 64, "
       "avg_size: 2048, max_size: 1024 }"},
      {"min above avg", [](Manifest& m) { m.chunking = {"fastcdc-v2020", 512, 256, 1024}; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 512, "
       "avg_size: 256, max_size: 1024 }"},
      {"max 16777217", [](Manifest& m) { m.chunking.max_size = 16777217; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 64, "
       "avg_size: 256, max_size: 16777217 }"},
      {"avg 4194305", [](Manifest& m) { m.chunking = {"fastcdc-v2020", 64, 4194305, 16777216}; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 64, "
       "avg_size: 4194305, max_size: 16777216 }"},
      {"max 1023", [](Manifest& m) { m.chunking = {"fastcdc-v2020", 64, 256, 1023}; },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 64, "
       "avg_size: 256, max_size: 1023 }"},
      {"largest bounds", [](Manifest& m) { m.chunking = {"fastcdc-v2020", 1048576, 4194304, 16777216}; }, "ok"},
      {"equal sizes", [](Manifest& m) { m.chunking = {"fastcdc-v2020", 1024, 1024, 1024}; }, "ok"},
      // paths
      {"unsafe path", [](Manifest& m) { add_empty(m, {"/abs"}); }, "invalid manifest: unsafe path \"/abs\": absolute"},
      {"case collision", [](Manifest& m) { add_empty(m, {"Data/Pak.bin", "data/pak.bin"}); },
       "invalid manifest: \"data/pak.bin\" differs from another path only by case"},
      {"sharp s", [](Manifest& m) { add_empty(m, {"Stra\xC3\x9F" "e.txt", "STRASSE.txt"}); }, "ok"},
      // No file system stores a name of more than 255 bytes.
      {"name of 255 bytes", [](Manifest& m) { add_empty(m, {"d/" + std::string(255, 'n')}); }, "ok"},
      {"85 CJK characters", [](Manifest& m) { add_empty(m, {kCjk85}); }, "ok"},
      {"name of 256 bytes", [](Manifest& m) { add_empty(m, {"d/" + std::string(256, 'n')}); },
       "invalid manifest: path \"d/" + std::string(256, 'n') + "\" has a name longer than 255 bytes"},
      {"94 CJK characters", [](Manifest& m) { add_empty(m, {kCjk94 + ".pak"}); },
       "invalid manifest: path \"" + kCjk94 + ".pak\" has a name longer than 255 bytes"},
      {"folder name of 256 bytes", [](Manifest& m) { add_empty(m, {std::string(256, 'f') + "/x"}); },
       "invalid manifest: path \"" + std::string(256, 'f') + "/x\" has a name longer than 255 bytes"},
      {"unsafe before too long", [](Manifest& m) { add_empty(m, {std::string(256, 'n') + "/a:b"}); },
       "invalid manifest: unsafe path \"" + std::string(256, 'n') + "/a:b\": reserved character"},
      // A capital sigma at the end of a word lower-cases to the final sigma.
      {"final sigma", [](Manifest& m) { add_empty(m, {kUpperSigma, kFinalSigma}); },
       "invalid manifest: \"" + kFinalSigma + "\" differs from another path only by case"},
      {"medial sigma", [](Manifest& m) { add_empty(m, {kUpperSigma, kMedialSigma}); }, "ok"},
      {"non-ASCII case", [](Manifest& m) { add_empty(m, {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9"}); },
       "invalid manifest: \"\xC3\xA9T\xC3\xA9\" differs from another path only by case"},
      // chunks
      {"no size", [](Manifest& m) { m.chunk_sizes.erase(kB); },
       "invalid manifest: no size for chunk " + kHexB},
      {"size 0 adding up",
       [](Manifest& m) {
         // Drops kB from game.exe and lowers its size to kA's 10 bytes, so this file stays valid
         // once kB's size becomes 0.
         m.files["game.exe"] = {10, {kA}};
         // A file of size 0 whose one chunk has size 0 adds up, so the sum rule cannot catch it
         // and only the rule against empty chunks can.
         m.files["empty"] = {0, {kB}};
         m.chunk_sizes[kB] = 0;
       },
       "invalid manifest: chunk " + kHexB + " has size 0"},
      {"size above max adding up", [](Manifest& m) { m.chunk_sizes[kB] = 1025; m.files["game.exe"].size = 1035; },
       "invalid manifest: chunk " + kHexB + " has size 1025"},
      {"size of max", [](Manifest& m) { m.chunk_sizes[kB] = 1024; m.files["game.exe"].size = 1034; }, "ok"},
      {"unused sizes unchecked", [](Manifest& m) { m.chunk_sizes[filled(0)] = 0; m.chunk_sizes[filled(1)] = 99999; },
       "ok"},
      {"sum short", [](Manifest& m) { m.files["game.exe"].size = 31; },
       "invalid manifest: \"game.exe\": chunks add up to 30 bytes, not 31"},
      {"hash twice", [](Manifest& m) { m.files["game.exe"] = {20, {kA, kA}}; }, "ok"},
      {"hash twice counted twice", [](Manifest& m) { m.files["game.exe"] = {10, {kA, kA}}; },
       "invalid manifest: \"game.exe\": chunks add up to 20 bytes, not 10"},
      {"empty list size 0", [](Manifest& m) { add_empty(m, {"empty.txt"}); }, "ok"},
      {"empty list size 1", [](Manifest& m) { m.files["empty.txt"] = {1, {}}; },
       "invalid manifest: \"empty.txt\": chunks add up to 0 bytes, not 1"},
      // files inside files
      {"inside", [](Manifest& m) { add_empty(m, {"bin", "bin/game.exe"}); },
       "invalid manifest: \"bin/game.exe\" is inside the file \"bin\""},
      {"inside other case", [](Manifest& m) { add_empty(m, {"BIN", "bin/game.exe"}); },
       "invalid manifest: \"bin/game.exe\" is inside the file \"bin\""},
      {"inside deeper", [](Manifest& m) { add_empty(m, {"a/b", "a/b/c/d"}); },
       "invalid manifest: \"a/b/c/d\" is inside the file \"a/b\""},
      {"sibling prefix", [](Manifest& m) { add_empty(m, {"bin", "bin2/game.exe", "binx"}); }, "ok"},
      // launch target
      {"launch case", [](Manifest& m) { m.launch = "Game.exe"; },
       "invalid manifest: launch target \"Game.exe\" is not one of the files"},
      {"launch missing", [](Manifest& m) { m.files.clear(); },
       "invalid manifest: launch target \"game.exe\" is not one of the files"},
      // the first broken rule decides
      {"format before version", [](Manifest& m) { m.format = 3; m.version = ""; },
       "invalid manifest: unsupported format 3 (expected 1)"},
      {"version before chunking", [](Manifest& m) { m.version = ""; m.chunking.algorithm = ""; },
       "invalid manifest: invalid version \"\""},
      {"chunking before paths", [](Manifest& m) { m.chunking.min_size = 0; add_empty(m, {"/x"}); },
       "invalid manifest: unsupported chunking Chunking { algorithm: \"fastcdc-v2020\", min_size: 0, "
       "avg_size: 256, max_size: 1024 }"},
      {"entries in byte order", [](Manifest& m) { m.files["a"] = {5, {filled(7)}}; add_empty(m, {"b:"}); },
       "invalid manifest: no size for chunk " + hash_hex(filled(7))},
      {"case before sum", [](Manifest& m) { m.files["a"] = {1, {}}; add_empty(m, {"A"}); },
       "invalid manifest: \"a\" differs from another path only by case"},
      {"whole entry before the next", [](Manifest& m) { m.files["A"] = {1, {}}; add_empty(m, {"a"}); },
       "invalid manifest: \"A\": chunks add up to 0 bytes, not 1"},
      {"sums before insides", [](Manifest& m) { add_empty(m, {"bin", "bin/x"}); m.files["zzz"] = {1, {}}; },
       "invalid manifest: \"zzz\": chunks add up to 0 bytes, not 1"},
      {"insides before launch", [](Manifest& m) { add_empty(m, {"bin", "bin/x"}); m.launch = "nope"; },
       "invalid manifest: \"bin/x\" is inside the file \"bin\""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because a change left over from one, such as format 2, would decide
    // the verdict of every later row.
    Manifest m = good();
    c.change(m);
    auto r = validate_manifest(m);
    // error() is read only when r holds one. Comparing the full text also shows which rule
    // answered, which the rows with two faults depend on.
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.display) << c.name;
    if (!r) {
      // The text alone doesn't prove the kind, so it is checked separately for every refused
      // manifest.
      EXPECT_EQ(r.error().kind(), PatchError::Kind::Manifest) << c.name;
    }
  }
}

}  // namespace
}  // namespace zb::patch
