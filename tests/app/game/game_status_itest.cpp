// game_status through the dispatcher against the fake account service, and
// the release request that game_status and patch share.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/app_service_suite.hpp"
#include "tests/support/engine_fixture.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

// Each test starts with a running app and sets the release or the channel itself before it calls a
// command.
class GameStatus : public zb::testing::AppServiceSuite {
 protected:
  GameStatus() : AppServiceSuite("net.zembrithal.launcher.status-test", "game-status", Remembered::untouched) {}

  void SetUp() override {
    AppServiceSuite::SetUp();
    start_app();
  }
  static void offer(std::string_view version, const std::string& url) { offer_release(version, url); }
};


// The state follows from equality of the two texts, not from their order as versions: an installed
// 1.5.0 against a released 1.4.0 still reads update_available.
TEST_F(GameStatus, StatusComparesTheInstalledVersionByteForByte) {
  struct Row {
    const char* name;
    std::optional<std::string> installed;  // none: no install at all
    const char* release;
    const char* state;
  };
  const Row rows[] = {
      {"missing install folder", std::nullopt, "1.4.0", "not_installed"},
      {"equal texts", "1.4.0", "1.4.0", "up_to_date"},
      {"shorter version", "1.4", "1.4.0", "update_available"},
      {"newer than the release", "1.5.0", "1.4.0", "update_available"},
      {"release with a trailing blank", "1.4.0", "1.4.0 ", "update_available"},
      {"letter case", "1.4.0-RC", "1.4.0-rc", "update_available"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder goes before each row, so the first row finds none and no later row sees the
    // install of the one before.
    fs::remove_all(install_dir());
    if (row.installed) zb::testing::make_installed(install_dir(), {{"game.bin", "g"}}, *row.installed);
    offer(row.release, "https://example.invalid/m.json");
    // The quotes belong to the value here, because a missing install must appear as a bare null
    // and not as the text "null".
    const std::string installed = row.installed ? "\"" + *row.installed + "\"" : "null";
    EXPECT_EQ(call("game_status"),
              fmt::format(R"({{"latest":{{"channel":"live","version":"{}","manifest_url":"https://example.invalid/m.json",)"
                          R"("published_at":"2024-05-01T10:00:00Z"}},"installed":{},"state":"{}"}})",
                          row.release, installed, row.state));
  }
}

TEST_F(GameStatus, AFailedReleaseRequestIsTheErrorAndFreesTheSessionLock) {
  (*state().settings.lock())->channel = "beta";  // not offered: 404 not_found
  EXPECT_EQ(call("game_status"), R"(error {"code":"not_found","message":"Not found."})");
  // The guard from try_lock is a temporary that dies with this statement, so the patch call below
  // can take the lock again.
  EXPECT_TRUE(state().session.try_lock().has_value());
  EXPECT_EQ(call("patch", R"({"verify":false})"), R"(error {"code":"not_found","message":"Not found."})");
  // Patch fails in the same request, and it must give back its slot as well as the session lock.
  EXPECT_FALSE(slot_taken());
  EXPECT_TRUE(state().session.try_lock().has_value());
}

}  // namespace
}  // namespace zb::app
