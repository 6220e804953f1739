/*
 * Pins the JSON reader, the writers and the in-memory Value to exact results, down to the wording
 * and the line and column of a fault. Tests run a text through parse or read_document, flatten the
 * outcome to a string with fault_of, and compare it with a table entry. Many of the same texts go
 * through expect_streamed_alike too, which reads them again from a PieceSource and demands the
 * outcome that reading from memory gave. The record descriptions at namespace scope are constants
 * shared by the tests; they are built top to bottom, so a nested one has to stand above the one
 * that uses it.
 */
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::common::json {
namespace {

// Turns success into "ok" and a failure into its full text, so one table column can hold both
// outcomes. The value itself is not touched, which is why this also works for Result<void>.
template <class T>
std::string fault_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// Hands a text out in pieces of at most `piece` bytes, then the end, or
// `failure` when one is given.
class PieceSource final : public Source {
 public:
  // The text is held as a view, so the string behind it must outlive the source. A temporary is
  // fine only while the full expression that made it is still running.
  PieceSource(std::string_view text, std::size_t piece, std::optional<std::string> failure = std::nullopt)
      : text_(text), piece_(piece), failure_(std::move(failure)) {}

  // A return of 0 means the end of the input. With a failure set, that end is replaced by the
  // failure, and asking again gives the same failure again.
  zb::Result<std::size_t, std::string> read(std::span<char> out) override {
    // The piece size, the room in `out` and the bytes left all cap the read. served_ grows only by
    // n, so it can't pass the text's size and the subtraction can't wrap.
    const std::size_t n = std::min({piece_, out.size(), text_.size() - served_});
    // Checked only when there is nothing to hand out, so the reader gets the whole text before it
    // sees the failure. With "[1,23" in one-byte pieces, five reads succeed and the sixth fails.
    if (n == 0 && failure_) return std::unexpected(*failure_);
    text_.copy(out.data(), n, served_);
    served_ += n;
    return n;
  }
  // Bytes handed out so far, which lets a test show that a reader stopped asking after a fault.
  std::size_t served() const { return served_; }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::optional<std::string> failure_;
  std::size_t served_ = 0;
};

// A value reader that checks the form of one value and keeps nothing.
struct SkipReader {
  // Gives a bool rather than nothing because expect_streamed_alike dereferences both results and
  // compares them; a Result<void> would have no value to compare.
  Result<bool> operator()(Reader& in) const {
    if (auto r = in.skip_value(); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
};
constexpr SkipReader skip{};

// `read` gives the same value or the same fault at the same place whether
// the text is in memory or streamed, in pieces of any size (a long text not
// byte by byte, which would only take long).
template <class Read>
void expect_streamed_alike(std::string_view text, const Read& read, SkippedNesting skipped = SkippedNesting::limited) {
  // The reading from memory is the reference for every piece size below. The type read needs an
  // operator==, which is why some of the records define one and those never passed here do not.
  const auto in_memory = read_document(text, read, skipped);
  // Pieces of one byte split every multi-byte token, escape and UTF-8 sequence at each possible
  // place; 2, 3 and 7 move the cuts around, and kPieceBytes hands a short text over in one go.
  const std::vector<std::size_t> short_pieces{1, 2, 3, 7, kPieceBytes};
  // 4093 is odd, so successive cuts fall at shifting offsets within any block whose size is a
  // power of two.
  const std::vector<std::size_t> long_pieces{4093};
  for (const std::size_t piece : text.size() <= kPieceBytes ? short_pieces : long_pieces) {
    // A source is used up by one reading, so each piece size needs a new one.
    PieceSource source(text, piece);
    const auto streamed = read_document(source, read, skipped);
    EXPECT_EQ(fault_of(streamed), fault_of(in_memory)) << "in pieces of " << piece << ": " << text.substr(0, 200);
    // Values are compared only when both readings succeeded. If just one did, the comparison of
    // fault texts above has already failed, and dereferencing the other would be wrong.
    if (streamed && in_memory) {
      EXPECT_TRUE(*streamed == *in_memory) << "in pieces of " << piece << ": " << text;
    }
  }
}

// ---- small records shaped like the launcher's own ----

struct Account {
  std::string id;
  std::string email;
  // Needed by expect_streamed_alike, which compares the records read from memory and from the
  // stream.
  bool operator==(const Account&) const = default;
};
struct AuthResult {
  std::string access_token;
  // Empty both when the key is absent and when it holds null; the two cases can't be told apart
  // after reading.
  std::optional<std::string> refresh_token;
  Account account;
};
struct Envelope {
  std::string message;
  std::string code;
  Value errors;
};
struct LaunchToken {
  std::string token;
  bool operator==(const LaunchToken&) const = default;
};

// The order of the fields is part of the format. A record may also be written as an array, where
// position picks the field, so ["1", "e"] gives id "1" and email "e". The first missing field is
// looked for in this order as well.
const auto kAccount = record<Account>("Account",                            //
                                      field("id", &Account::id, string),  //
                                      field("email", &Account::email, string));
// kAccount serves as the reader of a nested field here, so it must be initialised first. Within
// one source file that follows the order of definition.
const auto kAuthResult = record<AuthResult>("AuthResult",
                                            field("access_token", &AuthResult::access_token, string),
                                            field("refresh_token", &AuthResult::refresh_token, optional_string),
                                            field("account", &AuthResult::account, kAccount));
// or_default lets `errors` be left out, which leaves a null Value. As it is the last field, the
// array form may then stop after two elements.
const auto kEnvelope = record<Envelope>("Envelope",                                 //
                                        field("message", &Envelope::message, string),  //
                                        field("code", &Envelope::code, string),        //
                                        field("errors", &Envelope::errors, any).or_default());
const auto kLaunchToken = record<LaunchToken>("LaunchToken", field("token", &LaunchToken::token, string));

using Hash = std::array<std::uint8_t, 32>;

// Used in two ways: as the check behind kHashText for strings in a sequence, and directly as the
// key reader of the chunk_sizes map. It gives only the message; the reader adds the line and
// column.
zb::Result<Hash, std::string> parse_hash(std::string_view text) {
  Hash h{};
  // Gives 0 to 15 for a lower-case hex digit and -1 for anything else. Upper-case letters are
  // refused, so a hash has just one accepted spelling.
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  // The length is settled before any indexing. With exactly 64 characters the highest index used
  // is 2 * 31 + 1 = 63; with any other length the loop never runs.
  bool ok = text.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // For "aa" this is 10 * 16 + 10 = 170. After a bad digit the byte stored is meaningless, but
    // the loop ends at once and the array is dropped in favour of the error.
    h[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) return std::unexpected(fmt::format("not a lower-case BLAKE3 hex hash: {}", quoted(text)));
  return h;
}

struct Chunking {
  std::string algorithm;
  std::uint32_t min_size = 0, avg_size = 0, max_size = 0;
  bool operator==(const Chunking&) const = default;
};
// Carries the largest integer type among the records, so it is where the tests check the u64 range
// inside a nested record.
struct FileEntry {
  std::uint64_t size = 0;
  std::vector<Hash> chunks;
  bool operator==(const FileEntry&) const = default;
};
struct Manifest {
  std::uint32_t format = 0;
  std::string version, launch;
  Chunking chunking;
  std::string chunk_base;
  std::map<std::string, FileEntry> files;
  // Keyed by the 32 decoded bytes and not by the hex text, so iteration follows the order of the
  // digest bytes.
  std::map<Hash, std::uint32_t> chunk_sizes;
  bool operator==(const Manifest&) const = default;
};

// The two arguments feed different faults. A string of bad form gets parse_hash's own message; a
// value that is no string at all gets "expected" followed by this phrase, as in: invalid type:
// integer `5`, expected a 64-character lower-case hex BLAKE3 hash.
const auto kHashText = checked_string(parse_hash, "a 64-character lower-case hex BLAKE3 hash");
const auto kChunking = record<Chunking>("Chunking",                                      //
                                        field("algorithm", &Chunking::algorithm, string),  //
                                        field("min_size", &Chunking::min_size, u32),       //
                                        field("avg_size", &Chunking::avg_size, u32),       //
                                        field("max_size", &Chunking::max_size, u32));
// As an array this is [size, [hashes]], so [5, []] is a whole entry, while [1] fails with invalid
// length 1.
const auto kFileEntry = record<FileEntry>("FileEntry",                           //
                                          field("size", &FileEntry::size, u64),  //
                                          field("chunks", &FileEntry::chunks, sequence(kHashText)));
// chunk_base is the one field with a default, but it sits in the middle. An object may leave it
// out; an array may not, because files and chunk_sizes come after it and are found by position.
const auto kManifest =
    record<Manifest>("Manifest",                                         //
                     field("format", &Manifest::format, u32),            //
                     field("version", &Manifest::version, string),       //
                     field("launch", &Manifest::launch, string),         //
                     field("chunking", &Manifest::chunking, kChunking),  //
                     field("chunk_base", &Manifest::chunk_base, string).or_default("../chunks/"),
                     field("files", &Manifest::files, map(string_key, kFileEntry)),
                     field("chunk_sizes", &Manifest::chunk_sizes, map(parse_hash, u32)));

// The inverse of parse_hash. Padding each byte to two digits matters: without it a byte such as
// 0x0a would come out as "a" and the text would fall short of 64 characters.
std::string hash_hex(const Hash& h) {
  std::string s;
  for (auto b : h) s += fmt::format("{:02x}", b);
  return s;
}

// The compact form in field order, written with the streaming writer.
std::string write_manifest(const Manifest& m) {
  // The writer puts in the commas and colons itself, so the calls only have to pair up: a key
  // before each value in an object, and an end for each begin.
  Writer w;
  w.begin_object().key("format").number(m.format).key("version").string(m.version);
  w.key("launch").string(m.launch).key("chunking").begin_object();
  w.key("algorithm").string(m.chunking.algorithm).key("min_size").number(m.chunking.min_size);
  w.key("avg_size").number(m.chunking.avg_size).key("max_size").number(m.chunking.max_size).end_object();
  // Written even when it equals the default, so text read without a chunk_base comes back out with
  // one.
  w.key("chunk_base").string(m.chunk_base).key("files").begin_object();
  // A std::map iterates in key order, so equal manifests give the same bytes whatever order their
  // keys were read in.
  for (const auto& [path, entry] : m.files) {
    w.key(path).begin_object().key("size").number(entry.size).key("chunks").begin_array();
    for (const auto& h : entry.chunks) w.string(hash_hex(h));
    w.end_array().end_object();
  }
  w.end_object().key("chunk_sizes").begin_object();
  for (const auto& [h, size] : m.chunk_sizes) w.key(hash_hex(h)).number(size);
  w.end_object().end_object();
  // take is called on an rvalue: the writer gives up its text here and is not used again.
  return std::move(w).take();
}

// The parentheses matter: they mean 64 copies of one character, while braces would build a string
// of two characters. Decoded, this hash is 32 bytes of 0xaa.
const std::string kH1(64, 'a');
// Decodes to 32 bytes of 0x11, so it sorts before kH1 in a map keyed by Hash although it is
// defined after it.
const std::string kH2(64, '1');

// A valid manifest with two placeholders: `@` for extra top-level members and
// `#` for the file entry of "a.exe".
std::string manifest_text(std::string_view extra = "", std::string_view entry = "") {
  // Both arguments are spliced in as raw text. `extra` must bring its own leading comma, since it
  // follows the chunk_sizes object directly. `entry` may hold more than one value: a caller can
  // close the first entry and go on with another key.
  std::string e = entry.empty() ? fmt::format(R"({{"size": 5, "chunks": ["{}"]}})", kH1) : std::string(entry);
  return fmt::format(
      R"({{"format": 1, "version": "1.0", "launch": "a.exe",
"chunking": {{"algorithm": "fastcdc-v2020", "min_size": 1, "avg_size": 2, "max_size": 3}},
"files": {{"a.exe": {}}}, "chunk_sizes": {{"{}": 5}}{}}})",
      e, kH1, extra);
}

// ---- the reader's faults ----

// Each input read as a value and skipped: a fault of form is the same fault
// for both; a fault of meaning (a number out of range, a lone surrogate) is
// one only for a value that is read.
TEST(JsonSyntax, EveryFaultHasItsTextAndPosition) {
  // Gives the `false` in the table a name, for faults that exist only when the value is really
  // built.
  constexpr bool kMeaning = false;
  // Columns count bytes from 1, and column 0 means that nothing was read. A fault sits on the byte
  // that shows it, so "[1 2]" fails at column 4, the `2`. Invalid UTF-8 is placed at the closing
  // quote of its string, not at the bad byte. The literal "\xC2\xA0" "1" is split because the
  // digit would otherwise be taken into the hex escape.
  struct Case {
    std::string_view in;
    std::string_view text;
    bool of_form = true;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul!", "expected ident at line 1 column 4"},
      {"falze", "expected ident at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\v1", "expected value at line 1 column 1"},
      {"\xC2\xA0" "1", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 5", kMeaning},
      {"-1e400", "number out of range at line 1 column 6", kMeaning},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", kMeaning},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", kMeaning},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8", kMeaning},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9", kMeaning},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Multi-line: the line counts the LFs before the fault byte.
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {"[1,\n2\n3]", "expected `,` or `]` at line 3 column 1"},
      {"{\r\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      // At the end of the input the fault byte is the last one, here the LF.
      {"[1,\n", "EOF while parsing a value at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(parse(c.in)), c.text) << c.in;
    Reader in(c.in);
    // skip_value stops after one value, so "{} x" passes this step.
    Result<void> skipped = in.skip_value();
    // finish is what reports anything but whitespace after the value; without it, the cases with
    // trailing characters would count as "ok".
    if (skipped) skipped = in.finish();
    EXPECT_EQ(fault_of(skipped), c.of_form ? c.text : "ok") << "skipped: " << c.in;
    // Run with both readers because they take different paths: `any` decodes and builds the value,
    // `skip` checks its form and keeps nothing.
    expect_streamed_alike(c.in, any);
    expect_streamed_alike(c.in, skip);
  }
}

TEST(JsonSyntax, NestingStopsAfter128Levels) {
  // 128 open arrays are still allowed; the text below with 129 fails at the 129th bracket, before
  // any closing one is seen.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(fault_of(parse(ok)), "ok");
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(fault_of(parse(deep)), "recursion limit exceeded at line 1 column 129");
  // A value read inside a record counts from the record's level, and so,
  // unless the reader is told otherwise, does a skipped one.
  const std::string read = R"({"message":"m","code":"c","errors":)" + std::string(128, '[') + std::string(128, ']') + "}";
  // The text before the brackets is 35 bytes, and the record's own brace is level 1. The 128th
  // bracket is therefore level 129, at column 35 + 128 = 163.
  EXPECT_EQ(fault_of(read_document(read, kEnvelope)), "recursion limit exceeded at line 1 column 163");
  // Same fault under SkippedNesting::any: `errors` is a known field whose value is read, and that
  // setting lifts the limit only for values that are skipped.
  EXPECT_EQ(fault_of(read_document(read, kEnvelope, SkippedNesting::any)),
            "recursion limit exceeded at line 1 column 163");
  // `x` is no field of Account, so its value is skipped. Five bytes come before the brackets,
  // which puts the 128th at column 5 + 128 = 133.
  const std::string skipped = R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"id":"1","email":"e"})";
  EXPECT_EQ(fault_of(read_document(skipped, kAccount)), "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(fault_of(read_document(skipped, kAccount, SkippedNesting::any)), "ok");
}

// A skipped value is checked for its form only: any number, any escape,
// and, when the reader is told so, any depth (without the stack: a hostile
// nest must not overflow it).
TEST(JsonSyntax, SkippedValuesAreCheckedForTheirFormOnly) {
  const std::string deep_arrays = std::string(200000, '[') + std::string(200000, ']');
  std::string deep_mixed;
  // Each round opens two levels in six bytes. Behind the 11-byte prefix used below, and with the
  // record as level 1, level 129 is the array of the 64th round, at column 11 + 64 * 6 = 395.
  for (int i = 0; i < 50000; ++i) deep_mixed += R"({"a":[)";
  deep_mixed += "1e400";
  for (int i = 0; i < 50000; ++i) deep_mixed += "]}";
  // The prefix `{"x":1,"y":` is 11 bytes and the record is level 1, so the 128th bracket goes over
  // the limit at column 11 + 128 = 139.
  const std::string too_deep = "recursion limit exceeded at line 1 column 139";
  // Faults in this table count from the start of the record built in the loop. The million open
  // brackets end at column 1000011, so the comma after them fails at 1000012 when depth is not
  // limited; with the limit, the reader gives up long before that.
  struct Case {
    const char* label;
    std::string skipped;
    std::string fault;          // at any depth
    std::string fault_limited = {};  // counted toward the reader's limit; empty: the same
  } cases[] = {
      {"deeper than any value that is read", std::string(129, '[') + std::string(129, ']'), "ok", too_deep},
      {"very deep arrays", deep_arrays, "ok", too_deep},
      {"very deep objects and arrays", deep_mixed, "ok", "recursion limit exceeded at line 1 column 395"},
      {"numbers beyond double range", "[1e400, -1e400, 1e-400, 123456789e999999999999]", "ok", ""},
      {"lone surrogates, in keys too", R"({"\ud800": "\udfff", "x": "\ud800\u0041\ud800x"})", "ok", ""},
      {"every escape", R"("\"\\\/\b\f\n\r\t\u0000\uFFFF")", "ok", ""},
      {"a million open, then a comma", std::string(1000000, '['), "expected value at line 1 column 1000012",
       too_deep},
      {"a trailing comma deep down", "[[[1,]]]", "trailing comma at line 1 column 17"},
      {"an escape of bad form in a key", R"({"a":{"b":1,"c\x":2}})", "invalid escape at line 1 column 27"},
      {"an object key that is no string", R"([{"a":{1:2}}])", "key must be a string at line 1 column 19"},
      {"a missing colon", R"({"a":{"b" 2}})", "expected `:` at line 1 column 22"},
      {"invalid UTF-8 deep down", "[[\"\xff\"]]", "invalid unicode code point at line 1 column 16"},
      {"a raw control character", "{\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"a number of bad form", "[-]", "invalid number at line 1 column 14"},
  };
  for (const auto& c : cases) {
    // Inside a record, so that the positions count from the record's start.
    const std::string doc = R"({"x":1,"y":)" + c.skipped + R"(,"token":"t"})";
    // LaunchToken knows only `token`, so `x` and `y` are both skipped. As `token` comes after the
    // value under test, reading it correctly also shows that the skip ended on the right byte.
    auto r = read_document(doc, kLaunchToken, SkippedNesting::any);
    EXPECT_EQ(fault_of(r), c.fault) << c.label;
    if (r) {
      EXPECT_EQ(r->token, "t") << c.label;
    }
    // The default counts skipped values toward the limit, so the deep cases fail here while the
    // rest give the same text as before.
    EXPECT_EQ(fault_of(read_document(doc, kLaunchToken)), c.fault_limited.empty() ? c.fault : c.fault_limited)
        << c.label;
    expect_streamed_alike(doc, kLaunchToken, SkippedNesting::any);
    expect_streamed_alike(doc, kLaunchToken);
  }
}

TEST(JsonSyntax, StringsAreUnescapedAndChecked) {
  // A raw literal, so the escapes reach the parser undecoded; the last string holds its character
  // directly, to be compared with the escaped spelling of the same one.
  const std::string_view text = R"(["\"\\\/\b\f\n\r\t", "\u00e9\u0000", "\ud83d\ude00", "é"])";
  expect_streamed_alike(text, any);
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "\"\\/\b\f\n\r\t");
  // The length is given because the string holds a NUL, at which a plain literal would be cut off.
  EXPECT_EQ(*a[1].as_string(), std::string("\xc3\xa9\0", 3));
  // A surrogate pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(*a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(*a[3].as_string(), "\xc3\xa9");
  // A skipped string's raw bytes must be UTF-8 as well; a skipped number
  // needs no range.
  EXPECT_EQ(fault_of(read_document("{\"x\":\"\xff\",\"id\":\"1\",\"email\":\"e\"}", kAccount)),
            "invalid unicode code point at line 1 column 8");
  // The same number in a field that is read would fail as out of range.
  EXPECT_EQ(fault_of(read_document(R"({"x":1e999,"id":"1","email":"e"})", kAccount)), "ok");
}

