#pragma once
// Manifests for engine tests made in memory with the engine's own chunker:
// a manifest here always passes the manifest rules. (Releases made outside
// the engine: patch_release.hpp.)
#include <filesystem>
#include <string>

#include "tests/support/patch_release.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::testing {

// Small chunks, so that a few KB make many of them.
inline const zb::patch::Chunking kSmallChunking{"fastcdc-v2020", 64, 256, 1024};

// `launch` defaults to the first path of the tree.
zb::patch::Manifest manifest_of(const FileTree& files, std::string version = "1.0.0", std::string launch = {},
                                const zb::patch::Chunking& chunking = kSmallChunking);

// An installed game without the engine's help: the files, and an install
// record that names them with their stamps, in `folder`.
void make_installed(const std::filesystem::path& folder, const FileTree& files, std::string version = "1.0.0");

}  // namespace zb::testing
