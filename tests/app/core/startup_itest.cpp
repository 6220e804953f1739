// The start-up on real folders: the settings file and its first-start rule,
// the install id, the API URL checks and the start-up ping.
#include "app/core/startup.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/settings.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/known_folders.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/own_folder.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/without_file_override.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

class NoWindow : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::optional<fs::path> pick_folder(const FolderPick&) override { return std::nullopt; }
  void exit(int) override {}
};

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = zb::testing::TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    ASSERT_TRUE(zb::testing::trusting_client(*server_));  // setup builds its own client from the same CA
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    root_ = zb::testing::make_temp_dir("startup");
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    settings_path_ = root_ / "config" / "net.zembrithal.launcher" / "settings.json";
    default_game_ = root_ / "data" / "Zembrithal" / "Game";
    uninstaller_ = platform::executable_path()->parent_path() / platform::kUninstallerName;
    server_->clear_requests();
  }
  void TearDown() override {
    fs::remove(uninstaller_);
    fs::remove_all(root_);
  }

  void write_settings(std::string_view text) {
    fs::create_directories(settings_path_.parent_path());
    zb::testing::write_file(settings_path_, text);
  }
  // A local API URL, so that the ping reaches the test server.
  std::string local_api() const { return server_->url("/api/v1"); }

  zb::Result<std::unique_ptr<App>, std::string> start() { return setup_app(std::make_shared<NoWindow>()); }

  static inline std::optional<zb::testing::TestServer> server_;
  fs::path root_, settings_path_, default_game_, uninstaller_;
  zb::testing::ScopedEnv env_;
};

TEST_F(Startup, FirstStartWritesTheSettingsWithTheDefaultFolder) {
  auto app = start();
  ASSERT_TRUE(app) << app.error();
  const Settings s = load_settings(settings_path_, default_settings(root_ / "nowhere"));
  EXPECT_EQ(s.install_dir, default_game_);
  EXPECT_EQ(s.channel, "live");
  EXPECT_EQ((**app).state->settings_path, settings_path_);
  EXPECT_EQ((**app).state->game_data_dir, root_ / "data" / "Zembrithal" / "Saved");
  EXPECT_EQ(zb::testing::read_file(settings_path_.parent_path() / "install_id").size(), 36u);
  EXPECT_FALSE((**app).state->game_running->load());
}

TEST_F(Startup, AnInstalledLauncherPutsTheGameBesideItUnlessTheDefaultHoldsOne) {
  zb::testing::write_file(uninstaller_, "#!/bin/sh\n");
  auto app = start();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(load_settings(settings_path_, default_settings(root_)).install_dir, uninstaller_.parent_path() / "Game");

  fs::remove(settings_path_);
  fs::create_directories(default_game_ / patch::kStateDirName);
  app = start();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(load_settings(settings_path_, default_settings(root_)).install_dir, default_game_);
}

TEST_F(Startup, TheFileIsRewrittenOnlyWhenItGaveNoInstallFolder) {
  struct Case {
    std::string text;
    bool rewritten;
  } cases[] = {
      {R"({"channel":"beta"})", true},
      {R"({"install_dir":null,"channel":"beta"})", true},
      {R"({"channel":"beta"} x)", true},
      {R"({"install_dir":"/srv/games","channel":"beta"})", false},
      {R"({"install_dir":"/srv/games"})", false},
  };
  for (const auto& c : cases) {
    write_settings(c.text);
    auto app = start();
    ASSERT_TRUE(app) << app.error();
    const std::string after = zb::testing::read_file(settings_path_);
    EXPECT_EQ(after != c.text, c.rewritten) << c.text;
    if (c.rewritten && c.text.find(" x") == std::string::npos) {
      EXPECT_NE(after.find(R"("channel": "beta")"), std::string::npos) << after;
    }
  }
}

