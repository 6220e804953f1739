// patch and cancel_patch through the dispatcher, and the rules patch shares
// with play and uninstall_game, against the fake account service, which
// offers the releases and serves their signed manifests and chunks from its
// files folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/game/patch_command.hpp"
#include "app/shared/settings.hpp"
#include "common/json_reader.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/app_service_suite.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using zb::testing::eventually;
using zb::testing::answer_text;
using zb::testing::FileTree;
using zb::testing::LockHolder;
using zb::testing::read_tree;

// The text stops just after the opening parenthesis, so a test can cut it off by its size and look
// at the detail alone, which then still carries the closing parenthesis and the end of the JSON.
constexpr std::string_view kUnverifiedStart =
    "error {\"code\":\"update_unverified\",\"message\":\"The update could not be verified, so nothing was installed. "
    "Try again later; if it keeps happening, tell us on Discord. (";

// The bytes must come out the same on every call: the tree is written once to publish the release
// and built anew for each comparison with the install folder.
FileTree version_one() {
  return {{"game.bin", zb::testing::random_bytes(20000, 1)},
          {"data/a.pak", zb::testing::random_bytes(30000, 2)},
          {"readme.txt", "hello"}};
}

// Against version one, game.bin changes, data/a.pak stays the same, data/b.pak is new and
// readme.txt is gone. An update therefore checks 3 files and removes 1.
FileTree version_two() {
  return {{"game.bin", zb::testing::random_bytes(21000, 3)},
          {"data/a.pak", zb::testing::random_bytes(30000, 2)},
          {"data/b.pak", zb::testing::random_bytes(9000, 4)}};
}

// The keys and the two published releases are static and made once for the suite, while the app,
// its trusted key and the offered release are set again for each test. A test that wants a broken
// release spoils a copy, never the published one.
class PatchCommand : public zb::testing::AppServiceSuite {
 protected:
  PatchCommand() : AppServiceSuite("net.zembrithal.launcher.game-test", "game-commands", Remembered::untouched) {}

  static void SetUpTestSuite() {
    AppServiceSuite::SetUpTestSuite();
    // A failed ASSERT in the base function returns only from that function, so the failure has to
    // be looked for here before service_ is used.
    if (HasFatalFailure()) return;
    auto key = zb::testing::shared_signing_key();
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    sources_ = zb::testing::make_temp_dir("game-sources");
    // This key is never among the launcher's trusted keys; it serves to sign a manifest validly
    // but by the wrong hand.
    auto other = zb::testing::make_signing_key(sources_ / "other-key");
    ASSERT_TRUE(other) << other.error();
    other_key_ = *other;
    zb::testing::write_tree(sources_ / "v1", version_one());
    zb::testing::write_tree(sources_ / "v2", version_two());
    // Both releases go into the same files folder, each under its version, which is the path that
    // manifest_url and copy_release rely on.
    for (const auto& [folder, version] : {std::pair{"v1", "1.0.0"}, std::pair{"v2", "1.1.0"}}) {
      auto published = zb::testing::publish_release(sources_ / folder, service_->files_dir(), key_,
                                                    {.version = version, .launch = "game.bin"});
      ASSERT_TRUE(published) << published.error();
    }
  }
  static void TearDownTestSuite() {
    AppServiceSuite::TearDownTestSuite();
    // The sources are shared by the tests of the suite, so they can go only when the last one has
    // ended.
    fs::remove_all(sources_);
  }

  void SetUp() override {
    AppServiceSuite::SetUp();
    start_app();
    // The releases are signed with the suite's own key, so without this line every patch would end
    // as update_unverified.
    state().manifest_keys = {key_.public_key};
    offer("1.0.0");
  }

