/*
 * Uninstalls the game from a list of folders and turns the collected result into the reply's JSON.
 * Each folder ends up either in the processed list or as an error line, and a failure does not
 * keep the later folders from their turn. The caller needs both halves of the result: the
 * processed folders even when the outcome is an error, and the summary for serializing when it is
 * not.
 */
#include "app/game/uninstall_folders.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/shared/install_dirs.hpp"
#include "app/shared/settings.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/uninstall.hpp"

namespace zb::app {

namespace {
constexpr std::string_view kCouldNotUninstall = "Could not uninstall the game from {}: {}";
}  // namespace

FoldersUninstalled uninstall_folders(const std::vector<std::string>& folders) {
  FoldersUninstalled result{{}, UninstallSummary{}};
  UninstallSummary summary;
  std::vector<std::string> errors;
  for (const auto& text : folders) {
    const std::filesystem::path folder(text);
    // Asked before the uninstall, which may change the answer; it decides below whether a folder
    // that remains counts as kept.
    const bool had_state = patch::has_state_dir(folder);
    auto outcome = patch::uninstall_game_files(folder);
    if (!outcome) {
      errors.push_back(fmt::format(fmt::runtime(kCouldNotUninstall), patch::display_path(folder),
                                   outcome.error().display()));
      continue;
    }
    summary.files_removed += outcome->files_removed;
    if (outcome->folder_gone) {
      // A "Zembrithal" folder the launcher made around the game goes too,
      // once nothing else is left in it.
      auto normal = folder.lexically_normal();
      if (!normal.has_filename()) normal = normal.parent_path();  // "Game/" names Game
      const auto parent = normal.parent_path();
      // The root is its own parent, hence the second test. rmdir removes only an empty directory,
      // so a parent with other content stays and the ignored result is no error.
      if (!parent.empty() && parent != normal && is_product_folder_name(parent.filename().native())) {
        ::rmdir(parent.c_str());
      }
    } else if (had_state) {
      summary.kept_folders.push_back(folder);
    }
    // The text as given, not the normalized path, so the caller can find the entry in its own list
    // again.
    result.processed.push_back(text);
  }
  if (errors.empty()) {
    result.outcome = std::move(summary);
  } else {
    // One failure replaces the whole summary, counts included.
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += errors[i];
    }
    result.outcome = std::unexpected(std::move(joined));
  }
  return result;
}

zb::Result<std::string, std::string> serialize_uninstall_summary(const UninstallSummary& summary) {
  common::json::Writer out;
  out.begin_object();
  out.key("files_removed").number(summary.files_removed);
  out.key("kept_folders").begin_array();
  for (const auto& folder : summary.kept_folders) {
    // A path may hold any bytes, but JSON text must be Unicode, so one such folder refuses the
    // whole reply.
    if (!common::is_valid_utf8(folder.native())) return std::unexpected(std::string(kInvalidUtf8Path));
    out.string(folder.native());
  }
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

}  // namespace zb::app