TEST(JsonSyntax, NumbersKeepTheirKind) {
  // Covers both ends of the 64-bit ranges and the first integer past each. An integer that fits
  // neither type becomes a double rather than a fault.
  const std::string_view text =
      "[0, 18446744073709551615, -9223372036854775808, -1, -0, 1.0, 18446744073709551616, "
      "-9223372036854775809, 1e-400, 2.5e-1]";
  expect_streamed_alike(text, any);
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v->as_array();
  // A non-negative integer is stored unsigned, whatever its size.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(a[0].storage()));
  EXPECT_EQ(a[1].as_u64(), UINT64_MAX);
  EXPECT_EQ(a[2].as_i64(), INT64_MIN);
  EXPECT_EQ(a[3].as_i64(), -1);
  // -0 counts as floating because an integer could not keep its sign; the two integers beyond 64
  // bits are floating because nothing else can hold them.
  for (std::size_t i : {4, 5, 6, 7, 8, 9}) EXPECT_EQ(a[i].kind(), Value::Kind::floating) << i;
  EXPECT_TRUE(std::signbit(*a[4].as_double()));
  // This is 2 to the power of 64, which a double holds exactly, so comparing for equality is
  // sound.
  EXPECT_EQ(a[6].as_double(), 18446744073709551616.0);
  // Too small a number becomes zero without a fault, unlike one that is too large.
  EXPECT_EQ(a[8].as_double(), 0.0);
  EXPECT_EQ(a[9].as_double(), 0.25);
}

