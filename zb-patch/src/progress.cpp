#include "zb-patch/progress.hpp"

#include "common/json_writer.hpp"
#include "zb-patch/summary.hpp"

namespace zb::patch {

std::string_view phase_text(PatchPhase phase) {
  switch (phase) {
    case PatchPhase::scanning: return "scanning";
    case PatchPhase::downloading: return "downloading";
    case PatchPhase::building: return "building";
    case PatchPhase::finalizing: return "finalizing";
  }
  return "scanning";
}

std::string to_json(const Progress& progress) {
  common::json::Writer out;
  out.begin_object();
  out.key("phase").string(phase_text(progress.phase));
  out.key("done").number(progress.done);
  out.key("total").number(progress.total);
  out.end_object();
  return std::move(out).take();
}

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
  return std::move(out).take();
}

}  // namespace zb::patch
