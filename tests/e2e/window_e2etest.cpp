// The launcher's window end to end: zembrithal-launcher-local under Xvfb,
// driven by WebKitWebDriver, against the local test service.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <signal.h>

#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/policy_hash.hpp"
#include "tests/support/launcher_session.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/shared_launcher_suite.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/x_window.hpp"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

constexpr std::string_view kStartPage = "zb://localhost/index.html";

class Window : public SharedLauncherSuite {
 protected:
  static void SetUpTestSuite() {
    start_session("return location.href === " + wd::quoted(kStartPage) + " && document.readyState === 'complete';",
                  "the start page");
  }
  static void TearDownTestSuite() { end_session(); }
};

TEST_F(Window, OpensOnThePageAtItsSize) {
  EXPECT_EQ(session_->driver().url(), kStartPage);
  EXPECT_EQ(wd::Driver::string_of(session_->driver().call("GET", "/title")), "Zembrithal");
  const auto rect = session_->window_rect();
  EXPECT_EQ(rect.width, 960);
  EXPECT_EQ(rect.height, 600);
  // The view fills the window, on the launcher's own secure origin.
  EXPECT_EQ(wd::compact(session_->execute("return [innerWidth, innerHeight, location.origin, isSecureContext];")),
            R"([960,600,"zb://localhost",true])");
}

TEST_F(Window, PolicyCarriesTheScriptHashAndBlocksInjectedScript) {
  // The policy as the page's violation reports give it: the build's, with
  // the hash of the packed page script added to script-src.
  const std::string hash = testing::sha256_source(read_file(source_dir() / "ui" / "main.js"));
  const std::string policy = "default-src 'self'; script-src 'self' " + hash +
                             "; style-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";
  const int site_port = static_cast<int>(*session_->service().find("site_port")->as_i64());
  const std::string site = "https://127.0.0.1:" + std::to_string(site_port) + "/en/devlog.rss";

  // An inline script put into the page does not run, and the page reaches
  // nothing by itself, not even its own files; its own script did run.
  const json::Value got = session_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const seen = [];
    document.addEventListener('securitypolicyviolation',
                              (e) => seen.push([e.effectiveDirective, e.originalPolicy]));
    const s = document.createElement('script');
    s.textContent = 'window.injectedInlineRan = true;';
    document.head.appendChild(s);
    const pageScript = [...document.scripts].some((e) => e.src === 'zb://localhost/main.js');
    const tryFetch = (url) => fetch(url).then(() => 'fetched', () => 'refused');
    // An array: objects coming back through the driver lose their key order.
    Promise.all([tryFetch('/index.html'), tryFetch(arguments[0])]).then((fetches) => setTimeout(() => done([
      window.injectedInlineRan === true,
      pageScript,
      fetches,
      [...new Set(seen.map((v) => v[0]))].sort(),
      [...new Set(seen.map((v) => v[1]))],
    ]), 200));
  )",
                                                       "[" + wd::quoted(site) + "]");
  EXPECT_EQ(wd::compact(got), "[false,true,[\"refused\",\"refused\"],[\"connect-src\",\"script-src-elem\"],[" +
                                  wd::quoted(policy) + "]]");
}

TEST_F(Window, CommandsGoThroughTheRealBridge) {
  const std::string api_url = *session_->service().find("api_url")->as_string();
  const std::string install_dir = (session_->launcher_home() / "data" / "Zembrithal" / "Game").string();
  struct Case {
    std::string_view cmd;
    std::string_view args_js;
    std::string expected;
  };
  const std::vector<Case> cases{
      // Keys in the launcher's own order, which a value handed through
      // WebKit would not keep.
      {"overview", "{}",
       "resolved:{\"settings\":{\"api_url\":" + wd::quoted(api_url) + ",\"channel\":\"live\",\"install_dir\":" +
           wd::quoted(install_dir) +
           ",\"previous_install_dirs\":[],\"previous_install_dir_count\":0},\"account\":null,\"remembered_email\":null,\"installed_version\":null,"
           "\"launcher_version\":" + wd::quoted(kLauncherVersion) + ",\"game_running\":false,\"patching\":false}"},
      {"no_such_command", "{}", R"(rejected:"Command no_such_command not found")"},
      // Names match exactly.
      {"Overview", "{}", R"(rejected:"Command Overview not found")"},
      // The shell's own operations are not the page's: no file dialog, no
      // self-update, no window change.
      {"plugin:dialog|open", "{}", R"(rejected:"Command plugin:dialog|open not allowed by ACL")"},
      {"plugin:updater|check", "{}", R"(rejected:"Command plugin:updater|check not allowed by ACL")"},
      {"plugin:window|set_title", "{title: 'x'}", R"(rejected:"Command plugin:window|set_title not allowed by ACL")"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_->invoke(c.cmd, c.args_js), c.expected) << c.cmd;
  EXPECT_EQ(wd::Driver::string_of(session_->driver().call("GET", "/title")), "Zembrithal");
}

TEST_F(Window, NavigationToAnotherOriginIsRefused) {
  // A real server of the local service, so a navigation that got through
  // would land there and show in its request log.
  const int site_port = static_cast<int>(*session_->service().find("site_port")->as_i64());
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(site_port) + "/navigation-probe";
  // The news shows once the site answered the page's feed request, which
  // its log then holds.
  session_->wait_until("return document.querySelectorAll('#news-list li').length > 0;");
  session_->execute("window.stillHere = 42; return true;");
  session_->execute("location.href = arguments[0]; return true;", "[" + wd::quoted(elsewhere) + "]");
  session_->execute("location.href = 'zb://elsewhere/index.html'; return true;");
  const json::Value opened = session_->execute("return window.open(arguments[0]) === null;", "[" + wd::quoted(elsewhere) + "]");
  // A refusal is silent: give the view time to have gone somewhere.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(session_->driver().url(), kStartPage);
  EXPECT_EQ(session_->execute("return window.stillHere;"), json::Value(42));
  EXPECT_EQ(opened, json::Value(true));
  const std::string requests = read_file(session_->state_dir() / "service" / "site" / "requests.log");
  // The log is the one the site writes: it holds the page's own news feed.
  ASSERT_NE(requests.find("\"path\":\"/en/devlog.rss\""), std::string::npos) << requests;
  EXPECT_EQ(requests.find("/navigation-probe"), std::string::npos) << requests;
}

TEST_F(Window, ScreenshotOfThePageIsKept) {
  const std::string png = session_->screenshot("window_page");
  ASSERT_GT(png.size(), 24u);
  ASSERT_EQ(png.substr(1, 3), "PNG");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 960);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 600);
  // Rendered, not a blank view: the painting and the page give many colours.
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 100u);
  g_object_unref(loader);
}

