/*
 * Decodes minisign keys and signatures from text into fixed-size structs and checks messages
 * against them with libsodium. The encoded decoders remove one base64 layer and hand the result to
 * the file decoders, which split it into lines and decode the binary blobs. Those blobs start with
 * a two-byte algorithm id and the key id, followed by the key or signature. Decoding proves
 * nothing about origin; verify does that, and returns the trusted comment only after both
 * signatures hold.
 */
#include "common/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace zb::common {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPreHashedAlgorithm = "ED";

constexpr std::size_t kAlgorithmSize = 2;
// 2 + 8 + 32 = 42 bytes, which is 56 base64 characters without padding.
constexpr std::size_t kKeyBlobSize = kAlgorithmSize + kMinisignKeyIdSize + 32;
// 2 + 8 + 64 = 74 bytes, which is 100 base64 characters, the last one padding.
constexpr std::size_t kSignatureBlobSize = kAlgorithmSize + kMinisignKeyIdSize + 64;

// libsodium reads keys and signatures through bare pointers, so the array sizes written as 32 and
// 64 must match its own.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

// sodium_init gives 0 on the first success and 1 when it was already initialised, so both count as
// ready. A failure is kept too and not tried again.
bool crypto_ready() {
  // Magic static: sodium_init runs once even when threads race here.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at LF, drops one CR before each LF, and drops trailing lines that
// are only white space, so a final newline or an editor's blank line is fine.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    // The trusted comment is signed without its line end, so a CR left on it would break the
    // global signature. A CR with no LF after it stays in the line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  while (!lines.empty() && trim_ascii(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Decodes padded standard base64 into exactly out.size() bytes; anything
// else (stray characters, other lengths) is refused.
bool decode_base64_exact(std::string_view b64, std::span<std::uint8_t> out) {
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, sodium_base642bin stops at a stray character and still returns 0, so
  // only end shows that the whole text was read. The written count catches a text that is too
  // short; one that is too long already fails above.
  return end == b64.data() + b64.size() && written == out.size();
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view b64) {
  // Three bytes for each full group of four characters, plus three spare, so the buffer is never
  // empty. 56 characters get 45 bytes, of which 42 are written and kept by the resize. Empty input
  // gives an empty vector, not a failure.
  std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(written);
  return out;
}

// Needs a blob of at least two bytes, and the view is valid only as long as that blob.
std::string_view algorithm_of(std::span<const std::uint8_t> blob) {
  return {reinterpret_cast<const char*>(blob.data()), kAlgorithmSize};
}

zb::Result<void, MinisignError> check_size(std::string_view text) {
  if (text.size() > kMinisignMaxTextSize) return std::unexpected(MinisignError::InvalidEncoding);
  if (!crypto_ready()) return std::unexpected(MinisignError::CryptoUnavailable);
  return {};
}

}  // namespace

std::string_view error_text(MinisignError error) {
  // There is no default case, so a compiler can warn about an enumerator without a text; the
  // return after the switch is for values outside the enum.
  switch (error) {
    case MinisignError::InvalidEncoding:
      return "Invalid encoding in minisign data";
    case MinisignError::UnsupportedAlgorithm:
      return "This signature algorithm is not supported by this implementation";
    case MinisignError::LegacySignature:
      return "Legacy signatures are not accepted";
    case MinisignError::KeyIdMismatch:
      return "The signature was made with a different key";
    case MinisignError::SignatureMismatch:
      return "Signature verification failed";
    case MinisignError::TrustedCommentMismatch:
      return "Trusted comment verification failed";
    case MinisignError::CryptoUnavailable:
      return "The signature library could not be initialised";
  }
  return "Unknown minisign error";
}

