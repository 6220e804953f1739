// The replacer's own policies, each a table: the temporary file's name
// (fixed or random) and what may stand under it, the link handling, the
// mode, and the error each failing step reports, with the file left as it
// was. The settings' and the install id's tests check how their policies
// serve them; these check the policies themselves.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"

namespace zb::common {
namespace {

namespace fs = std::filesystem;
using zb::testing::names_in;
using zb::testing::read_file;
using zb::testing::write_file;

const ReplacePolicy kFixed{.temp_name = "f.tmp", .links = ReplaceLinks::entry, .keep_mode = false, .new_mode = 0666};
const ReplacePolicy kRandom{.temp_name = {}, .links = ReplaceLinks::entry, .keep_mode = false, .new_mode = 0666};

ReplacePolicy following(ReplacePolicy policy) {
  policy.links = ReplaceLinks::follow_to_file;
  return policy;
}

const char* step_name(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::creating: return "creating";
    case ReplaceStep::writing: return "writing";
    case ReplaceStep::syncing: return "syncing";
    case ReplaceStep::replacing: return "replacing";
  }
  return "?";
}

// "replaced", or the failure as "<step> <path>: <errno text>".
std::string outcome(const zb::Result<void, ReplaceError>& r) {
  if (r) return "replaced";
  const auto& e = r.error();
  return fmt::format("{} {}: {}", step_name(e.step), e.path.string(),
                     e.error == kWroteNothing ? "wrote nothing" : std::strerror(e.error));
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zb::testing::make_temp_dir("atomic-file");
    dir_ = root_ / "dir";
    outside_ = root_ / "outside";
    file_ = dir_ / "f";
  }
  void TearDown() override {
    for (const auto& p : immutable_) zb::testing::set_immutable(p, false);
    fs::remove_all(root_);
  }
  // Each case anew: the folder with the old file, and a folder elsewhere
  // that holds a file of someone else's.
  void fresh() {
    for (const auto& p : immutable_) zb::testing::set_immutable(p, false);
    immutable_.clear();
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    write_file(outside_ / "kept", "not ours");
  }
  bool make_immutable(const fs::path& p) {
    if (!zb::testing::set_immutable(p, true)) return false;
    immutable_.push_back(p);
    return true;
  }
  // The replace, failed when it waits on a pipe planted at `pipe`, which is
  // then opened from its other end until the call is back.
  zb::Result<void, ReplaceError> replace(const ReplacePolicy& policy, std::string_view bytes = "new",
                                         const fs::path& pipe = {}) {
    UniqueFd other_end;
    return zb::testing::returns_in_time([&] { return replace_file_atomically(file_, bytes, policy); },
                                        [&] {
                                          other_end = UniqueFd(::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
                                        });
  }

  fs::path root_, dir_, outside_, file_;
  std::vector<fs::path> immutable_;
};

// Whatever stands under the fixed name is removed first, never followed or
// opened; under random names only regular files of the pattern that no
// running replace holds are swept, and the new file never takes the place
// of anything.
TEST_F(AtomicFile, WhatStandsUnderTheTemporaryName) {
  const std::string a = "f.0123456789abcdef.tmp";
  UniqueFd holder;
  struct Case {
    const char* name;
    const ReplacePolicy& policy;
    std::function<void()> plant;
    std::set<std::string> after;
    fs::path pipe;
  } cases[] = {
      {"fixed: nothing", kFixed, [] {}, {"f"}, {}},
      {"fixed: a stale file", kFixed, [&] { write_file(dir_ / "f.tmp", std::string(4096, 'z')); }, {"f"}, {}},
      {"fixed: a link to a file elsewhere", kFixed, [&] { fs::create_symlink(outside_ / "kept", dir_ / "f.tmp"); },
       {"f"}, {}},
      {"fixed: a dangling link", kFixed, [&] { fs::create_symlink(outside_ / "made", dir_ / "f.tmp"); }, {"f"}, {}},
      {"fixed: a pipe", kFixed, [&] { ASSERT_EQ(::mkfifo((dir_ / "f.tmp").c_str(), 0600), 0); }, {"f"},
       dir_ / "f.tmp"},
      {"random: nothing", kRandom, [] {}, {"f"}, {}},
      {"random: files left by killed replaces", kRandom,
       [&] {
         write_file(dir_ / a, std::string(4096, 'z'));
         write_file(dir_ / "f.ffffffffffffffff.tmp", "");
       },
       {"f"}, {}},
      {"random: a file a running replace holds", kRandom,
       [&] {
         write_file(dir_ / a, "being written");
         holder = UniqueFd(::open((dir_ / a).c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
       },
       {"f", a}, {}},
      {"random: a link of the pattern", kRandom, [&] { fs::create_symlink(outside_ / "kept", dir_ / a); }, {"f", a},
       {}},
      {"random: a pipe of the pattern", kRandom, [&] { ASSERT_EQ(::mkfifo((dir_ / a).c_str(), 0600), 0); },
       {"f", a}, dir_ / a},
      {"random: a folder of the pattern", kRandom, [&] { fs::create_directories(dir_ / a / "inner"); }, {"f", a},
       {}},
      {"random: names outside the pattern", kRandom,
       [&] {
         for (const char* n : {"f.tmp", "f.0123456789ABCDEF.tmp", "f.0123456789abcde.tmp", "f.0123456789abcdef.tmpx",
                               "g.0123456789abcdef.tmp", "xf.0123456789abcdef.tmp"}) {
           write_file(dir_ / n, "not ours");
         }
       },
       {"f", "f.tmp", "f.0123456789ABCDEF.tmp", "f.0123456789abcde.tmp", "f.0123456789abcdef.tmpx",
        "g.0123456789abcdef.tmp", "xf.0123456789abcdef.tmp"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    write_file(file_, "old");
    c.plant();
    const auto r = replace(c.policy, "new", c.pipe);
    holder.reset();
    EXPECT_EQ(outcome(r), "replaced");
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_EQ(read_file(file_), "new");
    EXPECT_EQ(names_in(dir_), c.after);
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"kept"});
    EXPECT_EQ(read_file(outside_ / "kept"), "not ours");
  }
}

// Where the file system takes no locks, as an NFS home without a lock
// daemon (every flock fails with ENOLCK), a replace goes on without them;
// only its sweep is given up, since a dead replace's file cannot be told
// from a live one's there. Where locks work again, the next sweep takes it.
TEST_F(AtomicFile, WhereLocksFailTheReplaceGoesOnAndSweepsNothing) {
  const std::string left = "f.0123456789abcdef.tmp";
  fresh();
  write_file(file_, "old");
  write_file(dir_ / left, "left by a killed replace");
  const std::string text = zb::testing::in_child([&]() -> std::string {
    if (!zb::testing::fail_flock_with(ENOLCK)) return "skip: no seccomp filter here";
    return outcome(replace_file_atomically(file_, "new", kRandom));
  });
  if (text.starts_with("skip")) GTEST_SKIP() << text;
  EXPECT_EQ(text, "replaced");
  EXPECT_EQ(read_file(file_), "new");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"f", left}));

