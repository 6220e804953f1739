// open_link with a stand-in xdg-open first in PATH that records how it was
// started.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shared/links.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

class OpenLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::OwnedFolder(testing::make_temp_dir("open-link"));
    fs::create_directories(bin_dir());
    fs::create_directories(log_dir());
    fs::create_directories(empty_dir());
    // Each start leaves one record: the argument count on the first line,
    // then every argument ended by a NUL byte. Written aside and renamed, so
    // a record is never seen half written.
    const auto script = bin_dir() / "xdg-open";
    testing::write_file(script, fmt::format("#!/bin/sh\n"
                                            "record=$(mktemp '{0}/call.XXXXXX')\n"
                                            "{{ printf '%s\\n' \"$#\"; printf '%s\\0' \"$@\"; }} > \"$record\"\n"
                                            // Whether the descriptor the test names was inherited.
                                            "if [ -n \"$PROBE_FD\" ] && [ -e /proc/$$/fd/$PROBE_FD ]; then "
                                            "touch '{0}/inherited'; fi\n"
                                            "mv \"$record\" \"$record.done\"\n",
                                            log_dir().string()));
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const char* path = std::getenv("PATH");
    path_env_ = new testing::ScopedEnv("PATH", bin_dir().string() + ":" + (path != nullptr ? path : ""));
  }
  static void TearDownTestSuite() {
    delete path_env_;
    delete folder_;
  }

  static fs::path bin_dir() { return folder_->path() / "bin"; }
  static fs::path log_dir() { return folder_->path() / "log"; }
  static fs::path empty_dir() { return folder_->path() / "empty"; }

  static std::vector<fs::path> records() {
    std::vector<fs::path> done;
    for (const auto& entry : fs::directory_iterator(log_dir()))
      if (entry.path().extension() == ".done") done.push_back(entry.path());
    return done;
  }

  // Waits for the record of the one start that the last call made and gives
  // its arguments; a second record means something else was started too.
  static std::optional<std::vector<std::string>> next_start() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto found = records();
    while (found.empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      found = records();
    }
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " starts recorded, expected one";
      for (const auto& f : found) fs::remove(f);
      return std::nullopt;
    }
    const auto text = testing::read_file(found[0]);
    fs::remove(found[0]);
    const auto line_end = text.find('\n');
    std::vector<std::string> args;
    for (std::size_t at = line_end + 1; at < text.size();) {
      const auto end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(text.substr(0, line_end), std::to_string(args.size()));
    return args;
  }

  static inline testing::OwnedFolder* folder_ = nullptr;
  static inline testing::ScopedEnv* path_env_ = nullptr;
};

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

TEST_F(OpenLink, OpensOnlyHttpsPagesOfTheWebsiteInTheirNormalisedForm) {
  const std::string d = website_domain();
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // none: refused
  };
  const std::vector<Case> cases{
      {"https://" + d + "/en/devlog", "https://" + d + "/en/devlog"},
      {"https://" + d, "https://" + d + "/"},
      {"https://www." + d, "https://www." + d + "/"},
      {"HTTPS://" + upper(d) + "/En/Devlog", "https://" + d + "/En/Devlog"},
      {"https://WWW." + upper(d) + "/", "https://www." + d + "/"},
      {"https://" + d + ":443/en/account", "https://" + d + "/en/account"},
      {"https://" + d + "/en/devlog/post-1?ref=launcher&x=a%20b#comments",
       "https://" + d + "/en/devlog/post-1?ref=launcher&x=a%20b#comments"},
      // The parser's own rules: outer blanks dropped, tabs and line breaks
      // removed, a blank in the path encoded, dot segments resolved.
      {"  https://" + d + "/en/\tdev\nlog \n", "https://" + d + "/en/devlog"},
      {"https://" + d + "/a b/../c", "https://" + d + "/c"},
      {"https://" + d + "/en/devlog?q=\"<x>\"", "https://" + d + "/en/devlog?q=%22%3Cx%3E%22"},
      {"https://" + d + ":8443/", std::nullopt},
      {"https://" + d + ":80/", std::nullopt},
      {"http://" + d + "/", std::nullopt},
      {"ftp://" + d + "/", std::nullopt},
      {"wss://" + d + "/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://news." + d + "/", std::nullopt},
      {"https://www.www." + d + "/", std::nullopt},
      {"https://" + d + ".evil.example/", std::nullopt},
      {"https://" + d + "./", std::nullopt},
      {"https://not" + d + "/", std::nullopt},
      {"https://93.184.216.34/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://0x7f.1/", std::nullopt},
      {"/en/devlog", std::nullopt},
      {"//" + d + "/en/devlog", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https://player@" + d + "/", std::nullopt},
      {"https://:secret@" + d + "/", std::nullopt},
      {"https://player:secret@" + d + "/", std::nullopt},
      {"https://" + d + "@evil.example/", std::nullopt},
      {"https://" + d + ":443@evil.example/", std::nullopt},
      // Last, so that a start by one of the refusals above shows up as a
      // second record here.
      {"https://" + d + "/en/register", "https://" + d + "/en/register"},
  };
  const ApiError refused{"invalid_link", fmt::format("Only {} pages can be opened.", d), std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = open_link(c.url);
    if (c.opened) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(next_start(), std::vector<std::string>{*c.opened});
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), refused);
    }
  }
}

