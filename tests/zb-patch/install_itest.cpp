// Whole patch runs on real files against the local patch server, with
// releases made by the independent test publisher: install, update, verify,
// repair, faults of the server, cancel, crashes during the commit, a lock
// held by another process, and uninstall.
#include "zb-patch/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/returns_in_time.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"
#include "zb-patch/chunk_url.hpp"
#include "zb-patch/file_chunks.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/src/by_path.hpp"
#include "zb-patch/stamp.hpp"
#include "zb-patch/store.hpp"
#include "zb-patch/uninstall.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::random_bytes;

const std::set<std::string> kNoState{std::string(kStateDirName)};

// v1 and v2 share most content; "swap" turns from a file into a folder and
// "flip" from a folder into a file; "old/" leaves the game.
FileTree tree_v1() {
  const std::string game = random_bytes(40000, 1);
  return {
      {"game.bin", game},
      {"data/world.pak", random_bytes(120000, 2)},
      {"data/a.pak", random_bytes(30000, 3) + game},
      {"empty.txt", ""},
      {"Saved/Config/settings.ini", "volume=7\n"},
      {"old/only-v1.dat", random_bytes(9000, 4)},
      {"swap", random_bytes(5000, 5)},
      {"flip/a.dat", random_bytes(6000, 6)},
  };
}

FileTree tree_v2() {
  FileTree t = tree_v1();
  t["game.bin"] = t["game.bin"].substr(0, 20000) + "a new build" + t["game.bin"].substr(20000);
  t["data/new.pak"] = random_bytes(50000, 7);
  t.erase("old/only-v1.dat");
  t.erase("swap");
  t["swap/inner.dat"] = random_bytes(7000, 8);
  t.erase("flip/a.dat");
  t["flip"] = random_bytes(4000, 9);
  return t;
}

// v1 with a chain of folders holding one file, and a file so deep that below
// a long install folder its path is longer than PATH_MAX.
const std::string kDeepChainFile = "deep/a/b/c/file.bin";
const std::string kLongFolders =
    std::string(242, 'p') + "/" + std::string(242, 'q') + "/" + std::string(242, 'r') + "/";
const std::string kLongFile = kLongFolders + std::string(200, 's') + ".bin";

FileTree tree_deep() {
  FileTree t = tree_v1();
  t[kDeepChainFile] = random_bytes(3000, 11);
  t[kLongFile] = random_bytes(3500, 12);
  return t;
}

// Many small files, so that building takes long enough to be cancelled.
FileTree tree_many() {
  FileTree t{{"game.bin", random_bytes(20000, 10)}};
  for (int i = 0; i < 60; ++i) t[fmt::format("pak/{:02}.pak", i)] = random_bytes(6000, 100 + i);
  return t;
}

// A file that becomes a folder and a folder that leaves, beside a file
// that stays: what a run must place and remove in the folder it locked.
FileTree tree_moved_from() {
  return {{"bin/game", random_bytes(20000, 14)},
          {"data/a.pak", random_bytes(9000, 15)},
          {"data/conv", random_bytes(3000, 16)},
          {"gone/old.bin", random_bytes(2000, 17)}};
}

FileTree tree_moved_to() {
  FileTree t = tree_moved_from();
  t["bin/game"] = random_bytes(21000, 18);
  t.erase("data/conv");
  t["data/conv/x"] = random_bytes(2500, 19);
  t.erase("gone/old.bin");
  return t;
}

// More files than the runs of the open-file limit tests may hold open:
// 314 in all.
FileTree tree_wide() {
  FileTree t{{"game.bin", random_bytes(3000, 13)}};
  for (int i = 0; i < 313; ++i) t[fmt::format("w/{:03}.dat", i)] = random_bytes(150, 200 + i);
  return t;
}

// The same files, every one of them changed.
FileTree tree_wide_changed() {
  FileTree t = tree_wide();
  for (auto& [path, bytes] : t) bytes += "changed";
  return t;
}

// 64 files 30 folders deep, in 8 chains of folders.
FileTree tree_thirty_deep() {
  FileTree t{{"game.bin", random_bytes(3000, 20)}};
  std::string chain;
  for (int level = 1; level < 30; ++level) chain += "d/";
  for (int i = 0; i < 63; ++i) t[fmt::format("v{}/{}{:02}.dat", i % 8, chain, i)] = random_bytes(3000, 600 + i);
  return t;
}

struct Release {
  testing::PublishedRelease published;
  std::shared_ptr<const Manifest> manifest;
  common::Url url;
  FileTree tree;
};

struct ChildResult {
  int status = 0;
  std::string out;
  std::string err;
};

// A started program whose output goes to files in `work`.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Starts a program with extra environment variables ("NAME=value").
Child start_child(const fs::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, const fs::path& work) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::EnvChanges changes;
  for (const auto& word : extra_env) {
    const auto eq = word.find('=');
    changes[word.substr(0, eq)] = word.substr(eq + 1);
  }
  Child child{-1, work / "child.out", work / "child.err"};
  const auto pid = testing::start_child(argv,
                                        {testing::ChildFd::file(0, "/dev/null", O_RDONLY),
                                         testing::ChildFd::file(1, child.out, O_WRONLY | O_CREAT | O_TRUNC),
                                         testing::ChildFd::file(2, child.err, O_WRONLY | O_CREAT | O_TRUNC)},
                                        testing::environment_with(changes));
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  if (pid) child.pid = *pid;
  return child;
}

