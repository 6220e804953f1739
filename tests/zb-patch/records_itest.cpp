// zb-patch-run over install-state records of shapes a player's folder can
// hold: a folder at a record's name, and valid records of very many small
// entries, whose runs and uninstalls are measured for their peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/patch_release.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::random_bytes;

const std::set<std::string> kNoState{std::string(kStateDirName)};

constexpr long kMostKib = testing::kMostRecordKib;
using testing::kPeakMemoryCounts;

FileTree game_tree() {
  return {
      {"bin/game", random_bytes(30000, 1)},
      {"data/a.pak", random_bytes(50000, 2)},
      {"data/b.pak", random_bytes(20000, 3)},
      {"Saved/settings.ini", "volume=7\n"},
  };
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  long peak_kib = 0;  // the tool's peak resident size

  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  std::string last_err_line() const {
    std::string text = err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
  }
};

// A file written in pieces, so that this process never holds a large record:
// a child's peak resident size starts at the size of the process it was
// forked from.
class PieceWriter {
 public:
  explicit PieceWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void add(std::string_view bytes) {
    piece_ += bytes;
    if (piece_.size() >= (1 << 20)) flush();
  }
  void flush() {
    out_.write(piece_.data(), static_cast<std::streamsize>(piece_.size()));
    piece_.clear();
  }
  ~PieceWriter() { flush(); }

 private:
  std::ofstream out_;
  std::string piece_;
};

// An interrupted-update record of `count` distinct paths of `name_bytes`
// characters each, below `folder` ("" for the install folder itself), then
// `more`, all in the order a commit writes them.
void write_pending_of(const fs::path& at, std::size_t count, std::size_t name_bytes, const std::string& folder,
                      const std::vector<std::string>& more = {}) {
  std::set<std::string> extra(more.begin(), more.end());
  PieceWriter out(at);
  out.add(R"({"files":[)");
  bool first = true;
  const auto add = [&](const std::string& path) {
    if (!first) out.add(",");
    first = false;
    out.add("\"" + path + "\"");
  };
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name(name_bytes, '0');
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = i;
    for (std::size_t k = name_bytes; k-- > 0;) {
      name[k] = kDigits[n % kDigits.size()];
      n /= kDigits.size();
    }
    const std::string path = folder.empty() ? name : folder + "/" + name;
    while (!extra.empty() && *extra.begin() < path) {
      add(*extra.begin());
      extra.erase(extra.begin());
    }
    add(path);
  }
  for (const auto& path : extra) add(path);
  out.add("]}");
}

class RecordShapes : public testing::TrustedServerSuite {
 protected:
  static void SetUpTestSuite() {
    work_.emplace(testing::make_temp_dir("record-shapes"));
    auto key = testing::shared_signing_key();
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    const auto src = work_->path() / "src";
    const auto out = work_->path() / "out";
    testing::write_tree(src, game_tree());
    auto published = testing::publish_release(src, out, key_, {.version = "1.0.0", .launch = "bin/game"});
    ASSERT_TRUE(published) << published.error();
    auto server = testing::start_patch_server(out);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    url_ = testing::manifest_url(*server_, *published);
    trust_server();

    // The records of many entries, made once for every case that needs them.
    // 64 MB of short stamps, in the two-element form a stamp may take, for
    // paths that no manifest of the game names, sorted before the game's own.
    PieceWriter stamps(many_stamps());
    for (std::size_t i = 0, bytes = 0; bytes < 64'000'000; ++i) {
      const std::string entry = fmt::format(R"("0{:06}":[{},1],)", i, i % 10);
      stamps.add(entry);
      bytes += entry.size();
    }
    write_pending_of(pending_of("1.5M"), 1'500'000, 6, "");
    write_pending_of(pending_of("7M"), 7'000'000, 7, "");
    // The same many paths in a folder of the game, which holds other files.
    write_pending_of(pending_of("1.5M in data"), 1'500'000, 6, "data");
  }
  static void TearDownTestSuite() {
    TrustedServerSuite::TearDownTestSuite();
    work_.reset();
  }
  void SetUp() override {
    TrustedServerSuite::SetUp();
    dir_ = testing::make_temp_dir("records-run");
    install_ = dir_ / "I";
    state_ = install_ / kStateDirName;
  }
  void TearDown() override {
    TrustedServerSuite::TearDown();
    fs::remove_all(dir_);
  }