  EXPECT_EQ(outcome(replace_file_atomically(file_, "newer", kRandom)), "replaced");
  EXPECT_EQ(read_file(file_), "newer");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"f"});
}

// `entry` replaces whatever stands under the name; `follow_to_file` replaces
// the regular file (or the nothing) at the end of the links where it lies,
// and falls back to the named entry when they end in anything else.
TEST_F(AtomicFile, TheLinkHandling) {
  enum class Lands { here, in_kept, in_made };
  struct Case {
    const char* name;
    ReplaceLinks links;
    std::function<void()> plant;  // what stands as dir/f
    Lands lands;                  // where the new bytes are
    bool stays_link;
    fs::path pipe;
  } cases[] = {
      {"entry: a file", ReplaceLinks::entry, [&] { write_file(file_, "old"); }, Lands::here, false, {}},
      {"entry: a link to a file", ReplaceLinks::entry, [&] { fs::create_symlink(outside_ / "kept", file_); },
       Lands::here, false, {}},
      {"entry: a dangling link", ReplaceLinks::entry, [&] { fs::create_symlink(outside_ / "made", file_); },
       Lands::here, false, {}},
      {"entry: a pipe", ReplaceLinks::entry, [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, Lands::here, false,
       file_},
      {"follow: a file", ReplaceLinks::follow_to_file, [&] { write_file(file_, "old"); }, Lands::here, false, {}},
      {"follow: an absolute link", ReplaceLinks::follow_to_file,
       [&] { fs::create_symlink(outside_ / "kept", file_); }, Lands::in_kept, true, {}},
      {"follow: a chain of relative links", ReplaceLinks::follow_to_file,
       [&] {
         fs::create_symlink("kept", outside_ / "current");
         fs::create_symlink("../outside/current", file_);
       },
       Lands::in_kept, true, {}},
      {"follow: a dangling link", ReplaceLinks::follow_to_file, [&] { fs::create_symlink(outside_ / "made", file_); },
       Lands::in_made, true, {}},
      {"follow: a link to a pipe", ReplaceLinks::follow_to_file,
       [&] {
         ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(outside_ / "pipe", file_);
       },
       Lands::here, false, outside_ / "pipe"},
      {"follow: a link to a folder", ReplaceLinks::follow_to_file,
       [&] {
         fs::create_directory(outside_ / "folder");
         fs::create_directory_symlink(outside_ / "folder", file_);
       },
       Lands::here, false, {}},
      // A device of the test's own: a faulty replacer must not take the
      // machine's /dev/null with it.
      {"follow: a link to a device", ReplaceLinks::follow_to_file,
       [&] {
         ASSERT_EQ(::mknod((outside_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
         fs::create_symlink(outside_ / "null", file_);
       },
       Lands::here, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.plant();
    const std::set<std::string> outside_before = names_in(outside_);
    ReplacePolicy policy = kRandom;
    policy.links = c.links;
    EXPECT_EQ(outcome(replace(policy, "new", c.pipe)), "replaced");
    EXPECT_EQ(fs::is_symlink(file_), c.stays_link);
    EXPECT_EQ(read_file(file_), "new");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"f"}) << "no temporary file left";
    std::set<std::string> outside_after = outside_before;
    if (c.lands == Lands::in_made) outside_after.insert("made");
    EXPECT_EQ(names_in(outside_), outside_after) << "no temporary file left";
    EXPECT_EQ(read_file(outside_ / "kept"), c.lands == Lands::in_kept ? "new" : "not ours");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside_ / "kept")));
    if (!c.pipe.empty()) {
      EXPECT_EQ(fs::symlink_status(c.pipe).type() == fs::file_type::fifo, c.pipe != file_) << "the pipe is left alone";
    }
    if (fs::exists(fs::symlink_status(outside_ / "null"))) {
      EXPECT_TRUE(fs::is_character_file(outside_ / "null")) << "the device is left alone";
    }
  }
}