// Waits for the program to end and collects its output.
ChildResult finish_child(const Child& child) {
  ChildResult result;
  while (::waitpid(child.pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.out = testing::read_file(child.out);
  result.err = testing::read_file(child.err);
  return result;
}

// Runs a program with extra environment variables, collecting its output.
ChildResult run_child(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const fs::path& work) {
  return finish_child(start_child(program, args, extra_env, work));
}

// A program of the engine's test copy that stops itself at a named point
// (ZB_TEST_STOP_AT) and goes on when let; one never let go is killed. One
// told to hold there (ZB_TEST_HOLD_AT) goes on without the thread that
// stopped it, or any other that reaches the point.
enum class AtPoint { stop, hold };
class StoppedChild {
 public:
  StoppedChild(const fs::path& program, const std::vector<std::string>& args, const std::string& point,
               const fs::path& work, AtPoint at = AtPoint::stop)
      : child_(start_child(program, args,
                           {(at == AtPoint::stop ? "ZB_TEST_STOP_AT=" : "ZB_TEST_HOLD_AT=") + point}, work)) {
    int status = 0;
    while (::waitpid(child_.pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    stopped_ = WIFSTOPPED(status);
    if (!stopped_) ended_ = status;
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  ~StoppedChild() {
    if (stopped_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }

  // Whether it reached the point; otherwise it has ended.
  bool stopped() const { return stopped_; }
  pid_t pid() const { return child_.pid; }
  ChildResult go_on() {
    if (!stopped_) {
      ChildResult ended{*ended_, testing::read_file(child_.out), testing::read_file(child_.err)};
      return ended;
    }
    stopped_ = false;
    ::kill(child_.pid, SIGCONT);
    return finish_child(child_);
  }

 private:
  Child child_;
  bool stopped_ = false;
  std::optional<int> ended_;
};

// The paths of a tree, which a failed comparison shows readably.
std::set<std::string> paths_of(const FileTree& tree) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : tree) out.insert(path);
  return out;
}

std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

class InstallRun : public testing::TrustedServerSuite {
 protected:
  static void SetUpTestSuite() {
    work_.emplace(testing::make_temp_dir("install-releases"));
    auto key = testing::shared_signing_key();
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    const auto out = work_->path() / "out";
    // 4.0.0 is 1.0.0 launched through a file that 1.0.0 installs as data;
    // 5.0.0 is 1.0.0 with deep files; 6.0.0 is many small files and 6.1.0
    // each of them changed; 7.1.0 turns a file of 7.0.0 into a folder and
    // drops another; 8.0.0 lies 30 folders deep.
    struct Published {
      const char* version;
      FileTree tree;
      const char* launch;
    };
    for (auto [version, tree, launch] : {Published{"1.0.0", tree_v1(), "game.bin"}, {"2.0.0", tree_v2(), "game.bin"},
                                         {"3.0.0", tree_many(), "game.bin"}, {"4.0.0", tree_v1(), "data/world.pak"},
                                         {"5.0.0", tree_deep(), "game.bin"}, {"6.0.0", tree_wide(), "game.bin"},
                                         {"6.1.0", tree_wide_changed(), "game.bin"},
                                         {"7.0.0", tree_moved_from(), "bin/game"},
                                         {"7.1.0", tree_moved_to(), "bin/game"},
                                         {"8.0.0", tree_thirty_deep(), "game.bin"}}) {
      const auto src = work_->path() / "src" / version;
      testing::write_tree(src, tree);
      auto published = testing::publish_release(src, out, key_, {.version = version, .launch = launch});
      ASSERT_TRUE(published) << published.error();
      releases_.insert_or_assign(version, Release{*published, nullptr, common::Url::parse("https://x.invalid/").value(), tree});
    }
    auto server = testing::start_patch_server(out);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    for (auto& [version, r] : releases_) {
      auto manifest = parse_manifest(testing::read_file(r.published.manifest_path));
      ASSERT_TRUE(manifest) << manifest.error().display();
      r.manifest = std::make_shared<const Manifest>(std::move(*manifest));
      r.url = common::Url::parse(testing::manifest_url(*server_, r.published)).value();
    }
    trust_server();
  }
  static void TearDownTestSuite() {
    TrustedServerSuite::TearDownTestSuite();
    work_.reset();
  }
  void SetUp() override {
    TrustedServerSuite::SetUp();
    dir_ = testing::make_temp_dir("install");
    install_ = dir_ / "Game";
  }
  void TearDown() override {
    TrustedServerSuite::TearDown();
    // remove_all gives up on a tree deeper than PATH_MAX; rm walks it.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_.string() + "'").c_str()), 0);
    }
  }

  static const Release& release(const std::string& version) { return releases_.at(version); }

  zb::Result<PatchSummary, PatchError> run(const std::string& version, PatchOptions options,
                                           std::vector<Progress>* reports = nullptr,
                                           const std::function<void(const Progress&)>& on_report = {}) {
    const Release& r = release(version);
    return run_patch(*client_, install_, r.url, r.manifest, options, [&](Progress p) {
      if (reports) reports->push_back(p);
      if (on_report) on_report(p);
    });
  }
  zb::Result<PatchSummary, PatchError> run(const std::string& version, bool verify = false) {
    return run(version, patch_options(verify));
  }
  void install(const std::string& version) {
    auto summary = run(version);
    ASSERT_TRUE(summary) << summary.error().display();
    ASSERT_EQ(testing::read_tree(install_, kNoState), release(version).tree);
  }

  std::vector<testing::SeenRequest> chunk_requests() const {
    std::vector<testing::SeenRequest> out;
    for (auto& r : server_->requests())
      if (r.path.starts_with("/live/chunks/")) out.push_back(r);
    return out;
  }
  static std::string chunk_path_on_server(const Release& r, const ChunkHash& hash) {
    return std::string(chunk_url(r.url, r.manifest->chunk_base, hash).value().path());
  }
  static std::uint64_t distinct_chunk_bytes(const Manifest& m) {
    std::uint64_t sum = 0;
    for (const auto& [hash, size] : m.chunk_sizes) sum += size;
    return sum;
  }

  ChildResult run_tool(const fs::path& program, const std::string& version, const std::vector<std::string>& env) {
    return run_child(program, {release(version).url.href(), install_.string(), "--key", key_.public_key}, env, dir_);
  }
  // The tool as a player's own process: without the capabilities that let
  // root past permission bits and past the owner check of chmod.
  ChildResult run_tool_unprivileged(const std::string& version) {
    static const std::string kDropped = "-dac_override,-dac_read_search,-fowner";
    return run_child("/usr/bin/setpriv",
                     {"--inh-caps=" + kDropped, "--bounding-set=" + kDropped, tool().string(),
                      release(version).url.href(), install_.string(), "--key", key_.public_key},
                     {}, dir_);
  }
  static fs::path faults_tool() { return testing::binary_dir() / "tests" / "zb-patch-run-faults"; }
  static fs::path tool() { return testing::binary_dir() / "tools" / "zb-patch-run"; }

  static inline std::optional<testing::OwnedFolder> work_;
  static inline testing::SigningKey key_;
  static inline std::map<std::string, Release> releases_;
  fs::path dir_;
  fs::path install_;
};

TEST_F(InstallRun, FreshInstallThenARunThatChangesNothing) {
  std::vector<Progress> reports;
  auto summary = run("1.0.0", patch_options(false), &reports);
  ASSERT_TRUE(summary) << summary.error().display();
  const Manifest& m = *release("1.0.0").manifest;
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
  EXPECT_EQ(installed_version(install_), "1.0.0");
  EXPECT_EQ(summary->version, "1.0.0");
  EXPECT_EQ(summary->files_checked, m.files.size());
  EXPECT_EQ(summary->files_rebuilt, m.files.size());
  EXPECT_EQ(summary->files_removed, 0u);
  EXPECT_EQ(summary->chunks_downloaded, m.chunk_sizes.size());
  EXPECT_EQ(summary->bytes_downloaded, distinct_chunk_bytes(m));
  EXPECT_EQ(summary->bytes_reused, 0u);
  EXPECT_EQ(chunk_requests().size(), m.chunk_sizes.size());
  // Only the records and the lock stay in the state folder.
  std::set<std::string> state;
  for (const auto& e : fs::directory_iterator(install_ / kStateDirName)) state.insert(e.path().filename());
  EXPECT_EQ(state, (std::set<std::string>{"lock", "state.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "game.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Reports: phases in run order, done never above total, one finalizing
  // report {0, 0} last, the downloads' first report at 0.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().phase, PatchPhase::scanning);
  EXPECT_EQ(reports.back(), (Progress{PatchPhase::finalizing, 0, 0}));
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].phase, reports[i].phase);
  for (const auto& p : reports) EXPECT_LE(p.done, p.total);
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Progress& p) { return p.phase == PatchPhase::finalizing; }),
            1);
  const auto first_download = std::find_if(reports.begin(), reports.end(),
                                           [](const Progress& p) { return p.phase == PatchPhase::downloading; });
  ASSERT_NE(first_download, reports.end());
  EXPECT_EQ(first_download->total, distinct_chunk_bytes(m));

  server_->clear_requests();
  auto again = run("1.0.0");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->files_rebuilt, 0u);
  EXPECT_EQ(again->chunks_downloaded, 0u);
  EXPECT_EQ(again->bytes_downloaded, 0u);
  EXPECT_EQ(again->bytes_reused, 0u);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallRun, UpdateReusesWhatIsOnDiskAndSwapsFilesAndFolders) {
  install("1.0.0");
  server_->clear_requests();
  auto summary = run("2.0.0");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("2.0.0").tree);
  EXPECT_FALSE(fs::exists(install_ / "old")) << "the emptied folder went with its file";
  EXPECT_EQ(installed_version(install_), "2.0.0");
  EXPECT_GT(summary->bytes_reused, 0u);
  EXPECT_LT(summary->chunks_downloaded, release("2.0.0").manifest->chunk_sizes.size());
  EXPECT_EQ(chunk_requests().size(), summary->chunks_downloaded);
  EXPECT_EQ(summary->files_removed, 3u);  // old/only-v1.dat, swap, flip/a.dat

  // And back: the folder turns into a file again and the file into a folder.
  auto back = run("1.0.0");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
}

TEST_F(InstallRun, VerifyRepairsAFileChangedWithItsSizeAndTimeKept) {
  install("1.0.0");
  const auto pak = install_ / "data/world.pak";
  struct stat st {};
  ASSERT_EQ(::stat(pak.c_str(), &st), 0);
  std::string bytes = testing::read_file(pak);
  bytes[60000] ^= 1;
  testing::write_file(pak, bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, pak.c_str(), times, 0), 0);

  auto trusting = run("1.0.0");
  ASSERT_TRUE(trusting);
  EXPECT_EQ(trusting->files_rebuilt, 0u) << "the stamp vouches for it";
  auto verified = run("1.0.0", /*verify=*/true);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->files_rebuilt, 1u);
  EXPECT_EQ(verified->chunks_downloaded, 1u);
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
}

TEST_F(InstallRun, AChunkServedWrongIsRetriedThenRefusedAndTheNextRunRecovers) {
  const Release& r = release("1.0.0");
  const ChunkHash bad = r.manifest->files.at("data/world.pak").chunks.at(2);
  const std::string bad_path = chunk_path_on_server(r, bad);
  server_->set_faults_json(fmt::format(R"({{"corrupt":true,"paths":["{}"]}})", bad_path));
  PatchOptions options = patch_options(false);
  options.retries = 1;
  auto failed = run("1.0.0", options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            fmt::format("integrity check failed: {} does not match its hash", server_->url(bad_path)));
  std::size_t attempts = 0;
  for (const auto& req : chunk_requests()) attempts += req.path == bad_path;
  EXPECT_EQ(attempts, 2u);
  EXPECT_FALSE(fs::exists(chunk_part_path(install_ / kStateDirName / kChunksDirName, bad)));
  EXPECT_TRUE(testing::read_tree(install_, kNoState).empty()) << "nothing placed";

  server_->clear_faults();
  server_->clear_requests();
  auto recovered = run("1.0.0");
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
  EXPECT_LT(recovered->chunks_downloaded, r.manifest->chunk_sizes.size()) << "stored chunks were kept";
}