// What stands in place of settings.json or install_id counts as no stored
// value: the start neither waits on it nor reads it into memory, and only
// our own entries are replaced.
TEST_F(Startup, ANonFileOrAHugeFileInOurFolderIsNoStoredValue) {
  const auto app_dir = settings_path_.parent_path();
  const auto id_path = app_dir / "install_id";
  const auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const auto sparse = [](const fs::path& p) {
    zb::testing::write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), off_t{8} << 30), 0);
  };
  struct Case {
    const char* label;
    fs::path path;
    std::function<void(const fs::path&)> plant;
    bool settings_kept = false;  // too large to be read, so never replaced
  } cases[] = {
      {"settings.json a named pipe", settings_path_, pipe},
      {"settings.json a link to /dev/zero", settings_path_, zero},
      {"settings.json sparse, 8 GiB", settings_path_, sparse, true},
      {"install_id a named pipe", id_path, pipe},
      {"install_id a link to /dev/zero", id_path, zero},
      {"install_id sparse, 8 GiB", id_path, sparse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(app_dir);
    fs::create_directories(app_dir);
    c.plant(c.path);

    std::atomic<bool> started{false};
    zb::Result<std::unique_ptr<App>, std::string> app = std::unexpected(std::string("not started"));
    std::thread start_thread([&] {
      app = start();
      started = true;
    });
    const bool in_time = zb::testing::eventually([&] { return started.load(); });
    if (!in_time) {
      // Frees a start that waits for a writer, so that the test can end.
      ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    start_thread.join();
    EXPECT_TRUE(in_time) << "the start waited";
    ASSERT_TRUE(app) << app.error();
    const Settings in_memory = **(**app).state->settings.lock();
    EXPECT_EQ(in_memory.install_dir, default_game_);
    if (c.settings_kept) {
      EXPECT_EQ(fs::file_size(settings_path_), std::uintmax_t{8} << 30) << "left as it was";
    } else {
      EXPECT_EQ(load_settings(settings_path_, default_settings(root_ / "nowhere")), in_memory) << "written at start";
    }
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
  }
}

// Megabytes of previous folders are still settings: read whole, never
// replaced by the defaults.
TEST_F(Startup, ALargeSettingsFileIsReadAndKept) {
  std::string text = R"({"channel":"beta","install_dir":")" + (root_ / "games").string() +
                     R"(","previous_install_dirs":[)";
  constexpr int kFolders = 150'000;
  for (int i = 0; i < kFolders; ++i) {
    if (i > 0) text += ',';
    text += "\"" + (root_ / "older" / ("folder-" + std::to_string(i))).string() + "\"";
  }
  text += "]}";
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  write_settings(text);

  auto app = start();
  ASSERT_TRUE(app) << app.error();
  const Settings in_memory = **(**app).state->settings.lock();
  EXPECT_EQ(in_memory.channel, "beta");
  EXPECT_EQ(in_memory.install_dir, root_ / "games");
  EXPECT_EQ(in_memory.previous_install_dirs.size(), std::size_t{kFolders});
  EXPECT_EQ(zb::testing::read_file(settings_path_), text);
}

// However large, the file is opened and read once per start.
TEST_F(Startup, TheStartReadsTheSettingsFileOnce) {
  write_settings(R"({"channel":"beta","install_dir":"/srv/games","previous_install_dirs":["/old/a","/old/b"]})");
  common::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // Closes too: two like events in a row would be told as one.
  ASSERT_GE(::inotify_add_watch(watch.get(), settings_path_.c_str(), IN_OPEN | IN_CLOSE), 0);

  auto app = start();
  ASSERT_TRUE(app) << app.error();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  EXPECT_EQ(opens, 1);
  EXPECT_EQ((**(**app).state->settings.lock()).previous_install_dirs.size(), 2u);
}

