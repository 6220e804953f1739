/*
 * Turns an in-memory tree of paths and bytes into a manifest, or into an installed folder with its
 * record. manifest_of cuts and hashes the bytes with the engine's own functions. make_installed
 * has to write the files before it measures their stamps, since the record must describe the files
 * as they are on disk; the record itself is written last.
 */
#include "tests/support/engine_fixture.hpp"

#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/src/by_path.hpp"
#include "zb-patch/stamp.hpp"
#include <stdexcept>

namespace zb::testing {

zb::patch::Manifest manifest_of(const FileTree& files, std::string version, std::string launch,
                                const zb::patch::Chunking& chunking) {
  zb::patch::Manifest m;
  m.format = 1;
  m.version = std::move(version);
  // An empty tree has no first path to fall back on, so `launch` then stays empty.
  m.launch = launch.empty() && !files.empty() ? files.begin()->first : std::move(launch);
  m.chunking = chunking;
  m.chunk_base = std::string(zb::patch::kDefaultChunkBase);
  const auto cdc = zb::patch::FastCdc::create({chunking.min_size, chunking.avg_size, chunking.max_size}).value();
  for (const auto& [path, bytes] : files) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    zb::patch::FileEntry entry{bytes.size(), {}};
    for (const auto& extent : zb::patch::split_buffer(cdc, data)) {
      const auto hash = zb::patch::hash_bytes(data.subspan(extent.offset, extent.length));
      entry.chunks.push_back(hash);
      // Sizes are keyed by hash: two equal chunks, in one file or in two, share one size entry,
      // while `entry.chunks` still gets an item for each.
      m.chunk_sizes[hash] = extent.length;
    }
    m.files.emplace(path, std::move(entry));
  }
  return m;
}

void make_installed(const std::filesystem::path& folder, const FileTree& files, std::string version) {
  write_tree(folder, files);
  zb::patch::InstallState state{manifest_of(files, std::move(version)), {}};
  for (const auto& [path, bytes] : files) {
    // A file whose stamp cannot be measured is left out of `stamps` without an error, though the
    // manifest still names it.
    if (auto stamp = zb::patch::measure_stamp(folder / path)) state.stamps[path] = *stamp;
  }
  const auto state_dir = folder / zb::patch::kStateDirName;
  std::filesystem::create_directories(state_dir);
  if (!zb::patch::write_json_atomically(state_dir / zb::patch::kStateFileName, zb::patch::to_json(state))) {
    throw std::runtime_error("cannot write the install record");
  }
}

}  // namespace zb::testing
