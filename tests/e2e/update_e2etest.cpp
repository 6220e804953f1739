// The launcher update that make run offers, end to end: the local launcher
// and the offered one, each under Xvfb and driven by WebKitWebDriver,
// against a local test service that offers the update as make run starts it.
// After "Restart and update" the offered launcher runs: it must be newer and
// find nothing newer itself, or the player is offered the same update again.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/updater.hpp"
#include "tests/support/launcher_session.hpp"

namespace zb::testing {
namespace {

namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

constexpr std::string_view kOffered = ZB_DEMO_OFFERED_LAUNCHER;

// local_service.py's arguments for the update, as the Makefile gives them.
std::vector<std::string> offer_args() {
  std::vector<std::string> args{"--offer-launcher", std::string(kOffered)};
#ifdef ZB_DEMO_OFFERED_VERSION
  args.insert(args.end(), {"--offer-version", ZB_DEMO_OFFERED_VERSION});
#endif
  return args;
}

struct Shown {
  std::string version;      // the Settings dialog's "Launcher {version}"
  std::string update_text;  // the banner's text, empty while it is hidden
  std::string check;        // check_launcher_update as the page gets it
};

// Starts `program` against a service offering the demo's update and reads
// what its page shows once the launcher update check has been answered.
Shown run_against_demo_offer(std::optional<std::filesystem::path> program) {
  LauncherSession::Options options;
  options.program = std::move(program);
  options.service_args = offer_args();
  auto session = LauncherSession::start(options);
  Shown shown;
  session->wait_until("return document.getElementById('launcher-version').textContent !== '';", 30s);
  shown.check = session->invoke("check_launcher_update");
  // The page's own check went out once the status check had ended.
  session->wait_until("return !['', 'Checking for updates…'].includes("
                      "document.getElementById('status-line').textContent);",
                      30s);
  // Its answer takes one more round to the service: where the check found an
  // update, the banner shows once that answer is in.
  if (shown.check.starts_with("resolved:{")) {
    session->wait_until("return !document.getElementById('update-banner').hidden;", 30s);
  }
  const json::Value v = session->execute(
      "return [document.getElementById('launcher-version').textContent,"
      " document.getElementById('update-banner').hidden ? '' :"
      " document.getElementById('update-text').textContent];");
  if (const auto* items = v.as_array(); items != nullptr && items->size() == 2) {
    shown.version = wd::Driver::string_of((*items)[0]);
    shown.update_text = wd::Driver::string_of((*items)[1]);
  }
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", session->log().c_str());
  return shown;
}

TEST(DemoUpdate, OffersANewerLauncherThatOffersNothingMore) {
  const Shown local = run_against_demo_offer(std::nullopt);
  ASSERT_TRUE(local.check.starts_with("resolved:{")) << local.check;
  const std::string prefix = "Launcher ";
  const std::string suffix = " is available.";
  ASSERT_TRUE(local.update_text.starts_with(prefix) && local.update_text.ends_with(suffix)) << local.update_text;
  const std::string announced =
      local.update_text.substr(prefix.size(), local.update_text.size() - prefix.size() - suffix.size());

  // What runs after the restart: the offered program.
  const Shown offered = run_against_demo_offer(std::filesystem::path(kOffered));
  EXPECT_EQ(offered.version, announced);
  const auto newer = platform::is_newer_version(offered.version, local.version);
  ASSERT_TRUE(newer.has_value()) << newer.error();
  EXPECT_TRUE(*newer) << offered.version << " after " << local.version;
  EXPECT_EQ(offered.check, "resolved:null");
  EXPECT_EQ(offered.update_text, "");
}

}  // namespace
}  // namespace zb::testing
