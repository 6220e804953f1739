/*
 * Checks how a JSON manifest is read into a record, which faults a bad one gives, and how a record
 * is written back. Most tests call parse_manifest, which reads the document and then applies the
 * manifest rules; those needing values the rules may refuse go through the reader alone. A shared
 * valid document and a record built by hand serve as the two sides of most comparisons. Fault
 * tests compare the whole displayed text, so wording, line and column are all pinned. The writer
 * tests go the other way and finish a round trip by reading the text again.
 */
#include "zb-patch/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace zb::patch {
namespace {

// A hash text is 64 lower-case hex digits, so both of these parse. The two constants must stay
// above kValid, which is built from them through doc() while the globals of this file are
// initialised in order of definition.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Takes the value without looking for a fault, so it is only for texts known to be well-formed.
ChunkHash hash_of(const std::string& hex) { return parse_chunk_hash(hex).value(); }

// "@A" and "@B" stand for the two hash texts, so documents stay readable.
std::string doc(std::string text) {
  // The pairs hold pointers, so the hash texts are not copied for each call.
  for (const auto& [mark, hex] : {std::pair{"@A", &kHexA}, std::pair{"@B", &kHexB}}) {
    // The search resumes where the hash was just put in. It still ends, because the hash texts
    // contain no '@'. Each mark grows from 2 characters to 64, which shifts every later column by
    // 62.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.replace(at, 2, *hex);
  }
  return text;
}

// Must agree with the chunking set in valid_manifest(), and must be defined before kValid, which
// joins it in.
const std::string kChunkingText =
    R"({"algorithm":"fastcdc-v2020","min_size":64,"avg_size":256,"max_size":1024})";

// Keys out of field order is the publisher's right; chunk_base is absent.
const std::string kValid = doc(
    R"({"format":1,"version":"1.4.0","launch":"bin/game.exe","chunking":)" + kChunkingText +
    R"(,"files":{"bin/game.exe":{"size":300,"chunks":["@B","@A"]},"data/empty.pak":{"size":0,"chunks":[]}},)"
    R"("chunk_sizes":{"@B":200,"@A":100}})");

// The record kValid has to read into. Changing a value in one means changing it in the other, and
// also in the alternative spellings and the expected writer output below.
Manifest valid_manifest() {
  Manifest m;
  m.format = 1;
  m.version = "1.4.0";
  m.launch = "bin/game.exe";
  m.chunking = {"fastcdc-v2020", 64, 256, 1024};
  // Set here although kValid leaves it out: the reader is expected to fill in this default.
  m.chunk_base = "../chunks/";
  // The size is the sum of the two chunks, 200 + 100. The list has B before A on purpose: chunk
  // order is part of the content, so a reader or writer that sorted it would fail the comparisons.
  m.files["bin/game.exe"] = {300, {hash_of(kHexB), hash_of(kHexA)}};
  m.files["data/empty.pak"] = {0, {}};
  m.chunk_sizes[hash_of(kHexA)] = 100;
  m.chunk_sizes[hash_of(kHexB)] = 200;
  return m;
}

// Success becomes the text "ok", so a document accepted by mistake shows up as a plain mismatch
// against the expected fault.
std::string fault_of(std::string_view bytes) {
  auto m = parse_manifest(bytes);
  return m ? std::string("ok") : m.error().display();
}

// The reader alone, without the rules, for values no valid manifest can hold.
common::json::Result<Manifest> read_only(std::string_view bytes) {
  common::json::Reader in(bytes);
  return read_manifest(in);
}

TEST(ParseManifest, ReadsTheDocumentIntoTheRecord) {
  auto m = parse_manifest(kValid);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, valid_manifest());
  // The document names no chunk_base, so this value can only come from the default. The next check
  // pins the default's text itself, which the first comparison with the function would not.
  EXPECT_EQ(m->chunk_base, default_chunk_base());
  EXPECT_EQ(default_chunk_base(), "../chunks/");
}

