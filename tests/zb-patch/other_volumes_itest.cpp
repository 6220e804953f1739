// Whole runs of zb-patch-run on game folders that lie on volumes of other
// systems, made and mounted by the test: exFAT and NTFS, which ignore letter
// case in names, beside the same releases on this machine's own file system,
// where case makes two names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/scratch_volume.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::random_bytes;
using testing::ScratchVolume;
using testing::VolumeKind;

const std::set<std::string> kNoState{std::string(kStateDirName)};
// Far longer than any run here takes, even under the sanitizers.
constexpr std::chrono::milliseconds kToolLimit{120'000};

// A release that changes only the letter case of paths: a file kept, one
// changed, one left alone in a renamed folder and the player's save.
FileTree tree_cased() {
  return {{"bin/game", random_bytes(20000, 1)},        {"Data/Level.pak", random_bytes(30000, 2)},
          {"Textures/a.tex", random_bytes(9000, 3)},   {"Maps/m1.map", random_bytes(7000, 4)},
          {"Maps/m2.map", random_bytes(6000, 5)},      {"Saved/Profile.sav", random_bytes(3000, 6)},
          {"data2/keep.bin", random_bytes(4000, 7)}};
}

FileTree tree_recased() {
  FileTree old = tree_cased();
  return {{"bin/game", old["bin/game"]},
          {"data/level.pak", old["Data/Level.pak"]},
          {"textures/a.tex", random_bytes(9100, 8)},
          {"maps/m1.map", old["Maps/m1.map"]},
          {"maps/m2.map", random_bytes(6400, 9)},
          {"saved/profile.sav", old["Saved/Profile.sav"]},
          {"data2/Keep.bin", old["data2/keep.bin"]}};
}

// The same with a file that also leaves a renamed folder and one that
// arrives in it: the removal must not take the folder the others are in.
FileTree tree_recased_and_moved() {
  FileTree t = tree_recased();
  t.erase("maps/m2.map");
  t["maps/m3.map"] = random_bytes(5000, 10);
  return t;
}

// A file that becomes a folder and a folder that becomes a file, each also
// changing the case of its name.
FileTree tree_typed() {
  return {{"bin/game", random_bytes(20000, 11)}, {"Data", random_bytes(3000, 12)},
          {"Swap/inner.dat", random_bytes(3000, 13)}};
}

FileTree tree_retyped() {
  return {{"bin/game", random_bytes(20000, 11)}, {"data/level.pak", random_bytes(3000, 14)},
          {"swap", random_bytes(3100, 15)}};
}

// The paths here are ASCII.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return text;
}