TEST_F(InstallRun, APartialChunkIsResumedOrStartedOverWhenTheServerIgnoresRange) {
  const Release& r = release("1.0.0");
  const ChunkHash chunk = r.manifest->files.at("data/world.pak").chunks.at(0);
  const std::string whole = testing::read_file(testing::published_chunk_path(work_->path() / "out", chunk));
  ASSERT_GT(whole.size(), 1000u);
  const std::string path = chunk_path_on_server(r, chunk);
  for (bool ignore_range : {false, true}) {
    SCOPED_TRACE(ignore_range ? "Range ignored" : "Range honoured");
    fs::remove_all(install_);
    const auto chunks = install_ / kStateDirName / kChunksDirName;
    fs::create_directories(chunks);
    testing::write_file(chunk_part_path(chunks, chunk), whole.substr(0, 1000));
    if (ignore_range) server_->set_faults_json(fmt::format(R"({{"ignore_range":true,"paths":["{}"]}})", path));
    server_->clear_requests();
    auto summary = run("1.0.0");
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
    const std::uint64_t full = distinct_chunk_bytes(*r.manifest);
    EXPECT_EQ(summary->bytes_downloaded, ignore_range ? full : full - 1000);
    std::optional<std::string> range;
    for (const auto& req : chunk_requests())
      if (req.path == path) range = req.header("Range");
    EXPECT_EQ(range, "bytes=1000-");
  }
}

TEST_F(InstallRun, CancelInEachPhaseEndsTheRunAndTheNextRunFinishes) {
  install("1.0.0");  // something on disk for the scan to hash
  for (PatchPhase phase : {PatchPhase::scanning, PatchPhase::downloading, PatchPhase::building}) {
    SCOPED_TRACE(std::string(phase_text(phase)));
    PatchOptions options = patch_options(/*verify=*/true);
    if (phase == PatchPhase::downloading) {
      // Slow chunks, so that the downloads are surely under way.
      server_->set_faults_json(R"({"drip_ms":50,"drip_bytes":512,"paths":["/live/chunks/"]})");
    }
    std::vector<Progress> reports;
    auto summary = run("3.0.0", options, &reports, [&](const Progress& p) {
      if (p.phase == phase) options.cancel.set();
    });
    server_->clear_faults();
    // The request is seen at the phase's next look at the flag. A phase whose
    // work was all done by the time of the report (a loaded machine) has no
    // look left: the next phase then ends the run, and after building
    // nothing does, so the run completes.
    if (phase == PatchPhase::building && summary) {
      EXPECT_EQ(installed_version(install_), "3.0.0");
      continue;
    }
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), PatchError::cancelled());
    const int last = static_cast<int>(reports.back().phase);
    EXPECT_TRUE(last == static_cast<int>(phase) || last == static_cast<int>(phase) + 1)
        << "last report in " << phase_text(reports.back().phase);
    EXPECT_EQ(installed_version(install_), "1.0.0");
    EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
  }
  auto finished = run("3.0.0");
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("3.0.0").tree);
  EXPECT_LT(finished->chunks_downloaded, release("3.0.0").manifest->chunk_sizes.size())
      << "the cancelled runs' chunks were kept";
}

// A socket bound at `at`: bound from a child that works in its folder, since
// a socket's address holds only 108 bytes.
void make_socket(const fs::path& at) {
  const std::string folder = at.parent_path().string();
  const std::string name = at.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  const std::string failed = testing::in_child([&]() -> std::string {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = ::chdir(folder.c_str()) == 0 && s >= 0 &&
                       ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    return bound ? "" : "not bound";
  });
  ASSERT_EQ(failed, "") << at;
}

// Whatever stands under one of the engine's own names in the state folder
// (the store, the staging folder, the records' temporary files, the lock) is
// the engine's to replace: it is removed, never followed out or opened, and
// the run installs and the uninstall removes the game.
TEST_F(InstallRun, JunkUnderTheEnginesOwnNamesIsRemovedAndTheRunGoesOn) {
  const Release& r = release("1.0.0");
  const std::string hex = hash_hex(r.manifest->files.at("game.bin").chunks.at(0));
  const auto outside = dir_ / "outside";
  const auto outside_file = outside / "file";
  const auto outside_folder = outside / "folder";
  // A folder of junk that holds links out of it.
  const auto junk_folder = [&](const fs::path& at) { testing::make_junk_folder(at, outside_file, outside_folder); };
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; };
  struct Case {
    std::string name;
    std::function<void(const fs::path& state)> plant;
  };
  const auto in_store = [](const fs::path& state) {
    fs::create_directories(state / kChunksDirName);
    return state / kChunksDirName;
  };
  std::vector<Case> cases = {
      {"pipe as a part file", [&](auto& state) { fifo(in_store(state) / (hex + ".part")); }},
      {"folder as a part file", [&](auto& state) { junk_folder(in_store(state) / (hex + ".part")); }},
      {"folder as a chunk file", [&](auto& state) { junk_folder(in_store(state) / hex); }},
  };
  for (const std::string_view name : {kTmpDirName, kChunksDirName, kLockFileName}) {
    const std::string n(name);
    cases.push_back({"link to a file as " + n, [=](auto& state) { fs::create_symlink(outside_file, state / n); }});
    cases.push_back({"link to a folder as " + n,
                     [=](auto& state) { fs::create_directory_symlink(outside_folder, state / n); }});
    cases.push_back({"dangling link as " + n,
                     [=](auto& state) { fs::create_symlink(outside / "none", state / n); }});
    cases.push_back({"pipe as " + n, [=](auto& state) { fifo(state / n); }});
  }
  for (const std::string_view name : {kTmpDirName, kChunksDirName}) {
    const std::string n(name);
    cases.push_back({"file as " + n, [=](auto& state) { testing::write_file(state / n, "junk"); }});
  }
  for (const std::string& n : {std::string("state.json.tmp"), std::string("pending.json.tmp"),
                               std::string(kLockFileName)}) {
    cases.push_back({"folder as " + n, [&, n](auto& state) { junk_folder(state / n); }});
  }
  cases.push_back({"socket as lock", [](auto& state) { make_socket(state / kLockFileName); }});
  cases.push_back({"device as lock", [](auto& state) {
                     // /dev/null's numbers: harmless, should it ever be opened.
                     if (::mknod((state / kLockFileName).c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                       std::cout << "no device can be made here\n";
                     }
                   }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(outside);
    fs::create_directories(outside_folder);
    testing::write_file(outside_file, "not the engine's");
    const auto state = install_ / kStateDirName;
    fs::create_directories(state);
    c.plant(state);

    // A run, then a verify over what it left.
    const auto first = run("1.0.0");
    EXPECT_TRUE(first) << first.error().display();
    if (!first) continue;
    const auto verified = run("1.0.0", /*verify=*/true);
    EXPECT_TRUE(verified) << verified.error().display();
    EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);

    // The same junk stands in the way of an uninstall.
    fs::remove(state / kLockFileName);
    c.plant(state);
    const auto uninstalled = uninstall_game_files(install_);
    EXPECT_TRUE(uninstalled) << uninstalled.error().display();
    if (uninstalled) {
      EXPECT_EQ(*uninstalled, (UninstallOutcome{r.tree.size(), true}));
    }
    EXPECT_EQ(testing::read_file(outside_file), "not the engine's");
    EXPECT_TRUE(fs::is_empty(outside_folder)) << "something was written through a link";
  }
}

// `depth` folders nested in one another below `at`, which is made; only one
// is open at a time, however deep.
void make_nested_folders(const fs::path& at, int depth) {
  fs::create_directories(at);
  common::UniqueFd dir(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && dir.valid(); ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    dir = common::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(dir.valid()) << at;
}

// The usual limit of 1,024 open files while it lives.
class UsualOpenFileLimit {
 public:
  UsualOpenFileLimit() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  UsualOpenFileLimit(const UsualOpenFileLimit&) = delete;
  UsualOpenFileLimit& operator=(const UsualOpenFileLimit&) = delete;
  ~UsualOpenFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  rlimit saved_{};
};

// Junk 1,100 folders deep under a chunk's name and in the staging folder goes
// like any other, in a run and in an uninstall, within the usual limit of
// open files.
TEST_F(InstallRun, JunkNestedDeeperThanTheOpenFileLimitIsRemoved) {
  const Release& r = release("1.0.0");
  const auto state = install_ / kStateDirName;
  const auto in_store = state / kChunksDirName / hash_hex(r.manifest->files.at("game.bin").chunks.at(0));
  const auto in_staging = state / kTmpDirName / "junk";
  make_nested_folders(in_store, 1100);
  make_nested_folders(in_staging, 1100);
  {
    const UsualOpenFileLimit limit;
    const auto summary = run("1.0.0");
    ASSERT_TRUE(summary) << summary.error().display();
  }
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);

  make_nested_folders(in_staging, 1100);
  const UsualOpenFileLimit limit;
  const auto outcome = uninstall_game_files(install_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (UninstallOutcome{r.tree.size(), true}));
}