// Every spelling must give the very same record as kValid, so unknown keys, key order, array form
// and escapes may leave no trace in the result.
TEST(ParseManifest, AcceptsWhatTheRulesAllowInEveryForm) {
  const std::string cases[] = {
      // white space after the value
      kValid + "\n\n \t\r\n",
      // keys in another order, and keys that name no field at every level
      doc(R"({"chunk_sizes":{"@A":100,"@B":200},"x":{"deep":[1,{"y":null}]},"files":{"data/empty.pak":)"
          R"({"chunks":[],"size":0,"note":"z"},"bin/game.exe":{"chunks":["@B","@A"],"size":300}},)"
          R"("chunking":{"max_size":1024,"avg_size":256,"min_size":64,"algorithm":"fastcdc-v2020","v":2},)"
          R"("launch":"bin/game.exe","version":"1.4.0","format":1})"),
      // the array forms of Manifest, Chunking and FileEntry
      doc(R"([1,"1.4.0","bin/game.exe",["fastcdc-v2020",64,256,1024],"../chunks/",)"
          R"({"bin/game.exe":[300,["@B","@A"]],"data/empty.pak":[0,[]]},{"@A":100,"@B":200}])"),
      // a chunk_base given as the default text
      doc(R"({"format":1,"version":"1.4.0","launch":"bin/game.exe","chunk_base":"../chunks/","chunking":)" +
          kChunkingText +
          R"(,"files":{"bin/game.exe":{"size":300,"chunks":["@B","@A"]},"data/empty.pak":{"size":0,"chunks":[]}},)"
          R"("chunk_sizes":{"@B":200,"@A":100}})"),
      // escapes in keys are resolved before they are compared
      doc(R"({"form\u0061t":1,"version":"1.4.0","launch":"bin\/game.exe","chunking":)" + kChunkingText +
          R"(,"files":{"bin/game.exe":{"size":300,"chunks":["@B","@A"]},"data/empty.pak":{"size":0,"chunks":[]}},)"
          R"("chunk_sizes":{"@B":200,"@A":100}})"),
  };
  for (const auto& text : cases) {
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text << "\n" << m.error().display();
    EXPECT_EQ(*m, valid_manifest()) << text;
  }
}

