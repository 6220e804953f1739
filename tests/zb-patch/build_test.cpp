/*
 * Runs build_files on small install folders and checks the staged files, the byte counts and the
 * exact errors. A test makes file contents, turns them into a manifest, puts their chunks into the
 * store or into a file on disk, and hands a scan plan to the fixture's build. The helpers cut
 * contents with the same chunk sizes throughout; chunks are found by their hash, so these cuts
 * must agree with the manifest's or nothing would be found.
 */
#include "zb-patch/build.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/runtime.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using zb::testing::manifest_of;
using zb::testing::random_bytes;
using zb::testing::read_file;
using Tree = zb::testing::FileTree;
using zb::testing::write_file;

// Gives each test a prepared install folder of its own. The byte counter and the cancel flag live
// here because build_files works on them from outside.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zb::testing::make_temp_dir("build");
    ASSERT_TRUE(prepare_install(root_));
    layout_ = InstallLayout::of(root_);
  }
  void TearDown() override {
    // remove_all gives up on a tree deeper than PATH_MAX; rm walks it.
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (ec) {
      EXPECT_EQ(std::system(("rm -rf '" + root_.string() + "'").c_str()), 0);
    }
  }

  // Puts every chunk of the manifest's files into the chunk store.
  void store_chunks(const Tree& files) {
    const auto cdc = FastCdc::create({64, 256, 1024}).value();
    for (const auto& [path, bytes] : files) {
      const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      for (const auto& e : split_buffer(cdc, data)) {
        const auto piece = data.subspan(e.offset, e.length);
        // Named by its own hash, so equal pieces land on one file with the same bytes and repeats
        // do no harm.
        write_file(layout_.chunks_dir / hash_hex(hash_bytes(piece)),
                   std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      }
    }
  }

  // The folders opened anew for each build, as a run opens them.
  zb::Result<BuildResult, PatchError> build(const Manifest& m, const ScanPlan& plan) {
    // Only the counter starts afresh; a cancel flag that a test has set stays set for its later
    // builds.
    done_ = 0;
    const auto install = open_install_folder(root_);
    const auto state = open_folder(layout_.state_dir);
    const auto chunks = open_folder(layout_.chunks_dir);
    // ASSERT macros need a function returning void, so a failed open is recorded here and an error
    // value returned below.
    EXPECT_TRUE(install && state && chunks);
    if (!install || !state || !chunks) return std::unexpected(PatchError::cancelled());
    return build_files(m, plan, *install, *state, *chunks, done_, cancel_);
  }

  fs::path root_;
  InstallLayout layout_;
  std::atomic<std::uint64_t> done_{0};
  common::CancelFlag cancel_;
};

// A plan that builds the paths from the chunk store alone.
ScanPlan building(std::vector<std::string> to_build) {
  ScanPlan plan;
  plan.to_build = std::move(to_build);
  return plan;
}

// A plan that copies every chunk of `source` (below the install folder)
// from that file on disk.
ScanPlan plan_reading(const std::string& source, const std::string& bytes, std::vector<std::string> to_build) {
  // The index is made from `bytes`, not by reading the file, so a test can change or remove the
  // file and still hold a plan that describes the old content.
  ScanPlan plan;
  plan.to_build = std::move(to_build);
  plan.sources.push_back(source);
  const auto cdc = FastCdc::create({64, 256, 1024}).value();
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (const auto& e : split_buffer(cdc, data)) {
    // The 0 points at the one entry of sources. A chunk that occurs twice keeps its first place,
    // as try_emplace leaves an existing entry alone.
    plan.chunk_index.try_emplace(hash_bytes(data.subspan(e.offset, e.length)), ChunkSource{0, e.offset, e.length});
  }
  return plan;
}