TEST_F(Window, AFileDroppedOnTheWindowIsRefused) {
  // A page the view would load, and whose name the page would see, if the
  // drop got through.
  const fs::path file = session_->state_dir() / "dropped.html";
  write_file(file, "<title>dropped</title>");
  session_->execute(R"(
    window.dragEvents = [];
    for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
      window.addEventListener(type, (e) => window.dragEvents.push(type), true);
    }
    return true;
  )");
  const auto window = x11::wait_for_window(session_->display(), session_->launcher_pid(), 20s);
  ASSERT_TRUE(window.has_value()) << "no window of the launcher";

  // Dragged in as a file manager drags a file: the window takes no drop and
  // never even looks at what is dragged.
  const x11::DropResult dropped =
      x11::drop_uri_list(session_->display(), *window, "file://" + file.string() + "\r\n", 20s);
  EXPECT_TRUE(dropped.outcome == x11::DropOutcome::not_a_drop_target ||
              dropped.outcome == x11::DropOutcome::refused)
      << x11::name_of(dropped.outcome);
  EXPECT_EQ(dropped.asked_for, "");
  EXPECT_EQ(wd::compact(session_->execute("return window.dragEvents;")), "[]");
  EXPECT_EQ(session_->driver().url(), kStartPage);
  EXPECT_EQ(session_->execute("return document.title;"), json::Value("Zembrithal"));
}

// ---- starts without the driver's session ----

TEST(WindowWithoutAutomation, RefusesADriverSessionWithinTheDeadline) {
  OwnedFolder home(make_temp_dir("no-automation"));
  fs::create_directories(home.path() / "config" / "net.zembrithal.launcher");
  write_file(home.path() / "config" / "net.zembrithal.launcher" / "settings.json",
             "{\"api_url\":\"https://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1\"}\n");
  const auto display = wd::VirtualDisplay::start();
  const fs::path log = home.path() / "driver.log";
  wd::Driver driver =
      wd::Driver::start(wd::environment_with(wd::display_environment(display.name(), home.path())), log);

  // Asked for in the background: the driver starts the launcher meanwhile,
  // without --automation.
  constexpr auto kDeadline = 20s;
  auto asked = std::async(std::launch::async,
                          [&] { return driver.try_new_session(ZB_LOCAL_LAUNCHER, {}, kDeadline); });
  std::error_code ec;
  const fs::path launcher_file = fs::weakly_canonical(ZB_LOCAL_LAUNCHER, ec);
  pid_t launcher = -1;
  const auto until = wd::Clock::now() + 30s;
  while (launcher < 0 && wd::Clock::now() < until) {
    for (pid_t p : driver.processes()) {
      std::error_code link_ec;
      if (fs::read_symlink(wd::proc_dir(p) + "/exe", link_ec) == launcher_file) launcher = p;
    }
    if (launcher < 0) std::this_thread::sleep_for(20ms);
  }
  const auto window = launcher > 0 ? x11::wait_for_window(display.name(), launcher, 30s) : std::nullopt;
  const std::optional<wd::Answer> answer = asked.get();
  // Still up at the deadline: the refusal is the launcher's own, not a crash.
  const bool still_running = launcher > 0 && wd::running(launcher);
  for (pid_t p : driver.processes()) ::kill(p, SIGKILL);

  EXPECT_GT(launcher, 0) << "the driver started no launcher\n" << read_file(log);
  EXPECT_TRUE(window.has_value()) << "the launcher opened no window\n" << read_file(log);
  EXPECT_TRUE(still_running) << read_file(log);
  if (answer) {
    EXPECT_NE(answer->status, 200) << wd::compact(answer->value);
    EXPECT_EQ(answer->value.find("sessionId"), nullptr) << wd::compact(answer->value);
  }
}