  static std::string manifest_url(std::string_view version) {
    return service_->url(fmt::format("/files/{}/manifest.json", version));
  }
  // The release the service offers for "live".
  static void offer(std::string_view version, std::optional<std::string> url = std::nullopt) {
    // The offered version and the one inside the manifest are independent here, which lets a test
    // offer 9.9.9 with the manifest of 1.0.0.
    offer_release(version, url.value_or(manifest_url(version)));
  }
  // A copy of a published release under files/<name>/ (chunks stay shared).
  static std::string copy_release(std::string_view version, std::string_view name) {
    const fs::path from = service_->files_dir() / version;
    const fs::path to = service_->files_dir() / name;
    // An older copy of that name is dropped first, so a manifest or signature spoilt earlier
    // cannot linger in the new one.
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
    return service_->url(fmt::format("/files/{}/manifest.json", name));
  }

  // Returns a copy made under the window's mutex, because a patch started in the background may
  // add events while a test reads them.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(app_->window->m_);
    return app_->window->events;
  }
  void clear_events() {
    std::lock_guard lk(app_->window->m_);
    app_->window->events.clear();
  }
  // Counts the requests since the last clear_requests; zero means that the run ended before it
  // fetched any game data.
  std::size_t chunk_requests() {
    std::size_t n = 0;
    for (const auto& seen : service_->requests()) n += seen.path.starts_with("/files/chunks/") ? 1 : 0;
    return n;
  }

  static inline zb::testing::SigningKey key_;
  static inline zb::testing::SigningKey other_key_;
  static inline fs::path sources_;
};

