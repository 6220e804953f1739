// The uninstall dialog of a launcher whose settings remember many earlier
// install folders, end to end: zembrithal-launcher-local under Xvfb, driven
// by WebKitWebDriver, started over a settings file that lists them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/launcher_session.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

// The settings text the launcher writes, for `count` earlier folders below
// `root` (none of them exists).
std::string settings_with_earlier_folders(const fs::path& root, std::size_t count) {
  std::string text = fmt::format("{{\n  \"channel\": \"live\",\n  \"install_dir\": {},\n  \"previous_install_dirs\": [",
                                 wd::quoted((root / "Game").string()));
  for (std::size_t i = 0; i < count; ++i) {
    text += fmt::format("{}\n    {}", i > 0 ? "," : "", wd::quoted((root / fmt::format("earlier-{:06}", i)).string()));
  }
  text += "\n  ]\n}";
  return text;
}

std::string compact(const json::Value& v) { return v.is_string() ? *v.as_string() : wd::compact(v); }

std::string member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v == nullptr ? "(none)" : compact(*v);
}

// The page's answer grows with the folders no more than the dialog does, the
// dialog opens at once whatever their number, with the install folder, the
// first earlier ones and the count of the rest, and the uninstall forgets
// them all.
TEST(EarlierFolders, TheUninstallDialogListsAFewAndCountsTheRest) {
  for (const std::size_t count : {std::size_t{40'000}, std::size_t{150'000}}) {
    SCOPED_TRACE(fmt::format("{} earlier folders", count));
    OwnedFolder root(make_temp_dir("earlier-folders"));
    const std::string install_dir = (root.path() / "Game").string();
    auto session = LauncherSession::start({.settings = settings_with_earlier_folders(root.path(), count)});
    session->wait_until("return !document.getElementById('game-view').hidden;", 60s);
    if (::testing::Test::HasFatalFailure()) return;

    // What the page is sent holds no more folders than it shows.
    const std::string overview = session->invoke("overview");
    ASSERT_TRUE(overview.starts_with("resolved:")) << overview.substr(0, 300);
    EXPECT_LT(overview.size(), 8'000u) << overview.substr(0, 300);
    const auto answer = json::parse(std::string_view(overview).substr(9));
    ASSERT_TRUE(answer.has_value());
    const json::Value* settings = answer->find("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(member(*settings, "previous_install_dir_count"), std::to_string(count));

    session->click("#settings-button");
    session->wait_until("return document.getElementById('settings').open;");
    session->click("#uninstall-game");
    session->wait_until("return document.getElementById('uninstall-dialog').open;");
    const json::Value shown = session->execute(R"(
      const items = [...document.querySelectorAll('#uninstall-folders li')].map((li) => li.textContent);
      const more = document.getElementById('uninstall-more');
      return [items.length, items[0], items[1], more === null ? '(no count)' : more.textContent];
    )");
    const auto* v = shown.as_array();
    ASSERT_TRUE(v != nullptr && v->size() == 4) << wd::compact(shown);
    const std::size_t listed = static_cast<std::size_t>((*v)[0].as_i64().value_or(0));
    EXPECT_GE(listed, 2u);
    EXPECT_LE(listed, 50u) << "a few dozen at most";
    EXPECT_EQ(compact((*v)[1]), install_dir);
    EXPECT_EQ(compact((*v)[2]), (root.path() / "earlier-000000").string());
    // The rest as a number, with its thousands marked.
    const std::size_t rest = count + 1 - listed;
    std::string number = std::to_string(rest);
    for (int at = static_cast<int>(number.size()) - 3; at > 0; at -= 3) {
      number.insert(static_cast<std::size_t>(at), ",");
    }
    EXPECT_EQ(compact((*v)[3]), "…and " + number + " more earlier install folders.");
    EXPECT_EQ(session->execute("return document.activeElement.id;"), json::Value("uninstall-cancel"));
    session->screenshot(fmt::format("earlier_folders_{}_dialog", count));
    // In the smallest window too, the dialog needs no scrolling: its buttons
    // are in sight.
    session->driver().call("POST", "/window/rect", R"({"width":720,"height":480})");
    session->wait_until("return innerWidth === 720 && innerHeight === 480;");
    EXPECT_EQ(compact(session->execute(R"(
      const dialog = document.getElementById('uninstall-dialog');
      const confirm = document.getElementById('uninstall-confirm').getBoundingClientRect();
      return [dialog.scrollHeight <= dialog.clientHeight, confirm.bottom <= innerHeight];
    )")),
              "[true,true]");
    session->screenshot(fmt::format("earlier_folders_{}_dialog_720x480", count));
    session->driver().call("POST", "/window/rect", R"({"width":960,"height":600})");

    // The uninstall goes through every one of them and forgets them all.
    session->click("#uninstall-confirm");
    session->wait_until("return document.getElementById('result-line').textContent === 'No game files were found.';",
                        120s);
    const fs::path file = session->launcher_home() / "config" / "net.zembrithal.launcher" / "settings.json";
    const auto stored = json::parse(read_file(file));
    ASSERT_TRUE(stored.has_value()) << read_file(file).substr(0, 300);
    EXPECT_EQ(member(*stored, "previous_install_dirs"), "[]");
    session->click("#settings-button");
    session->click("#uninstall-game");
    session->wait_until("return document.getElementById('uninstall-dialog').open;");
    EXPECT_EQ(compact(session->execute(R"(
      const more = document.getElementById('uninstall-more');
      return [[...document.querySelectorAll('#uninstall-folders li')].map((li) => li.textContent),
              more === null ? '' : more.textContent];
    )")),
              wd::compact(json::Value::array({json::Value::array({install_dir}), ""})));
  }
}

}  // namespace
}  // namespace zb::testing
