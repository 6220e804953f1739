#include "zb-patch/record_write.hpp"

#include <utility>

#include "common/atomic_file.hpp"
#include "common/result.hpp"
#include "write_whole.hpp"

namespace zb::patch {

namespace {

std::string_view context(common::ReplaceStep step) {
  switch (step) {
    case common::ReplaceStep::creating: return kCreating;
    case common::ReplaceStep::writing: return kWriting;
    case common::ReplaceStep::syncing: return kSyncing;
    case common::ReplaceStep::replacing: return kReplacing;
  }
  return kWriting;
}

}  // namespace

zb::Result<void, PatchError> write_json_atomically(const std::filesystem::path& record_path,
                                                   std::string_view json) {
  // The fixed temporary name is the one earlier versions and peers know to
  // skip when they read the records.
  auto temp_path = record_path;
  temp_path.replace_extension("json.tmp");
  const common::ReplacePolicy policy{
      .temp_name = temp_path.filename().native(), .links = common::ReplaceLinks::entry, .keep_mode = false,
      .new_mode = 0666};
  auto written = common::replace_file_atomically(record_path, json, policy);
  if (written) return {};
  auto& e = written.error();
  if (e.error == common::kWroteNothing) {
    return std::unexpected(io_error(context(e.step), e.path, wrote_nothing_error()));
  }
  return std::unexpected(io_error(context(e.step), e.path, e.error));
}

}  // namespace zb::patch