TEST_F(BuildTest, StagesEveryFileFromTheStoreAndFromDisk) {
  const std::string old_game = random_bytes(4000, 1);
  // The new game shares its first 3000 bytes with the old one and differs after them.
  const Tree files{{"bin/game", old_game.substr(0, 3000) + random_bytes(900, 2)}, {"data/new.pak", random_bytes(2500, 3)},
                   {"empty", ""}};
  const Manifest m = manifest_of(files, "2.0.0", "bin/game");
  fs::create_directories(root_ / "bin");
  write_file(root_ / "bin/game", old_game);  // rebuilt partly from its own old content
  store_chunks(files);
  write_file(layout_.tmp_dir / "stale.tmp", "left by an earlier run");

  // The order of to_build decides the staged names: bin/game becomes 0.tmp, data/new.pak 1.tmp and
  // empty 2.tmp.
  ScanPlan plan = plan_reading("bin/game", old_game, {"bin/game", "data/new.pak", "empty"});
  auto built = build(m, plan);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_EQ(built->staged.size(), 3u);
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(built->staged[n].staged, layout_.tmp_dir / (std::to_string(n) + ".tmp"));
    EXPECT_EQ(built->staged[n].path, plan.to_build[n]);
    EXPECT_EQ(read_file(built->staged[n].staged), files.at(plan.to_build[n])) << plan.to_build[n];
  }
  EXPECT_FALSE(fs::exists(layout_.tmp_dir / "stale.tmp"));
  // Chunks ending inside the shared 3000 bytes come from the old file. The one that runs across
  // byte 3000 holds new bytes and comes from the store, so the reuse cannot exceed 3000.
  EXPECT_GT(built->bytes_reused, 2000u);
  EXPECT_LE(built->bytes_reused, 3000u);
  // Counts reused and stored bytes alike, 6400 in all; the empty file adds none.
  EXPECT_EQ(done_, 3000u + 900u + 2500u);
  struct stat st {};
  ASSERT_EQ(::stat(built->staged[0].staged.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so they must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the launch file stays runnable";
  ASSERT_EQ(::stat(built->staged[1].staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A file the scan read below a deep install folder may lie past PATH_MAX:
// its chunks are copied from it all the same.
TEST_F(BuildTest, ChunksAreCopiedFromAFilePastTheLongestPath) {
  const std::string bytes = random_bytes(3000, 5);
  fs::path inner;
  // Nine names of 242 characters with their slashes make 9 * 243 = 2187, which still fits in one
  // path; two such halves make 4374, beyond the 4096 of PATH_MAX.
  for (char c = 'a'; c < 'a' + 9; ++c) inner /= std::string(242, c);
  fs::create_directories(root_ / "deep" / inner);
  write_file(root_ / "deep" / inner / "old.pak", bytes);
  fs::path outer = root_;
  for (char c = 'j'; c < 'j' + 9; ++c) outer /= std::string(242, c);
  fs::create_directories(outer);
  // No single path could create a file that deep, so the two halves are made apart and one is
  // moved below the other; both paths given to rename are short enough.
  fs::rename(root_ / "deep", outer / "deep");
  const fs::path source = outer / "deep" / inner / "old.pak";
  ASSERT_GT(source.native().size(), std::size_t{PATH_MAX});

  // Plans name their sources relative to the install folder, which the build opens itself.
  auto built = build(manifest_of({{"new.pak", bytes}}),
                     plan_reading(source.lexically_relative(root_).string(), bytes, {"new.pak"}));
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_EQ(built->staged.size(), 1u);
  EXPECT_EQ(read_file(built->staged[0].staged), bytes);
  EXPECT_EQ(built->bytes_reused, 3000u);
}

TEST_F(BuildTest, NothingToBuildStillClearsTheStagingFolder) {
  write_file(layout_.tmp_dir / "0.tmp", "old");
  // The manifest lists a file but the plan does not: only to_build decides what gets staged.
  auto built = build(manifest_of({{"a", "x"}}), ScanPlan{});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->staged.empty());
  EXPECT_EQ(built->bytes_reused, 0u);
  EXPECT_TRUE(fs::is_directory(layout_.tmp_dir));
  EXPECT_TRUE(fs::is_empty(layout_.tmp_dir));
}

TEST_F(BuildTest, EveryChunkIsCheckedWhereverItComesFrom) {
  const std::string bytes = random_bytes(3000, 4);
  const Tree files{{"f", bytes}};
  const Manifest m = manifest_of(files);
  // The damage is done to the first chunk, so the expected message can name its hash.
  const ChunkHash first = m.files.at("f").chunks.front();
  const std::string changed = "integrity check failed: chunk " + hash_hex(first) + " of f changed on disk; run Verify";
  const auto source = root_ / "old";
  const auto stored = layout_.chunks_dir / hash_hex(first);

  // `arrange` does its damage after the loop has restored the source and emptied the store.
  // `from_disk` then picks whether the plan points at the source or leaves the store as the only
  // place to look.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool from_disk;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"source changed after the scan", [&] { write_file(source, "X" + bytes.substr(1)); }, true, changed},
      {"source truncated after the scan", [&] { write_file(source, bytes.substr(0, 10)); }, true,
       "reading " + source.string() + ": failed to fill whole buffer"},
      {"source gone", [&] { fs::remove(source); }, true,
       "opening " + source.string() + ": No such file or directory (os error 2)"},
      {"stored chunk corrupted",
       [&] {
         store_chunks(files);
         write_file(stored, "not it");
       },
       false, changed},
      {"stored chunk missing", [] {}, false,
       "reading " + stored.string() + ": No such file or directory (os error 2)"},
      // Only a regular file is read from the store, and no more of it than
      // the chunk's length.
      {"stored chunk a link to the chunk",
       [&] {
         store_chunks(files);
         // The link leads to the right bytes, so it is refused for being a link and not for what
         // it holds.
         fs::rename(stored, root_ / "moved");
         fs::create_symlink(root_ / "moved", stored);
       },
       false, "reading " + stored.string() + ": Too many levels of symbolic links (os error 40)"},
      {"stored chunk a link to an endless file",
       [&] {
         store_chunks(files);
         fs::remove(stored);
         fs::create_symlink("/dev/zero", stored);
       },
       false, "reading " + stored.string() + ": Too many levels of symbolic links (os error 40)"},
      {"stored chunk a pipe",
       [&] {
         store_chunks(files);
         fs::remove(stored);
         // Opening a pipe that has no writer can block for good, which is why the build below runs
         // under a time limit. A failing ASSERT leaves only this lambda.
         ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
       },
       false, "reading " + stored.string() + ": not a regular file"},
      {"stored chunk grown to a sparse terabyte",
       [&] {
         store_chunks(files);
         // The file still begins with the right bytes and takes almost no room on disk; only its
         // length, 2^40 bytes, is wrong.
         ASSERT_EQ(::truncate(stored.c_str(), off_t{1} << 40), 0);
       },
       false, changed},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty store, so in the disk cases a chunk cannot quietly come from
    // there, and no damage carries over from the case before.
    fs::remove_all(layout_.chunks_dir);
    fs::remove(root_ / "moved");
    fs::create_directories(layout_.chunks_dir);
    write_file(source, bytes);
    c.arrange();
    const ScanPlan plan = c.from_disk ? plan_reading("old", bytes, {"f"}) : building({"f"});
    auto built = zb::testing::returns_in_time([&] { return build(m, plan); });
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().display(), c.text)
        << c.name;
  }
}

TEST_F(BuildTest, MissingStagingFolderIsAClearingFailure) {
  fs::remove(layout_.tmp_dir);
  // With nothing to build, the error can only come from clearing the folder.
  auto built = build(manifest_of({{"a", "x"}}), ScanPlan{});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "clearing " + layout_.tmp_dir.string());
}

