// The chunk store's names and the download plan over real files.
#include "zb-patch/src/by_path.hpp"
#include "zb-patch/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using zb::testing::read_file;
using zb::testing::write_file;

// Byte i is (i * 13 + seed) % 256, so seed 1 gives 1, 14, 27 and so on. Contents of one size whose
// seeds differ by less than 256 differ in every byte, starting with the first. That is how equally
// long chunks get hashes of their own.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) % 256);
  return s;
}

// Views the characters as unsigned bytes without copying them, and hashes them with the library's
// own function, so the names the tests expect follow its hashing.
ChunkHash hash_of(std::string_view bytes) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each test gets a fresh store folder. chunk() only registers a chunk in the manifest and
// remembers its bytes; the test then decides what lies on disk under stored() or part(), and
// plan_downloads() is judged by its plan and by what it leaves there.
class PlanDownloads : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("store"); }
  void TearDown() override {
    // The immutable flag has to go first, since remove_all throws on a file it cannot delete. The
    // result of chattr is ignored.
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  // A chunk of `size` bytes known to the manifest.
  ChunkHash chunk(std::size_t size, unsigned seed) {
    const std::string bytes = pattern(size, seed);
    const ChunkHash h = hash_of(bytes);
    manifest_.chunk_sizes[h] = static_cast<std::uint32_t>(size);
    content_[h] = bytes;
    return h;
  }
  // The store as a run opens it.
  OpenFolder store() const { return open_folder(dir_).value(); }
  // Named by hand, so that the names themselves are checked too.
  fs::path stored(const ChunkHash& h) { return dir_ / hash_hex(h); }
  fs::path part(const ChunkHash& h) { return dir_ / (hash_hex(h) + ".part"); }

  fs::path dir_;
  Manifest manifest_;
  std::map<ChunkHash, std::string> content_;
  // Files a test has made immutable; TearDown clears the flag on each.
  std::vector<fs::path> immutable_;
};

TEST_F(PlanDownloads, KeepsValidChunksAndCountsWhatIsStillToReceive) {
  const ChunkHash kept = chunk(1000, 1);
  const ChunkHash kept_with_part = chunk(1000, 2);
  const ChunkHash corrupted = chunk(1000, 3);
  const ChunkHash corrupted_with_part = chunk(1000, 4);
  const ChunkHash part_300 = chunk(1000, 5);
  const ChunkHash part_1200 = chunk(1000, 6);
  const ChunkHash part_1000 = chunk(1000, 7);
  const ChunkHash absent = chunk(1000, 8);
  const ChunkHash folder = chunk(1000, 9);
  const ChunkHash truncated = chunk(1000, 10);

  write_file(stored(kept), content_[kept]);
  write_file(stored(kept_with_part), content_[kept_with_part]);
  write_file(part(kept_with_part), "abc");
  std::string changed = content_[corrupted];
  // One flipped bit leaves the length at 1000, so only hashing can tell this file from the real
  // chunk.
  changed[500] ^= 1;
  write_file(stored(corrupted), changed);
  write_file(stored(corrupted_with_part), "wrong");
  // The wrong chunk file is dropped but its part file still counts: 1000 - 250 leaves 750 bytes to
  // receive.
  write_file(part(corrupted_with_part), std::string(250, 'p'));
  write_file(part(part_300), std::string(300, 'p'));
  // Longer than the chunk itself: the remainder counts as 0 and must not wrap around below zero.
  write_file(part(part_1200), std::string(1200, 'p'));
  // A part file of full length leaves 0 bytes to receive, yet the chunk stays in the list because
  // no finished file bears its name.
  write_file(part(part_1000), std::string(1000, 'p'));
  fs::create_directory(stored(folder));
  // One byte short of 1000, with every byte present correct.
  write_file(stored(truncated), content_[truncated].substr(0, 999));

  // Listed in the order asked for, kept ones left out.
  const std::vector<ChunkHash> needed = {absent, kept, part_1200, corrupted, folder, part_300,
                                         kept_with_part, corrupted_with_part, part_1000, truncated};
  const auto plan = plan_downloads(store(), manifest_, needed);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->to_fetch, (std::vector<ChunkHash>{absent, part_1200, corrupted, folder, part_300,
                                                    corrupted_with_part, part_1000, truncated}));
  // The terms follow the order of to_fetch: absent 1000, part_1200 0, corrupted 1000, folder 1000,
  // part_300 700, corrupted_with_part 750, part_1000 0, truncated 1000, together 5450.
  EXPECT_EQ(plan->total_bytes, 1000u + 0 + 1000 + 1000 + 700 + 750 + 0 + 1000);

  // Valid chunk files stay as they were, with a part file beside them.
  EXPECT_EQ(read_file(stored(kept)), content_[kept]);
  EXPECT_EQ(read_file(part(kept_with_part)), "abc");
  // Chunk files that do not hash to their names are gone, and so is a
  // folder, which the fetcher's rename could not replace.
  EXPECT_FALSE(fs::exists(stored(corrupted)));
  EXPECT_FALSE(fs::exists(stored(corrupted_with_part)));
  EXPECT_FALSE(fs::exists(stored(truncated)));
  EXPECT_FALSE(fs::exists(stored(folder)));
  // Part files are judged by length only and never touched.
  EXPECT_EQ(read_file(part(part_300)), std::string(300, 'p'));
  EXPECT_EQ(read_file(part(part_1200)), std::string(1200, 'p'));
}

