#pragma once
// The page files packed into the executable at build time: every file under
// ui/, Brotli-compressed, found by its key ("/index.html"); plus the policy
// hashes of the page script. Read-only; each lookup decompresses anew.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::app {

struct PackedFile {
  std::string_view path;  // "/fonts/eb-garamond.woff2"
  std::string_view data;  // a Brotli stream
};

enum class PolicyHashKind { script, style };
struct PolicyHash {
  PolicyHashKind kind;
  std::string_view text;  // "'sha256-…'"
};

class AssetTable {
 public:
  // The table the build packed (generated code).
  static const AssetTable& embedded();
  // Sorts the files by path. The views must outlive the table (the packed
  // table points into static data).
  AssetTable(std::vector<PackedFile> files, std::vector<PolicyHash> script_hashes);

  // The plain bytes, or none: an unknown path (compared byte for byte) or a
  // stream that does not decode.
  std::optional<std::string> lookup(std::string_view path) const;
  // The hashes that go with a page: the common ones (the page's own
  // inline-content hashes: none for our page).
  std::vector<PolicyHash> policy_hashes(std::string_view page_path) const;
  const std::vector<PackedFile>& files() const { return files_; }

 private:
  std::vector<PackedFile> files_;  // sorted by path
  std::vector<PolicyHash> script_hashes_;
};

}  // namespace zb::app