// A file the player cannot read is replaced by the defaults, and the
// replacement is one the launcher can read back at the next start.
TEST_F(Startup, AnUnreadableFileIsReplacedByOneTheNextStartReads) {
  write_settings(R"({"channel":"beta","install_dir":"/srv/games"})");
  ASSERT_EQ(::chmod(settings_path_.c_str(), 0), 0);
  zb::Result<Stored, StoredFault> read_back = std::unexpected(StoredFault::invalid);
  const bool ran = zb::testing::run_without_file_override([&] {
    ASSERT_FALSE(read_stored(settings_path_)) << "the file must be unreadable here";
    auto app = start();
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((**(**app).state->settings.lock()).install_dir, default_game_);
    read_back = read_stored(settings_path_);
  });
  ASSERT_TRUE(ran) << "the capabilities could not be dropped";
  ASSERT_TRUE(read_back) << "the replacement cannot be read";
  EXPECT_EQ(read_back->install_dir, default_game_.string());
  struct stat st {};
  ASSERT_EQ(::stat(settings_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

// On a file system whose locks fail (an NFS home without a lock daemon
// answers ENOLCK to every flock), the start still replaces a damaged
// settings file and stores a new install id; what killed writers left
// beside them stays, as nothing there tells it from a live writer's file.
TEST_F(Startup, WhereLocksFailTheDamagedFileIsReplacedAndTheIdStored) {
  write_settings(R"({"channel":"beta"} x)");
  const fs::path app_dir = settings_path_.parent_path();
  const std::string left = "settings.json.0123456789abcdef.tmp";
  zb::testing::write_file(app_dir / left, "left by a killed save");
  const std::string text = zb::testing::in_child([&]() -> std::string {
    if (!zb::testing::fail_flock_with(ENOLCK)) return "skip: no seccomp filter here";
    auto app = start();
    return app ? "started" : app.error();
  });
  if (text.starts_with("skip")) GTEST_SKIP() << text;
  EXPECT_EQ(text, "started");
  const auto stored = read_stored(settings_path_);
  ASSERT_TRUE(stored) << "the damaged file was not replaced: " << zb::testing::read_file(settings_path_);
  EXPECT_EQ(stored->install_dir, default_game_.string());
  EXPECT_EQ(zb::testing::read_file(app_dir / "install_id").size(), 36u);
  EXPECT_EQ(zb::testing::names_in(app_dir), (std::set<std::string>{"install_id", "settings.json", left}));
}

TEST_F(Startup, TheApiUrlMustBeAUrlAndSafe) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  } cases[] = {
      {"not a url", "API URL not a url/: relative URL without a base"},
      {"http://accounts.example.com/api/v1",
       "API URL http://accounts.example.com/api/v1/: the account service must be reached over https (plain http only on "
       "this computer)"},
      {"http://127.0.0.1:9/api/v1", std::nullopt},
      {"http://localhost:9/api/v1", std::nullopt},
      {"http://[::1]:9/api/v1", std::nullopt},
      {"https://accounts.example.com/api/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    write_settings(R"({"install_dir":"/srv/games","api_url":")" + c.url + R"("})");
    auto app = start();
    if (c.error) {
      ASSERT_FALSE(app) << c.url;
      EXPECT_EQ(app.error(), *c.error);
    } else {
      EXPECT_TRUE(app) << c.url << ": " << app.error();
    }
  }
}

TEST_F(Startup, ThePingCarriesTheInstallIdAndTheVersions) {
  zb::testing::make_installed(root_ / "games", {{"game.bin", "g"}}, "2.1.0");
  write_settings(R"({"install_dir":")" + (root_ / "games").string() + R"(","api_url":")" + local_api() + R"("})");
  auto app = start();
  ASSERT_TRUE(app) << app.error();
  const std::string id = zb::testing::read_file(settings_path_.parent_path() / "install_id");
  // Sent on the App's runtime, not awaited by the start-up.
  std::optional<zb::testing::SeenRequest> ping;
  ASSERT_TRUE(zb::testing::eventually([&] {
    for (auto& r : server_->requests())
      if (r.path == "/api/v1/launcher/ping") ping = r;
    return ping.has_value();
  })) << "no ping";
  EXPECT_EQ(ping->method, "POST");
  EXPECT_EQ(ping->body, R"({"game_version":"2.1.0","install_id":")" + id + R"(","launcher_version":")" + std::string(zb::testing::kLauncherVersion) + R"("})");
  EXPECT_EQ(ping->header("User-Agent"), zb::testing::kLauncherUserAgent);
}

}  // namespace
}  // namespace zb::app

// The uninstaller is looked for beside the running program: this program
// runs from a folder of its own, which no other test shares.
int main(int argc, char** argv) {
  if (const auto code = zb::testing::rerun_from_own_folder(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
