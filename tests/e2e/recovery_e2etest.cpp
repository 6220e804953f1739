// The page comes back when its web process dies: zembrithal-launcher-local
// under Xvfb, driven by WebKitWebDriver, against the local test service.
// The test kills the launcher's WebKitWebProcess with SIGKILL, as a crash of
// the renderer or of the graphics driver, or the out-of-memory killer would
// end it; the launcher itself and its back end go on.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/launcher_session.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/shared_launcher_suite.hpp"
#include "tests/support/x_window.hpp"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

constexpr std::string_view kEndedLine = "the page's web process ended (crashed); loading the page again\n";
// The launcher's pause after the third end within a minute.
constexpr auto kFirstPause = 3s;
constexpr std::string_view kPausedLine =
    "the page's web process ended (crashed); loading the page again in 3 s\n";
// What the page shows after an uninstall, as the page that asked for it does.
constexpr std::string_view kUninstalled =
    "return document.getElementById('result-line').textContent.startsWith('The game was uninstalled (');";
constexpr std::string_view kLaunchPath = "Zembrithal/Binaries/Win64/Zembrithal-Win64-Shipping.exe";

// The page has started and shows the game view with a settled status.
constexpr std::string_view kPageShown =
    "return document.readyState === 'complete' && !document.getElementById('game-view').hidden && "
    "!['', 'Checking for updates…'].includes(document.getElementById('status-line').textContent);";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The share of a picture's pixels that are exactly the colour [r, g, b]; -1
// for a picture that cannot be read.
double share_of_colour(const std::string& png, int r, int g, int b) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  double share = -1;
  if (image != nullptr) {
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    long same = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* px = pixels + y * stride + x * channels;
        if (px[0] == r && px[1] == g && px[2] == b) ++same;
      }
    }
    share = width * height > 0 ? static_cast<double>(same) / (static_cast<double>(width) * height) : -1;
  }
  g_object_unref(loader);
  return share;
}

// One launcher for the cases of a suite; a suite of its own starts afresh.
class RecoveryBase : public SharedLauncherSuite {
 protected:
  static void start_session() {
    launcher_env_.emplace();
#ifdef ZB_TEST_GAME
    // The local test service publishes this program as the game's release.
    launcher_env_->set("ZB_LOCAL_SERVICE_GAME", ZB_TEST_GAME);
#endif
    SharedLauncherSuite::start_session(kPageShown, "the game view");
  }

  static std::string text(std::string_view id) {
    const json::Value v =
        session_->execute("return document.getElementById(arguments[0]).textContent;", "[" + wd::quoted(id) + "]");
    return v.is_string() ? *v.as_string() : wd::compact(v);
  }

