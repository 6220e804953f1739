#include "zb-patch/scan.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/rules.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using zb::testing::manifest_of;
using zb::testing::random_bytes;
using Tree = zb::testing::FileTree;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = base_ = zb::testing::make_temp_dir("scan"); }
  void TearDown() override {
    // remove_all gives up on a tree deeper than PATH_MAX; rm walks it.
    std::error_code ec;
    fs::remove_all(base_, ec);
    if (ec) {
      EXPECT_EQ(std::system(("rm -rf '" + base_.string() + "'").c_str()), 0);
    }
  }

  // Records `manifest` as installed, with the stamps the files have now.
  void record_install(const Manifest& manifest) {
    InstallState state{manifest, {}};
    for (const auto& [path, entry] : manifest.files) {
      if (auto stamp = measure_stamp(root_ / path)) state.stamps[path] = *stamp;
    }
    fs::create_directories(root_ / kStateDirName);
    zb::testing::write_file(root_ / kStateDirName / kStateFileName, to_json(state));
  }
  void record_pending(const std::set<std::string>& files) {
    fs::create_directories(root_ / kStateDirName);
    zb::testing::write_file(root_ / kStateDirName / kPendingFileName, to_json(Pending{files}));
  }

  zb::Result<ScanPlan, PatchError> scan(const Manifest& m, bool verify = false, unsigned threads = 1) {
    total_ = 0;
    done_ = 0;
    return scan_install(root_, m, verify, total_, done_, cancel_, threads);
  }

  fs::path base_;  // holds root_, which a test may move deeper
  fs::path root_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> done_{0};
  common::CancelFlag cancel_;
};

// Rewrites a file with other bytes of the same length and gives it back its
// old modification time: only hashing can tell.
void corrupt_keeping_stamp(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string bytes = zb::testing::read_file(path);
  bytes[bytes.size() / 2] ^= 0x5a;
  zb::testing::write_file(path, bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SavedData, AnyComponentSavedInAnyAsciiCase) {
  for (const char* yes : {"Saved/Config/Game.ini", "x/SAVED/y", "saved", "a/sAvEd"}) EXPECT_TRUE(is_saved_data(yes)) << yes;
  for (const char* no : {"Saved1/a", "mysaved/a", "savedgames/a", "a\\saved\\b", "", "save"})
    EXPECT_FALSE(is_saved_data(no)) << no;
}

// The plan says whether the install record, written anew for it, would be
// the same, whether the run's manifest is handed over validated or not.
TEST_F(ScanTest, ThePlanSaysWhetherTheRecordWouldStayTheSame) {
  const Tree files{{"bin/game", random_bytes(3000, 1)}, {"data/a.pak", random_bytes(5000, 2)}};
  const Manifest m = manifest_of(files);
  const ValidManifest valid = ValidManifest::validated(m).value();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool verify;
    bool matches;
  };
  const Case cases[] = {
      {"every file as recorded", [] {}, false, true},
      {"every file as recorded, verified", [] {}, true, true},
      {"no record", [&] { fs::remove(root_ / kStateDirName / kStateFileName); }, false, false},
      {"a file with a new stamp",
       [&] {
         const auto pak = root_ / "data/a.pak";
         fs::last_write_time(pak, fs::last_write_time(pak) + std::chrono::seconds(3));
       },
       false, false},
      {"a file missing", [&] { fs::remove(root_ / "bin/game"); }, false, false},
      {"the record of another version",
       [&] {
         Manifest other = m;
         other.version = "0.9.0";
         record_install(other);
       },
       false, false},
      {"a stamp more in the record",
       [&] {
         InstallState state = load_state(root_).value();
         state.stamps["elsewhere"] = {1, 1};
         ASSERT_TRUE(write_json_atomically(root_ / kStateDirName / kStateFileName, to_json(state)));
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zb::testing::write_tree(root_, files);
    record_install(m);
    c.change();
    auto plain = scan(m, c.verify);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->record_matches, c.matches);
    const auto install_dir = open_install_folder(root_);
    const auto state_dir = open_folder(root_ / kStateDirName);
    ASSERT_TRUE(install_dir && state_dir);
    auto validated = scan_install(*install_dir, *state_dir, valid, c.verify, total_, done_, cancel_, 1);
    ASSERT_TRUE(validated) << validated.error().display();
    EXPECT_EQ(*validated, *plain);
  }
}

TEST_F(ScanTest, FirstInstallBuildsEverythingAndReadsNothing) {
  const Manifest m = manifest_of({{"bin/game", random_bytes(3000, 1)}, {"data/a.pak", random_bytes(5000, 2)}});
  auto plan = scan(m);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->to_build, (std::vector<std::string>{"bin/game", "data/a.pak"}));
  EXPECT_TRUE(plan->removals.empty());
  EXPECT_TRUE(plan->sources.empty());
  EXPECT_TRUE(plan->chunk_index.empty());
  EXPECT_TRUE(plan->stamps.empty());
  EXPECT_EQ(plan->files_checked, 2u);
  EXPECT_EQ(total_, 0u);
}

