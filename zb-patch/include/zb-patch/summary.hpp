#pragma once
// The result of a successful patch run, as the patch command replies it.
#include <cstdint>
#include <string>

namespace zb::patch {

struct PatchSummary {
  std::string version;
  std::uint64_t files_checked = 0;
  std::uint64_t files_rebuilt = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_reused = 0;

  bool operator==(const PatchSummary&) const = default;
};

// {"version","files_checked","files_rebuilt","files_removed",
//  "chunks_downloaded","bytes_downloaded","bytes_reused"}, compact, in this order.
std::string to_json(const PatchSummary& summary);

}  // namespace zb::patch
