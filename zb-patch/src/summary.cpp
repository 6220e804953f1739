/*
 * Writes a patch run's totals as a single JSON object, its keys in the order of the calls.
 */
#include "zb-patch/summary.hpp"

#include "common/json_writer.hpp"

namespace zb::patch {

std::string to_json(const PatchSummary& s) {
  common::json::Writer out;
  out.begin_object();
  out.key("version").string(s.version);
  out.key("files_checked").number(s.files_checked);
  out.key("files_rebuilt").number(s.files_rebuilt);
  out.key("files_removed").number(s.files_removed);
  out.key("chunks_downloaded").number(s.chunks_downloaded);
  out.key("bytes_downloaded").number(s.bytes_downloaded);
  out.key("bytes_reused").number(s.bytes_reused);
  out.end_object();
  // Called on an rvalue, so the writer is done with here.
  return std::move(out).take();
}

}  // namespace zb::patch
