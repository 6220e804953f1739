#include "platform/folder_picker.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "common/text.hpp"

namespace zb::platform {
namespace {

// Shared by the waiting caller and the dialog on the GTK thread; lives on
// the caller's stack until `done`.
struct Pick {
  const FolderPickerRequest* request = nullptr;
  std::optional<std::filesystem::path> answer;  // written on the GTK thread before `done`
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    // NULL for a choice outside the local file system.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      pick->answer = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));  // on_destroy hands the answer over
}

// The one place the caller is released: after a response, and also when the
// dialog goes away without one (its parent window was destroyed).
void on_destroy(GtkWidget* dialog, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  g_signal_handlers_disconnect_by_data(dialog, pick);
  // Notified under the lock: the caller cannot return and drop `pick` before.
  std::lock_guard lock(pick->mutex);
  pick->done = true;
  pick->done_changed.notify_one();
}

gboolean show_dialog(gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  const FolderPickerRequest& request = *pick->request;
  GtkWindow* parent = request.parent_window != nullptr ? GTK_WINDOW(request.parent_window) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (parent != nullptr) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  if (request.start_folder)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start_folder->c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pick);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const FolderPickerRequest& request) {
  // Waiting here on the GTK thread itself would never end.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  Pick pick;
  pick.request = &request;
  // Always queued for the GTK thread: g_main_context_invoke would run the
  // dialog right here whenever no loop holds the default context.
  g_idle_add_full(G_PRIORITY_DEFAULT, show_dialog, &pick, nullptr);
  std::unique_lock lock(pick.mutex);
  pick.done_changed.wait(lock, [&] { return pick.done; });
  return std::move(pick.answer);
}

std::optional<std::filesystem::path> existing_start_folder(std::string_view current) {
  const std::string_view trimmed = common::trim_white_space(current);
  // A NUL would cut the path short at the system call.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path candidate(trimmed);
  while (true) {
    std::error_code error;
    if (std::filesystem::is_directory(candidate, error)) return candidate;  // links followed
    auto parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

}  // namespace zb::platform