  static fs::path many_stamps() { return work_->path() / "many-stamps"; }
  static fs::path pending_of(std::string_view what) { return work_->path() / fmt::format("pending {}", what); }

  ToolRun tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(testing::binary_dir() / "tools" / "zb-patch-run").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = dir_ / "tool.out";
    const auto err = dir_ / "tool.err";
    ToolRun run;
    const auto pid = testing::start_child(argv, {testing::ChildFd::file(0, "/dev/null", O_RDONLY),
                                                 testing::ChildFd::file(1, out, O_WRONLY | O_CREAT | O_TRUNC),
                                                 testing::ChildFd::file(2, err, O_WRONLY | O_CREAT | O_TRUNC)});
    EXPECT_TRUE(pid) << (pid ? "" : pid.error());
    if (!pid) return run;
    struct rusage usage {};
    while (::wait4(*pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peak_kib = usage.ru_maxrss;
    run.out = testing::read_file(out);
    run.err = testing::read_file(err);
    return run;
  }
  ToolRun run(bool verify = false) const {
    std::vector<std::string> args{url_, install_.string(), "--key", key_.public_key};
    if (verify) args.push_back("--verify");
    return tool(args);
  }
  ToolRun uninstall() const { return tool({"-", install_.string(), "--uninstall"}); }

  void install() {
    const ToolRun r = run();
    ASSERT_TRUE(r.exited(0)) << r.err;
    ASSERT_EQ(testing::read_tree(install_, kNoState), game_tree());
  }

  // The install record with the shared 64 MB of stamps put before its own.
  void add_many_stamps() {
    const auto record = state_ / kStateFileName;
    const std::string own = testing::read_file(record);
    const auto at = own.find(R"("stamps":{)");
    ASSERT_NE(at, std::string::npos) << own;
    const std::size_t split = at + std::string_view(R"("stamps":{)").size();
    {
      std::ofstream out(record, std::ios::binary | std::ios::trunc);
      out.write(own.data(), static_cast<std::streamsize>(split));
      std::ifstream in(many_stamps(), std::ios::binary);
      out << in.rdbuf();
      out.write(own.data() + split, static_cast<std::streamsize>(own.size() - split));
    }
    ASSERT_GT(fs::file_size(record), 64'000'000u);
  }

  std::string damaged(std::string_view record) const {
    return fmt::format(
        "invalid manifest: the {} in {} is damaged, so the game's files are unknown; install the game again, then "
        "uninstall it",
        record, state_.string());
  }

  void expect_uninstalled(const ToolRun& r) const {
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, fmt::format("{{\"files_removed\":{},\"folder_gone\":true}}\n", game_tree().size()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_)));
  }

  static inline std::optional<testing::OwnedFolder> work_;
  static inline testing::SigningKey key_;
  static inline std::string url_;
  fs::path dir_;
  fs::path install_;
  fs::path state_;
};

