#pragma once
// The native folder picker: a GTK file chooser for folders, shown on the GTK
// main thread while the caller's thread waits for the answer. Nothing is
// created or checked for writing; the answer is whatever local folder the
// player chose.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zb::platform {

struct FolderPickerRequest {
  std::string title;
  void* parent_window = nullptr;  // a GtkWindow*, or none
  std::optional<std::filesystem::path> start_folder;
};

// Runs the dialog on the GTK main loop's thread (which must be running) and
// blocks until the player answers. None when cancelled or closed, when no
// local folder path came back, or when called on the GTK thread itself.
std::optional<std::filesystem::path> pick_folder(const FolderPickerRequest& request);

// The picker's start folder for the text `current`: trimmed of white space,
// then that folder or its nearest ancestor that exists as a folder (links
// followed); none when there is none.
std::optional<std::filesystem::path> existing_start_folder(std::string_view current);

}  // namespace zb::platform