TEST_F(OpenLink, WithoutAnOpenerInPathTheStartErrorIsReported) {
  auto result = [] {
    const testing::ScopedEnv path("PATH", empty_dir().string());
    return open_link("https://" + website_domain() + "/en/devlog");
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ApiError{"open_failed",
                                      "Could not open your browser: No such file or directory (os error 2)",
                                      std::nullopt}));
  EXPECT_TRUE(records().empty());
}

// The opener's own failure (no browser, none that can show the page) counts
// as much as a failed start; an opener still running after a short while is
// a browser started in the foreground, and the link counts as opened.
TEST_F(OpenLink, AnOpenerThatFailsAtOnceIsReportedAndOneThatRunsOnIsNot) {
  const fs::path release = folder_->path() / "release";
  const fs::path pid_file = folder_->path() / "opener.pid";
  struct Case {
    const char* label;
    std::string script;
    std::optional<std::string> error;  // none: opened
    bool runs_on = false;
  } cases[] = {
      {"exits with a failure", "exit 3\n", "xdg-open exited with code 3"},
      {"is killed", "kill -9 $$\n", "xdg-open was ended by signal 9"},
      {"exits well", "exit 0\n", std::nullopt},
      // Says who it is, then runs until the case releases it.
      {"runs on",
       fmt::format("echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\nwhile [ ! -e '{1}' ]; do sleep 0.05; done\n",
                   pid_file.string(), release.string()),
       std::nullopt, true},
  };
  const fs::path bin = folder_->path() / "other-bin";
  fs::create_directories(bin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(release);
    fs::remove(pid_file);
    testing::write_file(bin / "xdg-open", "#!/bin/sh\n" + c.script);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto result = [&] {
      const testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
      return open_link("https://" + website_domain() + "/en/devlog");
    }();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (ApiError{"open_failed", "Could not open your browser: " + *c.error, std::nullopt}));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
    if (c.runs_on) {
      // It waits for the release, so it still runs and its id is its own.
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }));
      const auto pid = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
      const common::UniqueFd opener(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      ASSERT_TRUE(opener.valid()) << std::strerror(errno);
      testing::write_file(release, "");
      // The case ends with the opener: the suite's folder, which it looks
      // at, goes only after it.
      pollfd ended{opener.get(), POLLIN, 0};
      const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kHangPatience);
      EXPECT_EQ(::poll(&ended, 1, static_cast<int>(patience.count())), 1) << "the opener did not end once released";
    }
  }
}

TEST_F(OpenLink, OpenerInheritsNoDescriptorOfTheLauncher) {
  // A descriptor opened without close-on-exec, as libcurl opens some sockets.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const testing::ScopedEnv probe("PROBE_FD", std::to_string(leaky));
  auto result = open_link("https://" + website_domain() + "/en/devlog");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(next_start(), std::vector<std::string>{"https://" + website_domain() + "/en/devlog"});
  ::close(leaky);
  EXPECT_FALSE(fs::exists(log_dir() / "inherited"));
}

TEST_F(OpenLink, BrowserOpenerGetsTheUrlTextAsItsOneArgument) {
  // Through open_in_browser alone, as the browser sign-in uses it: no check of
  // the host, a query with shell characters passed through as one word.
  auto url = common::Url::parse("https://accounts.example.test/auth?a=1&b=$(id);x='y' z");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(open_in_browser(*url).has_value());
  EXPECT_EQ(next_start(), std::vector<std::string>{url->href()});
}

}  // namespace
}  // namespace zb::app
