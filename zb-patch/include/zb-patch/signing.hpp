#pragma once
// Where a release manifest's signature lies, fetching a file that may be
// absent, and the check of a manifest's exact bytes against trusted minisign
// keys. A manifest is trusted only after verify_manifest_signature succeeded
// over the bytes that were downloaded; nothing here parses the manifest.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

// The caps on what fetch_optional keeps in memory, so that an endless answer
// cannot exhaust it. A real manifest is far below its cap.
inline constexpr std::uint64_t kSignatureSizeLimit = 64 * 1024;
inline constexpr std::uint64_t kManifestSizeLimit = 256ull * 1024 * 1024;

// The manifest address with ".minisig" appended to its path; scheme, host,
// port, query and fragment stay, existing escapes are kept.
common::Url signature_url(const common::Url& manifest_url);

// GET of the address: the body for 2xx, none for 404, `Http` otherwise (a
// transfer failure through download_error, another status as "{}: HTTP {}",
// a body longer than `max_bytes` as "{}: answer is larger than {} bytes").
// `Cancelled` when a cancel flag is set while it waits.
zb::Result<std::optional<std::string>, PatchError> fetch_optional(
    const common::HttpClient& client, const common::Url& url, std::uint64_t max_bytes,
    std::vector<const std::atomic<bool>*> cancel_flags = {});

// Succeeds when one of the trusted keys (base64 key lines, tried in order)
// verifies the pre-hashed signature over the message; `Unverified` otherwise.
zb::Result<void, PatchError> verify_manifest_signature(std::span<const std::uint8_t> message,
                                                       std::string_view signature_text,
                                                       std::span<const std::string> trusted_keys);

}  // namespace zb::patch