TEST_F(ScanTest, StampsAreTrustedOnlyWithoutVerifyAndWithAnUnchangedEntry) {
  const Tree files{{"bin/game", random_bytes(3000, 1)}, {"data/a.pak", random_bytes(5000, 2)}};
  const Manifest m = manifest_of(files);
  zb::testing::write_tree(root_, files);
  record_install(m);
  corrupt_keeping_stamp(root_ / "data/a.pak");

  auto trusting = scan(m);
  ASSERT_TRUE(trusting);
  EXPECT_TRUE(trusting->to_build.empty());
  EXPECT_EQ(trusting->stamps.size(), 2u);
  EXPECT_EQ(total_, 0u) << "nothing is read";

  auto verifying = scan(m, /*verify=*/true);
  ASSERT_TRUE(verifying);
  EXPECT_EQ(verifying->to_build, std::vector<std::string>{"data/a.pak"});
  EXPECT_EQ(verifying->stamps.count("bin/game"), 1u);
  EXPECT_EQ(total_, 8000u);
  EXPECT_EQ(done_, 8000u);
  // Every chunk met on disk can be copied, those of the damaged file too.
  for (const auto& hash : m.files.at("bin/game").chunks) EXPECT_TRUE(verifying->chunk_index.contains(hash));
  EXPECT_EQ(verifying->sources, (std::vector<std::string>{"bin/game", "data/a.pak"}));

  // Another chunking in the record: the stamp no longer vouches for the file.
  Manifest other = m;
  other.chunking.avg_size = 512;
  record_install(other);
  auto rechunked = scan(m);
  ASSERT_TRUE(rechunked);
  EXPECT_EQ(rechunked->to_build, std::vector<std::string>{"data/a.pak"});
}

TEST_F(ScanTest, PathsWithoutAStampAreBuiltUnread) {
  const Tree files{{"a", random_bytes(2000, 1)}, {"dir", "x"}, {"linked", random_bytes(1500, 3)}};
  const Manifest m = manifest_of(files);
  zb::testing::write_file(root_ / "a", files.at("a"));
  fs::create_directory(root_ / "dir");  // a folder where a file belongs
  zb::testing::write_file(root_ / "target", files.at("linked"));
  fs::create_symlink(root_ / "target", root_ / "linked");  // measured and read through the link
  auto plan = scan(m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->to_build, std::vector<std::string>{"dir"});
  EXPECT_EQ(plan->stamps.count("linked"), 1u);
  EXPECT_EQ(total_, 3500u);
}