// A folder at a record's name (mkdir -p I/.zb-patch/state.json/x) is an
// unreadable record: the uninstall calls it damaged and tells the player to
// install the game again, and the run then installs, taking the folder's
// place with the record it writes, so the uninstall that follows removes
// the game. Nothing it holds is followed out.
TEST_F(RecordShapes, AFolderAtARecordsNameBlocksNoRunAndTheUninstallsAdviceCanBeFollowed) {
  const auto outside = dir_ / "outside";
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> plant;
  };
  const Case shapes[] = {
      {"a folder holding a folder with a file",
       [](const fs::path& at) {
         fs::create_directories(at / "x");
         testing::write_file(at / "x" / "file", "junk");
       }},
      {"a folder holding links out",
       [&](const fs::path& at) { testing::make_junk_folder(at, outside / "file", outside / "folder"); }},
  };
  const std::pair<std::string_view, std::string_view> records[] = {
      {kStateFileName, "install record"},
      {kPendingFileName, "record of an interrupted update"},
  };
  for (const auto& shape : shapes) {
    for (const auto& [record, what] : records) {
      for (const bool installed_first : {true, false}) {
        SCOPED_TRACE(fmt::format("{} at {}, {}", shape.name, record, installed_first ? "installed" : "first install"));
        fs::remove_all(install_);
        fs::remove_all(outside);
        fs::create_directories(outside / "folder");
        testing::write_file(outside / "file", "not the engine's");
        if (installed_first) install();
        fs::create_directories(state_);
        fs::remove(state_ / record);
        shape.plant(state_ / record);

        if (installed_first) {
          const ToolRun refused = uninstall();
          EXPECT_TRUE(refused.exited(1)) << refused.out;
          EXPECT_EQ(refused.last_err_line(), damaged(what));
          EXPECT_EQ(testing::read_tree(install_, kNoState), game_tree());
        }
        const ToolRun ran = run();
        EXPECT_TRUE(ran.exited(0)) << ran.err;
        EXPECT_NE(ran.out.find(R"("version":"1.0.0")"), std::string::npos) << ran.out;
        EXPECT_EQ(testing::read_tree(install_, kNoState), game_tree());
        EXPECT_EQ(installed_version(install_), "1.0.0");
        EXPECT_FALSE(fs::exists(fs::symlink_status(state_ / kPendingFileName)));
        const ToolRun verified = run(/*verify=*/true);
        EXPECT_TRUE(verified.exited(0)) << verified.err;

        expect_uninstalled(uninstall());
        EXPECT_EQ(testing::read_file(outside / "file"), "not the engine's");
        EXPECT_TRUE(fs::is_empty(outside / "folder")) << "something was written through a link";
      }
    }
  }
}

// 64 MB of stamps for paths outside the manifest: the run reads past them,
// holding none, and writes the record anew without them; the uninstall needs
// no stamp at all.
TEST_F(RecordShapes, AnInstallRecordOfManyStampsOutsideTheManifestIsReadWithinTheBound) {
  install();
  const auto record = state_ / kStateFileName;
  const auto own_size = fs::file_size(record);
  add_many_stamps();

  const ToolRun ran = run();
  EXPECT_TRUE(ran.exited(0)) << ran.err;
  EXPECT_NE(ran.out.find(R"("files_rebuilt":0,)"), std::string::npos) << ran.out;
  if (kPeakMemoryCounts) {
    EXPECT_LT(ran.peak_kib, kMostKib) << "peak resident KiB of the run";
  }
  EXPECT_EQ(fs::file_size(record), own_size) << "the record written anew holds only the game's stamps";
  EXPECT_EQ(testing::read_tree(install_, kNoState), game_tree());

  add_many_stamps();
  const ToolRun removed = uninstall();
  expect_uninstalled(removed);
  if (kPeakMemoryCounts) {
    EXPECT_LT(removed.peak_kib, kMostKib) << "peak resident KiB of the uninstall";
  }
}

// Millions of short paths in an interrupted update's record, none of which
// is on disk: the run and the uninstall each stay within the bound, and the
// run, which finds nothing to change, clears the record.
TEST_F(RecordShapes, AnInterruptedUpdatesRecordOfMillionsOfShortPathsIsReadWithinTheBound) {
  for (const std::string_view what : {"1.5M", "7M", "1.5M in data"}) {
    SCOPED_TRACE(what);
    fs::remove_all(install_);
    install();
    const auto record = state_ / kPendingFileName;
    fs::copy_file(pending_of(what), record);

    const ToolRun ran = run();
    EXPECT_TRUE(ran.exited(0)) << ran.err;
    EXPECT_NE(ran.out.find(R"("files_rebuilt":0,)"), std::string::npos) << ran.out;
    if (kPeakMemoryCounts) {
      EXPECT_LT(ran.peak_kib, kMostKib) << "peak resident KiB of the run";
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(testing::read_tree(install_, kNoState), game_tree());

    fs::copy_file(pending_of(what), record);
    const ToolRun removed = uninstall();
    expect_uninstalled(removed);
    if (kPeakMemoryCounts) {
      EXPECT_LT(removed.peak_kib, kMostKib) << "peak resident KiB of the uninstall";
    }
  }
}

}  // namespace
}  // namespace zb::patch