// The flag is read before each chunk and before each staged file is forced
// to disk: a build that has written everything may still be stopped while
// its files go to the disk.
TEST_F(BuildTest, CancelIsSeenBeforeEachChunkAndBeforeEachFileIsForcedToDisk) {
  // The empty file has no chunk to stop at. Built alone, it meets the flag only before being
  // forced to disk; with b after it, the flag is met at b's first chunk. In both cases 0.tmp is
  // already there and no byte has been counted.
  const Tree files{{"a", ""}, {"b", random_bytes(2000, 5)}};
  const Manifest m = manifest_of(files);
  store_chunks(files);
  cancel_.set();
  for (const auto& to_build : {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}}) {
    SCOPED_TRACE(to_build.size());
    auto built = build(m, building(to_build));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), PatchError::cancelled());
    EXPECT_EQ(done_, 0u);
    EXPECT_TRUE(fs::exists(layout_.tmp_dir / "0.tmp")) << "what was staged stays";
  }
}

// The usual limit of open files, lowered further while it lives.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t most) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    // Only the soft limit moves, and never upwards. The hard limit stays as it was, so the
    // destructor may raise the soft one again without privileges.
    lowered.rlim_cur = std::min(saved_.rlim_cur, most);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  ~OpenFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  rlimit saved_{};
};

