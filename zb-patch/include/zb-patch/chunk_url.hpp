#pragma once
// Where a chunk lies on the patch server: its path relative to the chunk
// folder, and its full address from the manifest's own address and its
// `chunk_base`. Only the URL parser can make chunk_url fail, and then it is
// `Manifest` "chunk_base {quoted base}: {parser text}"; nothing is fetched.
#include <expected>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"

namespace zb::patch {

// "3f/3f…": the first two hex digits, a slash and all 64.
std::string chunk_url_path(const ChunkHash& hash);

// The chunk base (a "/" added when it is empty or lacks one) resolved against
// the manifest address, then chunk_url_path resolved against that.
zb::Result<common::Url, PatchError> chunk_url(const common::Url& manifest_url, std::string_view chunk_base,
                                              const ChunkHash& hash);

}  // namespace zb::patch