// fchmod, fchmodat and chmod answered as a file system that keeps no modes
// answers them (a FAT volume through FUSE says ENOSYS): a first install, an
// update and a verify all succeed.
TEST_F(InstallRun, InstallUpdateAndVerifySucceedWhereTheVolumeRefusesFileModes) {
  for (const int error : {ENOSYS, EOPNOTSUPP, EPERM}) {
    SCOPED_TRACE(strerrorname_np(error));
    fs::remove_all(install_);
    const std::string said = testing::in_child([&]() -> std::string {
      if (!testing::fail_mode_changes_with(error)) return "skip: no seccomp filter here";
      for (const auto& [version, verify] : {std::pair{"1.0.0", false}, {"2.0.0", false}, {"2.0.0", true}}) {
        std::vector<std::string> args{release(version).url.href(), install_.string(), "--key", key_.public_key};
        if (verify) args.emplace_back("--verify");
        const ChildResult ran = run_child(tool(), args, {}, dir_);
        if (!WIFEXITED(ran.status) || WEXITSTATUS(ran.status) != 0) {
          return fmt::format("{}{}: {}", version, verify ? " --verify" : "", ran.err);
        }
      }
      return "";
    });
    if (said.starts_with("skip: ")) GTEST_SKIP() << said;
    ASSERT_EQ(said, "");
    EXPECT_EQ(testing::read_tree(install_, kNoState), release("2.0.0").tree);
  }
}

// The build makes the launch file runnable only when it rebuilds it; a run
// that leaves the file alone gives it the run bits all the same.
TEST_F(InstallRun, EveryRunLeavesTheLaunchFileRunnable) {
  const auto mode_of = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* name;
    const char* version;
    const char* launch;
    bool verify;
    bool lose_bits;  // as a copy from another drive would
  };
  const Case cases[] = {
      {"verify", "1.0.0", "game.bin", true, true},
      {"a run that changes nothing", "1.0.0", "game.bin", false, true},
      {"an update launching an installed file", "4.0.0", "data/world.pak", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    install("1.0.0");
    const auto launch = install_ / c.launch;
    if (c.lose_bits) {
      ASSERT_EQ(::chmod(launch.c_str(), 0644), 0);
    }
    ASSERT_EQ(mode_of(launch) & 0111, 0u);

    auto summary = run(c.version, c.verify);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_rebuilt, 0u) << "the launch file must be left in place for this case";
    EXPECT_EQ(mode_of(launch), 0755u);
  }
}

// A launch file the player may not change the bits of, or not even read:
// the files are all correct, so the run succeeds, and Play reports whatever
// keeps the file from starting.
TEST_F(InstallRun, ALaunchFileOfAnotherOwnerDoesNotFailTheRun) {
  for (const mode_t mode : {mode_t{0100}, mode_t{0644}}) {
    SCOPED_TRACE(mode);
    fs::remove_all(install_);
    install("1.0.0");
    const auto launch = install_ / "game.bin";
    ASSERT_EQ(::chmod(launch.c_str(), mode), 0);
    if (::chown(launch.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "no file can be given to nobody here";

    const ChildResult r = run_tool_unprivileged("1.0.0");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(launch.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// The steps of the build and of the commit at which the engine's test copy
// can be killed: the build's staged files written and not yet forced to
// disk, then forced; then each step of the commit.
const std::vector<std::string> kCrashPoints = {
    "build:batch-written", "build:batch-flushed",  "commit:pending-written", "commit:file-placed",
    "commit:file-unlinked", "commit:file-removed", "commit:state-written",   "commit:pending-removed"};

TEST_F(InstallRun, ACrashAtEachStepOfTheBuildAndTheCommitIsFinishedByTheNextRun) {
  for (const auto& point : kCrashPoints) {
    SCOPED_TRACE(point);
    fs::remove_all(install_);
    install("1.0.0");
    const ChildResult crashed = run_tool(faults_tool(), "2.0.0", {"ZB_TEST_CRASH_AT=" + point});
    ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.err;

    const bool state_written = point == "commit:state-written" || point == "commit:pending-removed";
    EXPECT_EQ(installed_version(install_), state_written ? "2.0.0" : "1.0.0");
    const bool pending_written = point.starts_with("commit:") && point != "commit:pending-removed";
    EXPECT_EQ(load_pending(install_).kind() == PendingStatus::Kind::Present, pending_written);
    if (!pending_written && !state_written) {
      EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree) << "nothing placed yet";
    }

    auto summary = run("2.0.0");
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testing::read_tree(install_, kNoState), release("2.0.0").tree);
    EXPECT_EQ(installed_version(install_), "2.0.0");
    EXPECT_EQ(load_pending(install_).kind(), PendingStatus::Kind::Absent);
    EXPECT_FALSE(fs::exists(install_ / "old"));
  }
}

// Pages of a file that the disk has not taken yet: dirty ones and ones
// under writeback. None when the kernel cannot tell (cachestat came in 6.5).
struct UnwrittenPages {
  std::uint64_t dirty = 0;
  std::uint64_t writeback = 0;
};
std::optional<UnwrittenPages> unwritten_pages(const fs::path& file) {
  constexpr long kCachestat = 451;
  struct Range {
    std::uint64_t offset, length;  // a length of 0 is up to the end
  } range{0, 0};
  struct Counts {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } counts{};
  const common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::syscall(kCachestat, fd.get(), &range, &counts, 0) != 0) return std::nullopt;
  return UnwrittenPages{counts.dirty, counts.writeback};
}

// A staged file's data is on the disk before the rename that publishes it:
// stopped before its first rename, the commit finds every staged file
// written through.
TEST_F(InstallRun, EveryStagedFileIsOnTheDiskBeforeTheFirstIsPlaced) {
  const Release& r = release("3.0.0");
  StoppedChild run(faults_tool(), {r.url.href(), install_.string(), "--key", key_.public_key},
                   "commit:pending-written", dir_);
  ASSERT_TRUE(run.stopped()) << run.go_on().err;
  std::size_t staged = 0;
  for (const auto& entry : fs::directory_iterator(install_ / kStateDirName / kTmpDirName)) {
    const auto pages = unwritten_pages(entry.path());
    if (!pages) GTEST_SKIP() << "this kernel does not tell what of a file is unwritten";
    EXPECT_EQ(pages->dirty, 0u) << entry.path();
    EXPECT_EQ(pages->writeback, 0u) << entry.path();
    ++staged;
  }
  EXPECT_EQ(staged, r.tree.size());
  const ChildResult ended = run.go_on();
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
}

// An open-file limit far below the usual, which leaves batches of a few
// dozen staged files.
constexpr std::size_t kFewFilesOpen = 256;

// A disk slow to take the staged files does not make the run deaf: a cancel
// made while the files of a batch are forced ends the run at the build's
// next look at the flag, without waiting for the disk, whether the batch is
// the last or the build has more to write meanwhile (an open-file limit that
// makes batches of a few files). Nothing is placed, and the next run
// installs the release from the chunks the first one fetched.
TEST_F(InstallRun, ACancelWhileABatchIsForcedToASlowDiskIsHeardWithoutWaitingForIt) {
  const Release& r = release("6.0.0");
  for (const bool low_limit : {false, true}) {
    SCOPED_TRACE(low_limit ? "batches of a few files" : "one batch");
    std::vector<std::string> args{r.url.href(), install_.string(), "--key", key_.public_key};
    fs::path program = faults_tool();
    if (low_limit) {
      args.insert(args.begin(), {fmt::format("--nofile={}", kFewFilesOpen), program.string()});
      program = "/usr/bin/prlimit";
    }
    StoppedChild child(program, args, "build:file-forcing", dir_, AtPoint::hold);
    ASSERT_TRUE(child.stopped()) << child.go_on().err;
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);  // seen once it goes on
    const ChildResult ended =
        testing::returns_in_time([&] { return child.go_on(); }, [&] { ::kill(child.pid(), SIGKILL); });
    ASSERT_TRUE(WIFEXITED(ended.status)) << "still waiting for the disk";
    EXPECT_EQ(WEXITSTATUS(ended.status), 1);
    EXPECT_EQ(last_line(ended.err), PatchError::cancelled().display());
    EXPECT_EQ(testing::read_tree(install_, kNoState), FileTree{});
  }
  auto summary = run("6.0.0");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->chunks_downloaded, 0u);
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
}

// A release of more files than the run may hold open at once installs: the
// build keeps only a few batches open, whatever the release holds.
TEST_F(InstallRun, InstallsMoreFilesThanMayBeOpenAtOnce) {
  const Release& r = release("6.0.0");
  ASSERT_GT(r.tree.size(), kFewFilesOpen);
  const ChildResult ended = run_child(
      "/usr/bin/prlimit",
      {fmt::format("--nofile={}", kFewFilesOpen), tool().string(), r.url.href(), install_.string(), "--key",
       key_.public_key},
      {}, dir_);
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
}