TEST_F(ScanTest, LeavingFilesAreRemovedUnlessThePlayerChangedTheirSavedData) {
  const Tree old_files{{"game", random_bytes(2000, 1)},
                       {"old.pak", random_bytes(1200, 2)},
                       {"Saved/kept.sav", random_bytes(900, 3)},
                       {"Saved/same.sav", random_bytes(800, 4)}};
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  zb::testing::write_file(root_ / "Saved/kept.sav", "the player's own progress");
  // Only the record of an interrupted update knows this one.
  fs::create_directories(root_ / "saved");
  zb::testing::write_file(root_ / "saved/pending-only.sav", "x");
  record_pending({"saved/pending-only.sav", "gone.pak", "now-a-folder", "gone-below-a-file/x.pak",
                  "emptied/gone.pak", "emptied/gone-too.pak"});
  fs::create_directories(root_ / "now-a-folder");     // something stands there: not gone
  zb::testing::write_file(root_ / "gone-below-a-file", "");  // a file on the way: gone
  // Gone from a folder still there, which a stopped prune left: one of them
  // is enough to prune it. Those gone from the install folder itself leave
  // nothing to prune.
  fs::create_directories(root_ / "emptied");

  const Manifest m = manifest_of({{"game", old_files.at("game")}});
  auto plan = scan(m);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->removals, (std::vector<std::string>{"Saved/same.sav", "old.pak"}));
  EXPECT_EQ(plan->gone, (std::vector<std::string>{"emptied/gone-too.pak"}));
  EXPECT_TRUE(plan->to_build.empty());
}

// Here, where letter case makes two names, a path that leaves while one
// differing only by case arrives is another file, removed as any other,
// however the two names stand on disk.
TEST_F(ScanTest, APathThatChangesOnlyItsCaseLeavesAsAnyOtherWhereCaseMakesTwoNames) {
  const std::string old_bytes = random_bytes(1500, 5);
  const std::string new_bytes = random_bytes(1500, 6);
  enum class NewName { missing, other_file, same_file_linked };
  struct Case {
    const char* name;
    const char* new_path;
    NewName stands;
  };
  for (const auto& c : {Case{"new name not there yet", "data/level.pak", NewName::missing},
                        {"new folder and name another file", "data/level.pak", NewName::other_file},
                        {"new name another file", "Data/level.pak", NewName::other_file},
                        {"both names linked to one file", "Data/level.pak", NewName::same_file_linked}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const Tree old_files{{"game", random_bytes(2000, 1)}, {"Data/Level.pak", old_bytes}};
    zb::testing::write_tree(root_, old_files);
    record_install(manifest_of(old_files));
    if (c.stands == NewName::other_file) zb::testing::write_tree(root_, {{c.new_path, random_bytes(1500, 7)}});
    if (c.stands == NewName::same_file_linked) fs::create_hard_link(root_ / "Data/Level.pak", root_ / c.new_path);

    auto plan = scan(manifest_of({{"game", old_files.at("game")}, {c.new_path, new_bytes}}));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->removals, (std::vector<std::string>{"Data/Level.pak"}));
    EXPECT_EQ(plan->to_build, (std::vector<std::string>{c.new_path}));
  }
}

TEST_F(ScanTest, AnUnreadableLeavingFileFailsTheScanUnlessItIsSavedData) {
  const Tree old_files{{"game", random_bytes(2000, 1)}, {"old.pak", random_bytes(1200, 2)}, {"Saved/x.sav", random_bytes(700, 3)}};
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  // A regular file (it has a stamp) whose first read fails.
  for (const char* p : {"old.pak", "Saved/x.sav"}) {
    fs::remove(root_ / p);
    fs::create_symlink("/proc/self/mem", root_ / p);
  }
  const Manifest m = manifest_of({{"game", old_files.at("game")}});
  auto plan = scan(m);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "reading " + (root_ / "old.pak").string());

  fs::remove(root_ / "old.pak");
  plan = scan(m);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->removals.empty()) << "the unreadable saved file stays";
}