  // The one web process of the launcher's page, once there is one.
  static pid_t web_process() {
    pid_t found = -1;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pids = wd::web_processes(session_->launcher_pid());
      if (pids.size() == 1) {
        found = pids.front();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }

  // Kills the page's web process as a crash would end it, after marking
  // the page so that a page loaded anew can be told from it; its pid.
  static pid_t kill_web_process() {
    session_->execute("window.__zbBeforeTheEnd = true; return true;");
    const pid_t pid = web_process();
    if (pid > 0) ::kill(pid, SIGKILL);
    return pid;
  }

  // The same, and as the driver's session ends with the page (WebKit's
  // doing), a new one is attached to the same launcher.
  static pid_t kill_page() {
    const pid_t pid = kill_web_process();
    if (pid > 0) session_->reattach();
    return pid;
  }

  // True once the launcher has said `line` more than `before` times.
  static bool launcher_said(std::string_view line, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_of(launcher_log(), line) <= before) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The launcher's window as the X server shows it now, without the page's
  // help (there may be no page).
  static std::string window_picture(std::string_view name) {
    const auto window = x11::wait_for_window(session_->display(), session_->launcher_pid(), 20s);
    if (!window) return {};
    std::string png = x11::settled_window_png(session_->display(), *window, 1s);
    const fs::path dir = binary_dir() / "test-artefacts";
    fs::create_directories(dir);
    write_file(dir / (std::string(name) + ".png"), png);
    return png;
  }

  static fs::path install_dir() { return session_->launcher_home() / "Games" / "Zembrithal"; }
  static fs::path state_dir() { return install_dir() / ".zb-patch"; }

  // Installs the release through the install dialog, as a player does.
  static void install_game() {
    ASSERT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Install';"))
        << text("primary") << " / " << text("status-line");
    session_->click("#primary");
    ASSERT_TRUE(page_shows("return document.getElementById('install-dialog').open;"));
    session_->driver().call("POST", "/element/" + session_->find("#install-target") + "/clear", "{}");
    session_->type("#install-target", install_dir().string());
    session_->click("#install-form button[type='submit']");
    ASSERT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Sign in to play';", 120s))
        << text("primary") << " / " << text("progress-text") << " / " << text("game-error");
  }

  // Opens the uninstall dialog from the settings.
  static void open_uninstall_dialog() {
    session_->click("#settings-button");
    ASSERT_TRUE(page_shows("return document.getElementById('settings').open;"));
    session_->click("#uninstall-game");
    ASSERT_TRUE(page_shows("return document.getElementById('uninstall-dialog').open;"));
  }

  // Confirms "Delete game files" in the uninstall dialog.
  static void start_uninstall() {
    open_uninstall_dialog();
    if (::testing::Test::HasFatalFailure()) return;
    session_->click("#uninstall-confirm");
  }

  // Starts an install through the install dialog whose chunks are held
  // back until the test lets them go, and waits until it downloads.
  static void start_slow_install() {
    ASSERT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Install';"))
        << text("primary") << " / " << text("status-line");
    replace_file(session_->state_dir() / "service" / "patch" / "faults.json",
                 R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
    session_->click("#primary");
    ASSERT_TRUE(page_shows("return document.getElementById('install-dialog').open;"));
    session_->driver().call("POST", "/element/" + session_->find("#install-target") + "/clear", "{}");
    session_->type("#install-target", install_dir().string());
    session_->click("#install-form button[type='submit']");
    ASSERT_TRUE(page_shows("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');"))
        << text("progress-text") << " / " << text("game-error");
  }

  // Does `action` and then kills the page's web process, as a crash at that
  // moment would; a new driver session is attached. The pid, or -1.
  static pid_t kill_page_after(const std::function<void()>& action) {
    session_->execute("window.__zbBeforeTheEnd = true; return true;");
    const pid_t pid = web_process();
    if (pid <= 0) return -1;
    action();
    ::kill(pid, SIGKILL);
    session_->reattach();
    return pid;
  }

  // Holds the next opens of `file`, so that the test decides when what
  // opens it goes on; none, and `why`, where the system allows no such hold.
  static std::unique_ptr<OpenGate> hold_opens_of(const fs::path& file, std::string& why) {
    auto gate = OpenGate::watch(file);
    if (!gate) {
      why = gate.error();
      return nullptr;
    }
    return std::move(*gate);
  }

  // The page shows the game uninstalled, as the page that started the
  // uninstall would have: the summary line and the status after it.
  static void expect_uninstall_reported(std::string_view what) {
    EXPECT_TRUE(page_shows(kUninstalled)) << what << ": " << text("result-line") << " / " << text("game-error");
    EXPECT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Install';")) << what;
    EXPECT_EQ(text("status-line"), "Version 1.0.0 is ready to install.") << what;
    EXPECT_FALSE(fs::exists(install_dir() / kLaunchPath)) << what;
  }

  // True once a new web process shows a new page with the game view.
  static bool fresh_page_after(pid_t killed, std::chrono::milliseconds limit = 30s) {
    const std::string script = "return window.__zbBeforeTheEnd === undefined && (() => { " +
                               std::string(kPageShown) + " })();";
    if (!page_shows(script, limit)) return false;
    const auto now = wd::web_processes(session_->launcher_pid());
    return now.size() == 1 && now.front() != killed;
  }

  static std::string launcher_log() { return read_file(session_->state_dir() / "driver.log"); }
};

class Recovery : public RecoveryBase {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }

  static fs::path service_dir() { return session_->state_dir() / "service"; }
};

TEST_F(Recovery, PageComesBackAfterItsWebProcessDiesWhileIdle) {
  ASSERT_FALSE(session_->find("#sign-in").empty());
  const std::size_t lines_before = count_of(launcher_log(), kEndedLine);
  const pid_t launcher = session_->launcher_pid();

  const pid_t killed = kill_page();
  ASSERT_GT(killed, 0) << "no web process found";
  ASSERT_TRUE(fresh_page_after(killed)) << "the page did not come back";
  EXPECT_TRUE(wd::running(launcher));
  EXPECT_EQ(count_of(launcher_log(), kEndedLine), lines_before + 1);

  // The page works again: "Sign in" opens the sign-in view, and back, and
  // its calls reach the back end.
  session_->click("#sign-in");
  EXPECT_TRUE(page_shows("return !document.getElementById('login-view').hidden;"));
  session_->click("#login-back");
  EXPECT_TRUE(page_shows("return !document.getElementById('game-view').hidden;"));
  EXPECT_TRUE(session_->invoke("overview").starts_with("resolved:{"));
}

TEST_F(Recovery, PageComesBackDuringADownloadWhoseProgressGoesOnToTheEnd) {
  if (session_->service().find("patch_port") == nullptr) {
    GTEST_SKIP() << "the local test service offers no release of the stand-in game";
  }
  ASSERT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Install';"))
      << text("primary") << " / " << text("status-line");
  // Chunks are held back until the test lets them go.
  replace_file(service_dir() / "patch" / "faults.json", R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
  session_->click("#primary");
  ASSERT_TRUE(page_shows("return document.getElementById('install-dialog').open;"));
  session_->driver().call("POST", "/element/" + session_->find("#install-target") + "/clear", "{}");
  session_->type("#install-target", install_dir().string());
  session_->click("#install-form button[type='submit']");
  ASSERT_TRUE(page_shows("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');"))
      << text("progress-text") << " / " << text("game-error");

  const pid_t killed = kill_page();
  ASSERT_GT(killed, 0) << "no web process found";
  ASSERT_TRUE(fresh_page_after(killed)) << "the page did not come back";

  // The new page follows the run it did not start: the progress of the
  // same download reaches it.
  EXPECT_EQ(text("primary"), "Updating…");
  ASSERT_TRUE(page_shows("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');"))
      << text("progress-text");
  session_->execute(R"(
    window.__phases = [];
    const text = document.getElementById('progress-text');
    new MutationObserver(() => {
      const label = text.textContent.split(/[:…]/)[0];
      if (window.__phases[window.__phases.length - 1] !== label) window.__phases.push(label);
    }).observe(text, {childList: true, characterData: true, subtree: true});
    return true;
  )");
  replace_file(service_dir() / "patch" / "faults.json", "{}");
  ASSERT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Sign in to play';", 120s))
      << text("primary") << " / " << text("progress-text") << " / " << text("game-error");
  EXPECT_EQ(wd::compact(session_->execute("return window.__phases.slice(-2);")), R"(["Installing","Finishing"])");
  EXPECT_EQ(text("status-line"), "Version 1.0.0 is up to date.");
  // The new page tells how the run ended, as the page that started it would have.
  EXPECT_TRUE(page_shows("return / files updated: .* downloaded, .* reused\\.$/.test("
                         "document.getElementById('result-line').textContent);"))
      << text("result-line") << " / " << text("game-error");
  EXPECT_TRUE(fs::is_regular_file(install_dir() / "Zembrithal" / "Binaries" / "Win64" /
                                  "Zembrithal-Win64-Shipping.exe"));
  // The reply of the run went to the page that died; the launcher is fine.
  EXPECT_TRUE(wd::running(session_->launcher_pid()));
  EXPECT_TRUE(session_->invoke("overview").starts_with("resolved:{"));
}

// Runs that end while the page is down: a launcher of its own, so that no
// end of the cases above counts and neither of these two ends pauses.
class RecoveryOfRuns : public RecoveryBase {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }
};

TEST_F(RecoveryOfRuns, UninstallThatEndsWhileThePageIsDownIsReportedByTheNextPage) {
  if (session_->service().find("patch_port") == nullptr) {
    GTEST_SKIP() << "the local test service offers no release of the stand-in game";
  }
  // The uninstall's answer comes while the page is down, held until the
  // shell has seen the end (before the new page commits); and while the
  // new page waits for its first snapshot of the back end (held as it reads
  // the install record), the answer in between.
  for (const bool before_overview : {false, true}) {
    const std::string what = before_overview ? "answer before the new page's overview" : "answer before the reload";
    install_game();
    if (HasFatalFailure()) return;
    // Held where it takes the install folder's lock.
    std::string why;
    auto uninstall = hold_opens_of(state_dir() / "lock", why);
    if (!uninstall) GTEST_SKIP() << "no hold of the uninstall here: " << why;
    start_uninstall();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uninstall->wait_held(30s)) << what << ": the uninstall never took the lock";

    pid_t killed = -1;
    if (!before_overview) {
      const std::size_t lines_before = count_of(launcher_log(), kEndedLine);
      killed = kill_web_process();
      ASSERT_GT(killed, 0) << what;
      ASSERT_TRUE(launcher_said(kEndedLine, lines_before)) << what;
      uninstall->release();
      session_->reattach();
    } else {
      auto record = hold_opens_of(state_dir() / "state.json", why);
      ASSERT_NE(record, nullptr) << why;
      killed = kill_page();
      ASSERT_GT(killed, 0) << what;
      ASSERT_TRUE(record->wait_held(30s)) << what << ": the new page asked for no overview";
      // A listener of the test's own sees when the answer has come.
      ASSERT_TRUE(page_shows(R"(
        if (window.__ZB__ === undefined) return false;
        if (window.__zbEarlier === undefined) {
          window.__zbEarlier = [];
          window.__ZB__.listen('earlier-page-answer', (e) => window.__zbEarlier.push(e.payload.cmd));
        }
        return true;
      )")) << what;
      uninstall->release();
      ASSERT_TRUE(page_shows("return window.__zbEarlier.includes('uninstall_game');")) << what;
      record->release();
    }
    ASSERT_TRUE(fresh_page_after(killed)) << what << ": the page did not come back";
    expect_uninstall_reported(what);
  }
  EXPECT_TRUE(wd::running(session_->launcher_pid()));
}

// The end of a run that reached its page just before that page's web
// process ended: the page loaded after it shows the end all the same. Each
// suite a launcher of its own, so that no kill of another case counts
// towards a pause.
class RecoveryAfterAnUninstall : public RecoveryBase {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }
};

