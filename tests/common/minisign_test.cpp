/*
 * Checks minisign key and signature decoding, and message verification, against material produced
 * by the real minisign command line tool. Suite setup runs the tool in a temporary directory and
 * loads the results into static strings, which the tests share and alter only through copies.
 * Small helpers split a file into lines, decode a base64 line, edit its bytes and put the file
 * together again, so a bad input differs from a good one in a chosen place. Table-driven tests
 * then feed these texts to the decoders, in plain and base64-wrapped form, pass what decodes on to
 * verify, and compare the resulting errors by their text.
 */
#include "common/minisign.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "tests/support/paths.hpp"

namespace zb::common {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

// Goes to the tool inside single quotes, so it must not contain one. A successful verify has to
// return exactly this text, without the "trusted comment: " prefix that the file carries.
constexpr std::string_view kComment = "file:manifest.json version:1.4.0";
// A character's position is its six-bit value; base64 indexes this table and unbase64 searches it.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four six-bit characters, highest first. "Man"
// is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round to a huge unsigned value for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // One or two bytes are left over here. They are placed at the top of the 24 bits with zeros
  // below, and the missing characters become padding: "M" gives 19 and 16, so "TQ==".
  if (const auto rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Lenient decoder for text known to be good. Each character adds six bits and a byte is taken out
// once eight are waiting. Leftover bits are dropped and no error is reported, so it cannot be used
// to judge whether input is valid.
std::string unbase64(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const auto p = kB64.find(c);
    // Padding and line ends are outside the alphabet, so they end the decoding here.
    if (p == std::string_view::npos) break;
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    // v is never cleared: the mask picks the wanted byte, and older bits shift out of the unsigned
    // value harmlessly, as at most 12 low bits are in use at a time.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// getline removes the line feed and yields no extra entry after a final one, so "a\nb\n" gives two
// lines. A carriage return would stay in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Adds the ending after the last line too, so joining the lines of a text that ends in a line feed
// restores it exactly. Passing "\r\n" makes the CRLF variants.
std::string join(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(eol);
  return out;
}

// Replaces line `index` of a signature file (0-based).
std::string with_line(const std::string& sig, std::size_t index, std::string line) {
  auto lines = lines_of(sig);
  // at() throws if the file has fewer lines than expected, instead of writing out of bounds.
  lines.at(index) = std::move(line);
  return join(lines);
}

// Rewrites the decoded bytes of a base64 line.
std::string with_blob(const std::string& sig, std::size_t index,
                      const std::function<void(std::string&)>& edit) {
  // Index 1 is the signature line: two algorithm bytes, eight key id bytes, then the 64-byte
  // signature. Index 3 is the global signature, 64 bytes without a header.
  auto blob = unbase64(lines_of(sig).at(index));
  edit(blob);
  return with_line(sig, index, base64(blob));
}

// Keys and signatures made by the real minisign tool once for the suite.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: dir_ must exist before run uses it, the
  // messages and keys must exist before signing, and the files are read last. The minisign tool
  // has to be on the PATH.
  static void SetUpTestSuite() {
    dir_ = zb::testing::make_temp_dir("minisign");
    // Ends in a NUL and a 0xff byte so that handling the message as a C string or as plain text
    // would show up. The NUL is added as a counted string because a literal converted from a char
    // pointer would stop at it.
    message_ = std::string("{\"version\":\"1.4.0\",\"files\":[]}\n") + std::string(1, '\0') + "\xff";
    write_file(dir_ / "manifest.json", message_);
    write_file(dir_ / "empty.bin", "");
    // -W creates the secret key without a password, so neither this step nor signing has to
    // prompt. The second pair supplies a valid signature from a different key.
    for (const char* k : {"a", "b"}) run(fmt::format("minisign -G -W -p {0}.pub -s {0}.key", k));
    run(fmt::format("minisign -S -s a.key -m manifest.json -x a.minisig -t '{}'", kComment));
    // -l asks for the legacy format, which signs the message itself rather than its hash.
    run(fmt::format("minisign -S -l -s a.key -m manifest.json -x a-legacy.minisig -t '{}'", kComment));
    run(fmt::format("minisign -S -s b.key -m manifest.json -x b.minisig -t '{}'", kComment));
    run("minisign -S -s a.key -m empty.bin -x empty.minisig -t 'empty'");
    pub_a_ = read_file(dir_ / "a.pub");
    pub_b_ = read_file(dir_ / "b.pub");
    sig_a_ = read_file(dir_ / "a.minisig");
    sig_legacy_ = read_file(dir_ / "a-legacy.minisig");
    sig_b_ = read_file(dir_ / "b.minisig");
    sig_empty_ = read_file(dir_ / "empty.minisig");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // std::system starts a separate shell, so the cd does not move the test process. Input comes
  // from /dev/null so a prompt cannot hang the suite, and the tool's output is discarded, leaving
  // the command in the exception as the only hint.
  static void run(const std::string& cmd) {
    const auto full = fmt::format("cd '{}' && {} </dev/null >/dev/null 2>&1", dir_.string(), cmd);
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  // Throws on failure because the fatal ASSERT macros work only in functions that return void, and
  // this one returns the key.
  static MinisignPublicKey key(const std::string& pub_file) {
    auto k = decode_public_key_file(pub_file);
    if (!k) throw std::runtime_error("fixture key does not decode");
    return *k;
  }

  // Static because GoogleTest builds a new fixture object for each test, while these values are
  // made once for the suite.
  static inline fs::path dir_;
  static inline std::string message_, pub_a_, pub_b_, sig_a_, sig_legacy_, sig_b_, sig_empty_;
};

TEST_F(Minisign, TheTwoQuotedTextsAreExact) {
  EXPECT_EQ(error_text(MinisignError::InvalidEncoding), "Invalid encoding in minisign data");
  EXPECT_EQ(error_text(MinisignError::UnsupportedAlgorithm),
            "This signature algorithm is not supported by this implementation");
}

TEST_F(Minisign, EveryKeyFormVerifiesAPreHashedSignature) {
  const auto line = lines_of(pub_a_).at(1);
  const auto encoded_file = base64(pub_a_);
  // The tool writes the key id without leading zeros, so the file's length
  // varies from key to key.
  ASSERT_EQ(unbase64(encoded_file), pub_a_);
  // The table stores decoding results rather than inputs, so the decoders run while it is being
  // built and a failure is reported in the loop under the case's name.
  struct Case {
    std::string name;
    zb::Result<MinisignPublicKey, MinisignError> key;
  } cases[] = {
      {"public-key file", decode_public_key_file(pub_a_)},
      {"public-key file, CRLF", decode_public_key_file(join(lines_of(pub_a_), "\r\n"))},
      {"bare key line", decode_public_key(line)},
      {"key line with white space", decode_public_key(" \t" + line + "\r\n")},
      {"base64 of the file", decode_encoded_public_key_file(encoded_file)},
      {"base64 of the file with a newline", decode_encoded_public_key_file(encoded_file + "\n")},
  };
  const auto sig = decode_signature(sig_a_);
  ASSERT_TRUE(sig) << error_text(sig.error());
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key) << c.name << ": " << error_text(c.key.error());
    const auto comment = verify(*c.key, *sig, message_);
    ASSERT_TRUE(comment) << c.name << ": " << error_text(comment.error());
    EXPECT_EQ(*comment, kComment) << c.name;
  }
}

TEST_F(Minisign, KeyIdIsReadAsTheToolPrintsIt) {
  // The tool names the key id as one hex number of its bytes in reverse
  // order, without leading zeros.
  const auto k = key(pub_a_);
  std::uint64_t id = 0;
  // Walks from the last byte to the first, so the first stored byte ends up lowest. Bytes 34 12
  // followed by six zeros become 0x1234, printed as "1234".
  for (auto it = k.key_id.rbegin(); it != k.key_id.rend(); ++it) id = (id << 8) | *it;
  EXPECT_EQ(lines_of(pub_a_).at(0), fmt::format("untrusted comment: minisign public key {:X}", id));
  const auto sig = decode_signature(sig_a_);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->key_id, k.key_id);
  EXPECT_EQ(sig->algorithm, MinisignAlgorithm::PreHashed);
  // A legacy signature decodes normally; refusing it is left to verify and its allow_legacy
  // argument.
  EXPECT_EQ(decode_signature(sig_legacy_)->algorithm, MinisignAlgorithm::Legacy);
}

TEST_F(Minisign, VerificationOutcomes) {
  const auto a = key(pub_a_);
  const auto b = key(pub_b_);
  // Carries the id of key a with the key material of b, so it gets past the key id comparison and
  // has to fail on the signature itself.
  auto b_with_a_id = b;
  b_with_a_id.key_id = a.key_id;
  // Flips the lowest bit of one byte in a copy of the message; the index must be within the
  // message.
  auto changed = [&](std::size_t at) {
    auto m = message_;
    m[at] = static_cast<char>(m[at] ^ 0x01);
    return m;
  };
  // The returned closure holds its own copy of the string, since it runs after this call has
  // ended. The replacement must be two bytes long to keep the blob's length.
  auto set_alg = [](std::string alg) {
    return [alg](std::string& blob) { blob.replace(0, 2, alg); };
  };
  auto flip_at = [](std::size_t at) {
    return [at](std::string& blob) { blob[at] = static_cast<char>(blob[at] ^ 0x01); };
  };
  using R = std::optional<MinisignError>;  // nullopt: accepted
  // Rows that touch the trusted comment or global signature leave the message signature intact, so
  // the failure comes from the global signature, which covers both the signature and the comment.
  // The row relabelled as legacy sets allow_legacy, as it would otherwise stop at LegacySignature
  // before the signature is checked.
  struct Case {
    std::string name;
    MinisignPublicKey key;
    std::string sig;
    std::string message;
    bool allow_legacy;
    R expected;
  } cases[] = {
      {"pre-hashed", a, sig_a_, message_, false, {}},
      {"pre-hashed with legacy allowed", a, sig_a_, message_, true, {}},
      {"CRLF signature file", a, join(lines_of(sig_a_), "\r\n"), message_, false, {}},
      {"trailing blank lines", a, sig_a_ + "\n \r\n", message_, false, {}},
      {"no final newline", a, sig_a_.substr(0, sig_a_.size() - 1), message_, false, {}},
      {"empty message", a, sig_empty_, "", false, {}},
      {"legacy refused", a, sig_legacy_, message_, false, MinisignError::LegacySignature},
      {"legacy allowed", a, sig_legacy_, message_, true, {}},
      {"legacy allowed, changed message", a, sig_legacy_, changed(3), true,
       MinisignError::SignatureMismatch},
      {"another key's signature", a, sig_b_, message_, false, MinisignError::KeyIdMismatch},
      {"right key id, other public key", b_with_a_id, sig_a_, message_, false,
       MinisignError::SignatureMismatch},
      {"first message byte changed", a, sig_a_, changed(0), false, MinisignError::SignatureMismatch},
      {"NUL byte changed", a, sig_a_, changed(message_.size() - 2), false,
       MinisignError::SignatureMismatch},
      {"last message byte changed", a, sig_a_, changed(message_.size() - 1), false,
       MinisignError::SignatureMismatch},
      {"message cut short", a, sig_a_, message_.substr(0, message_.size() - 1), false,
       MinisignError::SignatureMismatch},
      {"message extended", a, sig_a_, message_ + "x", false, MinisignError::SignatureMismatch},
      {"pre-hashed relabelled legacy", a, with_blob(sig_a_, 1, set_alg("Ed")), message_, true,
       MinisignError::SignatureMismatch},
      {"legacy relabelled pre-hashed", a, with_blob(sig_legacy_, 1, set_alg("ED")), message_, false,
       MinisignError::SignatureMismatch},
      {"signature byte changed", a, with_blob(sig_a_, 1, flip_at(40)), message_, false,
       MinisignError::SignatureMismatch},
      {"key id byte changed", a, with_blob(sig_a_, 1, flip_at(2)), message_, false,
       MinisignError::KeyIdMismatch},
      {"trusted comment edited", a, with_line(sig_a_, 2, "trusted comment: file:manifest.json version:9.9.9"),
       message_, false, MinisignError::TrustedCommentMismatch},
      {"trusted comment with a trailing space", a,
       with_line(sig_a_, 2, fmt::format("trusted comment: {} ", kComment)), message_, false,
       MinisignError::TrustedCommentMismatch},
      {"trusted comment emptied", a, with_line(sig_a_, 2, "trusted comment: "), message_, false,
       MinisignError::TrustedCommentMismatch},
      {"global signature byte changed", a, with_blob(sig_a_, 3, flip_at(10)), message_, false,
       MinisignError::TrustedCommentMismatch},
      {"global signature of another file", a,
       with_line(sig_a_, 3, lines_of(sig_empty_).at(3)), message_, false,
       MinisignError::TrustedCommentMismatch},
  };
  for (const auto& c : cases) {
    // The file as written, and the same file in base64 as release descriptions carry it.
    for (const auto& [form, sig] : {std::pair{"", decode_signature(c.sig)},
                                    std::pair{" (base64)", decode_encoded_signature(base64(c.sig))}}) {
      // Altered rows must decode as well: their edits keep the format valid, so the rejection has
      // to come from verify.
      ASSERT_TRUE(sig) << c.name << form << ": " << error_text(sig.error());
      const auto got = verify(c.key, *sig, c.message, c.allow_legacy);
      if (!c.expected) {
        EXPECT_TRUE(got) << c.name << form << ": " << error_text(got.error());
      } else {
        ASSERT_FALSE(got) << c.name << form;
        // Comparing texts rather than enum values makes a failed expectation print readable
        // messages.
        EXPECT_EQ(error_text(got.error()), error_text(*c.expected)) << c.name << form;
      }
    }
  }
}

TEST_F(Minisign, ByteSpanMessageVerifiesLikeText) {
  const auto sig = decode_signature(sig_a_);
  ASSERT_TRUE(sig);
  const std::vector<std::uint8_t> bytes(message_.begin(), message_.end());
  EXPECT_TRUE(verify(key(pub_a_), *sig, std::span<const std::uint8_t>(bytes)));
  // The first four bytes are a true prefix of the signed message, and must be refused.
  EXPECT_FALSE(verify(key(pub_a_), *sig, std::span<const std::uint8_t>(bytes).first(4)));
}

TEST_F(Minisign, MalformedSignatureFiles) {
  const auto lines = lines_of(sig_a_);
  const auto blob = unbase64(lines[1]);
  const auto global = unbase64(lines[3]);
  auto damaged = lines[1];
  damaged[20] = '*';
  auto spaced = lines[1];
  spaced.insert(30, " ");
  const auto e = MinisignError::InvalidEncoding;
  const auto u = MinisignError::UnsupportedAlgorithm;
  // Signatures of 73, 74 and 75 bytes all encode to 100 characters, differing only in padding, so
  // the length has to be checked after decoding. The rows expecting u keep all 74 bytes and change
  // just the algorithm, which is matched with regard to case.
  struct Case {
    std::string name;
    std::string text;
    MinisignError expected;
  } cases[] = {
      {"empty", "", e},
      {"damaged base64 signature line", with_line(sig_a_, 1, damaged), e},
      {"signature line missing a character", with_line(sig_a_, 1, lines[1].substr(1)), e},
      {"signature line without padding", with_line(sig_a_, 1, lines[1].substr(0, lines[1].size() - 1)), e},
      {"space inside the signature line", with_line(sig_a_, 1, spaced), e},
      {"junk after the signature line's padding", with_line(sig_a_, 1, lines[1] + "#"), e},
      {"more base64 after the global signature", with_line(sig_a_, 3, lines[3] + "AAAA"), e},
      {"damaged global signature line", with_line(sig_a_, 3, "#" + lines[3].substr(1)), e},
      {"signature of 73 bytes", with_line(sig_a_, 1, base64(blob.substr(0, 73))), e},
      {"signature of 75 bytes", with_line(sig_a_, 1, base64(blob + "x")), e},
      {"global signature of 63 bytes", with_line(sig_a_, 3, base64(global.substr(0, 63))), e},
      {"global signature of 65 bytes", with_line(sig_a_, 3, base64(global + "x")), e},
      {"global signature line missing", join({lines[0], lines[1], lines[2]}), e},
      {"trusted comment and global signature missing", join({lines[0], lines[1]}), e},
      {"only the untrusted comment", lines[0] + "\n", e},
      {"untrusted comment missing", join({lines[1], lines[2], lines[3]}), e},
      {"untrusted comment without its prefix", with_line(sig_a_, 0, "signature from minisign"), e},
      {"trusted comment without its prefix", with_line(sig_a_, 2, std::string(kComment)), e},
      {"trusted comment prefix in other case", with_line(sig_a_, 2, "Trusted comment: x"), e},
      {"a fifth line", sig_a_ + "extra\n", e},
      {"blank line inside", join({lines[0], "", lines[1], lines[2], lines[3]}), e},
      {"oversized", lines[0] + std::string(kMinisignMaxTextSize, 'x') + "\n" + join({lines[1], lines[2], lines[3]}), e},
      {"unknown algorithm", with_blob(sig_a_, 1, [](std::string& b) { b.replace(0, 2, "XY"); }), u},
      {"algorithm in lower case", with_blob(sig_a_, 1, [](std::string& b) { b.replace(0, 2, "ed"); }), u},
  };
  for (const auto& c : cases) {
    const auto got = decode_signature(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(error_text(got.error()), error_text(c.expected)) << c.name;
    // The base64 wrapping is valid here, so the same error must come through from the text inside.
    const auto encoded = decode_encoded_signature(base64(c.text));
    ASSERT_FALSE(encoded) << c.name << " (base64)";
    EXPECT_EQ(error_text(encoded.error()), error_text(c.expected)) << c.name << " (base64)";
  }
  // Faults of the base64 form itself.
  const std::string encoded = base64(sig_a_);
  // White space around the encoded text is accepted; this also shows that the base text of the
  // faulty variants below is good.
  ASSERT_TRUE(decode_encoded_signature(" " + encoded + "\n"));
  // The oversized length is the base64 size of the largest allowed text, rounded up to whole
  // groups, plus one more group. For a limit of 10 bytes that would be 12 / 3 * 4 + 4 = 20
  // characters.
  for (const auto& [name, text] : std::initializer_list<std::pair<std::string, std::string>>{
           {"damaged", "*" + encoded.substr(1)},
           {"more base64 after it", encoded + "AAAA"},
           {"a character short", encoded.substr(0, encoded.size() - 1)},
           {"the file as written", sig_a_},
           {"oversized", std::string((kMinisignMaxTextSize + 2) / 3 * 4 + 4, 'A')},
       }) {
    const auto got = decode_encoded_signature(text);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(error_text(got.error()), error_text(MinisignError::InvalidEncoding)) << name;
  }
}

TEST_F(Minisign, MalformedPublicKeys) {
  const auto lines = lines_of(pub_a_);
  // 42 bytes: two for the algorithm, eight for the key id and 32 for the key. They encode to 56
  // characters without padding, and 41 bytes also take 56 but with one "=".
  const auto blob = unbase64(lines[1]);
  auto damaged = lines[1];
  damaged[10] = '!';
  const auto e = MinisignError::InvalidEncoding;
  const auto u = MinisignError::UnsupportedAlgorithm;
  using Decoder = zb::Result<MinisignPublicKey, MinisignError> (*)(std::string_view);
  // The three decoders share one signature, so a row can name the one it exercises through a plain
  // function pointer.
  const Decoder line = decode_public_key, file = decode_public_key_file,
                encoded = decode_encoded_public_key_file;
  // Keys carry the id "Ed" even when they verify pre-hashed signatures, so "ED", valid on a
  // signature, is an unsupported algorithm on a key.
  struct Case {
    std::string name;
    Decoder decode;
    std::string text;
    MinisignError expected;
  } cases[] = {
      {"empty line", line, "", e},
      {"damaged line", line, damaged, e},
      {"key of 41 bytes", line, base64(blob.substr(0, 41)), e},
      {"key of 43 bytes", line, base64(blob + "x"), e},
      {"space inside the line", line, lines[1].substr(0, 20) + " " + lines[1].substr(20), e},
      {"whole file as a line", line, pub_a_, e},
      {"pre-hashed id on a key", line, base64("ED" + blob.substr(2)), u},
      {"unknown id on a key", line, base64("Xx" + blob.substr(2)), u},
      {"bare line as a file", file, lines[1], e},
      {"file without its comment prefix", file, join({"minisign public key", lines[1]}), e},
      {"file with a third line", file, pub_a_ + lines[1] + "\n", e},
      {"file with a damaged key", file, join({lines[0], damaged}), e},
      {"encoded key line only", encoded, base64(lines[1]), e},
      {"encoded file, damaged", encoded, "*" + base64(pub_a_).substr(1), e},
      {"encoded file, more base64 after it", encoded, base64(pub_a_) + "AAAA", e},
      // Cut inside the key line: minisign writes the key id without leading
      // zeros, so a cut by a fixed count of base64 characters may remove only
      // the final line feed.
      {"encoded file, cut short", encoded, base64(pub_a_.substr(0, pub_a_.size() - 8)), e},
      {"plain file given as encoded", encoded, pub_a_, e},
      {"oversized encoded", encoded, std::string(kMinisignMaxTextSize + 4, 'A'), e},
  };
  for (const auto& c : cases) {
    const auto got = c.decode(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(error_text(got.error()), error_text(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace zb::common