// With keep_mode the new file takes the mode of the regular file it
// replaces as long as its owner may both read and write it; any other, a
// new file and keep_mode false get new_mode through the umask.
TEST_F(AtomicFile, TheMode) {
  struct Case {
    const char* name;
    bool keep_mode;
    ReplaceLinks links;
    std::optional<mode_t> before;  // none: no file yet
    mode_t after;
    bool linked = false;  // dir/f names outside/kept, which has `before`
  } cases[] = {
      {"a new file", true, ReplaceLinks::entry, std::nullopt, 0640},
      {"owner reads and writes", true, ReplaceLinks::entry, 0600, 0600},
      {"and the group reads", true, ReplaceLinks::entry, 0640, 0640},
      {"and all read and run it", true, ReplaceLinks::entry, 0755, 0755},
      {"others write, the group not", true, ReplaceLinks::entry, 0602, 0602},
      {"every right", true, ReplaceLinks::entry, 0777, 0777},
      {"owner only reads", true, ReplaceLinks::entry, 0400, 0640},
      {"owner only writes", true, ReplaceLinks::entry, 0200, 0640},
      {"owner reads and runs", true, ReplaceLinks::entry, 0500, 0640},
      {"owner nothing, the rest all", true, ReplaceLinks::entry, 0077, 0640},
      {"no right at all", true, ReplaceLinks::entry, 0000, 0640},
      {"not asked to keep", false, ReplaceLinks::entry, 0600, 0640},
      {"the file a followed link names", true, ReplaceLinks::follow_to_file, 0604, 0604, true},
      {"a link replaced as the entry", true, ReplaceLinks::entry, 0604, 0640, true},
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const fs::path holder = c.linked ? outside_ / "kept" : file_;
    if (c.linked) fs::create_symlink(holder, file_);
    if (c.before) {
      write_file(holder, "old");
      ASSERT_EQ(::chmod(holder.c_str(), *c.before), 0);
    }
    ReplacePolicy policy = kRandom;
    policy.keep_mode = c.keep_mode;
    policy.links = c.links;
    policy.new_mode = 0660;
    EXPECT_EQ(outcome(replace(policy)), "replaced");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 07777), fmt::format("{:04o}", c.after));
    EXPECT_EQ(read_file(file_), "new");
  }
  ::umask(old_mask);
}

