#pragma once
// The chunk store: one file per chunk in the chunks folder, named by its
// hash, and the plan of which needed chunks must still be downloaded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// chunks_dir/<64 hex>
std::filesystem::path chunk_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);
// chunks_dir/<64 hex>.part
std::filesystem::path chunk_part_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);

// Feeds a store file's whole content to `hasher`, read in pieces so that
// memory stays bounded; the error of a failed open or read (the hasher then
// holds a prefix). Only a regular file is read: a final link is refused
// (ELOOP), a folder is EISDIR, and a pipe never makes it wait for a writer.
zb::Result<void, IoError> hash_file_into(const std::filesystem::path& path, Hasher& hasher);

// A store file's length from its own metadata; 0 when it cannot be had or
// the name is anything but a regular file (a link, a pipe, a folder), which is
// no file of the store's.
std::uint64_t file_length_or_zero(const std::filesystem::path& path);

struct DownloadPlan {
  std::vector<ChunkHash> to_fetch;  // in the order of the needed list
  std::uint64_t total_bytes = 0;    // still to receive, part files counted

  bool operator==(const DownloadPlan&) const = default;
};

// For each needed chunk in order: a stored chunk file that hashes to its name
// is kept; one that does not, or has another length, is deleted unread, and so
// is a link or any other entry that is no regular file or folder (a failed
// deletion is Io "removing"); every other chunk is listed with its size less
// its part file's length.
// `Manifest` "no size for chunk {}" for a chunk missing from chunk_sizes.
zb::Result<DownloadPlan, PatchError> plan_downloads(const std::filesystem::path& chunks_dir,
                                                    const Manifest& manifest,
                                                    const std::vector<ChunkHash>& needed);

}  // namespace zb::patch