// A run of the tool; a run that could not start has its reason in `err`.
struct ToolRun : testing::ProgramRun {
  bool ok() const { return exit_status == 0; }
  bool killed() const { return exit_status == 128 + SIGKILL; }
  // A number of the summary, the last line of standard output.
  std::optional<unsigned long long> field(const std::string& name) const {
    const std::string key = "\"" + name + "\":";
    const auto at = out.rfind(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(out.substr(at + key.size()));
  }
  std::string said() const { return fmt::format("exit {}\nout: {}\nerr: {}", exit_status, out, err); }
};

class OtherVolumes : public testing::TrustedServerSuite {
 protected:
  static void SetUpTestSuite() {
    work_.emplace(testing::make_temp_dir("other-volumes"));
    auto key = testing::shared_signing_key();
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    const auto out = work_->path() / "out";
    for (const auto& [version, tree] :
         {std::pair{"1.0.0", tree_cased()}, {"2.0.0", tree_recased()}, {"3.0.0", tree_recased_and_moved()},
          {"4.0.0", tree_typed()}, {"5.0.0", tree_retyped()}}) {
      const auto src = work_->path() / "src" / version;
      testing::write_tree(src, tree);
      auto published = testing::publish_release(src, out, key_, {.version = version, .launch = "bin/game"});
      ASSERT_TRUE(published) << published.error();
      releases_[version] = {*published, tree};
    }
    auto server = testing::start_patch_server(out);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    trust_server();
  }
  static void TearDownTestSuite() {
    TrustedServerSuite::TearDownTestSuite();
    work_.reset();
  }
  void SetUp() override {
    TrustedServerSuite::SetUp();
    dir_ = testing::make_temp_dir("other-volume");
  }
  void TearDown() override {
    volume_.reset();
    TrustedServerSuite::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The volume of the kind, or this machine's own folder; the game goes
  // into its folder G.
  void use_volume(std::optional<VolumeKind> kind) {
    if (!kind) {
      game_ = dir_ / "G";
      return;
    }
    if (const auto why = ScratchVolume::why_unavailable()) GTEST_SKIP() << "no volume can be mounted here: " << *why;
    auto volume = ScratchVolume::make(*kind, dir_ / "volume");
    ASSERT_TRUE(volume) << volume.error();
    volume_ = std::move(*volume);
    game_ = volume_->root() / "G";
  }
  bool folds_case() const { return volume_ != nullptr; }

  static fs::path tool() { return testing::binary_dir() / "tools" / "zb-patch-run"; }
  static fs::path faults_tool() { return testing::binary_dir() / "tests" / "zb-patch-run-faults"; }

  ToolRun run(const std::string& version, bool verify = false, const fs::path& program = tool(),
              const testing::EnvChanges& env = {}) const {
    std::vector<std::string> args{testing::manifest_url(*server_, releases_.at(version).published), game_.string(),
                                  "--key", key_.public_key};
    if (verify) args.emplace_back("--verify");
    ToolRun ran;
    auto done = testing::run_program(program, args, kToolLimit, env);
    if (!done) {
      ran.err = done.error();
      return ran;
    }
    static_cast<testing::ProgramRun&>(ran) = std::move(*done);
    return ran;
  }

  // Every file of the release at the release's own path with its bytes, no
  // other file but those `kept`, and a record of just the release's paths.
  // Where case makes two names the files bear exactly those names; on a
  // volume that ignores case the names a file had before may stand.
  void expect_release(const std::string& version, const FileTree& kept = {}) const {
    const FileTree& tree = releases_.at(version).tree;
    for (const auto& [path, bytes] : kept) {
      EXPECT_TRUE(testing::read_file(game_ / path) == bytes) << path << " was not kept";
    }
    for (const auto& [path, bytes] : tree) {
      EXPECT_TRUE(fs::exists(game_ / path)) << path << " is missing";
      if (fs::exists(game_ / path)) {
        EXPECT_TRUE(testing::read_file(game_ / path) == bytes) << path << " differs";
      }
    }
    const FileTree on_disk = testing::read_tree(game_, kNoState);
    std::set<std::string> want;
    std::set<std::string> have;
    for (const auto& [path, bytes] : tree) want.insert(folds_case() ? lower(path) : path);
    for (const auto& [path, bytes] : kept) want.insert(folds_case() ? lower(path) : path);
    for (const auto& [path, bytes] : on_disk) have.insert(folds_case() ? lower(path) : path);
    EXPECT_EQ(have, want);

    const auto state = load_state(game_);
    ASSERT_TRUE(state.has_value()) << "no install record";
    EXPECT_EQ(state->manifest.version, version);
    std::set<std::string> stamped;
    for (const auto& [path, stamp] : state->stamps) stamped.insert(path);
    std::set<std::string> paths;
    for (const auto& [path, bytes] : tree) paths.insert(path);
    EXPECT_EQ(stamped, paths);
    EXPECT_EQ(load_pending(game_).kind(), PendingStatus::Kind::Absent);
  }

  // A run and a verify that find the release whole: nothing rebuilt,
  // removed or fetched, and the record as it was.
  enum class Verify { also, no };
  void expect_settled(const std::string& version, const FileTree& kept = {}, Verify verify_too = Verify::also) const {
    const std::string record = testing::read_file(game_ / kStateDirName / kStateFileName);
    for (const bool verify : {false, true}) {
      if (verify && verify_too == Verify::no) break;
      SCOPED_TRACE(verify ? "verify" : "run again");
      const ToolRun again = run(version, verify);
      ASSERT_TRUE(again.ok()) << again.said();
      EXPECT_EQ(again.field("files_rebuilt"), 0u) << again.out;
      EXPECT_EQ(again.field("files_removed"), 0u) << again.out;
      EXPECT_EQ(again.field("chunks_downloaded"), 0u) << again.out;
      if (!verify) {
        EXPECT_TRUE(testing::read_file(game_ / kStateDirName / kStateFileName) == record) << "record rewritten";
      }
      expect_release(version, kept);
    }
  }

  // Updated to `version`: the release whole, and still so after the
  // volume was mounted again.
  void expect_updated_to(const std::string& version, const FileTree& kept = {}) {
    expect_release(version, kept);
    expect_settled(version, kept);
    if (volume_ != nullptr) {
      SCOPED_TRACE("after a remount");
      auto remounted = volume_->remount();
      ASSERT_TRUE(remounted) << remounted.error();
      expect_release(version, kept);
      expect_settled(version, kept);
    }
  }

  // A FUSE driver gives each name it is asked for a kernel inode of its own,
  // so a file changed through one name can look unchanged through another,
  // its size and time as cached for up to a second. A run that goes back to
  // the names a file had before is started on a fresh mount, as the next
  // start of the launcher after a crash would find it.
  void remount_after_other_names() {
    if (volume_ == nullptr) return;
    auto remounted = volume_->remount();
    ASSERT_TRUE(remounted) << remounted.error();
  }

  struct Release {
    testing::PublishedRelease published;
    FileTree tree;
  };
  static inline std::optional<testing::OwnedFolder> work_;
  static inline testing::SigningKey key_;
  static inline std::map<std::string, Release> releases_;
  fs::path dir_;
  fs::path game_;
  std::unique_ptr<ScratchVolume> volume_;
};

// This machine's own file system, then each volume that ignores case.
class CaseOnlyRelease : public OtherVolumes, public ::testing::WithParamInterface<std::optional<VolumeKind>> {};

std::string volume_name(const ::testing::TestParamInfo<std::optional<VolumeKind>>& info) {
  return info.param ? testing::volume_kind_name(*info.param) : "OwnFileSystem";
}

INSTANTIATE_TEST_SUITE_P(Volumes, CaseOnlyRelease,
                         ::testing::Values(std::nullopt, VolumeKind::exfat, VolumeKind::ntfs),
                         volume_name);

TEST_P(CaseOnlyRelease, AnUpdateAndADowngradeThatChangeOnlyLetterCaseLeaveEveryFile) {
  use_volume(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const ToolRun first = run("1.0.0");
  ASSERT_TRUE(first.ok()) << first.said();
  expect_release("1.0.0");

  struct Step {
    const char* to;
    const char* name;
    unsigned long long removed_where_case_makes_two;
    unsigned long long removed_where_one;
  };
  for (const auto& [to, name, removed_two, removed_one] :
       {Step{"2.0.0", "update", 6, 0}, {"1.0.0", "downgrade", 6, 0},
        {"3.0.0", "update where a file also leaves a renamed folder", 6, 1}, {"1.0.0", "and back", 6, 1}}) {
    SCOPED_TRACE(name);
    if (std::string(to) == "1.0.0") remount_after_other_names();
    const ToolRun changed = run(to);
    ASSERT_TRUE(changed.ok()) << changed.said();
    EXPECT_EQ(changed.field("files_removed"), folds_case() ? removed_one : removed_two) << changed.out;
    expect_updated_to(to);
    if (!folds_case()) {
      // The folders that only the old names went through go with them.
      const std::set<std::string> folders = testing::names_in(game_);
      EXPECT_EQ(folders, std::string(to) == "1.0.0"
                             ? (std::set<std::string>{".zb-patch", "Data", "Maps", "Saved", "Textures", "bin", "data2"})
                             : (std::set<std::string>{".zb-patch", "bin", "data", "data2", "maps", "saved", "textures"}));
    }
  }
}

// Where a file becomes a folder of the same name but for its case, and a
// folder a file, what stands in the way is the removal the update plans,
// as it is where the names are the same.
TEST_P(CaseOnlyRelease, AFileThatBecomesAFolderAndAFolderAFileChangingCaseTooAreSwapped) {
  use_volume(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const ToolRun first = run("4.0.0");
  ASSERT_TRUE(first.ok()) << first.said();
  for (const auto& [to, name] : {std::pair{"5.0.0", "update"}, {"4.0.0", "downgrade"}}) {
    SCOPED_TRACE(name);
    if (std::string(to) == "4.0.0") remount_after_other_names();
    const ToolRun changed = run(to);
    ASSERT_TRUE(changed.ok()) << changed.said();
    EXPECT_EQ(changed.field("files_removed"), 2u) << changed.out;
    expect_updated_to(to);
  }
}

// A save the player changed whose release path changes only its case: no
// file of the release is missing. Where it is one file with the release's,
// the release's bytes win, as for any manifest file; where case makes two
// names it is the player's own file that left the game, and stays.
TEST_P(CaseOnlyRelease, AChangedSaveWhosePathChangesOnlyItsCaseLeavesNoFileMissing) {
  use_volume(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const ToolRun first = run("1.0.0");
  ASSERT_TRUE(first.ok()) << first.said();
  const FileTree save{{"Saved/Profile.sav", "the player's own progress"}};
  testing::write_tree(game_, save);

  const ToolRun updated = run("2.0.0");
  ASSERT_TRUE(updated.ok()) << updated.said();
  expect_updated_to("2.0.0", folds_case() ? FileTree{} : save);
}

// A run killed at each step of the commit, then the same update again or
// the release before it: both end exact. Here and on exFAT, whose driver
// numbers each name apart, so that only the folder's listing tells the two
// names of one file from two files.
class KilledCaseOnlyUpdate : public CaseOnlyRelease {};

INSTANTIATE_TEST_SUITE_P(Volumes, KilledCaseOnlyUpdate, ::testing::Values(std::nullopt, VolumeKind::exfat),
                         volume_name);

TEST_P(KilledCaseOnlyUpdate, IsFinishedOrUndoneByTheNextRun) {
  use_volume(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path games = game_;
  int n = 0;
  // Before anything is placed, with some files placed, and with the new
  // record written beside the record of the interrupted update.
  for (const char* point : {"commit:pending-written", "commit:file-placed", "commit:state-written"}) {
    for (const char* next : {"2.0.0", "1.0.0"}) {
      SCOPED_TRACE(fmt::format("killed at {}, then {}", point, next));
      game_ = games / std::to_string(n++);
      const ToolRun first = run("1.0.0");
      ASSERT_TRUE(first.ok()) << first.said();
      const ToolRun killed = run("2.0.0", false, faults_tool(), {{"ZB_TEST_CRASH_AT", point}});
      ASSERT_TRUE(killed.killed()) << killed.said();
      remount_after_other_names();

      const ToolRun after = run(next);
      ASSERT_TRUE(after.ok()) << after.said();
      expect_release(next);
      // The record names every file as it is: a run trusts them all.
      expect_settled(next, {}, Verify::no);
    }
  }
}

}  // namespace
}  // namespace zb::patch
