#pragma once
// Removing the game from a list of install folders, one after another on
// the calling thread, going on after a folder fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zb::app {

struct UninstallSummary {
  std::uint64_t files_removed = 0;
  // Folders that held an installation and still exist: the game's own files
  // (settings, logs) are left in them.
  std::vector<std::filesystem::path> kept_folders;

  bool operator==(const UninstallSummary&) const = default;
};

struct FoldersUninstalled {
  // The folders whose uninstall succeeded, in input order.
  std::vector<std::string> processed;
  // The summary, or one "Could not uninstall the game from {}: {}" line per
  // failed folder, joined with "\n".
  zb::Result<UninstallSummary, std::string> outcome;
};

// The folders as the settings keep them: each path's bytes.
FoldersUninstalled uninstall_folders(const std::vector<std::string>& folders);

// {"files_removed":N,"kept_folders":[...]}; kInvalidUtf8Path for a folder
// whose path is not valid UTF-8.
zb::Result<std::string, std::string> serialize_uninstall_summary(const UninstallSummary& summary);

}  // namespace zb::app