// ---- streamed input and bounded texts ----

// A text longer than its bound is a fault at the byte that passes it, and
// nothing after that byte is asked of the source.
TEST(JsonStream, ATextPastItsBoundIsAFaultThere) {
  // Local to the test, yet it still needs operator== because it goes through
  // expect_streamed_alike.
  struct Record {
    std::string v;
    bool operator==(const Record&) const = default;
  };
  const auto within_4 = record<Record>("Record", field("v", &Record::v, string_within(4)));
  const std::string long_tail(1 << 20, 'a');
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {R"({"v":"abcd"})", "ok"},
      {R"({"v":"\u00e9\u00e9"})", "ok"},  // four bytes once unescaped
      {R"({"v":"abcde"})", "string longer than 4 bytes at line 1 column 11"},
      {"{\n\"v\":\"ab\ncde\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 8"},
      {"{\n\"v\":\n\"abcde\"}", "string longer than 4 bytes at line 3 column 6"},
      // An escape is one byte of the input, however many it decodes to.
      {R"({"v":"abc\u00e9"})", "string longer than 4 bytes at line 1 column 15"},
      {R"({"v":"abcd\n"})", "string longer than 4 bytes at line 1 column 12"},
      // A fault before the bound is passed comes first; after it, none.
      {R"({"v":"ab\x"})", "invalid escape at line 1 column 10"},
      {"{\"v\":\"abcde\xff\"}", "string longer than 4 bytes at line 1 column 11"},
      {R"({"v":"abcde)" + long_tail + R"(\x"})", "string longer than 4 bytes at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(read_document(c.in, within_4)), c.text) << c.in;
    expect_streamed_alike(c.in, within_4);
  }
  // Takes the last table entry, the one with the long tail, so that entry has to stay last. Its
  // bad escape lies beyond the megabyte and must never be reached.
  PieceSource source(cases[std::size(cases) - 1].in, kPieceBytes);
  EXPECT_EQ(fault_of(read_document(source, within_4)), "string longer than 4 bytes at line 1 column 11");
  // The bound is passed at column 11, inside the first piece. Exactly one piece served means that
  // the reader did not go on to the end of the string.
  EXPECT_EQ(source.served(), kPieceBytes);
}