TEST_F(RecoveryAfterAnUninstall, ThePageAfterAKillShowsTheEndTheKilledPageWasAnswered) {
  if (session_->service().find("patch_port") == nullptr) {
    GTEST_SKIP() << "the local test service offers no release of the stand-in game";
  }
  struct Case {
    const char* what;
    std::function<void()> until_the_kill;  // after "Delete game files"
  } cases[] = {
      // The stand-in game's uninstall answers in about 20 ms: the kill
      // comes as the answer has just reached the page.
      {"killed 50 ms after Delete game files", [] { std::this_thread::sleep_for(50ms); }},
      {"killed once the page shows the end", [] { EXPECT_TRUE(page_shows(kUninstalled)) << text("result-line"); }},
  };
  for (const auto& c : cases) {
    install_game();
    if (HasFatalFailure()) return;
    open_uninstall_dialog();
    if (HasFatalFailure()) return;
    const pid_t killed = kill_page_after([&] {
      session_->click("#uninstall-confirm");
      c.until_the_kill();
    });
    ASSERT_GT(killed, 0) << c.what << ": no web process found";
    ASSERT_TRUE(fresh_page_after(killed)) << c.what << ": the page did not come back";
    expect_uninstall_reported(c.what);
  }
  EXPECT_TRUE(wd::running(session_->launcher_pid()));
}

