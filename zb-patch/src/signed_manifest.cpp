#include "zb-patch/signed_manifest.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/text.hpp"
#include "zb-patch/signing.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kHttpStatus = "{}: HTTP {}";
constexpr std::string_view kSignatureMissing = "{} is missing";
constexpr std::string_view kUnreadableSignature = "unreadable signature";

}  // namespace

zb::Result<ValidManifest, PatchError> fetch_signed_manifest(const common::HttpClient& client,
                                                            const common::Url& manifest_url,
                                                            std::span<const std::string> trusted_keys,
                                                            std::vector<const std::atomic<bool>*> cancel_flags) {
  auto manifest_bytes = fetch_optional(client, manifest_url, kManifestSizeLimit, cancel_flags);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  if (!*manifest_bytes) {
    return std::unexpected(
        PatchError::http(fmt::format(fmt::runtime(kHttpStatus), manifest_url.href(), common::status_text(404))));
  }
  // Only once the manifest is here: the two are never fetched at once.
  const common::Url sig_url = signature_url(manifest_url);
  auto signature = fetch_optional(client, sig_url, kSignatureSizeLimit, std::move(cancel_flags));
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (!*signature) {
    return std::unexpected(PatchError::unverified(fmt::format(fmt::runtime(kSignatureMissing), sig_url.href())));
  }
  if (!common::is_valid_utf8(**signature)) {
    return std::unexpected(PatchError::unverified(std::string(kUnreadableSignature)));
  }
  const std::string& bytes = **manifest_bytes;
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto verified = verify_manifest_signature(message, **signature, trusted_keys); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The very bytes whose signature was checked, let go of before the rules
  // are checked so that the text and the manifest are never held along with
  // the checks' own memory; the rules are checked here and nowhere else in
  // the run.
  auto manifest = read_manifest_document(bytes);
  manifest_bytes->reset();
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ValidManifest::validated(std::move(*manifest));
}

}  // namespace zb::patch
