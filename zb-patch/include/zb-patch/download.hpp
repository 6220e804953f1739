#pragma once
// One chunk's resumable download into its part file.
//
// Guarantees:
// - A partial download is continued only when the server answers 206 with a
//   Content-Range that begins "bytes {have}-"; any other 2xx starts it over.
// - What was received before a cancel or a failure stays in the `.part` file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/fetch_context.hpp"

namespace zb::patch {

// True when `value` is present and begins with "bytes {offset}-".
bool content_range_matches(std::optional<std::string_view> value, std::uint64_t offset);

// One attempt to bring the chunk at `url` into the part file `part_name` in
// the store ctx.chunks: continues a shorter part file where the server
// confirms it, starts over otherwise, and returns the BLAKE3 digest of the
// part file's whole content. A part file already `size` long is hashed
// without a request. Adds every body byte it writes to ctx.downloaded.
// Neither renames nor retries.
zb::Result<ChunkHash, PatchError> download_chunk(FetchContext& ctx, const common::Url& url,
                                                 const std::string& part_name, std::uint64_t size);

}  // namespace zb::patch