// A key past its bound is a fault, or, in a record or a map that drops such
// keys, read to its end and checked like any other without being kept.
TEST(JsonStream, AKeyPastItsBoundIsAFaultOrDropped) {
  // Both readers share the bound of three bytes and differ only in what a longer key does: end the
  // reading, or drop its member.
  const auto faulting = map(string_key, u32).keys_within(3, LongText::fault);
  const auto dropping = map(string_key, u32).keys_within(3, LongText::dropped);
  // Far longer than the bound, so dropping has to work for a key that is not merely a byte or two
  // over.
  const std::string long_key(100000, 'k');
  // With the faulting reader the fault is at column 6, the fourth byte of the key, whatever comes
  // later. The dropping reader goes on, so it can meet a later fault instead, such as the `true`
  // that ends at column 12.
  struct Case {
    std::string in;
    std::string faulting_text;
    std::string dropping_text;
    // What the dropping reader should keep; looked at only when its reading succeeds.
    std::map<std::string, std::uint32_t> dropping_kept;
  } cases[] = {
      {R"({"abc":1,"x":2})", "ok", "ok", {{"abc", 1}, {"x", 2}}},
      {R"({"abcd":1,"x":2})", "string longer than 3 bytes at line 1 column 6", "ok", {{"x", 2}}},
      {"{\"" + long_key + R"(":1,"x":2})", "string longer than 3 bytes at line 1 column 6", "ok", {{"x", 2}}},
      // A dropped key and its value are still checked, in full.
      {R"({"abcd":true})", "string longer than 3 bytes at line 1 column 6",
       "invalid type: boolean `true`, expected u32 at line 1 column 12", {}},
      {R"({"abcd\uDC00":1})", "string longer than 3 bytes at line 1 column 6",
       "lone leading surrogate in hex escape at line 1 column 12", {}},
      {"{\"abcd\xff\":1}", "string longer than 3 bytes at line 1 column 6",
       "invalid unicode code point at line 1 column 8", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(read_document(c.in, faulting)), c.faulting_text) << c.in.substr(0, 40);
    const auto dropped = read_document(c.in, dropping);
    EXPECT_EQ(fault_of(dropped), c.dropping_text) << c.in.substr(0, 40);
    if (dropped) {
      EXPECT_EQ(*dropped, c.dropping_kept) << c.in.substr(0, 40);
    }
    expect_streamed_alike(c.in, faulting);
    expect_streamed_alike(c.in, dropping);
  }
  // A record holds no key longer than its field names: an unknown one is
  // skipped, checked like any.
  for (const auto& in : {"{\"" + long_key + R"(":[1],"id":"1","email":"e"})",
                         "{\"" + long_key + R"(\q":[1],"id":"1","email":"e"})"}) {
    // The first text is valid and the second has a bad escape at the end of its long key, so
    // agreement is checked for a success and for a fault.
    expect_streamed_alike(in, kAccount);
  }
  EXPECT_TRUE(read_document("{\"" + long_key + R"(":[1],"id":"1","email":"e"})", kAccount));
}

// Streamed, a number that is read, and a string found where another type
// was expected, are held up to kStreamedHoldBytes; a skipped one is not held.
TEST(JsonStream, AStreamedReaderHoldsBoundedNumbersAndMistypedStrings) {
  // A number with exactly as many digits as a streamed reader will hold; one more zero makes
  // past_bound.
  const std::string at_bound = "1" + std::string(kStreamedHoldBytes - 1, '0');
  const std::string past_bound = at_bound + "0";
  // The opening bracket is column 1, so digit number kStreamedHoldBytes + 1, the first one too
  // many, is at column kStreamedHoldBytes + 2.
  const std::string fault_past =
      fmt::format("number longer than {} bytes at line 1 column {}", kStreamedHoldBytes, kStreamedHoldBytes + 2);
  // Gives the streamed outcome alone. Past the bound it differs from the one in memory by design,
  // so expect_streamed_alike can't be used for those texts.
  const auto streamed = [](std::string_view text, const auto& read, std::size_t piece) {
    PieceSource source(text, piece);
    return fault_of(read_document(source, read));
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, kPieceBytes}) {
    SCOPED_TRACE(piece);
    expect_streamed_alike("[" + at_bound + "]", any);
    EXPECT_EQ(streamed("[" + past_bound + "]", any, piece), fault_past);
    EXPECT_EQ(streamed("[" + past_bound + "]", sequence(u64), piece), fault_past);
    // A skipped number is checked digit by digit with nothing stored, so the bound does not apply
    // to it.
    EXPECT_EQ(streamed("[" + past_bound + "]", skip, piece), "ok");
    // A string at the bound is still held whole, so the type fault can quote it just as the
    // reading from memory does.
    expect_streamed_alike(R"([")" + std::string(kStreamedHoldBytes, 'a') + R"("])", sequence(u32));
    // One byte more and the length fault takes the place of the type fault. Bracket and quote come
    // first, hence the + 3 in the column.
    EXPECT_EQ(streamed(R"([")" + std::string(kStreamedHoldBytes + 1, 'a') + R"("])", sequence(u32), piece),
              fmt::format("string longer than {} bytes at line 1 column {}", kStreamedHoldBytes,
                          kStreamedHoldBytes + 3));
  }
  // In memory the same number is read whole.
  EXPECT_EQ(fault_of(read_document("[" + past_bound + "]", any)),
            fmt::format("number out of range at line 1 column {}", kStreamedHoldBytes + 2));
}

// A source that fails ends the reading with its text, also where the input
// could have ended.
TEST(JsonStream, ASourceThatFailsIsAFault) {
  for (const std::size_t piece : {std::size_t{1}, kPieceBytes}) {
    SCOPED_TRACE(piece);
    // All 13 bytes are delivered before the failure, so the fault is placed at column 13, the last
    // byte received.
    PieceSource mid_value(R"({"id":"1","em)", piece, "Input/output error");
    EXPECT_EQ(fault_of(read_document(mid_value, kAccount)), "Input/output error at line 1 column 13");
    // The record is complete at column 22, but the reader must still ask for more to rule out
    // trailing characters, and that request is the one that fails.
    PieceSource after_value(R"({"id":"1","email":"e"})", piece, "Input/output error");
    EXPECT_EQ(fault_of(read_document(after_value, kAccount)), "Input/output error at line 1 column 22");
    // The end of a number shows only in the byte after it, so the `23` can't be accepted when the
    // source fails in place of that byte.
    PieceSource in_number("[1,23", piece, "Input/output error");
    EXPECT_EQ(fault_of(read_document(in_number, sequence(u32))), "Input/output error at line 1 column 5");
    PieceSource after_number("23", piece, "Input/output error");
    EXPECT_EQ(fault_of(read_document(after_number, u32)), "Input/output error at line 1 column 2");
  }
}

