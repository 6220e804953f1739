/*
 * Turns a progress report into the text of one JSON object, with the phase written as a lower-case
 * word.
 */
#include "zb-patch/progress.hpp"

#include "common/json_writer.hpp"

namespace zb::patch {

std::string_view phase_text(PatchPhase phase) {
  switch (phase) {
    case PatchPhase::scanning: return "scanning";
    case PatchPhase::downloading: return "downloading";
    case PatchPhase::building: return "building";
    case PatchPhase::finalizing: return "finalizing";
  }
  // Reached only by a value outside the listed phases, which is then reported as scanning.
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

}  // namespace zb::patch
