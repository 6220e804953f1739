#include "zb-patch/signing.hpp"

#include <fmt/format.h>

#include "common/minisign.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace zb::patch {

common::Url signature_url(const common::Url& manifest_url) {
  common::Url url = manifest_url;
  url.set_path(fmt::format("{}.minisig", manifest_url.path()));
  return url;
}

zb::Result<std::optional<std::string>, PatchError> fetch_optional(
    const common::HttpClient& client, const common::Url& url, std::uint64_t max_bytes,
    std::vector<const std::atomic<bool>*> cancel_flags) {
  common::HttpRequest request;
  request.url = url.href();
  request.cancel_flags = std::move(cancel_flags);

  // Only a 2xx body is wanted; a 404 or an error page is not read.
  auto answer = client.fetch(request, max_bytes, common::FetchBody::of_success_only);
  if (!answer) {
    const auto& error = answer.error();
    if (std::holds_alternative<common::Cancelled>(error)) return std::unexpected(PatchError::cancelled());
    if (std::holds_alternative<common::BodyTooLarge>(error)) {
      return std::unexpected(
          PatchError::http(fmt::format("{}: answer is larger than {} bytes", url.href(), max_bytes)));
    }
    return std::unexpected(download_error(std::get<common::HttpError>(error)));
  }
  const auto status = answer->head.status;
  if (status == 404) return std::optional<std::string>();
  if (status < 200 || status > 299) {
    return std::unexpected(
        PatchError::http(fmt::format("{}: HTTP {}", url.href(), common::status_text(status))));
  }
  std::string body = std::move(answer->body);
  return std::optional<std::string>(std::move(body));
}

zb::Result<void, PatchError> verify_manifest_signature(std::span<const std::uint8_t> message,
                                                       std::string_view signature_text,
                                                       std::span<const std::string> trusted_keys) {
  auto signature = common::decode_signature(signature_text);
  if (!signature) {
    return std::unexpected(PatchError::unverified(
        fmt::format("unreadable signature: {}", common::error_text(signature.error()))));
  }
  for (const auto& key_text : trusted_keys) {
    auto key = common::decode_public_key(key_text);
    if (!key) {
      return std::unexpected(
          PatchError::unverified(fmt::format("bad trusted key: {}", common::error_text(key.error()))));
    }
    // Legacy signatures stay refused: only the pre-hashed mode is trusted.
    if (common::verify(*key, *signature, message, /*allow_legacy=*/false)) return {};
  }
  return std::unexpected(PatchError::unverified("the signature does not match the launcher's key"));
}

}  // namespace zb::patch