// ---- values found, as named in type faults ----

TEST(JsonRecord, TypeFaultsNameWhatWasFound) {
  // The value starts at column 8, after `{"id": `. A scalar is reported at its last byte, so null
  // gives column 11. An array or object is not entered, so its fault stays at column 7, the space
  // before it.
  struct Case {
    std::string_view id;
    std::string_view text;
  } cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 11"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 9"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
      {"1.0", "invalid type: floating point `1.0`, expected a string at line 1 column 10"},
      {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 9"},
      {"1e3", "invalid type: floating point `1000.0`, expected a string at line 1 column 10"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected a string at line 1 column 11"},
      {"0.1", "invalid type: floating point `0.1`, expected a string at line 1 column 10"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 27"},
      {R"("x")", "ok"},
      // An array or object stands: the fault is the byte before it.
      {"[1]", "invalid type: sequence, expected a string at line 1 column 7"},
      {"{}", "invalid type: map, expected a string at line 1 column 7"},
      // The value's own syntax fault wins.
      {"nul", "expected ident at line 1 column 11"},
      {"1e999", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto in = fmt::format(R"({{"id": {}, "email": "e"}})", c.id);
    EXPECT_EQ(fault_of(read_document(in, kAccount)), c.text) << c.id;
    expect_streamed_alike(in, kAccount);
  }
  // A value in memory is named alike.
  auto found = parse(R"([null, true, 5, -5, 1e3, -0, "a\"\n", [], {}])");
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  // describe must word a finished Value as the reader words the value it meets, so that messages
  // built from either agree.
  for (const auto& v : *found->as_array()) names.push_back(describe(v));
  EXPECT_EQ(names, (std::vector<std::string>{"null", "boolean `true`", "integer `5`", "integer `-5`",
                                             "floating point `1000.0`", "floating point `-0.0`",
                                             R"(string "a\"\n")", "sequence", "map"}));
  // Columns count bytes of input, not decoded characters: the escapes in `id` count at their
  // written length, which puts the 5 at column 32.
  EXPECT_EQ(fault_of(read_document(R"({"id": "a\"\u00e9\n", "email": 5})", kAccount)),
            "invalid type: integer `5`, expected a string at line 1 column 32");
  EXPECT_EQ(fault_of(read_document(R"({"id": "1", "email": "a\"\n"})", kAccount)), "ok");
  // The first element already fails, so the escapes in the second are never looked at.
  EXPECT_EQ(fault_of(read_document(R"(["1", "a\"\n\u0001"])", sequence(u32))),
            R"(invalid type: string "1", expected u32 at line 1 column 4)");
  EXPECT_EQ(fault_of(read_document(R"(["a\"\n\u0001"])", sequence(u32))),
            R"(invalid type: string "a\"\n\u{1}", expected u32 at line 1 column 14)");
}

TEST(JsonRecord, IntegerRanges) {
  // Two kinds of fault are kept apart. An integer that is stored as one but does not fit is an
  // invalid value; anything held as floating is an invalid type, even when it is whole, such as
  // 1.0 or 1e2. That also covers -0 and integers beyond 64 bits.
  struct Case {
    std::string_view in;
    std::string_view u32_text, u64_text;
  } cases[] = {
      {"0", "ok", "ok"},
      {"4294967295", "ok", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "ok"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20", "ok"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected u32 at line 1 column 20",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 20"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"01", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4",
       "invalid type: boolean `true`, expected u64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(read_document(c.in, u32)), c.u32_text) << c.in;
    EXPECT_EQ(fault_of(read_document(c.in, u64)), c.u64_text) << c.in;
  }
  // "ok" in the table says only that the reading succeeded, so the values at the upper ends are
  // checked here.
  EXPECT_EQ(read_document("18446744073709551615", u64).value(), UINT64_MAX);
  EXPECT_EQ(read_document("4294967295", u32).value(), UINT32_MAX);
}

// ---- the account-service records ----

TEST(JsonRecord, AuthResultInBothForms) {
  // The fields come in another order than declared: in an object, names decide and order does not.
  auto r = read_document(R"({"refresh_token": "r", "account": {"id": "1", "email": "e"}, "access_token": "t"})",
                         kAuthResult);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->access_token, "t");
  EXPECT_EQ(r->refresh_token, "r");
  EXPECT_EQ(r->account.id, "1");
  EXPECT_EQ(r->account.email, "e");

  // An absent key and a null give the same empty refresh_token. The other two texts show the array
  // form used throughout, and an array nested in an object that also has an unknown key.
  for (std::string_view in : {R"({"access_token": "t", "account": {"id": "1", "email": "e"}})",
                              R"({"access_token": "t", "refresh_token": null, "account": {"id": "1", "email": "e"}})",
                              R"(["t", null, ["1", "e"]])",
                              R"({"access_token": "a", "refresh_token": null, "account": ["1", "e"],)"
                              R"( "extra": [1, {"deep": true}]})"}) {
    auto v = read_document(in, kAuthResult);
    ASSERT_TRUE(v) << in << ": " << v.error().text();
    EXPECT_EQ(v->refresh_token, std::nullopt) << in;
    EXPECT_EQ(v->account.email, "e") << in;
  }
}

TEST(JsonRecord, RecordFaults) {
  // Which fault wins depends on the order of reading. Missing fields are known only at the closing
  // brace, so any earlier fault comes first. In an array nothing can be left out from the middle:
  // in ["t", ["1", "e"]] the inner array lands on refresh_token and fails as a type.
  struct Case {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      // The first missing field in declared order, at the closing brace.
      {R"({"access_token": "a", "account": {"id": "1"}})", "missing field `email` at line 1 column 44"},
      {R"({"account": {"id": "1", "email": "e"}})", "missing field `access_token` at line 1 column 38"},
      {"{\n  \"account\": {}\n}", "missing field `id` at line 2 column 15"},
      // A repeated key fails at its closing quote, before its (broken) value.
      {R"({"access_token": "a", "access_token" : ])", "duplicate field `access_token` at line 1 column 36"},
      {"{\n  \"access_token\": \"a\",\n  \"access_token\": \"a\"}", "duplicate field `access_token` at line 3 column 16"},
      {R"(["t", null])", "invalid length 2, expected struct AuthResult with 3 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct AuthResult with 3 elements at line 1 column 2"},
      {R"(["t", ["1", "e"]])", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"(["t", null, ["1", "e"], 4])", "trailing characters at line 1 column 25"},
      {R"(["t", null, ["1", "e"],])", "trailing comma at line 1 column 24"},
      {R"(["t", null, ["1"]])", "invalid length 1, expected struct Account with 2 elements at line 1 column 17"},
      {"null", "invalid type: null, expected struct AuthResult at line 1 column 4"},
      {R"("t")", R"(invalid type: string "t", expected struct AuthResult at line 1 column 3)"},
      {R"({"access_token": "a", "account": 5})", "invalid type: integer `5`, expected struct Account at line 1 column 34"},
      {R"({"access_token": "a", "account": {"id": "1", "email": "e"}} x)", "trailing characters at line 1 column 61"},
      {R"({"access_token": "a", "account": {"id": "1", "email": "e"}})"
       "\n \t\r\n",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(read_document(c.in, kAuthResult)), c.text) << c.in;
  EXPECT_EQ(fault_of(read_document(R"({"id": 5, "email": "e"})", kAccount)),
            "invalid type: integer `5`, expected a string at line 1 column 8");
}

TEST(JsonRecord, EnvelopeAcceptsTwoOrThreeElements) {
  auto two = read_document(R"({"message": "m", "code": "c"})", kEnvelope);
  ASSERT_TRUE(two) << two.error().text();
  // The key was absent, so this null comes from or_default.
  EXPECT_TRUE(two->errors.is_null());
  auto three = read_document(R"(["m", "c", {"email": ["x"]}])", kEnvelope);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->errors, Value::object({{"email", Value::array({"x"})}}));
  EXPECT_TRUE(read_document(R"(["m", "c"])", kEnvelope));
  // Counts the elements present, not those required: `code` has no default, so an array that ends
  // after `message` is too short.
  EXPECT_EQ(fault_of(read_document(R"(["m"])", kEnvelope)),
            "invalid length 1, expected struct Envelope with 3 elements at line 1 column 5");
  EXPECT_EQ(fault_of(read_document(R"({"code": "c"})", kEnvelope)), "missing field `message` at line 1 column 13");
  EXPECT_EQ(fault_of(read_document(R"({"message": "m", "message": "n", "code": "c"})", kEnvelope)),
            "duplicate field `message` at line 1 column 26");
  // A stored null stays null; nested duplicates inside `errors`: the last wins.
  auto null_errors = read_document(R"({"message": "m", "code": "c", "errors": {"a": 1, "a": 2}})", kEnvelope);
  ASSERT_TRUE(null_errors);
  EXPECT_EQ(null_errors->errors, Value::object({{"a", 2}}));
  EXPECT_EQ(fault_of(read_document("", kEnvelope)), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRecord, OneFieldRecordSaysOneElement) {
  // The word for the count must be singular here, unlike in the other records.
  EXPECT_EQ(fault_of(read_document("[]", kLaunchToken)),
            "invalid length 0, expected struct LaunchToken with 1 element at line 1 column 2");
  EXPECT_EQ(read_document(R"(["x"])", kLaunchToken)->token, "x");
  // Once the last field is read only the closing bracket may follow. Further input is reported as
  // trailing characters, with or without a comma before it, at the start of the extra element.
  EXPECT_EQ(fault_of(read_document(R"(["x", "y"])", kLaunchToken)), "trailing characters at line 1 column 7");
  EXPECT_EQ(fault_of(read_document(R"(["x" "y"])", kLaunchToken)), "trailing characters at line 1 column 6");
}

TEST(JsonRecord, KeysMatchExactlyAfterUnescaping) {
  auto r = read_document(R"({"\u0069d": "1", "Email": 1, "email": "e"})", kAccount);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "1");
  EXPECT_EQ(r->email, "e");
  // Unknown keys are skipped whatever they hold, duplicates included.
  EXPECT_TRUE(read_document(R"({"x": 1, "x": {"a": [null, {"b": false}]}, "id": "1", "email": "e"})", kAccount));
}

// ---- a nest of records with maps and sequences ----

TEST(JsonRecord, ManifestObjectForm) {
  auto m = read_document(manifest_text(), kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->chunking, (Chunking{"fastcdc-v2020", 1, 2, 3}));
  // Not in the text, so this is the default set in kManifest.
  EXPECT_EQ(m->chunk_base, "../chunks/");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files.at("a.exe").size, 5u);
  // Takes the hash from text to bytes and back, so it checks parse_hash and hash_hex against each
  // other.
  EXPECT_EQ(hash_hex(m->files.at("a.exe").chunks.at(0)), kH1);
  EXPECT_EQ(m->chunk_sizes.begin()->second, 5u);

  // Any key order, unknown keys at every level.
  const auto shuffled = fmt::format(
      R"({{"chunk_sizes": {{"{0}": 5}}, "x": [{{}}], "files": {{"a.exe": {{"chunks": ["{0}"], "y": null, "size": 5}}}},
        "chunking": {{"max_size": 3, "z": 1.5, "avg_size": 2, "min_size": 1, "algorithm": "fastcdc-v2020"}},
        "launch": "a.exe", "version": "1.0", "format": 1}})",
      kH1);
  auto s = read_document(shuffled, kManifest);
  ASSERT_TRUE(s) << s.error().text();
  // Equal although the order differs and the text has extra members: neither leaves a trace in the
  // record.
  EXPECT_EQ(*s, *m);
  expect_streamed_alike(shuffled, kManifest);

  // Written in field order with chunk_base present; reading that gives it back.
  const auto written = write_manifest(*s);
  EXPECT_EQ(written, fmt::format(R"({{"format":1,"version":"1.0","launch":"a.exe","chunking":{{"algorithm":)"
                                 R"("fastcdc-v2020","min_size":1,"avg_size":2,"max_size":3}},"chunk_base":)"
                                 R"("../chunks/","files":{{"a.exe":{{"size":5,"chunks":["{0}"]}}}},)"
                                 R"("chunk_sizes":{{"{0}":5}}}})",
                                 kH1));
  // Compared with the first manifest, which closes the circle from text to record, to compact
  // text, and back to an equal record.
  EXPECT_EQ(read_document(written, kManifest).value(), *m);
}

TEST(JsonRecord, ManifestMapsAndFaults) {
  // A repeated map key replaces the earlier entry.
  const auto two_paths = fmt::format(R"({{"size": 5, "chunks": ["{}"]}}, "a.exe": {{"size": 7, "chunks": []}})", kH1);
  auto m = read_document(manifest_text("", two_paths), kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->files.at("a.exe").size, 7u);
  auto repeated_hash =
      read_document(fmt::format(R"({{"{0}": 1, "{1}": 2, "{0}": 3}})", kH1, kH2), map(parse_hash, u32));
  ASSERT_TRUE(repeated_hash) << repeated_hash.error().text();
  // Three members but two hashes, as the third member repeats the first.
  ASSERT_EQ(repeated_hash->size(), 2u);
  EXPECT_EQ(hash_hex(repeated_hash->begin()->first), kH2);  // ordered by digest bytes
  // The last entry is kH1, whose first value 1 was replaced by 3.
  EXPECT_EQ(repeated_hash->rbegin()->second, 3u);

  const std::string upper(64, 'A');
  // Several of these texts leave out most fields. That is enough, because faults inside a value
  // come before the check for missing ones. It works the other way too: "missing field `format`"
  // after a size of 18446744073709551615 shows that the number was accepted.
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {manifest_text(R"(, "chunk_base": null)"),
       "invalid type: null, expected a string at line 3 column 219"},
      {manifest_text(R"(, "chunk_base": "x/")"), "ok"},
      {manifest_text(R"(, "format": 2)"), "duplicate field `format` at line 3 column 209"},
      {manifest_text("", R"({"size": 1, "size": 1, "chunks": []})"), "duplicate field `size` at line 3 column 37"},
      {R"({"format": 1, "version": "1.0", "chunking": {}})", "missing field `algorithm` at line 1 column 46"},
      {R"({"format": 1, "version": "1.0", "chunking": ["a", 1, 2, 3], "chunk_sizes": {}})",
       "missing field `launch` at line 1 column 78"},
      {fmt::format(R"({{"files": [], "chunk_sizes": {{}}}})"),
       "invalid type: sequence, expected a map at line 1 column 10"},
      {fmt::format(R"({{"chunk_sizes": {{"{}": 1}}}})", upper),
       fmt::format("not a lower-case BLAKE3 hex hash: \"{}\" at line 1 column 83", upper)},
      {fmt::format(R"({{"files": {{"a": {{"size": 1, "chunks": [5]}}}}}})"),
       "invalid type: integer `5`, expected a 64-character lower-case hex BLAKE3 hash at line 1 column 40"},
      {fmt::format(R"({{"files": {{"a": {{"size": 1, "chunks": ["{}", "ab"]}}}}}})", kH1),
       "not a lower-case BLAKE3 hex hash: \"ab\" at line 1 column 111"},
      {fmt::format(R"({{"files": {{"a": {{"size": 1, "chunks": {{}}}}}}}})"),
       "invalid type: map, expected a sequence at line 1 column 38"},
      {fmt::format(R"({{"files": {{"a": [18446744073709551615, []]}}}})"), "missing field `format` at line 1 column 44"},
      {fmt::format(R"({{"files": {{"a": [18446744073709551616, []]}}}})"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 37"},
      {fmt::format(R"({{"files": {{"a": [1]}}}})"),
       "invalid length 1, expected struct FileEntry with 2 elements at line 1 column 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(read_document(c.in, kManifest)), c.text) << c.in;
    expect_streamed_alike(c.in, kManifest);
  }
  // Chunking has no defaults, so its array form needs all four elements.
  EXPECT_EQ(fault_of(read_document(R"(["a", 1, 2])", kChunking)),
            "invalid length 3, expected struct Chunking with 4 elements at line 1 column 11");
}

TEST(JsonRecord, ManifestArrayForm) {
  const auto chunking = R"(["fastcdc-v2020", 1, 2, 3])";
  // Only records have an array form. The map stays an object, while the entry inside it is written
  // as [size, chunks]. Its braces are not escaped again below, since fmt does not interpret its
  // arguments.
  const auto files = fmt::format(R"({{"a.exe": [5, ["{}"]]}})", kH1);
  const auto sizes = fmt::format(R"({{"{}": 5}})", kH1);
  auto seven = read_document(fmt::format(R"([1, "1.0", "a.exe", {}, "../chunks/", {}, {}])", chunking, files, sizes),
                             kManifest);
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(*seven, read_document(manifest_text(), kManifest).value());
  // The array has four elements, yet the fault says 5: chunk_base, the fifth field, takes its
  // default, and `files` is the first that can't be filled.
  EXPECT_EQ(fault_of(read_document(fmt::format(R"([1, "1.0", "a.exe", {}])", chunking), kManifest)),
            "invalid length 5, expected struct Manifest with 7 elements at line 1 column 47");
  // All seven fields are filled, so the eighth element is what fails, at its first byte.
  EXPECT_EQ(
      fault_of(read_document(fmt::format(R"([1, "1.0", "a.exe", {}, "b", {}, {}, 8])", chunking, files, sizes),
                             kManifest)),
      "trailing characters at line 1 column 213");
}

// ---- the settings file ----

struct Stored {
  std::optional<std::string> api_url, channel, install_dir;
  std::vector<std::string> previous_install_dirs;
};
// The first three fields accept both absence and null. The list accepts only absence, through
// or_default; a null there is a type fault, as one of the bad texts in the test shows.
const auto kStored =
    record<Stored>("Stored",                                                  //
                   field("api_url", &Stored::api_url, optional_string),        //
                   field("channel", &Stored::channel, optional_string),        //
                   field("install_dir", &Stored::install_dir, optional_string),  //
                   field("previous_install_dirs", &Stored::previous_install_dirs, string_array).or_default());

TEST(JsonRecord, SettingsFileReader) {
  auto beta = read_document(R"({"channel":"beta"})", kStored);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->channel, "beta");
  EXPECT_EQ(beta->api_url, std::nullopt);
  EXPECT_TRUE(beta->previous_install_dirs.empty());
  // A null leaves the field empty, just as leaving out the key does.
  EXPECT_EQ(read_document(R"({"channel":null})", kStored)->channel, std::nullopt);
  // An empty string is a value of its own and must not be turned into an absent one.
  EXPECT_EQ(read_document(R"({"install_dir":""})", kStored)->install_dir, "");
  auto skipped = read_document(R"({"theme": {"x": 1}, "Channel": "c", "channel": "d"}  )" "\n", kStored);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->channel, "d");
  auto listed = read_document(R"({"previous_install_dirs": ["C:\\a", "b"]})", kStored);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->previous_install_dirs, (std::vector<std::string>{"C:\\a", "b"}));
  // Position counts here: the null fills `channel`, so "d" reaches `install_dir`. The fourth field
  // may be left off as it has a default.
  auto three = read_document(R"(["u", null, "d"])", kStored);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->install_dir, "d");
  EXPECT_TRUE(three->previous_install_dirs.empty());
  EXPECT_EQ(read_document(R"([null, null, null, ["x"]])", kStored)->previous_install_dirs,
            std::vector<std::string>{"x"});

  // The record must be refused as a whole for each of these; no text gives a partly filled one.
  for (std::string_view bad : {R"({"channel":5})", R"({"previous_install_dirs":null})", R"({"previous_install_dirs":[1]})",
                               R"({"channel":"a","channel":"a"})", R"({"channel":"a"} x)", "\xEF\xBB\xBF{}", "",
                               R"({"channel":"\u0001)", "{\"channel\":\"\xff\"}", R"({"api_url":[]})",
                               R"([null, null])", R"([null, null, null, [], null])", R"({"channel":"a"}{})"}) {
    EXPECT_FALSE(read_document(bad, kStored)) << bad;
  }
  // install_dir may be absent from an object but not from an array, where leaving it off counts as
  // a wrong length. To skip it there, a null has to be written.
  EXPECT_EQ(fault_of(read_document(R"([null, null])", kStored)),
            "invalid length 2, expected struct Stored with 4 elements at line 1 column 12");
}