class RecoveryAfterACancel : public RecoveryBase {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }
};

TEST_F(RecoveryAfterACancel, ThePageAfterAKillShowsTheCancelUntilThePlayerMovesOn) {
  if (session_->service().find("patch_port") == nullptr) {
    GTEST_SKIP() << "the local test service offers no release of the stand-in game";
  }
  constexpr std::string_view kCancelled =
      "return document.getElementById('game-error').textContent === 'Cancelled. Downloaded data is kept.';";
  const fs::path faults = session_->state_dir() / "service" / "patch" / "faults.json";
  struct Case {
    const char* what;
    std::function<void()> until_the_kill;  // after Cancel
  } cases[] = {
      // The run ends about 50 ms after Cancel, and its answer reaches the page.
      {"killed 200 ms after Cancel", [] { std::this_thread::sleep_for(200ms); }},
      {"killed once the page shows the end", [&] { EXPECT_TRUE(page_shows(kCancelled)) << text("game-error"); }},
  };
  for (const auto& c : cases) {
    start_slow_install();
    if (HasFatalFailure()) return;
    const pid_t killed = kill_page_after([&] {
      session_->click("#cancel");
      c.until_the_kill();
    });
    ASSERT_GT(killed, 0) << c.what << ": no web process found";
    ASSERT_TRUE(fresh_page_after(killed)) << c.what << ": the page did not come back";
    EXPECT_TRUE(page_shows(kCancelled)) << c.what << ": " << text("game-error") << " / " << text("result-line");
    EXPECT_TRUE(page_shows("return document.getElementById('primary').textContent === 'Install';")) << c.what;
    EXPECT_EQ(text("status-line"), "Version 1.0.0 is ready to install.") << c.what;
    replace_file(faults, "{}");
  }

  // The player moves on to the next run: once it ends, a page loaded after
  // a kill shows that run's end, and the cancel no more.
  install_game();
  if (HasFatalFailure()) return;
  const pid_t killed = kill_page_after([] {
    EXPECT_TRUE(page_shows("return document.getElementById('result-line').textContent.includes(' files updated: ');"))
        << text("result-line");
  });
  ASSERT_GT(killed, 0) << "no web process found";
  ASSERT_TRUE(fresh_page_after(killed)) << "the page did not come back after the install";
  EXPECT_TRUE(page_shows("return / files updated: .* downloaded, .* reused\\.$/.test("
                         "document.getElementById('result-line').textContent);"))
      << text("result-line") << " / " << text("game-error");
  EXPECT_EQ(text("game-error"), "");
  EXPECT_TRUE(wd::running(session_->launcher_pid()));
}