// Only a regular file of the chunk's length is read as a stored chunk.
// Anything else under its name is no chunk: it goes unread, and the chunk is
// fetched again; what a link points to is left alone.
TEST_F(PlanDownloads, WhatIsNoChunkFileUnderAChunksNameGoesUnreadAndIsFetched) {
  // Lies inside the store folder under a name that is no hash, so TearDown clears it along with
  // the rest.
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path& stored, const std::string& bytes)> plant;
  };
  const std::vector<Case> cases = {
      {"link to an endless file", [](const fs::path& p, const std::string&) { fs::create_symlink("/dev/zero", p); }},
      {"link to a copy of the chunk",
       [&](const fs::path& p, const std::string& bytes) {
         // The bytes and length behind this link are right, so being a link is all that rules it
         // out.
         write_file(elsewhere / "copy", bytes);
         fs::create_symlink(elsewhere / "copy", p);
       }},
      {"dangling link", [&](const fs::path& p, const std::string&) { fs::create_symlink(elsewhere / "none", p); }},
      {"pipe", [](const fs::path& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"sparse terabyte",
       [](const fs::path& p, const std::string&) {
         write_file(p, "");
         // Sets the length to 2^40 bytes without writing data. It differs from the manifest's
         // 1000, so the length alone settles the case.
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0);
       }},
  };
  std::vector<ChunkHash> needed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ChunkHash h = chunk(1000, 20 + static_cast<unsigned>(i));
    cases[i].plant(stored(h), content_[h]);
    needed.push_back(h);
  }

  // Reading /dev/zero never ends, and a plain open of a pipe for reading waits for a writer, so a
  // mistake here would hang; the time limit turns that into a failure.
  const auto plan = zb::testing::returns_in_time([&] { return plan_downloads(store(), manifest_, needed); });
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->to_fetch, needed);
  EXPECT_EQ(plan->total_bytes, 1000u * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // symlink_status looks at the link itself. Following it would report a dangling link as absent
    // even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored(needed[i])))) << cases[i].name;
  }
  // Index 1 is the link to a copy, so this check depends on the order of the cases above.
  EXPECT_EQ(read_file(elsewhere / "copy"), content_[needed[1]]);
}

TEST_F(PlanDownloads, EmptyListAndAllStoredPlanNothing) {
  auto plan = plan_downloads(store(), manifest_, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, DownloadPlan{});

  const ChunkHash a = chunk(10, 1);
  const ChunkHash b = chunk(20, 2);
  write_file(stored(a), content_[a]);
  write_file(stored(b), content_[b]);
  plan = plan_downloads(store(), manifest_, {a, b});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, DownloadPlan{});
}

// Chunks are handled in the order given, and removals made before the error are not undone: the
// first bad file is gone, the one after the unknown chunk is still there.
TEST_F(PlanDownloads, MissingSizeStopsAtThatChunkAfterTheEarlierOnes) {
  const ChunkHash corrupted = chunk(100, 1);
  write_file(stored(corrupted), "wrong");
  // Hashed directly instead of through chunk(), so the manifest has no size for it.
  const ChunkHash unknown = hash_of("not in the manifest");
  const ChunkHash later = chunk(100, 2);
  write_file(stored(later), "also wrong");

  const auto plan = plan_downloads(store(), manifest_, {corrupted, unknown, later});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), PatchError::manifest("no size for chunk " + hash_hex(unknown)));
  EXPECT_FALSE(fs::exists(stored(corrupted)));
  EXPECT_TRUE(fs::exists(stored(later)));
}

TEST_F(PlanDownloads, FailedRemovalOfACorruptedChunkEndsThePlan) {
  const ChunkHash corrupted = chunk(100, 1);
  write_file(stored(corrupted), "wrong");
  // Setting the flag needs both privileges and a file system that supports it; without them the
  // removal could not be made to fail, so the test is skipped.
  if (std::system(("chattr +i '" + stored(corrupted).string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  // Noted before any assertion can end the test, so TearDown can still delete the file.
  immutable_.push_back(stored(corrupted));
  const auto plan = plan_downloads(store(), manifest_, {corrupted});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(),
            fmt::format("removing {}: Operation not permitted (os error 1)", stored(corrupted).string()));
}

}  // namespace
}  // namespace zb::patch