// The tool under an open-file limit, as `prlimit --nofile` sets it.
ChildResult run_tool_within(std::size_t open_files, const fs::path& tool, const std::vector<std::string>& args,
                            const fs::path& work) {
  std::vector<std::string> all{fmt::format("--nofile={}", open_files), tool.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_child("/usr/bin/prlimit", all, {}, work);
}

// The least open-file limit a run must work within, where its walks, its
// batches of staged files and its download connections together fit.
constexpr std::size_t kLeastOpenFiles = 32;

// A first install of 314 files and an update that changes every one of them
// go through at the least open-file limit.
TEST_F(InstallRun, InstallsAndUpdatesManyFilesAtTheLeastOpenFileLimit) {
  for (const char* version : {"6.0.0", "6.1.0"}) {
    SCOPED_TRACE(version);
    const Release& r = release(version);
    ASSERT_EQ(r.tree.size(), 314u);
    const ChildResult ended = run_tool_within(
        kLeastOpenFiles, tool(), {r.url.href(), install_.string(), "--key", key_.public_key}, dir_);
    ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
  }
}

// The sockets a process holds open, by their links in /proc.
std::set<std::string> sockets_of(const fs::path& fd_folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(fd_folder)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// Once downloading ends the run holds no connection open: the build needs
// those descriptors more. (What the run inherited from this test stays.)
TEST_F(InstallRun, TheDownloadConnectionsAreClosedOnceDownloadingEnds) {
  const Release& r = release("6.0.0");
  StoppedChild child(faults_tool(), {r.url.href(), install_.string(), "--key", key_.public_key},
                     "build:batch-written", dir_);
  ASSERT_TRUE(child.stopped()) << child.go_on().err;
  std::set<std::string> own = sockets_of(fmt::format("/proc/{}/fd", child.pid()));
  for (const auto& inherited : sockets_of("/proc/self/fd")) own.erase(inherited);
  EXPECT_EQ(own, std::set<std::string>{}) << "sockets open while the build writes";
  const ChildResult ended = child.go_on();
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
}

// A verify of 64 files 30 folders deep goes through at every open-file limit
// from the least on: a walk holds only so many folders open, and the scan
// hashes only as many files at once as the limit leaves room for.
TEST_F(InstallRun, VerifiesFilesThirtyFoldersDeepAtLowOpenFileLimits) {
  const Release& r = release("8.0.0");
  ASSERT_EQ(r.tree.size(), 64u);
  install("8.0.0");
  for (const std::size_t limit : {std::size_t{64}, kLeastOpenFiles, std::size_t{128}, std::size_t{192}}) {
    SCOPED_TRACE(limit);
    const ChildResult ended = run_tool_within(
        limit, tool(), {r.url.href(), install_.string(), "--key", key_.public_key, "--verify"}, dir_);
    ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_TRUE(last_line(ended.out).starts_with(R"({"version":"8.0.0","files_checked":64,"files_rebuilt":0,)"))
        << ended.out;
  }
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);
}

// A first install opens its eight download connections and one for the
// manifest; the CA file, which as a system bundle takes tens of
// milliseconds to read, is read for the first of them only.
TEST_F(InstallRun, AFirstInstallReadsTheCaFileOnce) {
  const auto ca = dir_ / "ca.pem";
  fs::copy_file(server_->ca_file(), ca);
  auto opens = testing::OpenGate::watch(ca, 0);
  ASSERT_TRUE(opens) << opens.error();
  const ChildResult ended = run_tool(tool(), "6.0.0", {"SSL_CERT_FILE=" + ca.string()});
  ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("6.0.0").tree);
  EXPECT_EQ((*opens)->opens(), 1u);
}

// The identity of a record file: a rewrite replaces it by rename.
struct RecordFile {
  bool exists = false;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  std::string bytes;

  static RecordFile at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
            testing::read_file(path)};
  }
  bool operator==(const RecordFile&) const = default;
};

// A run that finds every file as the record says writes neither record: the
// test copy of the engine would be killed right after either write, and the
// record stays the very file it was, also after a verify.
TEST_F(InstallRun, ARunThatChangesNothingWritesNeitherRecord) {
  install("1.0.0");
  const auto state = install_ / kStateDirName / kStateFileName;
  const auto pending = install_ / kStateDirName / kPendingFileName;
  const RecordFile before = RecordFile::at(state);
  ASSERT_TRUE(before.exists);
  for (const std::string point : {"commit:pending-written", "commit:state-written"}) {
    SCOPED_TRACE(point);
    const ChildResult ran = run_tool(faults_tool(), "1.0.0", {"ZB_TEST_CRASH_AT=" + point});
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.err;
    EXPECT_NE(last_line(ran.out).find(R"("files_rebuilt":0,)"), std::string::npos) << ran.out;
    EXPECT_EQ(RecordFile::at(state), before);
    EXPECT_FALSE(fs::exists(pending));
  }
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "trusting the stamps");
    auto summary = run("1.0.0", verify);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_rebuilt, 0u);
    EXPECT_EQ(RecordFile::at(state), before);
    EXPECT_FALSE(fs::exists(pending));
  }
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
}

// A file whose content is right but whose stamp changed moves no file, so no
// interrupted-update record is written, but the record gets its new stamp.
TEST_F(InstallRun, ARunThatFindsOnlyANewStampRewritesOnlyTheRecord) {
  install("1.0.0");
  const auto state = install_ / kStateDirName / kStateFileName;
  const RecordFile before = RecordFile::at(state);
  const auto touched = install_ / "data/a.pak";
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));

  const ChildResult ran = run_tool(faults_tool(), "1.0.0", {"ZB_TEST_CRASH_AT=commit:pending-written"});
  ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.err;
  EXPECT_NE(last_line(ran.out).find(R"("files_rebuilt":0,)"), std::string::npos) << ran.out;
  const RecordFile after = RecordFile::at(state);
  EXPECT_NE(after.inode, before.inode) << "written anew";
  const auto record = load_state(install_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stamps.at("data/a.pak"), measure_stamp(touched));
  EXPECT_EQ(record->stamps.size(), release("1.0.0").manifest->files.size());
  EXPECT_EQ(load_pending(install_).kind(), PendingStatus::Kind::Absent);
}

// An update killed once its record was written leaves its interrupted-update
// record; a run that then finds nothing to change still removes it, with or
// without paths that left the game to prune.
TEST_F(InstallRun, AnInterruptedUpdateIsClearedByARunThatFindsNothingToChange) {
  struct Case {
    const char* to;
    bool prunes;  // 5.0.0 only adds files to 1.0.0: no path leaves
  };
  for (const auto& c : {Case{"2.0.0", true}, Case{"5.0.0", false}}) {
    SCOPED_TRACE(c.to);
    fs::remove_all(install_);
    install("1.0.0");
    const ChildResult crashed = run_tool(faults_tool(), c.to, {"ZB_TEST_CRASH_AT=commit:state-written"});
    ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.err;
    ASSERT_EQ(load_pending(install_).kind(), PendingStatus::Kind::Present);
    const RecordFile recorded = RecordFile::at(install_ / kStateDirName / kStateFileName);

    const ChildResult ran = run_tool(faults_tool(), c.to, {"ZB_TEST_CRASH_AT=commit:state-written"});
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.err;
    EXPECT_NE(last_line(ran.out).find(R"("files_rebuilt":0,)"), std::string::npos) << ran.out;
    EXPECT_EQ(load_pending(install_).kind(), PendingStatus::Kind::Absent);
    EXPECT_EQ(RecordFile::at(install_ / kStateDirName / kStateFileName), recorded);
    EXPECT_EQ(testing::read_tree(install_, kNoState), release(c.to).tree);
    if (c.prunes) {
      EXPECT_FALSE(fs::exists(install_ / "old"));
    }
  }
}

// The run checks a manifest it is handed before it touches the folder.
TEST_F(InstallRun, AnInvalidManifestIsRefusedBeforeTheFolderIsTouched) {
  auto broken = std::make_shared<Manifest>(*release("1.0.0").manifest);
  broken->launch = "missing.bin";
  auto summary = run_patch(*client_, install_, release("1.0.0").url, broken, patch_options(false), [](Progress) {});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), PatchError::manifest("launch target \"missing.bin\" is not one of the files"));
  EXPECT_FALSE(fs::exists(install_));
}

