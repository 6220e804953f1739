#pragma once
// The chunk store: one file per chunk in the chunks folder, named by its
// hash, and the plan of which needed chunks must still be downloaded. The
// store is worked on through the folder a run opened; the paths are for
// messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// chunks_dir/<64 hex>
std::filesystem::path chunk_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);
// chunks_dir/<64 hex>.part
std::filesystem::path chunk_part_path(const std::filesystem::path& chunks_dir, const ChunkHash& hash);
// The names of both in the store: <64 hex> and <64 hex>.part.
std::string chunk_name(const ChunkHash& hash);
std::string chunk_part_name(const ChunkHash& hash);

// Feeds the whole content of the store file `name` to `hasher`, read in
// pieces so that memory stays bounded; the error of a failed open or read (the
// hasher then holds a prefix). Only a regular file is read: a link is refused
// (ELOOP), a folder is EISDIR, and a pipe never makes it wait for a writer.
zb::Result<void, IoError> hash_file_into(const OpenFolder& chunks, const std::string& name, Hasher& hasher);

// A store file's length from its own metadata; 0 when it cannot be had or
// the name is anything but a regular file (a link, a pipe, a folder), which is
// no file of the store's.
std::uint64_t file_length_or_zero(const OpenFolder& chunks, const std::string& name);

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
zb::Result<DownloadPlan, PatchError> plan_downloads(const OpenFolder& chunks,
                                                    const Manifest& manifest,
                                                    const std::vector<ChunkHash>& needed);

}  // namespace zb::patch