// The three stages build on each other: a fresh install of 1.0.0, the update of that install to
// 1.1.0, then the repair of a file of 1.1.0. They cannot be reordered or run alone.
TEST_F(PatchCommand, PatchInstallsUpdatesAndRepairsWithProgressInPhaseOrder) {
  const std::string installed = call("patch", R"({"verify":false})");
  ASSERT_TRUE(installed.starts_with(R"({"version":"1.0.0","files_checked":3,"files_rebuilt":3,"files_removed":0,)"))
      << installed;
  EXPECT_FALSE(slot_taken());
  // The engine keeps its own records in .zb-patch, which are no part of the release and would make
  // the trees differ.
  EXPECT_EQ(read_tree(install_dir(), {".zb-patch"}), version_one());

  // Every report is a patch-progress event; the phases never go back, and
  // the run ends with exactly one finalizing report {0, 0}.
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  const std::vector<std::string> order{"scanning", "downloading", "building", "finalizing"};
  // Holds the highest place in the order reached so far. Equal places pass, since a phase may
  // report many times, but a downloading report (1) after a building one (2) fails.
  std::size_t phase = 0;
  std::size_t finalizing = 0;
  for (const auto& [name, payload] : seen) {
    ASSERT_EQ(name, "patch-progress");
    auto value = json::parse(payload);
    ASSERT_TRUE(value) << payload;
    const std::string p = *value->find("phase")->as_string();
    const auto at = std::find(order.begin(), order.end(), p);
    ASSERT_NE(at, order.end()) << payload;
    const auto index = static_cast<std::size_t>(at - order.begin());
    EXPECT_GE(index, phase) << payload;
    phase = index;
    // Equality must be allowed, as the finalizing report has 0 of 0.
    EXPECT_LE(*value->find("done")->as_u64(), *value->find("total")->as_u64()) << payload;
    EXPECT_TRUE(payload.starts_with(R"({"phase":")")) << payload;
    if (p == "finalizing") {
      ++finalizing;
      EXPECT_EQ(payload, R"({"phase":"finalizing","done":0,"total":0})");
    }
  }
  EXPECT_EQ(finalizing, 1u);
  EXPECT_EQ(seen.back().second, R"({"phase":"finalizing","done":0,"total":0})");
  EXPECT_TRUE(call("game_status").ends_with(R"("installed":"1.0.0","state":"up_to_date"})"));

  offer("1.1.0");
  EXPECT_TRUE(call("game_status").ends_with(R"("installed":"1.0.0","state":"update_available"})"));
  const std::string updated = call("patch", R"({"verify":false})");
  EXPECT_TRUE(updated.starts_with(R"({"version":"1.1.0","files_checked":3,)")) << updated;
  // The removed file is readme.txt, which version two no longer has.
  EXPECT_TRUE(updated.find(R"("files_removed":1,)") != std::string::npos) << updated;
  EXPECT_EQ(read_tree(install_dir(), {".zb-patch"}), version_two());

  // A damaged file with its stamp kept: only a verify run notices it.
  const fs::path pak = install_dir() / "data" / "b.pak";
  // The time is read before the damage and put back after the write. Together with the unchanged
  // size it leaves nothing for a quick run to notice.
  const auto stamp = fs::last_write_time(pak);
  std::string damaged = zb::testing::read_file(pak);
  // Flipping bits in place surely changes the byte and keeps the length; the file has 9000 bytes,
  // so index 100 exists.
  damaged[100] ^= 0x55;
  zb::testing::write_file(pak, damaged);
  fs::last_write_time(pak, stamp);
  // The quick run reports success and rebuilds nothing, so the damage is still there for the
  // verify run below, which rebuilds just this one file.
  EXPECT_TRUE(call("patch", R"({"verify":false})").find(R"("files_rebuilt":0,)") != std::string::npos);
  const std::string verified = call("patch", R"({"verify":true})");
  EXPECT_TRUE(verified.find(R"("files_rebuilt":1,)") != std::string::npos) << verified;
  EXPECT_EQ(read_tree(install_dir(), {".zb-patch"}), version_two());
}

TEST_F(PatchCommand, EachSignatureFailureIsUnverifiedAndLeavesTheInstallAsItWas) {
  ASSERT_TRUE(call("patch", R"({"verify":false})").starts_with(R"({"version":"1.0.0")"));
  // Taken without leaving out .zb-patch, so a refused update may not change the engine's records
  // either.
  const FileTree before = read_tree(install_dir());

  struct Row {
    const char* name;
    std::function<void(const fs::path& manifest, const fs::path& signature)> spoil;
    std::vector<std::string> keys;  // empty: the launcher's key
    std::string detail;             // the start of the detail
  };
  const std::string other_key = other_key_.public_key;
  // The last two rows spoil no file: manifest and signature are good and only the key list is
  // wrong. In the last one the good key stands second, and the malformed one before it still ends
  // the run.
  const Row rows[] = {
      {"signature missing", [](const fs::path&, const fs::path& sig) { fs::remove(sig); }, {}, "missing"},
      {"signature not UTF-8",
       [](const fs::path&, const fs::path& sig) { zb::testing::write_file(sig, "untrusted comment: \xff\xfe\n"); },
       {},
       "unreadable signature)"},
      {"signature text malformed",
       [](const fs::path&, const fs::path& sig) { zb::testing::write_file(sig, "not a signature\n"); },
       {},
       "unreadable signature: "},
      {"signed with another key",
       [](const fs::path& manifest, const fs::path&) {
         auto signed_again = zb::testing::sign_manifest(manifest, other_key_);
         ASSERT_TRUE(signed_again) << signed_again.error();
       },
       {},
       "the signature does not match the launcher's key)"},
      {"manifest changed after signing",
       [](const fs::path& manifest, const fs::path&) {
         zb::testing::write_file(manifest, zb::testing::read_file(manifest) + " ");
       },
       {},
       "the signature does not match the launcher's key)"},
      {"built-in key malformed", [](const fs::path&, const fs::path&) {}, {"not*a*key"}, "bad trusted key: "},
      {"a malformed key is not skipped for a good one", [](const fs::path&, const fs::path&) {},
       {"not*a*key", key_.public_key}, "bad trusted key: "},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a folder of its own, spoilt-0, spoilt-1 and so on, so one row's damage never
    // reaches the next.
    const std::string name = fmt::format("spoilt-{}", n++);
    const std::string url = copy_release("1.1.0", name);
    const fs::path manifest = service_->files_dir() / name / "manifest.json";
    // The suffix is added to the whole name, giving manifest.json.minisig; replacing the extension
    // would lose the .json.
    row.spoil(manifest, fs::path(manifest.string() + ".minisig"));
    offer("1.1.0", url);
    // Set for every row, because a row with a malformed key would otherwise leave it in place for
    // the one after.
    state().manifest_keys = row.keys.empty() ? std::vector<std::string>{key_.public_key} : row.keys;
    // The install of 1.0.0 above fetched chunks and sent events, and each row does its own
    // requests, so both records start empty here.
    service_->clear_requests();
    clear_events();

    const std::string answer = call("patch", R"({"verify":false})");
    ASSERT_TRUE(answer.starts_with(kUnverifiedStart)) << answer;
    const std::string detail = answer.substr(kUnverifiedStart.size());
    // This detail begins with the address of the copy, which is known only at run time, so it is
    // compared in full here and the row's own detail is not used.
    if (std::string_view(row.name) == "signature missing") {
      EXPECT_EQ(detail, url + ".minisig is missing)\"}");
    } else {
      EXPECT_TRUE(detail.starts_with(row.detail)) << detail;
    }
    EXPECT_EQ(read_tree(install_dir()), before);
    EXPECT_EQ(chunk_requests(), 0u) << "the engine never ran";
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(slot_taken());
  }
}

// The rows fail at different steps, from reading the address through the fetch and the version
// check to the rules of the manifest. All of them are patch_failed and not update_unverified,
// since no signature was found to be wrong.
TEST_F(PatchCommand, ManifestAddressVersionAndFetchFailures) {
  const std::string query_url = copy_release("1.0.0", "with-query") + "?token=abc";
  const std::string missing = service_->url("/files/nothing/manifest.json");
  // Signed with the launcher's key, but its launch file is none of its files.
  const std::string breaks_a_rule = copy_release("1.0.0", "breaks-a-rule");
  {
    const fs::path manifest = service_->files_dir() / "breaks-a-rule" / "manifest.json";
    std::string text = zb::testing::read_file(manifest);
    const auto at = text.find(R"("launch":"game.bin")");
    ASSERT_NE(at, std::string::npos) << text;
    // The 19 characters are the length of the found text, quotes and colon included. The new text
    // is as long, so the rest of the manifest stays as it was.
    zb::testing::write_file(manifest, text.replace(at, 19, R"("launch":"gone.bin")"));
    // Signed again after the change; otherwise the run would stop at the signature and never reach
    // the rule about the launch file.
    auto signed_again = zb::testing::sign_manifest(manifest, key_);
    ASSERT_TRUE(signed_again) << signed_again.error();
  }
  struct Row {
    const char* name;
    const char* version;
    std::string url;
    std::string answer;
  };
  const Row rows[] = {
      {"relative address", "1.0.0", "manifest.json",
       R"(error {"code":"patch_failed","message":"Bad manifest URL manifest.json: relative URL without a base"})"},
      {"bad port", "1.0.0", "https://127.0.0.1:99999/m.json",
       R"(error {"code":"patch_failed","message":"Bad manifest URL https://127.0.0.1:99999/m.json: invalid port number"})"},
      {"manifest absent", "1.0.0", missing,
       R"(error {"code":"patch_failed","message":"download failed: )" + missing + R"(: HTTP 404 Not Found"})"},
      {"manifest of another version", "9.9.9", manifest_url("1.0.0"),
       R"(error {"code":"patch_failed","message":"The manifest is for 1.0.0, not 9.9.9."})"},
      {"signed manifest that breaks a rule", "1.0.0", breaks_a_rule,
       R"(error {"code":"patch_failed","message":"invalid manifest: launch target \"gone.bin\" is not one of the files"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    offer(row.version, row.url);
    service_->clear_requests();
    EXPECT_EQ(call("patch", R"({"verify":false})"), row.answer);
    // The engine's state folder must not even be created. This holds from row to row because none
    // of them installs anything.
    EXPECT_FALSE(fs::exists(install_dir() / ".zb-patch"));
    EXPECT_FALSE(slot_taken());
    for (const auto& seen : service_->requests()) {
      // The condition names its row because the rows with a readable manifest do fetch the
      // signature beside it.
      EXPECT_FALSE(seen.path.find(".minisig") != std::string::npos && std::string_view(row.name) == "manifest absent")
          << "no signature is fetched without a manifest";
    }
  }

  // The signature lies beside the manifest, with the same query.
  offer("1.0.0", query_url);
  service_->clear_requests();
  ASSERT_TRUE(call("patch", R"({"verify":false})").starts_with(R"({"version":"1.0.0")"));
  // Only paths under the copy's folder are collected, which leaves out the release request and the
  // shared chunks. The list keeps the order of the requests: manifest first, then its signature,
  // with .minisig before the question mark.
  std::vector<std::string> release_paths;
  for (const auto& seen : service_->requests()) {
    if (seen.path.starts_with("/files/with-query/")) release_paths.push_back(seen.path);
  }
  EXPECT_EQ(release_paths, (std::vector<std::string>{"/files/with-query/manifest.json?token=abc",
                                                     "/files/with-query/manifest.json.minisig?token=abc"}));
}

TEST_F(PatchCommand, WhileAPatchRunsOthersAreBusyStatusAnswersAndCancelEndsIt) {
  // Chunks are held back, so the run stays in its downloading phase.
  service_->set_faults({.hold_after_bytes = 0, .paths = {"/files/chunks/"}});
  auto running = app_->start("patch", R"({"verify":false})");
  // Waiting for a downloading event makes sure the run holds the slot and has reached the engine.
  // Without it the calls below could come before the patch has begun.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : events()) {
      if (payload.find("\"downloading\"") != std::string::npos) return true;
    }
    return false;
  }, 20s));
  // This refusal comes from the app's own slot, and its text differs from the engine's busy text
  // for a folder locked by another launcher.
  EXPECT_EQ(call("patch", R"({"verify":true})"),
            R"(error {"code":"busy","message":"An update is already running."})");
  EXPECT_EQ(call("play"), R"(error {"code":"busy","message":"Wait for the update to finish."})");
  EXPECT_EQ(call("uninstall_game"), R"(error {"code":"busy","message":"Wait for the update to finish."})");
  EXPECT_EQ(call("install_launcher_update"), R"(error {"code":"busy","message":"Wait for the update to finish."})");
  EXPECT_EQ(call("save_settings", fmt::format(R"({{"installDir":"{}","channel":"live"}})", (root_ / "x").string())),
            R"(error {"code":"busy","message":"Wait for the update to finish."})");
  // Status needs no slot, so it answers during the run, and it reports no install because no
  // version has been completed yet.
  EXPECT_TRUE(call("game_status").ends_with(R"("installed":null,"state":"not_installed"})"));
  EXPECT_TRUE(call("overview").find(R"("patching":true)") != std::string::npos);
  // The run must still be going here, or the test would not show that the cancel is what ended it.
  ASSERT_EQ(running.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(call("cancel_patch"), "null");
  // The chunks are still held back, so within these ten seconds only the cancel can end the run.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer_text(running.get()), R"(error {"code":"cancelled","message":"cancelled"})");
  EXPECT_FALSE(slot_taken());

  // A cancel with nothing running changes nothing: the next run completes.
  service_->clear_faults();
  // With the slot empty there is no run to flag. The cancel must neither fill the slot nor be kept
  // for the patch that follows.
  EXPECT_EQ(call("cancel_patch"), "null");
  EXPECT_FALSE(slot_taken());
  EXPECT_TRUE(call("patch", R"({"verify":false})").starts_with(R"({"version":"1.0.0")"));
  EXPECT_EQ(read_tree(install_dir(), {".zb-patch"}), version_one());
}