// The run bits are set before the record calls the install complete.
TEST_F(InstallRun, AKillRightAfterTheRecordLeavesTheLaunchFileRunnable) {
  install("1.0.0");
  const auto launch = install_ / "game.bin";
  ASSERT_EQ(::chmod(launch.c_str(), 0644), 0);
  // A file touched since: its new stamp makes the run write the record.
  fs::last_write_time(install_ / "data/a.pak", fs::last_write_time(install_ / "data/a.pak") + std::chrono::seconds(5));
  const ChildResult crashed = run_tool(faults_tool(), "1.0.0", {"ZB_TEST_CRASH_AT=commit:state-written"});
  ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.err;
  ASSERT_EQ(installed_version(install_), "1.0.0");
  struct stat st {};
  ASSERT_EQ(::stat(launch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A removal killed between the rmdir calls of its prune leaves emptied
// folders and no file to remove; so does an uninstall killed in its prune
// or right after it removed a save. The next run or uninstall starts at
// the deepest folder that is left.
TEST_F(InstallRun, AKillInTheMiddleOfAPruneLeavesNoFolderForGood) {
  struct Case {
    const char* name;
    const char* installed;
    bool update_first;         // the update to 1.0.0 killed right after its first removal
    std::string removed_file;  // removed before the kill
    std::string removed_dir;   // the prune's first rmdir, done before the kill
    bool uninstall;            // else the update to 1.0.0 runs again
  };
  const Case cases[] = {
      {"an update, run again", "5.0.0", true, "", "deep/a/b/c", false},
      {"an update, then an uninstall", "5.0.0", true, "", "deep/a/b/c", true},
      {"an uninstall in its prune", "5.0.0", false, kDeepChainFile, "deep/a/b/c", true},
      {"an uninstall after a save", "1.0.0", false, "Saved/Config/settings.ini", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    install(c.installed);
    if (c.update_first) {
      const ChildResult crashed = run_tool(faults_tool(), "1.0.0", {"ZB_TEST_CRASH_AT=commit:file-unlinked"});
      ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.err;
      ASSERT_FALSE(fs::exists(install_ / kDeepChainFile)) << "the first removal is the chain's file";
    }
    if (!c.removed_file.empty()) {
      ASSERT_TRUE(fs::remove(install_ / c.removed_file));
    }
    if (!c.removed_dir.empty()) {
      ASSERT_TRUE(fs::remove(install_ / c.removed_dir));
    }

    if (!c.uninstall) {
      auto summary = run("1.0.0");
      ASSERT_TRUE(summary) << summary.error().display();
      EXPECT_EQ(paths_of(testing::read_tree(install_, kNoState)), paths_of(release("1.0.0").tree));
      EXPECT_FALSE(fs::exists(install_ / "deep"));
      continue;
    }
    const auto outcome = uninstall_game_files(install_);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->folder_gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_)));
  }
}

// `under`/.../Game, `length` bytes long in all, its parents made. Below one
// of 3,199 bytes 5.0.0's deepest file lies past PATH_MAX, below one of 3,400
// its folder too.
fs::path deep_install_folder(const fs::path& under, std::size_t length) {
  fs::path deep_parent = under;
  while (deep_parent.native().size() + 1 + 243 + 5 < length) deep_parent /= std::string(242, 'd');
  deep_parent /= std::string(length - 5 - deep_parent.native().size() - 1, 'e');
  fs::create_directories(deep_parent);
  const fs::path folder = deep_parent / "Game";
  EXPECT_EQ(folder.native().size(), length);
  return folder;
}

// A file that left the manifest is removed or fails the run, never
// forgotten: an update that reports success has it in no record.
TEST_F(InstallRun, ALeavingFilePastTheLongestPathIsRemoved) {
  install("5.0.0");
  const fs::path moved = deep_install_folder(dir_, 3199);
  fs::rename(install_, moved);
  install_ = moved;
  ASSERT_GT((install_ / kLongFile).native().size(), std::size_t{PATH_MAX});

  auto summary = run("1.0.0");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->files_removed, 2u);
  EXPECT_FALSE(fs::exists(install_ / kLongFolders.substr(0, 242))) << "the deep file and its folders went";
  EXPECT_EQ(paths_of(testing::read_tree(install_, kNoState)), paths_of(release("1.0.0").tree));
  const auto outcome = uninstall_game_files(install_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->folder_gone);
}

// A game file whose folder's full path is longer than PATH_MAX, in an
// install folder made that deep from the start, is placed, read back by a
// verify that repairs it from its own chunks, and removed like any other.
TEST_F(InstallRun, AGameFilePastTheLongestPathInstallsVerifiesAndUninstalls) {
  install_ = deep_install_folder(dir_, 3400);
  ASSERT_GT((install_ / kLongFolders).native().size(), std::size_t{PATH_MAX});
  // The files as a short path reaches them: the test's own reading is
  // bounded by PATH_MAX.
  const auto near = dir_ / "near";
  fs::create_directory_symlink(install_, near);
  const Release& r = release("5.0.0");

  const ChildResult installed = run_tool(tool(), "5.0.0", {});
  ASSERT_TRUE(WIFEXITED(installed.status) && WEXITSTATUS(installed.status) == 0) << installed.err;
  EXPECT_EQ(testing::read_tree(near, kNoState), r.tree);

  // The same length, the same time: only the verify's reading finds it.
  const auto damaged = near / kLongFile;
  struct stat st {};
  ASSERT_EQ(::stat(damaged.c_str(), &st), 0);
  std::string bytes = testing::read_file(damaged);
  bytes[bytes.size() / 2] ^= 1;
  testing::write_file(damaged, bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);
  const ChildResult verified = run_child(tool(), {r.url.href(), install_.string(), "--key", key_.public_key, "--verify"}, {}, dir_);
  ASSERT_TRUE(WIFEXITED(verified.status) && WEXITSTATUS(verified.status) == 0) << verified.err;
  EXPECT_TRUE(last_line(verified.out).starts_with(R"({"version":"5.0.0","files_checked":10,"files_rebuilt":1,)"))
      << verified.out;
  EXPECT_EQ(testing::read_tree(near, kNoState), r.tree);

  const ChildResult removed = run_child(tool(), {"-", install_.string(), "--uninstall"}, {}, dir_);
  ASSERT_TRUE(WIFEXITED(removed.status) && WEXITSTATUS(removed.status) == 0) << removed.err;
  EXPECT_EQ(last_line(removed.out), fmt::format(R"({{"files_removed":{},"folder_gone":true}})", r.tree.size()));
}

TEST_F(InstallRun, ALeavingFileThatCannotBeLookedAtFailsTheRunAndKeepsTheRecords) {
  install("1.0.0");
  const auto state = install_ / kStateDirName / kStateFileName;
  const std::string record = testing::read_file(state);
  ASSERT_EQ(::chmod((install_ / "old").c_str(), 0), 0);

  const ChildResult r = run_tool_unprivileged("2.0.0");
  ASSERT_EQ(::chmod((install_ / "old").c_str(), 0755), 0);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.out;
  EXPECT_EQ(last_line(r.err), "reading " + (install_ / "old/only-v1.dat").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(testing::read_file(state), record);
  EXPECT_EQ(load_pending(install_), PendingStatus::absent());
  EXPECT_EQ(paths_of(testing::read_tree(install_, kNoState)), paths_of(release("1.0.0").tree));
}

// A record far larger than any install writes is not read: the run treats
// it as unreadable and installs as on a first run.
TEST_F(InstallRun, ARecordLargerThanAnyInstallWritesIsUnreadableAndTheRunInstalls) {
  for (const std::string_view record : {kStateFileName, kPendingFileName}) {
    SCOPED_TRACE(record);
    fs::remove_all(install_);
    fs::create_directories(install_ / kStateDirName);
    const auto path = install_ / kStateDirName / record;
    testing::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);

    install("1.0.0");
    EXPECT_EQ(installed_version(install_), "1.0.0");
    EXPECT_EQ(load_pending(install_), PendingStatus::absent());
  }
}

// How far a running program has read into `file`: the offset of a
// descriptor it holds on it; none while it holds none. (The engine reads
// records with read(2), never mapped.)
std::optional<std::uint64_t> read_into(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (fs::read_symlink(fd.path(), ec) != file) continue;
    std::istringstream info(testing::read_file(fmt::format("/proc/{}/fdinfo/{}", pid, fd.path().filename().string())));
    std::string word;
    std::uint64_t pos = 0;
    if (info >> word >> pos && word == "pos:") return pos;
  }
  return std::nullopt;
}

// A record another program cuts short while it is being read (a backup
// restore, a sync tool writing in place) is an unreadable record, never the
// end of the process that reads it.
class RecordCutShort {
 public:
  // `record` in install/.zb-patch, holding a string of `length` bytes under
  // a key no record has.
  RecordCutShort(const fs::path& install, std::string_view record, std::size_t length)
      : path_(install / kStateDirName / record) {
    fs::create_directories(path_.parent_path());
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << R"({"zz":")";
    const std::string block(std::size_t{1} << 20, 'a');
    for (std::size_t left = length; left > 0; left -= std::min(left, block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
    }
    out << R"("})";
    out.close();
    // As /proc names it.
    path_ = fs::canonical(path_);
  }

  // Runs the program; once it has read a mebibyte into the record, cuts the
  // record to 100 bytes between two of its reads and lets it go on to its
  // end. Each read waits at a gate until the test has looked how far the
  // reader is, so no pace of either side can let the whole record be read
  // first.
  ChildResult cut_while_read(const fs::path& program, const std::vector<std::string>& args, const fs::path& work) {
    auto reads = testing::OpenGate::watch(path_, testing::OpenGate::kEvery, testing::OpenGate::Access::reads);
    if (!reads) {
      ADD_FAILURE() << reads.error();
      return {};
    }
    const Child child = start_child(program, args, {}, work);
    bool cut = false;
    while ((*reads)->wait_holding(testing::kHangPatience)) {
      const auto at = read_into(child.pid, path_);
      if (at && *at >= (std::uint64_t{1} << 20)) {
        EXPECT_EQ(::truncate(path_.c_str(), 100), 0) << path_;
        cut = true;
        break;
      }
      (*reads)->let_one_go();
    }
    EXPECT_TRUE(cut) << "the program never read a mebibyte of the record";
    reads->reset();
    return finish_child(child);
  }

 private:
  fs::path path_;
};

