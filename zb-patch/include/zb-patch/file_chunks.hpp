#pragma once
// Cutting one file on disk into the manifest's chunks and hashing them, as
// the scan and the uninstall compare files with their manifest entries, and
// the saved-data rule both apply.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

// True when one "/"-separated component is "saved" in any ASCII letter case:
// the player's own data, which is never removed unless it is as installed.
bool is_saved_data(std::string_view relative_path) noexcept;

// The install folder joined with a manifest path ("/" inside it kept).
std::filesystem::path full_path(const std::filesystem::path& root, std::string_view relative_path);

struct FileChunk {
  ChunkHash hash;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  bool operator==(const FileChunk&) const = default;
};

// Reads a regular file already open for reading at its start once to its
// end and returns its chunks in order; `path` names it in errors. Io
// "reading" with the path; `Manifest` "unsupported chunking {debug}" when the
// parameters cannot be cut with; after every chunk its length is added to
// `done` (when given) and then the cancel flag (when given) is read:
// `Cancelled`.
zb::Result<std::vector<FileChunk>, PatchError> chunk_open_file(int fd, const std::filesystem::path& path,
                                                               const Chunking& chunking,
                                                               std::atomic<std::uint64_t>* done = nullptr,
                                                               const common::CancelFlag* cancel = nullptr);

// The same chunks as chunk_open_file gives, when `recorded` (a list from the
// start of the file, as an install record names it) holds the cuts the
// chunker made in the bytes that hash to them: the file is first hashed along
// those chunks, and one that still holds them all, and nothing after, is read
// once and never cut. From the first chunk that differs, or inside which the
// file ends, or after which it goes on, the file is cut with the chunker,
// from the start of the chunk before (a cut depends on the byte after it),
// so at most two chunks are read twice. Errors and cancel as in
// chunk_open_file; `done` grows by each byte once.
zb::Result<std::vector<FileChunk>, PatchError> chunk_open_file_along(int fd, const std::filesystem::path& path,
                                                                     const Chunking& chunking,
                                                                     std::span<const FileChunk> recorded,
                                                                     std::atomic<std::uint64_t>* done = nullptr,
                                                                     const common::CancelFlag* cancel = nullptr);

// True when the chunk hashes equal `expected`, in count and order.
bool same_chunks(const std::vector<FileChunk>& chunks, const std::vector<ChunkHash>& expected) noexcept;

}  // namespace zb::patch
