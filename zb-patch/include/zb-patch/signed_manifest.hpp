#pragma once
// A release manifest fetched with its signature and trusted only once the
// signature checks out: the one gate before the engine sees a manifest.
// Guarantees: the signature is fetched only after the manifest arrived, and
// the manifest returned is parsed from the very bytes that were verified and
// has passed validate_manifest. The manifest's version is not compared with
// anything here.
#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/valid_manifest.hpp"

namespace zb::patch {

// The manifest at `manifest_url` once one of `trusted_keys` verified it.
// A missing manifest is `Http` ("{}: HTTP 404 Not Found"), a missing or
// non-UTF-8 signature `Unverified` ("{} is missing", "unreadable
// signature"); fetch, signature and parse errors pass through as they are.
// `Cancelled` when a cancel flag is set while a fetch waits.
zb::Result<ValidManifest, PatchError> fetch_signed_manifest(const common::HttpClient& client,
                                                            const common::Url& manifest_url,
                                                            std::span<const std::string> trusted_keys,
                                                            std::vector<const std::atomic<bool>*> cancel_flags = {});

}  // namespace zb::patch
