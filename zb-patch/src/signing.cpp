#include "zb-patch/signing.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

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

  std::uint16_t status = 0;
  std::string body;
  bool too_large = false;
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    status = head.status;
    // Only a 2xx body is wanted; a 404 or an error page is not read.
    if (status < 200 || status > 299) return common::Flow::stop;
    // Room for the announced body at once, so that a large manifest is not
    // copied again each time the text outgrows its room. Only a hint, held
    // to the cap: the body may still come shorter or longer.
    if (const auto length = head.header("Content-Length")) {
      std::uint64_t announced = 0;
      const auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (err == std::errc() && end == length->data() + length->size()) {
        body.reserve(static_cast<std::size_t>(std::min(announced, max_bytes)));
      }
    }
    return common::Flow::proceed;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    if (body.size() + piece.size() > max_bytes) {
      too_large = true;
      return common::Flow::stop;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return common::Flow::proceed;
  };

  auto outcome = client.send(request, handlers);
  if (!outcome) return std::unexpected(download_error(outcome.error()));
  if (outcome->end == common::TransferEnd::cancelled) return std::unexpected(PatchError::cancelled());
  if (too_large) {
    return std::unexpected(
        PatchError::http(fmt::format("{}: answer is larger than {} bytes", url.href(), max_bytes)));
  }
  if (status == 404) return std::optional<std::string>();
  if (status < 200 || status > 299) {
    return std::unexpected(
        PatchError::http(fmt::format("{}: HTTP {}", url.href(), common::status_text(status))));
  }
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