// A file that left the manifest and cannot be looked at would be named by
// no record after the run: the scan fails instead, unless the file is the
// player's, which stays as it is.
TEST_F(ScanTest, ALeavingFileThatCannotBeLookedAtFailsTheScanUnlessItIsSavedData) {
  const Tree old_files{{"game", random_bytes(2000, 1)}, {"old/x.pak", random_bytes(1200, 2)},
                       {"Saved/x.sav", random_bytes(700, 3)}};
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  for (const char* folder : {"old", "Saved"}) {
    fs::remove_all(root_ / folder);
    fs::create_symlink(folder, root_ / folder);  // a loop
  }
  const Manifest m = manifest_of({{"game", old_files.at("game")}});
  for (unsigned threads : {1u, 4u}) {
    auto plan = scan(m, false, threads);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(),
              "reading " + (root_ / "old/x.pak").string() + ": Too many levels of symbolic links (os error 40)");
  }

  fs::remove(root_ / "old");
  auto plan = scan(m);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->gone, std::vector<std::string>{"old/x.pak"});
  EXPECT_TRUE(plan->removals.empty()) << "the saved file stays";
}

// A player moved the game so deep that some of its paths are longer than
// PATH_MAX: they are stamped, read and removed like any other.
TEST_F(ScanTest, FilesPastTheLongestPathAreLookedAtAndRead) {
  const std::string folders = std::string(242, 'p') + "/" + std::string(242, 'q') + "/" + std::string(242, 'r') + "/";
  const std::string leaving = folders + std::string(200, 's') + ".pak";
  const Tree old_files{{"game", random_bytes(2000, 1)},
                       {folders + "kept.pak", random_bytes(1500, 2)},
                       {leaving, random_bytes(1300, 3)}};
  root_ = base_ / "game";
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  fs::path deep = base_;
  for (char c = 'a'; c < 'a' + 14; ++c) deep /= std::string(242, c);
  fs::create_directories(deep);
  fs::rename(root_, deep / "game");
  root_ = deep / "game";
  ASSERT_GT((root_ / leaving).native().size(), std::size_t{PATH_MAX});
  ASSERT_GT((root_ / folders / "kept.pak").native().size(), std::size_t{PATH_MAX});

  const Manifest m = manifest_of({{"game", old_files.at("game")}, {folders + "kept.pak", old_files.at(folders + "kept.pak")}});
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "update");
    auto plan = scan(m, verify);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_TRUE(plan->to_build.empty());
    EXPECT_EQ(plan->stamps.size(), 2u);
    EXPECT_EQ(plan->removals, std::vector<std::string>{leaving});
    EXPECT_EQ(plan->sources.size(), verify ? 3u : 1u);
  }
}

TEST_F(ScanTest, ChunkIndexPointsAtTheFirstFileInHashListOrder) {
  const std::string shared = random_bytes(3000, 7);
  const Tree old_files{{"z-old", shared}};
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  const Tree files{{"b", shared + "tail"}, {"c", shared}};
  zb::testing::write_file(root_ / "b", shared);
  zb::testing::write_file(root_ / "c", "different");
  const Manifest m = manifest_of(files);
  auto plan = scan(m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sources, (std::vector<std::string>{"b", "c", "z-old"}));
  const auto first = manifest_of({{"x", shared}}).files.at("x").chunks.front();
  EXPECT_EQ(plan->chunk_index.at(first), (ChunkSource{0, 0, plan->chunk_index.at(first).length}));
  EXPECT_EQ(plan->removals, std::vector<std::string>{"z-old"});
}