// Columns start at 1 and restart on each line. A fault in a number or string is placed at its last
// character: `"m"` gives column 3. A repeated field is placed at the closing quote of the second
// key. A list where another type belongs is placed just before its bracket: in `{"launch":["a"]}`
// the bracket is column 11 and the fault says 10. When several fields are absent, the first in
// field order is named.
TEST(ParseManifest, ReadingFaultsCarryTheMessageAndPosition) {
  // A manifest whose launch and files are both absent.
  const std::string no_launch =
      R"({"format":1,"version":"1","chunking":{"algorithm":"x","min_size":1,"avg_size":1,"max_size":1}})";
  // Four elements are given, yet the fault speaks of length 5: the fifth, chunk_base, falls back
  // to its default, and the sixth, files, is the first that cannot be filled.
  const std::string four_elements = R"([1,"1","a",["x",1,1,1]])";
  struct Case {
    std::string input;
    std::string display;
  } cases[] = {
      {"", "invalid manifest: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "invalid manifest: EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF" + kValid, "invalid manifest: expected value at line 1 column 1"},
      {kValid + " x", fmt::format("invalid manifest: trailing characters at line 1 column {}", kValid.size() + 2)},
      {kValid + "{}", fmt::format("invalid manifest: trailing characters at line 1 column {}", kValid.size() + 1)},
      {kValid + kValid, fmt::format("invalid manifest: trailing characters at line 1 column {}", kValid.size() + 1)},
      // records
      {"5", "invalid manifest: invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {R"("m")", "invalid manifest: invalid type: string \"m\", expected struct Manifest at line 1 column 3"},
      {"null", "invalid manifest: invalid type: null, expected struct Manifest at line 1 column 4"},
      {R"({"format":1,"format":1})", "invalid manifest: duplicate field `format` at line 1 column 20"},
      {"{\n\"format\":1,\n\"format\":1}", "invalid manifest: duplicate field `format` at line 3 column 8"},
      {R"({"chunking":{"min_size":1,"min_size":1}})",
       "invalid manifest: duplicate field `min_size` at line 1 column 36"},
      {R"({"files":{"a":{"size":1,"size":1}}})", "invalid manifest: duplicate field `size` at line 1 column 30"},
      {no_launch, fmt::format("invalid manifest: missing field `launch` at line 1 column {}", no_launch.size())},
      {R"({"chunking":{"algorithm":"x","min_size":1,"max_size":1}})",
       "invalid manifest: missing field `avg_size` at line 1 column 55"},
      {R"({"files":{"a":{"chunks":[]}}})", "invalid manifest: missing field `size` at line 1 column 27"},
      {"[]", "invalid manifest: invalid length 0, expected struct Manifest with 7 elements at line 1 column 2"},
      {four_elements, fmt::format("invalid manifest: invalid length 5, expected struct Manifest with 7 elements at "
                                  "line 1 column {}",
                                  four_elements.size())},
      {R"({"chunking":[]})",
       "invalid manifest: invalid length 0, expected struct Chunking with 4 elements at line 1 column 14"},
      {R"({"files":{"a":[1]}})",
       "invalid manifest: invalid length 1, expected struct FileEntry with 2 elements at line 1 column 17"},
      {R"({"chunking":true})",
       "invalid manifest: invalid type: boolean `true`, expected struct Chunking at line 1 column 16"},
      {R"({"files":{"a":"x"}})",
       "invalid manifest: invalid type: string \"x\", expected struct FileEntry at line 1 column 17"},
      // text fields
      {R"({"version":5})", "invalid manifest: invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"launch":["a"]})", "invalid manifest: invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"chunk_base":null})", "invalid manifest: invalid type: null, expected a string at line 1 column 18"},
      {R"({"chunking":{"algorithm":false}})",
       "invalid manifest: invalid type: boolean `false`, expected a string at line 1 column 30"},
      // integers
      {R"({"format":4294967296})",
       "invalid manifest: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"format":-1})", "invalid manifest: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"format":-9223372036854775808})",
       "invalid manifest: invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 30"},
      {R"({"format":-9223372036854775809})",
       "invalid manifest: invalid type: floating point `-9223372036854776000.0`, expected u32 at line 1 column 30"},
      {R"({"format":1.0})", "invalid manifest: invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"format":1e0})", "invalid manifest: invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"format":-0})", "invalid manifest: invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
      {R"({"format":"1"})", "invalid manifest: invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"chunking":{"max_size":1024.5}})",
       "invalid manifest: invalid type: floating point `1024.5`, expected u32 at line 1 column 30"},
      {R"({"chunk_sizes":{"@A":-5}})",
       "invalid manifest: invalid value: integer `-5`, expected u32 at line 1 column 85"},
      {R"({"files":{"a":{"size":18446744073709551616}}})",
       "invalid manifest: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 42"},
      {R"({"files":{"a":{"size":-1}}})",
       "invalid manifest: invalid value: integer `-1`, expected u64 at line 1 column 24"},
      // maps
      {R"({"files":[]})", "invalid manifest: invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"files":null})", "invalid manifest: invalid type: null, expected a map at line 1 column 13"},
      {R"({"chunk_sizes":["@A"]})", "invalid manifest: invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"chunk_sizes":{"@A":1,"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA":1}})",
       "invalid manifest: not a lower-case BLAKE3 hex hash: "
       "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" at line 1 column 151"},
      {R"({"chunk_sizes":{"0x12":1}})",
       "invalid manifest: not a lower-case BLAKE3 hex hash: \"0x12\" at line 1 column 22"},
      // chunk lists
      {R"({"files":{"a":{"chunks":[5]}}})",
       "invalid manifest: invalid type: integer `5`, expected a 64-character lower-case hex BLAKE3 hash at line 1 "
       "column 26"},
      {R"({"files":{"a":{"chunks":{}}}})",
       "invalid manifest: invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"files":{"a":{"chunks":["abc"]}}})",
       "invalid manifest: not a lower-case BLAKE3 hex hash: \"abc\" at line 1 column 30"},
      {R"({"files":{"a":{"chunks":["@A",]}}})", "invalid manifest: trailing comma at line 1 column 93"},
  };
  // Inputs pass through doc() first, so expected columns count the expanded text. In
  // `{"chunk_sizes":{"@A":-5}}` the key with its quotes takes 66 characters after the first 16,
  // then come the colon and `-5`, which ends at column 85. Inputs without marks are unchanged.
  for (const auto& c : cases) EXPECT_EQ(fault_of(doc(c.input)), c.display) << c.input;
}

TEST(ParseManifest, ArrayFormLengths) {
  const std::string seven = doc(R"([1,"1.4.0","bin/game.exe",["fastcdc-v2020",64,256,1024],"../chunks/",)"
                                R"({"bin/game.exe":[300,["@B","@A"]],"data/empty.pak":[0,[]]},{"@A":100,"@B":200}])");
  ASSERT_TRUE(parse_manifest(seven));
  std::string eight = seven;
  // Goes in before the closing bracket, so the new comma takes the bracket's old column,
  // seven.size(), and the fault falls on the `{` one further on.
  eight.insert(eight.size() - 1, ",{}");
  EXPECT_EQ(fault_of(eight),
            fmt::format("invalid manifest: trailing characters at line 1 column {}", seven.size() + 1));
  std::string comma = seven;
  // With nothing after the comma the fault is a different one, and it is placed at the closing
  // bracket, the last character of the text.
  comma.insert(comma.size() - 1, ",");
  EXPECT_EQ(fault_of(comma), fmt::format("invalid manifest: trailing comma at line 1 column {}", comma.size()));
}

TEST(ParseManifest, NestingDeeperThan128LevelsIsRefused) {
  // The manifest object is the first level; an unknown key's value may nest
  // 127 more.
  const auto nested = [](std::size_t depth) {
    // The opening `{"x":` is 5 characters, so the 128th bracket stands at column 133, where the
    // limit is reported. With 127 brackets the value is skipped whole and reading goes on to the
    // closing brace, where the absent format is noticed.
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(fault_of(nested(127)), fmt::format("invalid manifest: missing field `format` at line 1 column {}",
                                               nested(127).size()));
  EXPECT_EQ(fault_of(nested(128)), "invalid manifest: recursion limit exceeded at line 1 column 133");
}

// Keys of the files and chunk_sizes maps differ here from record fields, where a second `format`
// or `size` is a fault. The later entry replaces the earlier one whole: size 1 with no chunks
// gives way to 300 with two, and 7 gives way to 200.
TEST(ParseManifest, RepeatedMapKeysReplaceTheEarlierEntry) {
  const std::string text = doc(
      R"({"format":1,"version":"1.4.0","launch":"bin/game.exe","chunking":)" + kChunkingText +
      R"(,"files":{"bin/game.exe":{"size":1,"chunks":[]},"data/empty.pak":{"size":0,"chunks":[]},)"
      R"("bin/game.exe":{"size":300,"chunks":["@B","@A"]}},)"
      R"("chunk_sizes":{"@B":7,"@A":100,"@B":200}})");
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, valid_manifest());
}

TEST(ParseManifest, RuleFaultsComeBackUnchangedWithoutPosition) {
  std::string text = kValid;
  // The count must equal the length of the text searched for, 10 here and 23 for the launch pair
  // below; a wrong count would break the JSON and give a reading fault instead.
  text.replace(text.find("\"format\":1"), 10, "\"format\":2");
  EXPECT_EQ(fault_of(text), "invalid manifest: unsupported format 2 (expected 1)");
  text = kValid;
  // Only one letter's case differs from the listed file, which shows that the launch target is
  // matched exactly.
  text.replace(text.find("\"launch\":\"bin/game.exe\""), 23, "\"launch\":\"bin/Game.exe\"");
  EXPECT_EQ(fault_of(text), "invalid manifest: launch target \"bin/Game.exe\" is not one of the files");
}

// The largest u32 and u64 values must be read without loss. One more in either case is refused, as
// the cases 4294967296 and 18446744073709551616 above show. The rules are bypassed because they
// accept no format but 1.
TEST(ReadManifest, IntegerFieldsReachTheirLimits) {
  auto m = read_only(R"({"format":4294967295,"version":"v","launch":"a","chunking":{"algorithm":"a","min_size":)"
                     R"(4294967295,"avg_size":0,"max_size":0},"files":{"a":{"size":18446744073709551615,"chunks":[]}},)"
                     R"("chunk_sizes":{}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->format, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(m->chunking.min_size, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(m->files.at("a").size, std::numeric_limits<std::uint64_t>::max());
}

TEST(ReadManifest, ArrayOfFourTakesTheDefaultBaseBeforeFailingOnFiles) {
  // Only the reader's own fault is seen, at the closing bracket.
  auto m = read_only(R"([1,"v","a",["x",1,1,1]])");
  ASSERT_FALSE(m);
  // `message` is the bare text, without the "invalid manifest:" prefix and the position that the
  // displayed form carries.
  EXPECT_EQ(m.error().message, "invalid length 5, expected struct Manifest with 7 elements");
}

TEST(ManifestWriter, CompactFormHasTheKeysInFieldOrder) {
  // Two things differ from kValid: chunk_base is written out even though it equals the default,
  // and the chunk sizes come in key order, A before B, whatever order they were read in.
  const std::string expected = doc(
      R"({"format":1,"version":"1.4.0","launch":"bin/game.exe","chunking":)" + kChunkingText +
      R"(,"chunk_base":"../chunks/","files":{"bin/game.exe":{"size":300,"chunks":["@B","@A"]},)"
      R"("data/empty.pak":{"size":0,"chunks":[]}},"chunk_sizes":{"@A":100,"@B":200}})");
  auto m = parse_manifest(kValid);
  ASSERT_TRUE(m);
  EXPECT_EQ(to_json(*m), expected);
  auto back = parse_manifest(to_json(*m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
}

TEST(ManifestWriter, StringsAreEscapedAndReadBack) {
  Manifest m = valid_manifest();
  m.version = "q\"b\\s/";
  m.launch = "\b\f\n\r\t\x01\x1f\x7f é";
  m.chunk_base = "";
  // The launch text is also a map key, so the round trip covers escaping in keys as well as in
  // values.
  m.files = {{m.launch, {0, {}}}};
  const std::string text = to_json(m);
  EXPECT_NE(text.find(R"("version":"q\"b\\s/","launch":"\b\f\n\r\t\u0001\u001f)"
                      "\x7f é\""),
            std::string::npos)
      << text;
  // An empty base must be written, not left out: on reading, an absent one would turn into
  // "../chunks/" and the record would no longer match.
  EXPECT_NE(text.find(R"("chunk_base":"")"), std::string::npos) << text;
  auto back = read_only(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

// The order must not depend on whether char is signed. Bytes from 0x80 up would be negative as
// signed values and sort ahead of ASCII. Between them, '-' (0x2D) puts "a-b" before "a/b" with '/'
// (0x2F).
TEST(ManifestWriter, MapsAreInUnsignedByteOrder) {
  Manifest m = valid_manifest();
  m.files.clear();
  for (const char* path : {"z", "\xC3\xA9", "a/b", "a", "a-b", "B"}) m.files[path] = {0, {}};
  m.chunk_sizes.clear();
  // The first bytes lie on both sides of 0x80 and are inserted out of order; 2 digits and 62 zeros
  // make up the 64 a hash needs.
  for (const char* hex : {"80", "7f", "ff", "00"}) m.chunk_sizes[hash_of(hex + std::string(62, '0'))] = 1;

  std::vector<std::string> paths;
  for (const auto& [path, entry] : m.files) paths.push_back(path);
  // A non-ASCII path sorts after every ASCII one; a prefix comes first.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a-b", "a/b", "z", "\xC3\xA9"}));

  const std::string text = to_json(m);
  // Searching with both quotes and the colon finds the key alone, so looking for "a" does not stop
  // at "a/b".
  const auto at = [&](const std::string& key) { return text.find("\"" + key + "\":"); };
  EXPECT_LT(at("z"), at("\xC3\xA9"));
  EXPECT_LT(at("a"), at("a/b"));
  std::vector<std::size_t> hash_positions;
  // Positions are gathered in the expected key order, so they must come out rising.
  for (const char* hex : {"00", "7f", "80", "ff"}) hash_positions.push_back(at(hex + std::string(62, '0')));
  EXPECT_TRUE(std::is_sorted(hash_positions.begin(), hash_positions.end())) << text;
}

TEST(ChunkingDebug, NamesEveryFieldWithTheAlgorithmQuoted) {
  EXPECT_EQ((Chunking{"fastcdc-v2020", 64, 256, 1024}).debug(),
            "Chunking { algorithm: \"fastcdc-v2020\", min_size: 64, avg_size: 256, max_size: 1024 }");
  // The quote and the tab inside the name must appear as escapes. The sizes are printed as they
  // stand, even where the average exceeds the maximum, and 4294967295 must not turn negative.
  EXPECT_EQ((Chunking{"a\"\t", 0, 4294967295, 1}).debug(),
            "Chunking { algorithm: \"a\\\"\\t\", min_size: 0, avg_size: 4294967295, max_size: 1 }");
}

}  // namespace
}  // namespace zb::patch
