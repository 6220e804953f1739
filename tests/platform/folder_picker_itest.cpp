// The folder picker on a real GTK display: Xvfb started by this program, the
// GTK main loop on the test's thread, pick_folder called from another thread
// and the dialog answered the way a player would.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_picker.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/webdriver.hpp"

namespace zb::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- existing_start_folder ----

TEST(ExistingStartFolder, NearestExistingFolderOfTheTrimmedText) {
  testing::OwnedFolder dir(testing::make_temp_dir("start-folder"));
  const fs::path t = dir.path();
  fs::create_directories(t / "games");
  testing::write_file(t / "file.txt", "x");
  fs::create_directory_symlink(t / "games", t / "link");
  // The link itself exists but its target does not, so it has to count as missing and the search
  // goes on to its parent.
  fs::create_directory_symlink(t / "missing", t / "dangling");
  const std::string s = t.string();
  struct Case {
    std::string current;
    std::optional<fs::path> expected;
  };
  // An absolute path can always fall back as far as "/", but a relative one gives none instead of
  // the working folder. In the last case the length of 9 keeps the text beyond the NUL; a cut
  // there would wrongly find the games folder.
  const std::vector<Case> cases{
      {s + "/games", t / "games"},
      {"  " + s + "/games \t\n", t / "games"},
      // U+00A0 and U+2003 are Unicode white space too.
      {"\u00a0" + s + "/games\u2003", t / "games"},
      {s + "/games/New/Deep", t / "games"},
      {s + "/file.txt", t},
      {s + "/file.txt/inside", t},
      {s + "/link", t / "link"},
      {s + "/link/new", t / "link"},
      {s + "/dangling", t},
      {s + "/dangling/deeper", t},
      {"/no-such-root-folder/a/b", fs::path("/")},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"no-such-relative-folder/deeper", std::nullopt},
      {s + std::string("/games\0/x", 9), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(existing_start_folder(c.current), c.expected) << c.current;
}

// ---- the dialog ----

using testing::webdriver::VirtualDisplay;

class FolderPicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite, because GTK is initialised once per process and stays tied to
    // the display it opened. The environment has to be complete before gtk_init_check, which reads
    // it.
    home_ = new testing::OwnedFolder(testing::make_temp_dir("picker-home"));
    display_ = new VirtualDisplay(VirtualDisplay::start());
    // GTK keeps its recent files and settings under HOME; no accessibility
    // bus and no desktop settings daemon here.
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << display_->name();
  }
  static void TearDownTestSuite() {
    // Both pointers start as null, so this also works when the set-up stopped early.
    delete display_;
    delete home_;
  }

  void SetUp() override { folder_.emplace(testing::make_temp_dir("picker")); }
  void TearDown() override { folder_.reset(); }
  const fs::path& dir() const { return folder_->path(); }

  // Gives the visible file chooser dialog or null, which also serves to show that no dialog is
  // left. Freeing the list does not free the widgets, which still belong to GTK. Must run on the
  // GTK thread.
  static GtkWidget* open_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
  }

  // Runs GTK on this thread until `ready` or the time is up.
  static bool run_gtk_until(const std::function<bool()>& ready) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    // The condition is tested before the time, so one that already holds succeeds without running
    // GTK at all.
    while (!ready()) {
      if (Clock::now() > give_up) return false;
      // Does not block, because the condition may depend on the pick_folder thread, whose
      // finishing need not wake the main loop. The short sleep applies only when GTK had nothing
      // to do.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The waiting pick_folder thread could never be joined.
  [[noreturn]] static void abandon(const char* why) {
    std::fprintf(stderr, "%s: %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(), why);
    // Leaves without running destructors. Destroying the future from std::async would wait for its
    // thread, and so hang for as long as pick_folder does.
    std::_Exit(1);
  }

  // Calls pick_folder on a thread of its own, hands the dialog to `answer`
  // once it shows, and gives what pick_folder returned.
  static std::optional<fs::path> pick(const FolderPickerRequest& request,
                                      const std::function<void(GtkWidget*)>& answer) {
    // The lambda refers to request, which stays alive because this function does not return before
    // the thread is done. The call needs its own thread, as this one must keep running GTK to show
    // the dialog.
    auto result = std::async(std::launch::async, [&] { return pick_folder(request); });
    // A wait of zero seconds only asks whether the result is there; a real wait would stop the GTK
    // loop that pick_folder depends on.
    const auto finished = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    GtkWidget* dialog = nullptr;
    if (!run_gtk_until([&] { return (dialog = open_dialog()) != nullptr; }))
      abandon("no folder dialog appeared");
    answer(dialog);
    if (!run_gtk_until(finished)) abandon("pick_folder did not return after the answer");
    // The dialog is gone once the caller has its answer.
    EXPECT_EQ(open_dialog(), nullptr);
    return result.get();
  }

  // Takes over a string that GTK allocated and frees it, so callers need no clean-up. Null becomes
  // an empty string, which the waiting loops below read as not ready yet.
  static std::string owned_text(gchar* text) {
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
  }
  // The chooser loads folders in the background: these are empty until then.
  static std::string current_folder(GtkWidget* dialog) {
    // The result of the wait is ignored on purpose: after a timeout the caller's expectation fails
    // on the value itself and shows it.
    run_gtk_until([&] { return !owned_text(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))).empty(); });
    return owned_text(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
  }
  static std::string chosen_name(GtkWidget* dialog, const fs::path& expected) {
    // Waits for the expected name, not just for any name, since the chooser may still report an
    // earlier folder. After a timeout it returns whatever is there, for the caller to compare.
    run_gtk_until([&] { return owned_text(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) == expected; });
    return owned_text(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  }

  static inline testing::OwnedFolder* home_ = nullptr;
  static inline VirtualDisplay* display_ = nullptr;
  // Optional so that SetUp can make a new folder for each test and TearDown can drop it.
  std::optional<testing::OwnedFolder> folder_;
};

TEST_F(FolderPicker, ShowsAFolderChooserWithTitleParentStartFolderAndButtons) {
  fs::create_directories(dir() / "start");
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  const FolderPickerRequest request{"Where should Zembrithal be installed?", parent, dir() / "start"};
  auto answer = pick(request, [&](GtkWidget* dialog) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Where should Zembrithal be installed?");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(current_folder(dialog), (dir() / "start").string());
    GtkWidget* select = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Expectations are used here instead of assertions, because the callback has to reach the
    // response at its end. Returning early would leave the dialog open until pick gives up and
    // ends the process. The labels are read only when both buttons exist.
    EXPECT_TRUE(GTK_IS_BUTTON(select) && GTK_IS_BUTTON(cancel));
    if (GTK_IS_BUTTON(select) && GTK_IS_BUTTON(cancel)) {
      // The underscore marks the mnemonic letter and is part of the label text that GTK returns.
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(select)), "_Select");
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "_Cancel");
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(answer, std::nullopt);
  gtk_widget_destroy(parent);
}