TEST(JsonRecord, StringOrFallsBackOnNullAndAbsence) {
  struct S {
    std::string channel;
  };
  // string_or covers null and absence, so the field can be a plain string and users need not
  // handle an empty optional.
  const auto reader = record<S>("S", field("channel", &S::channel, string_or("live")));
  EXPECT_EQ(read_document("{}", reader)->channel, "live");
  EXPECT_EQ(read_document(R"({"channel": null})", reader)->channel, "live");
  EXPECT_EQ(read_document(R"({"channel": "beta"})", reader)->channel, "beta");
  EXPECT_EQ(read_document("[null]", reader)->channel, "live");
  // The fallback for an absent key does not stretch to a short array: [null] gives "live", [] is a
  // fault.
  EXPECT_EQ(fault_of(read_document("[]", reader)), "invalid length 0, expected struct S with 1 element at line 1 column 2");
  // Only null and absence fall back. A value of the wrong type is still a fault and is not quietly
  // replaced.
  EXPECT_EQ(fault_of(read_document(R"({"channel": 1})", reader)),
            "invalid type: integer `1`, expected a string at line 1 column 13");
}

// ---- parse into a Value ----

TEST(JsonValue, DuplicateKeysFollowThePolicy) {
  auto last = parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, Value::object({{"a", 3}, {"b", 2}}));
  // The second `a` is reported at its closing quote, column 20, before its value is read.
  EXPECT_EQ(fault_of(parse(R"({"a": 1, "b": 2, "a": 3})", DuplicateKeys::error)),
            "duplicate field `a` at line 1 column 20");
  // Past the small-object scan as well.
  std::string many = "{";
  Value expected = Value::object();
  for (int i = 0; i < 40; ++i) {
    // `many` and `expected` are built side by side. The text first gives k3 the value 3 and later
    // repeats it as 103, so `expected` holds 103 from the start.
    many += fmt::format(R"("k{}": {}, )", i, i);
    expected.set(fmt::format("k{}", i), i % 3 == 0 ? 100 + i : i);
  }
  // Repeats every third key, from k0 to k39, once 40 distinct members are already in place.
  for (int i = 0; i < 40; i += 3) many += fmt::format(R"("k{}": {}, )", i, 100 + i);
  many += R"("end": true})";
  expected.set("end", true);
  auto big = parse(many);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(*big, expected);
  // k0 is the first key to be repeated, so it is the one named. The cut at 22 characters leaves
  // out the position, which depends on the length of the whole text.
  EXPECT_EQ(fault_of(parse(many, DuplicateKeys::error)).substr(0, 22), "duplicate field `k0` a");
}