// ---- starts that fail, without the driver ----

TEST(WindowStart, FailuresAreReportedAndEndTheStart) {
  OwnedFolder home(make_temp_dir("window-start"));
  const auto display = wd::VirtualDisplay::start();
  struct Case {
    std::string_view name;
    bool with_display;
    std::string_view api_url;
    std::string_view output_start;
  };
  const std::vector<Case> cases{
      {"no display", false, "https://127.0.0.1:9/api/v1",
       "error while running the Zembrithal launcher: cannot open the display\n"},
      {"api_url no URL", true, "not a url", "error while running the Zembrithal launcher: API URL not a url"},
  };
  for (const auto& c : cases) {
    const fs::path root = home.path() / std::string(c.name);
    fs::create_directories(root / "config" / "net.zembrithal.launcher");
    write_file(root / "config" / "net.zembrithal.launcher" / "settings.json",
               "{\"api_url\":" + wd::quoted(c.api_url) + "}\n");
    auto env = wd::display_environment(display.name(), root);
    if (!c.with_display) env["DISPLAY"] = std::nullopt;
    const fs::path log = root / "output.log";
    auto launcher = wd::Child::spawn({ZB_LOCAL_LAUNCHER}, wd::environment_with(env), log);
    EXPECT_EQ(launcher.wait_for(30s), 101) << c.name;
    const std::string output = read_file(log);
    EXPECT_TRUE(output.starts_with(c.output_start)) << c.name << ": " << output;
  }
}

// ---- make run's start: the local test service's --launch ----

// The processes below `service` that run the local launcher.
std::vector<pid_t> launchers_below(pid_t service) {
  std::error_code ec;
  const fs::path launcher_file = fs::weakly_canonical(ZB_LOCAL_LAUNCHER, ec);
  std::vector<pid_t> found;
  for (pid_t p : wd::descendants(service)) {
    std::error_code link_ec;
    if (fs::read_symlink(wd::proc_dir(p) + "/exe", link_ec) == launcher_file) found.push_back(p);
  }
  return found;
}

TEST(LocalServiceLaunch, SaysTheLauncherIsOpenOnceItsWindowIsAndWhyItEnded) {
  OwnedFolder home(make_temp_dir("service-launch"));
  const auto display = wd::VirtualDisplay::start();
  struct Case {
    std::string_view name;
    bool with_display;
    int exit_code;
    std::string_view said;  // on standard error
  };
  const std::vector<Case> cases{
      {"display", true, 0, ""},
      {"no_display", false, 101, "error while running the Zembrithal launcher: cannot open the display"},
  };
  for (const auto& c : cases) {
    const fs::path root = home.path() / std::string(c.name);
    fs::create_directories(root);
    const fs::path out = root / "out.log";
    const fs::path err = root / "err.log";
    // As make run starts it; what it prints and what it says apart.
    wd::Child service = wd::Child::spawn(
        {"sh", "-c", "exec \"$0\" \"$1\" --state \"$2\" --launch \"$3\" 2>\"$4\"", python_program(),
         (source_dir() / "testing" / "local_service.py").string(), (root / "state").string(), ZB_LOCAL_LAUNCHER,
         err.string()},
        wd::environment_with({{"DISPLAY", c.with_display ? std::optional<std::string>(display.name()) : std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt}}),
        out);
    std::optional<int> code;
    const auto until = wd::Clock::now() + 90s;
    while (!code && read_file(out).find('\n') == std::string::npos && wd::Clock::now() < until) {
      code = service.wait_for(20ms);
    }
    const std::string printed = read_file(out);
    if (c.with_display) {
      // The window is there the moment the line is.
      const std::vector<pid_t> launchers = launchers_below(service.pid());
      const auto window = launchers.size() == 1 ? x11::wait_for_window(display.name(), launchers[0], 0ms)
                                                : std::nullopt;
      EXPECT_TRUE(printed.starts_with("The launcher is open: ")) << printed << read_file(err);
      EXPECT_TRUE(window.has_value()) << "no window when the service said: " << printed;
      // Closed as a player closes it: the service ends with the launcher.
      if (window) {
        x11::close_window(display.name(), *window);
      } else {
        for (pid_t p : wd::descendants(service.pid())) ::kill(p, SIGKILL);
      }
    }
    if (!code) code = service.wait_for(60s);
    if (!code) {
      for (pid_t p : wd::descendants(service.pid())) ::kill(p, SIGKILL);
      code = service.wait_for(20s);
    }
    EXPECT_EQ(code, c.exit_code) << c.name << "\n" << read_file(err);
    const std::string said = read_file(err);
    if (c.said.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
      EXPECT_EQ(printed, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace zb::testing
