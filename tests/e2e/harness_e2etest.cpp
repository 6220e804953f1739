// The end-to-end harness itself: sessions that share nothing run side by
// side, and a fixture that cannot start is named in the failure, not
// mistaken for the driver or the launcher.
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/launcher_session.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
namespace wd = webdriver;
using namespace std::chrono_literals;

TEST(Harness, SessionsRunSideBySideEachWithItsOwnSite) {
  // Both at once, as two test runs on one machine would be: each launcher
  // reads the devlog from its own service's site.
  std::vector<std::unique_ptr<LauncherSession>> sessions;
  for (int i = 0; i < 2; ++i) {
    try {
      sessions.push_back(LauncherSession::start({}));
    } catch (const std::exception& e) {
      FAIL() << "session " << i << " did not start: " << e.what();
    }
  }
  for (auto& s : sessions) {
    s->wait_until("return document.readyState === 'complete' && "
                  "document.querySelectorAll('#news-list li').length > 0;");
  }
  ASSERT_NE(sessions[0]->service().find("site_port"), nullptr);
  EXPECT_NE(wd::compact(*sessions[0]->service().find("site_port")),
            wd::compact(*sessions[1]->service().find("site_port")));
  for (auto& s : sessions) {
    const std::string requests = read_file(s->state_dir() / "service" / "site" / "requests.log");
    EXPECT_NE(requests.find("\"path\":\"/en/devlog.rss\""), std::string::npos) << requests << s->log();
  }
}

// A port that stays taken while the object lives.
class HeldPort {
 public:
  HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!socket_.valid() || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(socket_.get(), 1) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  common::UniqueFd socket_;
  int port_ = 0;
};

TEST(Harness, AFixtureThatCannotStartIsNamedInTheFailure) {
  const HeldPort taken;
  OwnedFolder logs(make_temp_dir("harness"));
  struct Case {
    std::string_view name;
    std::function<void()> start;
    std::string_view said;
  };
  const std::vector<Case> cases{
      {"the site's port is taken",
       [&] { LauncherSession::start({.site_port = taken.port()}); },
       "site did not start - its port is taken"},
      // As when the keyring cannot bind its control socket: the driver's
      // wrapper ends before it starts the driver.
      {"the driver's wrapper ends first",
       [&] {
         wd::Driver::start(wd::environment_with({}), logs.path() / "driver.log",
                           {"sh", "-c", "echo 'gnome-keyring-daemon did not start' >&2; exit 99", "zb-e2e"});
       },
       "gnome-keyring-daemon did not start"},
  };
  for (const auto& c : cases) {
    try {
      c.start();
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.said), std::string::npos) << c.name << ": " << what;
    }
  }
}

}  // namespace
}  // namespace zb::testing