TEST(JsonValue, BuildingAndLookups) {
  Value v = Value::object({{"name", "x"}, {"n", 5}, {"list", Value::array({1, "a", nullptr})}});
  // set replaces the 5 where it stands, so `n` stays the second member, and adds `flag` at the end
  // because it is new.
  v.set("n", 6u).set("flag", true);
  // push_member appends without looking for an existing key, so the object now has two members
  // named `n`.
  v.push_member("n", 7);
  // With two members of that name, find gives the first, which is 6 and not 7.
  EXPECT_EQ(v.find("n")->as_u64(), 6u);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(*v.find("name")->as_string(), "x");
  EXPECT_EQ(v.find("list")->as_array()->size(), 3u);
  EXPECT_EQ(write_compact(v), R"({"name":"x","n":6,"list":[1,"a",null],"flag":true,"n":7})");
  // Starts out as null; the first push turns it into an array.
  Value list;
  list.push(1).push(-2).push(2.5);
  EXPECT_EQ(write_compact(list), "[1,-2,2.5]");
  // Integers compare by value whatever type they were made from, but an integer and a double never
  // match, even at the same value.
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
  // Both have the same 64 bits set, so this fails if the comparison ever ignores the sign.
  EXPECT_NE(Value(-1), Value(UINT64_MAX));
  EXPECT_EQ(Value(-1).as_u64(), std::nullopt);
  EXPECT_EQ(Value(UINT64_MAX).as_i64(), std::nullopt);
}