TEST_F(PatchCommand, CancelEndsAPatchThatWaitsForItsManifest) {
  // The manifest's head arrives and its body never does.
  const std::string manifest_path = "/files/1.0.0/manifest.json";
  service_->set_faults({.stall_after_bytes = 0, .paths = {manifest_path}});
  service_->clear_requests();
  auto running = app_->start("patch", R"({"verify":false})");
  // The cancel has to wait until the manifest was asked for. Sent earlier it could find an empty
  // slot and change nothing, and the run would then hang on the stalled body.
  ASSERT_TRUE(eventually([&] {
    for (const auto& seen : service_->requests()) {
      if (seen.path == manifest_path) return true;
    }
    return false;
  }, 20s));
  ASSERT_EQ(running.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(call("cancel_patch"), "null");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the manifest fetch ignored the cancel";
  EXPECT_EQ(answer_text(running.get()), R"(error {"code":"cancelled","message":"cancelled"})");
  EXPECT_FALSE(slot_taken());
  // The run ended before the engine had a manifest, so no chunk can have been asked for.
  EXPECT_EQ(chunk_requests(), 0u);
}

// A window whose every event fails.
class RefusingWindow : public zb::testing::FakeWindow {
 public:
  // The exception comes out of the call that reports progress, so the patch has to contain it
  // there or the whole run would fail.
  void emit(std::string_view, std::string) override { throw std::runtime_error("the page is gone"); }
};

TEST_F(PatchCommand, ProgressThatCannotBeDeliveredDisturbsNothing) {
  // The app now reports to this window and app_->window gets nothing, so the test looks at the
  // answer and the files only.
  app_->app->handle = std::make_shared<RefusingWindow>();
  EXPECT_TRUE(call("patch", R"({"verify":false})").starts_with(R"({"version":"1.0.0","files_checked":3,)"));
  EXPECT_EQ(read_tree(install_dir(), {".zb-patch"}), version_one());
  EXPECT_FALSE(slot_taken());
}

// A missing flag and one of the wrong type are both turned down while the arguments are read,
// which gives a "rejected" answer and not an error object.
TEST_F(PatchCommand, PatchNeedsItsVerifyFlag) {
  for (const char* args : {"{}", R"({"verify":"yes"})"}) {
    EXPECT_TRUE(call("patch", args).starts_with("rejected invalid args `verify` for command `patch`: ")) << args;
  }
  EXPECT_FALSE(slot_taken());
  EXPECT_TRUE(service_->requests().empty()) << "the command's body never ran";
}

// The running game and a filled slot are set up together, so the answer shows which check comes
// first: game_running wins, and busy appears only once the game flag is cleared.
TEST_F(PatchCommand, TheGameCheckComesBeforeTheSlot) {
  *state().game_running = true;
  **state().patching.lock() = common::CancelFlag();
  EXPECT_EQ(call("patch", R"({"verify":false})"),
            R"(error {"code":"game_running","message":"Close the game before updating it."})");
  EXPECT_EQ(call("uninstall_game"), R"(error {"code":"game_running","message":"Close the game before uninstalling it."})");
  EXPECT_EQ(call("play"), R"(error {"code":"game_running","message":"The game is already running."})");
  *state().game_running = false;
  EXPECT_EQ(call("patch", R"({"verify":false})"), R"(error {"code":"busy","message":"An update is already running."})");
  // The flag in the slot was put there by the test, as another run would have done. Had the
  // refused patch cleared the slot on its way out, that run could no longer be cancelled.
  EXPECT_TRUE(slot_taken()) << "a refused patch leaves someone else's slot alone";
  (*state().patching.lock())->reset();
}

TEST_F(PatchCommand, AFolderLockedByAnotherLauncherIsBusyWithTheEnginesText) {
  // The install comes first because the lock file lies inside its state folder.
  zb::testing::make_installed(install_dir(), {{"game.bin", "g"}}, "0.9.0");
  // The lock is taken on the engine's own file while this app's slot stays free, so the patch
  // passes the app's check and is refused by the engine.
  LockHolder holder(install_dir() / patch::kStateDirName / patch::kLockFileName);
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(call("patch", R"({"verify":false})"),
            R"(error {"code":"busy","message":"another update of this install directory is running"})");
  EXPECT_FALSE(slot_taken());
  // The old content is still there, so nothing was written before the lock was tried.
  EXPECT_EQ(zb::testing::read_file(install_dir() / "game.bin"), "g");
}


}  // namespace
}  // namespace zb::app
