#pragma once
// The shape of the releases the benchmarks make: the same paths and manifest
// head, so that the manifest benchmark reads what the patch run benchmark
// installs.
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "zb-patch/manifest.hpp"

namespace zb::bench {

// The relative path of file `i` of a bench release.
inline std::string release_path(std::size_t i) {
  return i == 0 ? "bin/game" : fmt::format("paks/{:03}/data{:05}.pak", i % 97, i);
}

// A bench release's manifest before its files and chunks.
inline patch::Manifest release_manifest(const patch::Chunking& chunking) {
  patch::Manifest m;
  m.format = 1;
  m.version = "1.0.0";
  m.launch = "bin/game";
  m.chunking = chunking;
  m.chunk_base = std::string(patch::kDefaultChunkBase);
  return m;
}

}  // namespace zb::bench
