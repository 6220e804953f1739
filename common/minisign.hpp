#pragma once
// Reading and checking minisign public keys and signature files.
// A message is accepted only when its signature was made by the given key
// (equal key ids and a valid Ed25519 signature over the message's BLAKE2b-512
// digest) and the trusted comment carries a valid global signature. Legacy
// signatures over the raw message are refused unless the caller allows them.
// Decoding checks the form only; nothing read from a signature file is
// trustworthy before `verify` succeeds. Every failure is a value with a display
// text. All functions are safe to call from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zb::common {

enum class MinisignError {
  InvalidEncoding,         // bad base64, wrong lengths, missing or malformed lines
  UnsupportedAlgorithm,    // an algorithm id other than "Ed" / "ED"
  LegacySignature,         // "Ed" signature while legacy is not allowed
  KeyIdMismatch,           // signed with a different key
  SignatureMismatch,       // the message signature does not verify
  TrustedCommentMismatch,  // the global signature does not verify
  CryptoUnavailable,       // the crypto library could not start
};

// The display text of a failure; never empty.
std::string_view error_text(MinisignError error);

inline constexpr std::size_t kMinisignKeyIdSize = 8;
// Texts longer than this are refused as invalid encoding before any decoding.
inline constexpr std::size_t kMinisignMaxTextSize = 64 * 1024;

using MinisignKeyId = std::array<std::uint8_t, kMinisignKeyIdSize>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  PreHashed,  // "ED": Ed25519 over BLAKE2b-512 of the message
  Legacy,     // "Ed": Ed25519 over the message itself
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::PreHashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: "; unverified until `verify` succeeds.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line: base64 of "Ed" | key id | Ed25519 key (56 characters).
// ASCII white space around it is ignored.
zb::Result<MinisignPublicKey, MinisignError> decode_public_key(std::string_view text);

// A public-key file: an "untrusted comment: " line, then the key line.
// LF or CRLF line ends; trailing white space after the key line is ignored.
zb::Result<MinisignPublicKey, MinisignError> decode_public_key_file(
    std::string_view text);

// The standard base64 form of a whole public-key file (as configured for
// self-update); ASCII white space around it is ignored.
zb::Result<MinisignPublicKey, MinisignError> decode_encoded_public_key_file(
    std::string_view text);

// A signature file of four lines: "untrusted comment: ...", base64 of
// algorithm | key id | signature, "trusted comment: ...", base64 of the global
// signature. LF or CRLF line ends; trailing white space after the last line is
// ignored. An unknown algorithm id fails with UnsupportedAlgorithm.
zb::Result<MinisignSignature, MinisignError> decode_signature(std::string_view text);

// The standard base64 form of a whole signature file (as release
// descriptions often carry it); ASCII white space around it is ignored.
zb::Result<MinisignSignature, MinisignError> decode_encoded_signature(std::string_view text);

// Checks `message` against `signature` with `key` and returns the now trusted
// comment. Order of checks: legacy refusal, key id, message signature, global
// signature.
zb::Result<std::string, MinisignError> verify(const MinisignPublicKey& key,
                                              const MinisignSignature& signature,
                                              std::span<const std::uint8_t> message,
                                              bool allow_legacy = false);
zb::Result<std::string, MinisignError> verify(const MinisignPublicKey& key,
                                              const MinisignSignature& signature,
                                              std::string_view message,
                                              bool allow_legacy = false);

}  // namespace zb::common