TEST_F(FolderPicker, WithoutParentOrStartFolderTheDialogStandsAlone) {
  auto answer = pick({"Pick", nullptr, std::nullopt}, [&](GtkWidget* dialog) {
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(answer, std::nullopt);
}

TEST_F(FolderPicker, AnswerOtherThanSelectIsNone) {
  for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_CLOSE}) {
    SCOPED_TRACE(response);
    // A start folder is given, so the dialog has a folder it could return; none must therefore
    // come from the response.
    auto answer = pick({"Pick", nullptr, dir()}, [&](GtkWidget* dialog) {
      gtk_dialog_response(GTK_DIALOG(dialog), response);
    });
    EXPECT_EQ(answer, std::nullopt);
  }
}

TEST_F(FolderPicker, SelectGivesTheChosenFolder) {
  // The spaces and the non-ASCII letter check that the name survives the way through GTK's strings
  // and back into a path.
  const fs::path chosen = dir() / "Spiele für Zembrithal";
  fs::create_directories(chosen);
  auto answer = pick({"Pick", nullptr, dir()}, [&](GtkWidget* dialog) {
    EXPECT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str()));
    // Has to be waited for before the response, as the folder change takes effect in the
    // background and an early answer could give the old folder.
    EXPECT_EQ(chosen_name(dialog, chosen), chosen.string());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(answer, chosen);
}

TEST_F(FolderPicker, SelectGivesTheFolderSelectedInTheList) {
  fs::create_directories(dir() / "one");
  fs::create_directories(dir() / "two");
  auto answer = pick({"Pick", nullptr, dir()}, [&](GtkWidget* dialog) {
    // The shown folder stays dir() and only the entry is selected, so the result tells the
    // selection apart from the folder being viewed.
    EXPECT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (dir() / "two").c_str()));
    EXPECT_EQ(chosen_name(dialog, dir() / "two"), (dir() / "two").string());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(answer, dir() / "two");
}

TEST_F(FolderPicker, ParentWindowClosedWhileOpenIsNone) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  // No response is sent; destroying the parent alone has to end the call. This also releases the
  // parent, so the test does not destroy it again.
  auto answer = pick({"Pick", parent, dir()}, [&](GtkWidget*) { gtk_widget_destroy(parent); });
  EXPECT_EQ(answer, std::nullopt);
}

TEST_F(FolderPicker, CalledOnTheGtkThreadItselfIsNoneWithoutDialog) {
  struct Call {
    bool ran = false;
    // Starts with a value that pick_folder would not give, so none at the end can only come from
    // the call.
    std::optional<fs::path> answer = fs::path("unset");
  } call;
  // The idle callback runs inside the main loop on this thread. It is a plain function pointer and
  // cannot capture, so the state goes through the data pointer, and call must outlive it.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        // Waiting here for a dialog would block the very thread that has to run it, so the call
        // must return at once.
        c->answer = pick_folder({"Pick", nullptr, std::nullopt});
        c->ran = true;
        return G_SOURCE_REMOVE;
      },
      &call);
  ASSERT_TRUE(run_gtk_until([&] { return call.ran; }));
  EXPECT_EQ(call.answer, std::nullopt);
  EXPECT_EQ(open_dialog(), nullptr);
}

}  // namespace
}  // namespace zb::platform