// ---- writing ----

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\0", 15));
  EXPECT_EQ(out, std::string(R"("\"\\/\b\t\n\f\r\u0001\u001f)") + "\x7f \xc3\xa9" + R"(\u0000")");
}

TEST(JsonWriter, NumbersReadBackAsTheyWere) {
  // The doubles include the smallest one above zero, 5e-324, and values on both sides of the
  // switch to exponent form. Whole ones such as 1.0 keep their fraction in the text; written as 1
  // they would be read back as integers and differ from the original.
  const Value numbers = Value::array({INT64_MIN, UINT64_MAX, 0, 1.0, -0.0, 0.1, 1e300, 5e-324, 1e21, 123.456, -2.5});
  const auto text = write_compact(numbers);
  EXPECT_EQ(text, "[-9223372036854775808,18446744073709551615,0,1.0,-0.0,0.1,1e+300,5e-324,1e+21,123.456,-2.5]");
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, numbers);
  // Doubles compare -0.0 and 0.0 as equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(*back->as_array()->at(4).as_double()));
  // JSON has no spelling for NaN or infinity. They are written as null, so these values do not
  // survive a round trip.
  EXPECT_EQ(write_compact(Value::array({std::nan(""), HUGE_VAL})), "[null,null]");
}

TEST(JsonWriter, PrettyLayoutOfTheSettingsFile) {
  const Value empty = Value::object({{"api_url", "https://accounts.example/api/v1"},
                                     {"channel", "live"},
                                     {"install_dir", "C:\\Users\\\xc3\xa9\\Zembrithal\\Game"},
                                     {"previous_install_dirs", Value::array()}});
  // An empty array stays on its key's line as [], without a break inside, and there is no newline
  // after the last brace.
  EXPECT_EQ(write_pretty(empty),
            "{\n"
            "  \"api_url\": \"https://accounts.example/api/v1\",\n"
            "  \"channel\": \"live\",\n"
            "  \"install_dir\": \"C:\\\\Users\\\\\xc3\xa9\\\\Zembrithal\\\\Game\",\n"
            "  \"previous_install_dirs\": []\n"
            "}");
  // A copy, so that the change below leaves the first value as it was.
  Value two = empty;
  two.set("previous_install_dirs", Value::array({"D:\\a", "b\"c"}));
  EXPECT_EQ(write_pretty(two),
            "{\n"
            "  \"api_url\": \"https://accounts.example/api/v1\",\n"
            "  \"channel\": \"live\",\n"
            "  \"install_dir\": \"C:\\\\Users\\\\\xc3\xa9\\\\Zembrithal\\\\Game\",\n"
            "  \"previous_install_dirs\": [\n"
            "    \"D:\\\\a\",\n"
            "    \"b\\\"c\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact(two), "{\"api_url\":\"https://accounts.example/api/v1\",\"channel\":\"live\","
                                "\"install_dir\":\"C:\\\\Users\\\\\xc3\xa9\\\\Zembrithal\\\\Game\","
                                "\"previous_install_dirs\":[\"D:\\\\a\",\"b\\\"c\"]}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  // Empty containers stay closed up at any depth, while one that holds something opens a line for
  // each element, two spaces deeper.
  EXPECT_EQ(write_pretty(Value::array({Value::object(), Value::array({Value::array()})})),
            "[\n  {},\n  [\n    []\n  ]\n]");
  // The streaming writer lays out the same bytes.
  Writer w(Layout::pretty);
  // Calls member for a whole pair and key for one whose value follows in pieces; both must give
  // the same separators and indents.
  w.begin_object().member("a", 1).key("b").begin_array().end_array().end_object();
  EXPECT_EQ(w.text(), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

TEST(JsonWriter, SortedKeysForRequestBodies) {
  // Keys sort by their bytes: "B" is 0x42, "a" is 0x61, and the accented key starts with 0xc3, so
  // it goes last. "a" comes before "aa" as its prefix. The sorting reaches into nested objects,
  // including one inside an array.
  const Value body = Value::object({{"b", 1},
                                    {"\xc3\xa9", 2},
                                    {"a", Value::object({{"z", 1}, {"y", 2}})},
                                    {"B", Value::array({Value::object({{"d", 1}, {"c", 2}})})},
                                    {"aa", 3}});
  EXPECT_EQ(write_sorted(body), "{\"B\":[{\"c\":2,\"d\":1}],\"a\":{\"y\":2,\"z\":1},\"aa\":3,\"b\":1,\"\xc3\xa9\":2}");
  // For contrast, the compact form keeps the order of insertion: sorted, `email` would come before
  // `id`.
  EXPECT_EQ(write_compact(Value::object({{"id", "1"}, {"email", "e"}})), R"({"id":"1","email":"e"})");
}

TEST(JsonWriter, RoundTripKeepsEveryValue) {
  // Holds an empty key, an empty object and an empty array next to escapes and the numeric
  // extremes, since those are easy to lose between writing and reading.
  auto v = parse(R"({"s": "a\"\\\u0001\u00e9\ud83d\ude00", "n": [0, -1, 18446744073709551615, 1.5e-10, true, false,
    null], "o": {"": {}, "x": []}})");
  ASSERT_TRUE(v) << v.error().text();
  // Layout is whitespace only, so both forms have to read back to the same value.
  for (const auto& text : {write_compact(*v), write_pretty(*v)}) {
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *v) << text;
  }
}

}  // namespace
}  // namespace zb::common::json