TEST_F(InstallRun, ARecordCutShortWhileTheUninstallReadsItIsDamagedNotACrash) {
  const std::pair<std::string_view, std::string_view> records[] = {
      {kStateFileName, "install record"},
      {kPendingFileName, "record of an interrupted update"},
  };
  for (const auto& [record, name] : records) {
    SCOPED_TRACE(record);
    fs::remove_all(install_);
    RecordCutShort junk(install_, record, 900'000'000);
    const ChildResult ended = junk.cut_while_read(tool(), {"-", install_.string(), "--uninstall"}, dir_);
    ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
    EXPECT_EQ(WEXITSTATUS(ended.status), 1) << ended.out;
    EXPECT_NE(last_line(ended.err).find(name), std::string::npos) << ended.err;
    EXPECT_TRUE(fs::exists(install_ / kStateDirName / record));
  }
}

// A run takes a record cut short for no record and installs.
TEST_F(InstallRun, ARecordCutShortWhileARunReadsItIsNoRecordAndTheRunInstalls) {
  for (const std::string_view record : {kStateFileName, kPendingFileName}) {
    SCOPED_TRACE(record);
    fs::remove_all(install_);
    RecordCutShort junk(install_, record, 256 << 20);
    const ChildResult ended = junk.cut_while_read(
        tool(), {release("1.0.0").url.href(), install_.string(), "--key", key_.public_key}, dir_);
    ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.err;
    EXPECT_EQ(installed_version(install_), "1.0.0");
    EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
  }
}

// The update turns a file into a folder and a folder into a file. Killed at
// each step of its build and its commit, it leaves folders where the records
// name files; one uninstall removes every game file it left, counts each in
// its answer, and leaves nothing behind.
TEST_F(InstallRun, AnUpdateKilledAtEachStepOfTheBuildAndTheCommitIsUninstalledInOneGo) {
  for (const auto& point : kCrashPoints) {
    SCOPED_TRACE(point);
    fs::remove_all(install_);
    install("1.0.0");
    const ChildResult crashed = run_tool(faults_tool(), "2.0.0", {"ZB_TEST_CRASH_AT=" + point});
    ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL) << crashed.err;
    const std::size_t files_left = testing::read_tree(install_, kNoState).size();

    const auto outcome = uninstall_game_files(install_);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, (UninstallOutcome{files_left, true}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_)));
  }
}

TEST_F(InstallRun, AnInterruptedFirstInstallIsUninstalledKeepingOnlySavedData) {
  const ChildResult crashed = run_tool(faults_tool(), "1.0.0", {"ZB_TEST_CRASH_AT=commit:file-placed"});
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.err;
  ASSERT_FALSE(installed_version(install_));
  ASSERT_FALSE(testing::read_tree(install_, kNoState).empty()) << "something was placed";

  auto outcome = uninstall_game_files(install_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(fs::exists(install_ / kStateDirName));
  // Only the interrupted record names the saved file, so it is the player's.
  FileTree left = testing::read_tree(install_, kNoState);
  for (const auto& [path, bytes] : left) EXPECT_TRUE(is_saved_data(path)) << path;
  EXPECT_EQ(outcome->folder_gone, left.empty());
}

TEST_F(InstallRun, UninstallKeepsChangedSavedDataAndRemovesTheRest) {
  install("1.0.0");
  testing::write_file(install_ / "Saved/Config/settings.ini", "volume=11\n");
  testing::write_file(install_ / "screenshot.png", "made by the game");
  auto outcome = uninstall_game_files(install_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->files_removed, release("1.0.0").tree.size() - 1);
  EXPECT_FALSE(outcome->folder_gone);
  EXPECT_EQ(testing::read_tree(install_),
            (FileTree{{"Saved/Config/settings.ini", "volume=11\n"}, {"screenshot.png", "made by the game"}}));

  // Saved data still as installed goes with the rest, and so does the folder.
  fs::remove_all(install_);
  install("1.0.0");
  outcome = uninstall_game_files(install_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->files_removed, release("1.0.0").tree.size());
  EXPECT_TRUE(outcome->folder_gone);
}

TEST_F(InstallRun, ALockHeldByAnotherProcessIsBusyAtOnce) {
  install("1.0.0");
  const auto lock = install_ / kStateDirName / kLockFileName;
  testing::LockHolder holder(lock);
  ASSERT_TRUE(holder.locked());

  std::vector<Progress> reports;
  auto summary = run("2.0.0", patch_options(false), &reports);
  auto uninstall = uninstall_game_files(install_);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), PatchError::busy());
  EXPECT_TRUE(reports.empty());
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error(), PatchError::busy());
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
}

// An uninstall that opened the lock file and locks it only after another
// uninstall removed it holds a file that is no lock any more: it locks again,
// and finds the new lock file of a run held.
TEST_F(InstallRun, ALockFileLockedOnlyAfterItWasRemovedIsNoLock) {
  install("1.0.0");
  const auto state_dir = install_ / kStateDirName;
  StoppedChild uninstall(faults_tool(), {"-", install_.string(), "--uninstall"}, "lock:opened", dir_);
  ASSERT_TRUE(uninstall.stopped()) << uninstall.go_on().err;
  {
    // Another uninstall takes the lock meanwhile and removes the file.
    auto other = lock_install(install_);
    ASSERT_TRUE(other) << other.error().display();
    fs::remove(state_dir / kLockFileName);
  }
  auto run = prepare_install(install_);  // a run locks the new lock file
  ASSERT_TRUE(run) << run.error().display();

  const ChildResult ended = uninstall.go_on();
  EXPECT_EQ(WEXITSTATUS(ended.status), 1) << ended.out;
  EXPECT_EQ(last_line(ended.err), "another update of this install directory is running");
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);
}

// Everything below `root` as it lies, links not followed: each entry's type
// and mode with a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) what += testing::read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

// Stops a started run once its first chunk request reached the server,
// which holds chunk answers back: the run is surely downloading then. False
// when the run ended before.
bool stop_once_downloading(const Child& child, const std::function<bool()>& requested) {
  int status = 0;
  bool ended = false;
  while (!requested() && !ended) {
    ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
    ::usleep(2000);
  }
  if (ended) return false;
  EXPECT_EQ(::kill(child.pid, SIGSTOP), 0);
  EXPECT_EQ(::waitpid(child.pid, &status, WUNTRACED), child.pid);
  return true;
}

// While an update downloads, its `.zb-patch` is moved aside and a link to
// another folder put in its place. The run works on in the folder it locked:
// the folder behind the link is left exactly as it was, and a run that
// reports success has recorded its release in the folder it locked.
TEST_F(InstallRun, AStateFolderSwappedForALinkDuringARunLeavesTheLinkedFolderAlone) {
  install("1.0.0");
  const auto out = dir_ / "OUT";
  testing::write_tree(out, {{"chunks/sub/p", "a chunk of someone else's"},
                            {"tmp/p", "staged by someone else"},
                            {"state.json", R"({"not":"this install's"})"},
                            {"keep.txt", "kept"}});
  const auto before = snapshot(out);
  // Every chunk's answer is held back, so the run is surely downloading when
  // the first request arrives; the run is stopped there for the swap.
  server_->set_faults_json(R"({"head_delay_ms":500,"paths":["/live/chunks/"]})");
  server_->clear_requests();
  const Child child =
      start_child(tool(), {release("2.0.0").url.href(), install_.string(), "--key", key_.public_key}, {}, dir_);
  ASSERT_TRUE(stop_once_downloading(child, [&] { return !chunk_requests().empty(); }))
      << testing::read_file(child.err);
  const auto state = install_ / kStateDirName;
  const auto real = install_ / "zb.real";
  fs::rename(state, real);
  fs::create_directory_symlink(out, state);
  ASSERT_EQ(::kill(child.pid, SIGCONT), 0);
  const ChildResult swapped = finish_child(child);
  server_->clear_faults();

  EXPECT_EQ(snapshot(out), before);
  fs::remove(state);
  fs::rename(real, state);
  ASSERT_TRUE(WIFEXITED(swapped.status)) << swapped.err;
  if (WEXITSTATUS(swapped.status) == 0) {
    EXPECT_EQ(installed_version(install_), "2.0.0");
    EXPECT_EQ(testing::read_tree(install_, kNoState), release("2.0.0").tree);
  }
  auto again = run("2.0.0");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("2.0.0").tree);
}