TEST_F(ScanTest, ParallelScanGivesTheOneByOnePlan) {
  // Shared chunks, a leaving saved file, an unreadable leaving saved file,
  // stamps to trust and files to rebuild.
  Tree old_files;
  for (int i = 0; i < 24; ++i) old_files["data/f" + std::to_string(i)] = random_bytes(1500 + 97 * i, i % 5);
  // Enough files that their stamps are measured by several walks at once.
  for (int i = 0; i < 600; ++i) old_files["many/" + std::to_string(i / 40) + "/f" + std::to_string(i)] = std::to_string(i);
  old_files["Saved/slot.sav"] = random_bytes(600, 40);
  old_files["Saved/broken.sav"] = random_bytes(600, 41);
  old_files["leaving.pak"] = random_bytes(2500, 3);
  zb::testing::write_tree(root_, old_files);
  record_install(manifest_of(old_files));
  fs::remove(root_ / "Saved/broken.sav");
  fs::create_symlink("/proc/self/mem", root_ / "Saved/broken.sav");
  zb::testing::write_file(root_ / "data/f3", random_bytes(1800, 9));

  Tree files;
  for (int i = 0; i < 24; ++i) files["data/f" + std::to_string(i)] = random_bytes(1500 + 97 * i, (i + 1) % 5);
  for (int i = 0; i < 600; ++i) files["many/" + std::to_string(i / 40) + "/f" + std::to_string(i)] = std::to_string(i % 590);
  fs::remove_all(root_ / "many/7");  // built unread
  const Manifest m = manifest_of(files);
  for (bool verify : {false, true}) {
    auto one = scan(m, verify, 1);
    ASSERT_TRUE(one) << one.error().display();
    const std::uint64_t one_done = done_;
    auto many = scan(m, verify, 8);
    ASSERT_TRUE(many) << many.error().display();
    EXPECT_EQ(*one, *many);
    EXPECT_EQ(done_, one_done);
  }

  // An unreadable leaving file that is not saved data: the same error either way.
  fs::create_symlink("/proc/self/mem", root_ / "leaving.pak.tmp");
  fs::rename(root_ / "leaving.pak.tmp", root_ / "leaving.pak");
  auto one = scan(m, false, 1);
  auto many = scan(m, false, 8);
  ASSERT_FALSE(one);
  ASSERT_FALSE(many);
  EXPECT_EQ(one.error(), many.error());
}

// Where each chunk of `bytes` begins when the test chunking cuts it.
std::vector<std::size_t> cut_offsets(const std::string& bytes) {
  const Manifest m = manifest_of({{"f", bytes}});
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (const auto& hash : m.files.at("f").chunks) {
    offsets.push_back(at);
    at += m.chunk_sizes.at(hash);
  }
  return offsets;
}

std::string flipped(std::string bytes, std::size_t at) {
  bytes.at(at) ^= 0x5a;
  return bytes;
}

// A file is hashed along the chunks its record names and cut only where it
// differs from them: for every shape of damage the plan (and the progress) is
// the one that cutting every file gives, which a record with another chunking
// (no guide) makes the scan do. The same shape is given to a leaving file and
// to a leaving saved file, which are removed only when they still match the
// record.
TEST_F(ScanTest, HashingAlongTheRecordedChunksGivesThePlanOfCuttingEveryFile) {
  const std::string v = random_bytes(6000, 21);
  const std::vector<std::size_t> cuts = cut_offsets(v);
  ASSERT_GE(cuts.size(), 8u);
  const std::size_t mid = cuts[cuts.size() / 2];
  const std::string newer = v.substr(0, 3000) + "a new build" + v.substr(3000);
  struct Shape {
    const char* name;
    std::string recorded;  // what the record says the file held
    std::string wanted;    // the new manifest's entry
    std::string found;     // what it holds
  };
  const Shape shapes[] = {
      {"intact", v, v, v},
      {"a byte changed in the first chunk", v, v, flipped(v, 10)},
      {"a byte changed in a middle chunk", v, v, flipped(v, mid + 40)},
      {"the first byte of a middle chunk changed", v, v, flipped(v, mid)},
      {"the last byte before a middle chunk changed", v, v, flipped(v, mid - 1)},
      {"the second chunk's first byte changed", v, v, flipped(v, cuts[1])},
      {"a byte changed in the last chunk", v, v, flipped(v, v.size() - 1)},
      {"grown by a byte", v, v, v + "x"},
      {"grown by many chunks", v, v, v + random_bytes(4000, 22)},
      {"shrunk by a byte", v, v, v.substr(0, v.size() - 1)},
      {"cut off where a middle chunk begins", v, v, v.substr(0, mid)},
      {"the same size with the chunks shifted", v, v, "x" + v.substr(0, v.size() - 1)},
      {"other bytes altogether", v, v, random_bytes(6000, 23)},
      {"recorded otherwise than the manifest, found as recorded", v, newer, v},
      {"recorded otherwise than the manifest, found as the manifest says", v, newer, newer},
      {"an empty file found empty", "", "", ""},
      {"an empty file recorded, bytes found", "", "", v},
      {"bytes recorded, an empty file found", v, v, ""},
  };
  const std::string game = random_bytes(2500, 24);
  int n = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    root_ = base_ / std::to_string(n++);
    const Tree recorded{{"game", game}, {"data/f", shape.recorded}, {"old.pak", shape.recorded},
                        {"Saved/x.sav", shape.recorded}};
    const Manifest record = manifest_of(recorded);
    const Manifest m = manifest_of({{"game", game}, {"data/f", shape.wanted}});
    zb::testing::write_tree(root_, {{"game", game}, {"data/f", shape.found}, {"old.pak", shape.found},
                                    {"Saved/x.sav", shape.found}});
    Manifest unguided = record;
    unguided.chunking.avg_size = 512;
    record_install(unguided);
    auto cut = scan(m, /*verify=*/true);
    ASSERT_TRUE(cut) << cut.error().display();
    const std::uint64_t cut_done = done_;
    record_install(record);
    for (unsigned threads : {1u, 4u}) {
      auto along = scan(m, /*verify=*/true, threads);
      ASSERT_TRUE(along) << along.error().display();
      EXPECT_EQ(*along, *cut) << threads << " threads";
      EXPECT_EQ(done_, cut_done);
      EXPECT_EQ(total_, cut_done);
    }
  }
}

