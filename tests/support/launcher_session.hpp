#pragma once
// The real launcher driven end to end: Xvfb (one per session), the local
// test service (testing/local_service.py, its servers on ports of their
// own), and WebKitWebDriver on a private session bus with an unlocked
// gnome-keyring-daemon, whose session starts zembrithal-launcher-local
// --automation with the launcher environment of the local test service
// (its own HOME and XDG folders, a short runtime folder under /tmp, the test
// CA through SSL_CERT_FILE, the site's port through ZB_LOCAL_SERVICE_PORT).
// Sessions share nothing, so several may run at once, in one program or in
// several.
//
// Everything started here ends with the session, or with the test program:
// the launcher and the web view's processes, the driver, the bus and the
// service. A part that cannot start throws with that part's own words.
//
//   auto& s = zb::testing::LauncherSession::shared();   // once per program
//   s.wait_until("return document.readyState === 'complete';");
//   s.screenshot("window_start");   // build/test-artefacts/window_start.png
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tests/support/webdriver.hpp"

namespace zb::testing {

class LauncherSession {
 public:
  struct Options {
    // The site's port; by default one the system chooses.
    std::optional<int> site_port = {};
    // The program the driver starts; by default zembrithal-launcher-local.
    std::optional<std::filesystem::path> program = {};
    // More arguments of testing/local_service.py ("--offer-launcher", ...).
    std::vector<std::string> service_args = {};
    // The settings.json the launcher starts with; the service points its
    // api_url at the account service and keeps the rest.
    std::optional<std::string> settings = {};
  };

  // The one session of this test program, started at the first call.
  // Throws when something cannot start.
  static LauncherSession& shared();
  // A session of the caller's own. Throws when something cannot start.
  static std::unique_ptr<LauncherSession> start(const Options& options);
  // Ends the shared session (also done at exit).
  static void end_shared();

  LauncherSession(const LauncherSession&) = delete;
  LauncherSession& operator=(const LauncherSession&) = delete;
  ~LauncherSession();

  webdriver::Driver& driver() { return *driver_; }

  // The service's ready record: state, ca, site_port, account_port,
  // api_url, env, and what further services add.
  const common::json::Value& service() const { return service_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // The launcher's HOME (its XDG folders lie below it).
  std::filesystem::path launcher_home() const;
  const std::string& display() const;
  pid_t launcher_pid() const { return driver_->program_pid(); }

  // Scripts in the page: `script` is a function body; an async one ends by
  // calling arguments[arguments.length - 1].
  common::json::Value execute(std::string_view script, std::string_view args = "[]");
  common::json::Value execute_async(std::string_view script, std::string_view args = "[]");
  // Polls `script` until it returns true; fails the test (gtest FAIL) with
  // the last answer at the deadline.
  void wait_until(std::string_view script, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // The page's invoke(cmd, args) through the bridge: "resolved:<JSON>" or
  // "rejected:<JSON>". `args_js` is JavaScript source of the argument.
  std::string invoke(std::string_view cmd, std::string_view args_js = "{}");

  std::string find(std::string_view css) { return driver_->find(css); }
  void click(std::string_view css) { driver_->click(driver_->find(css)); }
  void type(std::string_view css, std::string_view text) { driver_->type(driver_->find(css), text); }
  std::string text(std::string_view css) { return driver_->text(driver_->find(css)); }
  webdriver::Driver::Rect window_rect() { return driver_->window_rect(); }

  // The launcher's window as the X server shows it, once the page has
  // painted, as a PNG kept as build/test-artefacts/<name>.png; its bytes.
  std::string screenshot(std::string_view name);

  // What the launcher and the driver wrote, for a failing test's message.
  std::string log() const;

  // WebKit ends the automation of a page whose web process died, and the
  // driver then drops its session. This waits for that, and attaches a new
  // session to the same launcher through a second driver, which driver()
  // is from then on. Throws when it cannot.
  void reattach();

 private:
  LauncherSession() = default;
  void start_parts(const Options& options);
  void stop_service();
  void end_retired_drivers();

  std::filesystem::path state_dir_;
  std::string program_;
  std::unique_ptr<webdriver::VirtualDisplay> display_;
  pid_t service_pid_ = -1;
  int service_stdin_ = -1;  // closing it ends the service
  common::json::Value service_;
  std::unique_ptr<webdriver::Driver> driver_;
  // Drivers whose session ended with a page; the first one still holds the
  // launcher's process tree (its bus and keyring).
  std::vector<std::unique_ptr<webdriver::Driver>> retired_drivers_;
};

}  // namespace zb::testing