// Each failing step is told with its path and errno, and the file is left
// as it was; a random temporary file is removed after a failure, a fixed
// one left for the next replace to remove.
TEST_F(AtomicFile, EachFailingStepAndWhatItLeaves) {
  const fs::path missing = root_ / "missing";
  struct Case {
    const char* name;
    ReplacePolicy policy;
    std::function<bool()> prepare;  // false where this machine cannot set the case up
    std::string outcome;
    std::set<std::string> after;     // in dir/
    bool size_limit = false;         // run under a file size limit of 2 bytes
    bool no_folder = false;          // the file is missing/f
  } cases[] = {
      {"creating: no folder, random name", kRandom, [] { return true; },
       "creating " + missing.string() + ": No such file or directory", {"f"}, false, true},
      {"creating: no folder, fixed name", kFixed, [] { return true; },
       "creating " + (missing / "f.tmp").string() + ": No such file or directory", {"f"}, false, true},
      {"creating: a folder stands under the fixed name", kFixed,
       [&] {
         fs::create_directories(dir_ / "f.tmp" / "inner");
         return true;
       },
       "creating " + (dir_ / "f.tmp").string() + ": Is a directory", {"f", "f.tmp"}},
      {"creating: the fixed name cannot be removed", kFixed,
       [&] {
         write_file(dir_ / "f.tmp", "stale");
         return make_immutable(dir_ / "f.tmp");
       },
       "creating " + (dir_ / "f.tmp").string() + ": Operation not permitted", {"f", "f.tmp"}},
      {"creating: the folder takes no new file", kRandom, [&] { return make_immutable(dir_); },
       "creating " + dir_.string() + ": Operation not permitted", {"f"}},
      {"creating: links that loop", following(kRandom),
       [&] {
         fs::remove(file_);
         fs::create_symlink("g", file_);
         fs::create_symlink("f", dir_ / "g");
         return true;
       },
       "creating " + file_.string() + ": Too many levels of symbolic links", {"f", "g"}},
      {"writing: the disk takes part of the bytes, random name", kRandom, [] { return true; },
       "writing " + (dir_ / "f").string() + ".<random>.tmp: File too large", {"f"}, true},
      {"writing: the disk takes part of the bytes, fixed name", kFixed, [] { return true; },
       "writing " + (dir_ / "f.tmp").string() + ": File too large", {"f", "f.tmp"}, true},
      {"replacing: a folder stands as the file, random name", kRandom,
       [&] {
         fs::remove(file_);
         fs::create_directories(file_ / "inner");
         return true;
       },
       "replacing " + file_.string() + ": Is a directory", {"f"}},
      {"replacing: a folder stands as the file, fixed name", kFixed,
       [&] {
         fs::remove(file_);
         fs::create_directories(file_ / "inner");
         return true;
       },
       "replacing " + file_.string() + ": Is a directory", {"f", "f.tmp"}},
      {"replacing: the file cannot be replaced", kRandom, [&] { return make_immutable(file_); },
       "replacing " + file_.string() + ": Operation not permitted", {"f"}},
      {"replacing: the file a followed link names cannot be", following(kRandom),
       [&] {
         fs::remove(file_);
         fs::create_symlink(outside_ / "kept", file_);
         return make_immutable(outside_ / "kept");
       },
       "replacing " + (outside_ / "kept").string() + ": Operation not permitted", {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    write_file(file_, "old");
    if (!c.prepare()) {
      std::cout << "skipped here: " << c.name << "\n";
      continue;
    }
    const fs::path target = c.no_folder ? missing / "f" : file_;
    std::string text;
    if (c.size_limit) {
      text = zb::testing::in_child([&]() -> std::string {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2, 2};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
        auto r = replace_file_atomically(target, "longer than two bytes", c.policy);
        // The random part of the name is the replacer's own.
        if (!r && r.error().path.filename().native().starts_with("f.")) {
          auto name = r.error().path.filename().native();
          if (name.size() == 22 && name.ends_with(".tmp")) r.error().path.replace_filename("f.<random>.tmp");
        }
        return outcome(r);
      });
    } else {
      text = outcome(replace_file_atomically(target, "new", c.policy));
    }
    EXPECT_EQ(text, c.outcome);
    for (const auto& p : immutable_) zb::testing::set_immutable(p, false);
    immutable_.clear();
    if (fs::is_regular_file(fs::symlink_status(file_))) {
      EXPECT_EQ(read_file(file_), "old");
    }
    EXPECT_EQ(read_file(outside_ / "kept"), "not ours");
    EXPECT_EQ(names_in(dir_), c.after);
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"kept"});
    if (c.after.contains("f.tmp") && fs::is_regular_file(dir_ / "f.tmp") && c.outcome.starts_with("replacing")) {
      EXPECT_EQ(read_file(dir_ / "f.tmp"), "new") << "the new bytes wait in the temporary file";
    }
    EXPECT_FALSE(fs::exists(missing));
  }
}

// The folder's flush is not reported: in a folder that can be passed
// through and written but not read, the replace succeeds all the same.
TEST_F(AtomicFile, AFolderThatCannotBeFlushedStillTakesTheFile) {
  for (const ReplacePolicy* policy : {&kFixed, &kRandom}) {
    SCOPED_TRACE(policy->temp_name.empty() ? "random name" : "fixed name");
    fresh();
    write_file(file_, "old");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir_, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                              fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    const auto text = zb::testing::in_child([&]() -> std::string {
      // Rights do not bind root.
      if (!zb::testing::drop_root()) return "skip: no other user";
      if (::access(dir_.c_str(), W_OK | X_OK) != 0) return "skip: folder out of reach";
      if (UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).valid()) {
        return "skip: folder readable all the same";
      }
      return outcome(replace_file_atomically(file_, "new", *policy));
    });
    fs::permissions(dir_, fs::perms::owner_all);
    if (text.starts_with("skip")) GTEST_SKIP() << text;
    EXPECT_EQ(text, "replaced");
    EXPECT_EQ(read_file(file_), "new");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"f"});
  }
}

}  // namespace
}  // namespace zb::common