// A record whose chunks are not where the chunker cuts (a hand-made one) is
// still only a guess: every chunk indexed is where the plan says it is, and
// a file that differs from the manifest is never taken as up to date.
TEST_F(ScanTest, ARecordCutElsewhereIsOnlyAGuess) {
  const std::string v = random_bytes(6000, 31);
  const Tree files{{"a", v}, {"b", v + "b"}, {"c", flipped(v, 3000)}};
  Manifest record = manifest_of(files, "1.0.0", {}, {"fastcdc-v2020", 64, 512, 1024});
  record.chunking = zb::testing::kSmallChunking;
  ASSERT_TRUE(validate_manifest(record));
  zb::testing::write_tree(root_, {{"a", v}, {"b", v}, {"c", v}});
  record_install(record);
  const Manifest m = manifest_of(files);
  auto plan = scan(m, /*verify=*/true);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->stamps.count("b"), 0u);
  EXPECT_EQ(plan->stamps.count("c"), 0u);
  for (const auto& [hash, at] : plan->chunk_index) {
    const std::string bytes = zb::testing::read_file(root_ / plan->sources.at(at.source));
    ASSERT_LE(at.offset + at.length, bytes.size());
    EXPECT_EQ(hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at.offset, at.length)), hash);
  }
}

TEST_F(ScanTest, CancelStopsAfterTheChunkBeingHashed) {
  const Tree files{{"a", random_bytes(5000, 1)}};
  zb::testing::write_tree(root_, files);
  const Manifest m = manifest_of(files);
  cancel_.set();
  // Cut with the chunker, then hashed along its recorded chunks.
  for (bool recorded : {false, true}) {
    if (recorded) record_install(m);
    for (unsigned threads : {1u, 4u}) {
      auto plan = scan(m, true, threads);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), PatchError::cancelled());
      EXPECT_GT(done_, 0u);
      EXPECT_LE(done_, m.chunking.max_size);
    }
  }
}

// A run pinned to 4 of the machine's cores (taskset -c 0-3) hashes with 4
// threads, not one per core of the machine; pinned to one, with one.
TEST(ScanThreads, OnePerProcessorTheRunMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  for (const std::size_t pinned : {std::min<std::size_t>(4, cpus.size()), std::size_t{1}}) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < pinned; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(default_scan_threads(), pinned);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace
}  // namespace zb::patch