// A launcher of its own, so that no end of the cases above counts.
class RecoveryPace : public RecoveryBase {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }
};

TEST_F(RecoveryPace, ThirdQuickEndPausesBehindAPlaceholderAndARunEndingMeanwhileIsReported) {
  const bool with_game = session_->service().find("patch_port") != nullptr;
  if (with_game) install_game();
  if (HasFatalFailure()) return;
  const pid_t launcher = session_->launcher_pid();
  const std::size_t lines_before = count_of(launcher_log(), kEndedLine);
  for (int i = 0; i < 2; ++i) {
    const pid_t killed = kill_page();
    ASSERT_GT(killed, 0) << "end " << i + 1;
    ASSERT_TRUE(fresh_page_after(killed)) << "end " << i + 1;
  }
  EXPECT_EQ(count_of(launcher_log(), kEndedLine), lines_before + 2);

  // The third end comes while an uninstall runs (held where it takes the
  // install folder's lock), which ends during the pause.
  std::unique_ptr<OpenGate> uninstall;
  std::string why;
  if (with_game) uninstall = hold_opens_of(state_dir() / "lock", why);
  if (uninstall) {
    start_uninstall();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(uninstall->wait_held(30s)) << "the uninstall never took the lock";
  } else if (with_game) {
    std::fprintf(stderr, "no uninstall during the pause: no hold of it here: %s\n", why.c_str());
  }
  const std::size_t paused_before = count_of(launcher_log(), kPausedLine);
  const auto third = std::chrono::steady_clock::now();
  const pid_t killed = kill_web_process();
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(launcher_said(kPausedLine, paused_before));
  // Meanwhile the window says that the page is coming back, in the page's
  // own ground colour (below), instead of a frozen page whose buttons do
  // nothing.
  const std::string paused = window_picture("recovery_paused");
  EXPECT_GT(share_of_colour(paused, 7, 5, 10), 0.9) << "no placeholder over the page during the pause";
  if (uninstall) uninstall->release();
  session_->reattach();

  ASSERT_TRUE(fresh_page_after(killed)) << "the page did not come back after its pause";
  // The page came back only once the pause was over, and the launcher said
  // why it waited.
  EXPECT_GE(std::chrono::steady_clock::now() - third, kFirstPause);
  EXPECT_EQ(count_of(launcher_log(), kPausedLine), paused_before + 1);
  if (uninstall) expect_uninstall_reported("answer during the pause");
  EXPECT_EQ(session_->execute("return getComputedStyle(document.body).backgroundColor;"),
            json::Value("rgb(7, 5, 10)"));
  // The page itself shows again.
  session_->execute_async(wd::kTwoFrames);
  EXPECT_LT(share_of_colour(window_picture("recovery_after_pause"), 7, 5, 10), 0.5) << "the placeholder stayed";
  EXPECT_TRUE(wd::running(launcher));
  EXPECT_TRUE(session_->invoke("overview").starts_with("resolved:{"));
}

}  // namespace
}  // namespace zb::testing