zb::Result<MinisignPublicKey, MinisignError> decode_public_key(std::string_view text) {
  if (auto ok = check_size(text); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, kKeyBlobSize> blob{};
  if (!decode_base64_exact(trim_ascii(text), blob))
    return std::unexpected(MinisignError::InvalidEncoding);
  if (algorithm_of(blob) != kKeyAlgorithm)
    return std::unexpected(MinisignError::UnsupportedAlgorithm);
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key.
  auto at = blob.begin() + kAlgorithmSize;
  std::copy_n(at, key.key_id.size(), key.key_id.begin());
  std::copy_n(at + key.key_id.size(), key.key.size(), key.key.begin());
  return key;
}

zb::Result<MinisignPublicKey, MinisignError> decode_public_key_file(std::string_view text) {
  if (auto ok = check_size(text); !ok) return std::unexpected(ok.error());
  const auto lines = split_lines(text);
  // Blank lines at the end are already gone, but one between the two lines counts and is refused.
  // The comment's text is not kept.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(MinisignError::InvalidEncoding);
  return decode_public_key(lines[1]);
}

zb::Result<MinisignPublicKey, MinisignError> decode_encoded_public_key_file(
    std::string_view text) {
  if (auto ok = check_size(text); !ok) return std::unexpected(ok.error());
  // file owns the bytes that the view below looks at. The decoded key holds copies, so it may
  // outlive them.
  const auto file = decode_base64(trim_ascii(text));
  if (!file) return std::unexpected(MinisignError::InvalidEncoding);
  return decode_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

zb::Result<MinisignSignature, MinisignError> decode_signature(std::string_view text) {
  if (auto ok = check_size(text); !ok) return std::unexpected(ok.error());
  const auto lines = split_lines(text);
  // The prefixes include their final space, so a trusted comment line without it is refused even
  // when the comment is empty.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(MinisignError::InvalidEncoding);

  std::array<std::uint8_t, kSignatureBlobSize> blob{};
  MinisignSignature sig;
  if (!decode_base64_exact(trim_ascii(lines[1]), blob) ||
      !decode_base64_exact(trim_ascii(lines[3]), sig.global_signature))
    return std::unexpected(MinisignError::InvalidEncoding);

  // The two ids differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  const auto algorithm = algorithm_of(blob);
  if (algorithm == kPreHashedAlgorithm)
    sig.algorithm = MinisignAlgorithm::PreHashed;
  else if (algorithm == kLegacyAlgorithm)
    sig.algorithm = MinisignAlgorithm::Legacy;
  else
    return std::unexpected(MinisignError::UnsupportedAlgorithm);

  // Bytes 2 to 9 are the key id and bytes 10 to 73 the signature. The trusted comment is copied as
  // well, so sig does not depend on text, which decode_encoded_signature needs because its buffer
  // ends with the call.
  auto at = blob.begin() + kAlgorithmSize;
  std::copy_n(at, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(at + sig.key_id.size(), sig.signature.size(), sig.signature.begin());
  // Signed as it stands: the text after the prefix, white space included.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return sig;
}

zb::Result<MinisignSignature, MinisignError> decode_encoded_signature(std::string_view text) {
  // Trimmed first, so outer white space does not count towards the limit. A file of 65536 bytes
  // takes 87384 base64 characters, and 87384 / 4 * 3 is 65538, which is why the limit adds 2.
  const std::string_view b64 = trim_ascii(text);
  // Longer than the base64 of any file decode_signature takes; the limit is
  // the decoded file's, which decode_signature checks.
  if (b64.size() / 4 * 3 > kMinisignMaxTextSize + 2) return std::unexpected(MinisignError::InvalidEncoding);
  const auto file = decode_base64(b64);
  if (!file) return std::unexpected(MinisignError::InvalidEncoding);
  return decode_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

zb::Result<std::string, MinisignError> verify(const MinisignPublicKey& key,
                                              const MinisignSignature& signature,
                                              std::span<const std::uint8_t> message,
                                              bool allow_legacy) {
  if (!crypto_ready()) return std::unexpected(MinisignError::CryptoUnavailable);
  const bool legacy = signature.algorithm == MinisignAlgorithm::Legacy;
  if (legacy && !allow_legacy) return std::unexpected(MinisignError::LegacySignature);
  // An equal key id proves nothing by itself; it only tells a wrong key apart from a bad
  // signature.
  if (signature.key_id != key.key_id) return std::unexpected(MinisignError::KeyIdMismatch);

  int rc;
  if (legacy) {
    rc = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                     key.key.data());
  } else {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // The digest length is a parameter of BLAKE2b, so a shorter output would be a different hash
    // and not a prefix of this one. No key is used.
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected(MinisignError::SignatureMismatch);

  // The global signature covers the 64 signature bytes followed by the comment, with nothing
  // between them. This ties the comment to this one signature, so a comment taken from another
  // file fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(MinisignError::TrustedCommentMismatch);
  return signature.trusted_comment;
}

zb::Result<std::string, MinisignError> verify(const MinisignPublicKey& key,
                                              const MinisignSignature& signature,
                                              std::string_view message, bool allow_legacy) {
  return verify(key, signature,
                std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                allow_legacy);
}

}  // namespace zb::common