// Staged files go to the disk in batches while the next ones are written,
// but never so many stay open that the build runs out of descriptors.
TEST_F(BuildTest, StagesFarMoreFilesThanMayBeOpenAtOnce) {
  Tree files;
  std::vector<std::string> to_build;
  for (int i = 0; i < 400; ++i) {
    const std::string path = fmt::format("f{:03}", i);
    // Sizes run from 100 to 499 and each file has its own seed, so contents staged under the wrong
    // number would show.
    files[path] = random_bytes(100 + i, 1000 + i);
    to_build.push_back(path);
  }
  // One empty file among the others checks that a file without bytes keeps its number in the row.
  files["f007"] = "";
  const Manifest m = manifest_of(files);
  store_chunks(files);
  std::uint64_t total = 0;
  // The 400 sizes add up to 119800; f007, emptied above, takes away its 107 bytes, which leaves
  // 119693.
  for (const auto& [path, bytes] : files) total += bytes.size();

  // The lambda keeps the limit of 64 to the build alone; the reading back below runs under the
  // usual one.
  auto built = [&] {
    const OpenFileLimit limit(64);
    return build(m, building(to_build));
  }();
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_EQ(built->staged.size(), to_build.size());
  for (std::size_t n = 0; n < to_build.size(); ++n) {
    ASSERT_EQ(built->staged[n].staged, layout_.tmp_dir / fmt::format("{}.tmp", n));
    EXPECT_EQ(read_file(built->staged[n].staged), files.at(to_build[n])) << to_build[n];
  }
  EXPECT_EQ(done_, total);
}

// The staged files go to the disk on the blocking pool when it has a thread
// free; a pool with every thread taken does not keep the build from ending.
TEST_F(BuildTest, ABlockingPoolWithNoThreadFreeDoesNotHoldTheBuildUp) {
  const Tree files{{"a", random_bytes(3000, 6)}, {"b", random_bytes(500, 7)}};
  const Manifest m = manifest_of(files);
  store_chunks(files);
  const common::Signal release;
  // The pool must have at least this many threads, or the wait below for all the holders to start
  // would never end.
  const std::size_t threads = common::Runtime::Options{}.blocking_threads;
  std::atomic<std::size_t> taken{0};
  std::vector<common::TaskHandle<void>> holders;
  for (std::size_t i = 0; i < threads; ++i) {
    // Each holder counts itself once it runs, so the count shows threads really taken and not just
    // tasks in the queue. It waits on a copy of the signal, which setting the original has to
    // reach.
    holders.push_back(common::spawn(runtime_here().blocking(), [release, &taken] {
      ++taken;
      common::wait(release);
    }));
  }
  while (taken.load() < threads) std::this_thread::yield();

  auto built = zb::testing::returns_in_time([&] { return build(m, building({"a", "b"})); });
  // Set before any ASSERT can leave the test, and joined next: the holders refer to `taken`, which
  // must outlive them.
  release.set();
  for (auto& holder : holders) static_cast<void>(holder.join());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(read_file(layout_.tmp_dir / "0.tmp"), files.at("a"));
  EXPECT_EQ(read_file(layout_.tmp_dir / "1.tmp"), files.at("b"));
}

}  // namespace
}  // namespace zb::patch