// The run reads both records in the state folder it locked. A `.zb-patch`
// swapped right after the lock, for a link to another folder or for another
// folder, holding an install record that names a file of the player's,
// changes nothing: the files that left the release are removed as its own
// record says, and the file only the other record names stays.
TEST_F(InstallRun, AStateFolderSwappedBeforeTheScanDoesNotChangeWhatTheRunDoes) {
  const std::string players = random_bytes(3000, 40);
  const InstallState other_record{testing::manifest_of({{"players.dat", players}}, "9.0.0"), {}};
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "swapped for a link" : "swapped for a folder");
    fs::remove_all(install_);
    install("1.0.0");
    testing::write_file(install_ / "players.dat", players);
    const auto other = dir_ / "OUT";
    fs::remove_all(other);
    testing::write_tree(other, {{std::string(kStateFileName), to_json(other_record)}});

    StoppedChild child(faults_tool(), {release("2.0.0").url.href(), install_.string(), "--key", key_.public_key},
                       "lock:taken", dir_);
    ASSERT_TRUE(child.stopped()) << child.go_on().err;
    const auto state = install_ / kStateDirName;
    const auto real = install_ / "zb.real";
    fs::rename(state, real);
    if (link) {
      fs::create_directory_symlink(other, state);
    } else {
      fs::rename(other, state);
    }
    const ChildResult ended = child.go_on();
    if (link) {
      fs::remove(state);
    } else {
      fs::rename(state, other);
    }
    fs::rename(real, state);

    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.err;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.err;
    FileTree expected = release("2.0.0").tree;
    expected["players.dat"] = players;
    const FileTree found = testing::read_tree(install_, kNoState);
    EXPECT_EQ(paths_of(found), paths_of(expected));
    EXPECT_TRUE(found == expected);
    EXPECT_EQ(installed_version(install_), "2.0.0");
    EXPECT_EQ(testing::read_file(other / kStateFileName), to_json(other_record));
  }
}

// The install folder is moved while an update downloads (the chunk answers
// held back until the move is done) and a link to a copy of it, holding a
// file of someone else's, put in its place, as a file manager or a sync tool
// would. The run works on in the folder it locked: the copy is left exactly
// as it was, the moved folder holds the new release and its record, and once
// it is back the next run, a verify and an uninstall find nothing amiss.
TEST_F(InstallRun, AnInstallFolderMovedDuringADownloadLeavesTheFolderLinkedInItsPlaceAlone) {
  install("7.0.0");
  const auto copy = dir_ / "COPY";
  fs::create_directories(copy);
  for (const char* top : {"bin", "data", "gone"}) {
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", (install_ / top).string(), copy.string()).c_str()), 0);
  }
  testing::write_file(copy / "gone/old.bin", "someone else's file\n");
  const auto before = snapshot(copy);
  server_->set_faults_json(R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
  server_->clear_requests();
  const Release& r = release("7.1.0");
  const Child child = start_child(tool(), {r.url.href(), install_.string(), "--key", key_.public_key}, {}, dir_);
  ASSERT_TRUE(stop_once_downloading(child, [&] { return !chunk_requests().empty(); }))
      << testing::read_file(child.err);
  const auto real = dir_ / "Game.real";
  fs::rename(install_, real);
  fs::create_directory_symlink(copy, install_);
  server_->clear_faults();
  ASSERT_EQ(::kill(child.pid, SIGCONT), 0);
  const ChildResult moved = finish_child(child);

  EXPECT_EQ(snapshot(copy), before);
  fs::remove(install_);
  fs::rename(real, install_);
  ASSERT_TRUE(WIFEXITED(moved.status) && WEXITSTATUS(moved.status) == 0) << moved.err;
  EXPECT_TRUE(last_line(moved.out).starts_with(R"({"version":"7.1.0",)")) << moved.out;
  EXPECT_EQ(installed_version(install_), "7.1.0");
  EXPECT_EQ(testing::read_tree(install_, kNoState), r.tree);

  const ChildResult again = run_tool(tool(), "7.1.0", {});
  EXPECT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0) << again.err;
  const ChildResult verified =
      run_child(tool(), {r.url.href(), install_.string(), "--key", key_.public_key, "--verify"}, {}, dir_);
  EXPECT_TRUE(WIFEXITED(verified.status) && WEXITSTATUS(verified.status) == 0) << verified.err;
  const ChildResult removed = run_child(tool(), {"-", install_.string(), "--uninstall"}, {}, dir_);
  ASSERT_TRUE(WIFEXITED(removed.status) && WEXITSTATUS(removed.status) == 0) << removed.err;
  EXPECT_EQ(last_line(removed.out), fmt::format(R"({{"files_removed":{},"folder_gone":true}})", r.tree.size()));
}

// Eight updates back and forth, each with the install folder and another
// folder swapped for each other (renameat2 with RENAME_EXCHANGE) over and
// over from the moment the run holds the lock until it ends. Each finishes
// in the folder it locked, and the other folder is never touched.
TEST_F(InstallRun, AnInstallFolderSwappedOverAndOverDuringUpdatesChangesNothingElsewhere) {
  install("1.0.0");
  const auto other = dir_ / "OTHER";
  testing::write_tree(other, {{"game.bin", "someone else's"},
                              {"old/only-v1.dat", "someone else's"},
                              {"swap", "someone else's"},
                              {"flip/a.dat", "someone else's"}});
  fs::create_directories(other / kStateDirName);
  const auto before = snapshot(other);
  for (int update = 0; update < 8; ++update) {
    const std::string version = update % 2 == 0 ? "2.0.0" : "1.0.0";
    SCOPED_TRACE(version);
    StoppedChild child(faults_tool(), {release(version).url.href(), install_.string(), "--key", key_.public_key},
                       "lock:taken", dir_);
    ASSERT_TRUE(child.stopped()) << child.go_on().err;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, install_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    const ChildResult ended = child.go_on();
    stop = true;
    swapper.join();
    if (swaps % 2 != 0) {
      ASSERT_EQ(::renameat2(AT_FDCWD, install_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_EQ(snapshot(other), before);
    ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.err;
    EXPECT_EQ(installed_version(install_), version);
    EXPECT_EQ(testing::read_tree(install_, kNoState), release(version).tree);
  }
}

// An uninstall removes the lock file while it still holds the lock. A run
// that comes while the uninstall finishes makes a lock file of its own, and
// no later run can lock the folder beside it.
TEST_F(InstallRun, AnUninstallRemovesTheLockFileBeforeItLetsTheLockGo) {
  install("1.0.0");
  StoppedChild uninstall(faults_tool(), {"-", install_.string(), "--uninstall"}, "uninstall:lock-released", dir_);
  ASSERT_TRUE(uninstall.stopped()) << uninstall.go_on().err;
  const auto lock_as_a_run = [&] { return prepare_install(install_); };
  auto run = lock_as_a_run();
  ASSERT_TRUE(run) << run.error().display();

  const ChildResult ended = uninstall.go_on();
  ASSERT_EQ(WEXITSTATUS(ended.status), 0) << ended.err;
  EXPECT_EQ(last_line(ended.out), R"({"files_removed":8,"folder_gone":false})");
  auto later = lock_as_a_run();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), PatchError::busy());
}

TEST_F(InstallRun, TheToolPrintsTheSummaryLastAndTheErrorLast) {
  const ChildResult ok = run_tool(tool(), "1.0.0", {});
  ASSERT_TRUE(WIFEXITED(ok.status) && WEXITSTATUS(ok.status) == 0) << ok.err;
  EXPECT_TRUE(last_line(ok.out).starts_with(R"({"version":"1.0.0","files_checked":8,"files_rebuilt":8,)"))
      << ok.out;
  EXPECT_TRUE(last_line(ok.err).starts_with(R"({"phase":"finalizing")")) << ok.err;
  EXPECT_EQ(testing::read_tree(install_, kNoState), release("1.0.0").tree);

  auto other_key = testing::make_signing_key(dir_);
  ASSERT_TRUE(other_key) << other_key.error();
  const ChildResult refused =
      run_child(tool(), {release("2.0.0").url.href(), install_.string(), "--key", other_key->public_key}, {}, dir_);
  EXPECT_EQ(WEXITSTATUS(refused.status), 1);
  EXPECT_EQ(last_line(refused.err),
            "the update could not be verified (the signature does not match the launcher's key)");

  const ChildResult removed = run_child(tool(), {"-", install_.string(), "--uninstall"}, {}, dir_);
  ASSERT_EQ(WEXITSTATUS(removed.status), 0) << removed.err;
  EXPECT_EQ(last_line(removed.out), R"({"files_removed":8,"folder_gone":true})");
}

}  // namespace
}  // namespace zb::patch
