#include "zb-patch/install_records.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/returns_in_time.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

using zb::testing::read_file;
using zb::testing::write_file;

namespace fs = std::filesystem;

// The outcome of `call`; when it still waits on the pipe at `fifo`, the
// test fails and the pipe gets a writer, so a waiting open ends.
template <class F>
auto without_waiting_on(const fs::path& fifo, F call) {
  return zb::testing::returns_in_time(std::move(call), [&] {
    // Opened and closed at once: the open ends, then the read finds the end.
    common::UniqueFd both(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  });
}

const std::string kHexA(64, 'a');

// A manifest that passes every rule, in compact form.
const std::string kManifest =
    R"({"format":1,"version":"1.4.0+build_7","launch":"bin/game.exe","chunking":{"algorithm":"fastcdc-v2020",)"
    R"("min_size":64,"avg_size":256,"max_size":1024},"chunk_base":"../chunks/","files":{"bin/game.exe":)"
    R"({"size":100,"chunks":[")" + kHexA + R"("]}},"chunk_sizes":{")" + kHexA + R"(":100}})";
const std::string kState = R"({"manifest":)" + kManifest + R"(,"stamps":{"bin/game.exe":{"size":100,"modified_ns":)"
                           R"(1700000000123456700}}})";

InstallState sample_state() {
  InstallState s;
  s.manifest.format = 1;
  s.manifest.version = "1.4.0+build_7";
  s.manifest.launch = "bin/game.exe";
  s.manifest.chunking = {"fastcdc-v2020", 64, 256, 1024};
  s.manifest.chunk_base = "../chunks/";
  const ChunkHash a = parse_chunk_hash(kHexA).value();
  s.manifest.files["bin/game.exe"] = {100, {a}};
  s.manifest.chunk_sizes[a] = 100;
  s.stamps["bin/game.exe"] = {100, 1700000000123456700};
  return s;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

}  // namespace

// Failed comparisons show the record's paths.
void PrintTo(const PendingStatus& status, std::ostream* out) {
  constexpr const char* kKinds[] = {"Absent", "Present", "Damaged"};
  *out << kKinds[static_cast<int>(status.kind())];
  if (const Pending* p = status.pending()) {
    for (const auto& path : p->files) *out << " \"" << path << '"';
  }
}

namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zb::testing::make_temp_dir("records");
    state_dir_ = dir_ / kStateDirName;
    fs::create_directory(state_dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (!linked_.empty()) fs::remove_all(linked_);
  }

  void write_state(std::string_view bytes) { write_file(state_dir_ / kStateFileName, bytes); }

  // A run reads the record beside its own manifest exactly as load_state
  // reads it, holding only the stamps for its manifest's paths; a recorded
  // manifest that is the run's is the run's own object. The installed
  // manifest alone is load_state's too.
  void expect_a_run_reads_the_same(const ValidManifest& run_manifest, const std::string& name) {
    const auto plain = load_state(dir_);
    const auto beside = load_state(dir_, run_manifest);
    const auto installed = load_installed_manifest(dir_);
    ASSERT_EQ(beside.has_value(), plain.has_value()) << name;
    ASSERT_EQ(installed.has_value(), plain.has_value()) << name;
    if (!plain) return;
    EXPECT_EQ(*installed, plain->manifest) << name;
    EXPECT_EQ(*beside->manifest, plain->manifest) << name;
    std::map<std::string, Stamp> of_the_run;
    for (const auto& [path, stamp] : plain->stamps) {
      if (run_manifest->files.contains(path)) of_the_run.emplace(path, stamp);
    }
    EXPECT_EQ(beside->stamps, of_the_run) << name;
    EXPECT_EQ(beside->other_stamps, of_the_run.size() != plain->stamps.size()) << name;
    if (beside->manifest == run_manifest.shared()) {
      EXPECT_EQ(plain->manifest, *run_manifest) << name;
    }
  }
  void write_pending(std::string_view bytes) { write_file(state_dir_ / kPendingFileName, bytes); }

  // The state folder held open, as a run or an uninstall holds it.
  OpenFolder open_state_dir() const { return open_folder(state_dir_).value(); }

  // The state folder moved elsewhere and `.zb-patch` made a link to it.
  void link_state_dir() {
    const auto elsewhere = dir_.parent_path() / (dir_.filename().string() + "-real");
    fs::rename(state_dir_, elsewhere);
    fs::create_directory_symlink(elsewhere, state_dir_);
    linked_ = elsewhere;
  }

  fs::path dir_;
  fs::path state_dir_;
  fs::path linked_;
};

TEST_F(RecordsTest, WrittenRecordsLoadBackEqual) {
  InstallState state = sample_state();
  state.stamps["\xC3\xA9t\xC3\xA9.txt"] = {0, 0};  // not in the manifest: kept all the same
  state.stamps["a\"b\\c"] = {18446744073709551615u, 18446744073709551600u};
  ASSERT_TRUE(write_json_atomically(state_dir_ / kStateFileName, to_json(state)));
  EXPECT_EQ(load_state(dir_), state);

  const Pending pending{{"bin/game.exe", "saved/slot 1.sav", "\xE6\x97\xA5.pak"}};
  ASSERT_TRUE(write_json_atomically(state_dir_ / kPendingFileName, to_json(pending)));
  EXPECT_EQ(load_pending(dir_), PendingStatus::present(pending));

  ASSERT_TRUE(write_json_atomically(state_dir_ / kPendingFileName, to_json(Pending{})));
  EXPECT_EQ(load_pending(dir_), PendingStatus::present(Pending{}));
}

TEST_F(RecordsTest, CompactForms) {
  InstallState state = sample_state();
  state.stamps["a"] = {1, 100};
  EXPECT_EQ(to_json(state), R"({"manifest":)" + kManifest +
                                R"(,"stamps":{"a":{"size":1,"modified_ns":100},"bin/game.exe":{"size":100,)"
                                R"("modified_ns":1700000000123456700}}})");
  state.stamps.clear();
  EXPECT_EQ(to_json(state), R"({"manifest":)" + kManifest + R"(,"stamps":{}})");
  EXPECT_EQ(to_json(Pending{{"b/c", "a", "\xC3\xA9", "Z"}}), "{\"files\":[\"Z\",\"a\",\"b/c\",\"\xC3\xA9\"]}");
  EXPECT_EQ(to_json(Pending{}), R"({"files":[]})");

  // Made without building the records: the same bytes.
  InstallState placed = sample_state();
  placed.stamps["a"] = {1, 100};
  placed.stamps["c"] = {3, 300};
  placed.stamps["bin/game.exe"] = {7, 700};
  EXPECT_EQ(state_json(sample_state().manifest, {{"a", {9, 9}}, {"bin/game.exe", {100, 1}}},
                       {{"a", {1, 100}}, {"bin/game.exe", {7, 700}}, {"c", {3, 300}}}),
            to_json(placed));
  EXPECT_EQ(state_json(sample_state().manifest, sample_state().stamps), to_json(sample_state()));
  EXPECT_EQ(pending_json({"b/c", "a", "\xC3\xA9", "a", "Z", "b/c"}), to_json(Pending{{"b/c", "a", "\xC3\xA9", "Z"}}));
}

TEST_F(RecordsTest, InstallRecordReadingRules) {
  const std::string stamps = R"("stamps":{"bin/game.exe":{"size":100,"modified_ns":1700000000123456700}})";
  struct Case {
    std::string name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"compact", kState, true},
      {"white space after", kState + " \t\r\n\n", true},
      {"white space inside", "{ \"manifest\" :\n" + kManifest + " ,\n " + stamps + " }", true},
      {"keys in other order", "{" + stamps + R"(,"manifest":)" + kManifest + "}", true},
      {"unknown key skipped", R"({"note":{"x":[1,2]},"manifest":)" + kManifest + "," + stamps + "}", true},
      {"array form", "[" + kManifest + R"(,{"bin/game.exe":[100,1700000000123456700]}])", true},
      {"a stamp for a path outside the manifest",
       replaced(kState, R"("stamps":{)", R"("stamps":{"a/b":[1,100],)"), true},
      {"stamps only for paths outside the manifest",
       R"({"manifest":)" + kManifest + R"(,"stamps":{"a":[1,100],"z/y":{"size":2,"modified_ns":200}}})", true},
      {"a stamp outside the manifest that is no stamp",
       replaced(kState, R"("stamps":{)", R"("stamps":{"a/b":[1,-100],)"), false},
      {"stamp keys in any order, extra key",
       R"({"manifest":)" + kManifest + R"(,"stamps":{"bin/game.exe":{"x":true,"modified_ns":1700000000123456700,)"
       R"("size":100}}})",
       true},
      {"text after", kState + "x", false},
      {"second value after", kState + "{}", false},
      {"empty", "", false},
      {"byte-order mark", "\xEF\xBB\xBF" + kState, false},
      {"stamps missing", R"({"manifest":)" + kManifest + "}", false},
      {"stamps null", R"({"manifest":)" + kManifest + R"(,"stamps":null})", false},
      {"stamps as array", R"({"manifest":)" + kManifest + R"(,"stamps":[]})", false},
      {"manifest missing", "{" + stamps + "}", false},
      {"manifest twice", R"({"manifest":)" + kManifest + R"(,"manifest":)" + kManifest + "," + stamps + "}", false},
      {"array form too short", "[" + kManifest + "]", false},
      {"size 1.0", replaced(kState, R"("size":100,"modified_ns")", R"("size":1.0,"modified_ns")"), false},
      {"size -1", replaced(kState, R"("size":100,"modified_ns")", R"("size":-1,"modified_ns")"), false},
      {"time beyond 64 bits", replaced(kState, "1700000000123456700", "18446744073709551616"), false},
      {"time missing", replaced(kState, R"(,"modified_ns":1700000000123456700)", ""), false},
      {"stamp key twice",
       replaced(kState, R"("size":100,"modified_ns")", R"("size":100,"size":100,"modified_ns")"), false},
      {"format 2", replaced(kState, R"("format":1)", R"("format":2)"), false},
      {"breaks a rule", replaced(kState, R"("launch":"bin/game.exe")", R"("launch":"game.exe")"), false},
      {"manifest unreadable", replaced(kState, R"("files":{)", R"("files":[)"), false},
  };
  const auto run_manifest = ValidManifest::validated(sample_state().manifest).value();
  for (const auto& c : cases) {
    write_state(c.bytes);
    EXPECT_EQ(load_state(dir_).has_value(), c.loads) << c.name;
    expect_a_run_reads_the_same(run_manifest, c.name);
  }
}

// Read beside a run's manifest of several files, a record gives what
// load_state gives wherever it departs from that manifest; only an exact
// copy of it, in its order, is taken as the run's own.
TEST_F(RecordsTest, ARecordReadBesideTheRunsManifestIsTheRecordAsLoaded) {
  const auto hash = [](char c) { return parse_chunk_hash(std::string(64, c)).value(); };
  Manifest m;
  m.format = 1;
  m.version = "2.0.0";
  m.launch = "b.bin";
  m.chunking = {"fastcdc-v2020", 64, 256, 1024};
  m.chunk_base = "../chunks/";
  m.files["a.dat"] = {200, {hash('a'), hash('b')}};
  m.files["b.bin"] = {100, {hash('b')}};
  m.files["c/d.pak"] = {300, {hash('c')}};
  m.chunk_sizes = {{hash('a'), 100}, {hash('b'), 100}, {hash('c'), 300}};
  const auto run_manifest = ValidManifest::validated(m).value();
  InstallState state{m, {{"a.dat", {200, 1}}, {"b.bin", {100, 2}}, {"c/d.pak", {300, 3}}}};
  const std::string same = to_json(state);

  const std::string entry_a = R"("a.dat":{"size":200,"chunks":[")" + std::string(64, 'a') + R"(",")" +
                              std::string(64, 'b') + R"("]})";
  const std::string entry_b = R"("b.bin":{"size":100,"chunks":[")" + std::string(64, 'b') + R"("]})";
  const std::string entry_c = R"("c/d.pak":{"size":300,"chunks":[")" + std::string(64, 'c') + R"("]})";
  const std::string size_c = "\"" + std::string(64, 'c') + R"(":300)";
  struct Case {
    std::string name;
    std::string bytes;
    bool shared;  // the run's manifest itself
  } cases[] = {
      {"the run's manifest", same, true},
      {"the same, spaced out", replaced(same, R"("files":{)", "\"files\" : {\n "), true},
      {"the same without a chunk base", replaced(same, R"("chunk_base":"../chunks/",)", ""), true},
      {"the last file missing", replaced(same, "," + entry_c, ""), false},
      {"the first file missing", replaced(same, entry_a + ",", ""), false},
      {"a file more at the end",
       replaced(same, entry_c, entry_c + R"(,"e.dat":{"size":100,"chunks":[")" + std::string(64, 'b') + R"("]})"),
       false},
      {"a file more at the start",
       replaced(same, entry_a, R"("0.dat":{"size":100,"chunks":[")" + std::string(64, 'b') + R"("]},)" + entry_a),
       false},
      {"the middle file other", replaced(same, entry_b, replaced(entry_b, std::string(64, 'b'), std::string(64, 'a'))),
       false},
      {"the files in another order", replaced(same, entry_a + "," + entry_b, entry_b + "," + entry_a), false},
      {"a file given again, other", replaced(same, entry_c, entry_c + "," + replaced(entry_b, "\"b.bin\"", "\"a.dat\"")),
       false},
      {"a file given again, the same", replaced(same, entry_c, entry_c + "," + entry_b), false},
      {"another version", replaced(same, R"("version":"2.0.0")", R"("version":"1.9.0")"), false},
      {"another launch file", replaced(same, R"("launch":"b.bin")", R"("launch":"a.dat")"), false},
      {"another chunk base", replaced(same, R"("chunk_base":"../chunks/")", R"("chunk_base":"../c/")"), false},
      {"another chunking", replaced(same, R"("max_size":1024)", R"("max_size":2048)"), false},
      {"a chunk size more", replaced(same, size_c, size_c + ",\"" + std::string(64, 'd') + R"(":7)"), false},
      {"the last chunk size missing", replaced(same, "," + size_c, ""), false},
      {"the same with a stamp other", replaced(same, R"("modified_ns":3)", R"("modified_ns":4)"), true},
      // Held to the rules like any record that is not the run's.
      {"a file inside a file", replaced(same, entry_c, entry_c + R"(,"b.bin/x":{"size":0,"chunks":[]})"), false},
      {"a chunk without a size", replaced(same, "," + size_c, ""), false},
      {"a path only the case tells apart",
       replaced(same, entry_c, entry_c + R"(,"A.dat":{"size":0,"chunks":[]})"), false},
      {"unreadable after the files", replaced(same, R"("chunk_sizes":{)", R"("chunk_sizes":[)"), false},
  };
  for (const auto& c : cases) {
    write_state(c.bytes);
    expect_a_run_reads_the_same(run_manifest, c.name);
    const auto beside = load_state(dir_, run_manifest);
    if (beside) {
      EXPECT_EQ(beside->manifest == run_manifest.shared(), c.shared) << c.name;
    }
  }
}

// The texts of a record are held to the manifest rules' lengths while it is
// read: a record at those lengths loads, one byte more is unreadable, and a
// stamp for a path no manifest can hold is dropped, never kept.
TEST_F(RecordsTest, TextsAreHeldToTheLengthsTheRulesAllow) {
  const std::string name(204, 'n');
  const std::string longest_path = name + "/" + name + "/" + name + "/" + name + "/" + name;
  ASSERT_EQ(longest_path.size(), 1024u);
  const auto with_path = [&](const std::string& path) {
    std::string state = replaced(kState, R"("launch":"bin/game.exe")", R"("launch":")" + path + R"(")");
    state = replaced(state, R"("files":{"bin/game.exe")", R"("files":{")" + path + R"(")");
    return replaced(state, R"("stamps":{"bin/game.exe")", R"("stamps":{")" + path + R"(")");
  };
  const auto with_version = [&](const std::string& version) {
    return replaced(kState, R"("version":"1.4.0+build_7")", R"("version":")" + version + R"(")");
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"version of 64 bytes", with_version(std::string(64, '1')), true},
      {"version of 65 bytes", with_version(std::string(65, '1')), false},
      {"path of 1024 bytes", with_path(longest_path), true},
      {"path of 1025 bytes", with_path(longest_path + "x"), false},
      {"hash of 65 bytes", replaced(kState, kHexA + R"(":100)", kHexA + R"(a":100)"), false},
      {"algorithm one byte longer", replaced(kState, "fastcdc-v2020", "fastcdc-v2020x"), false},
  };
  const auto run_manifest = ValidManifest::validated(sample_state().manifest).value();
  for (const auto& c : cases) {
    write_state(c.bytes);
    EXPECT_EQ(load_state(dir_).has_value(), c.loads) << c.name;
    expect_a_run_reads_the_same(run_manifest, c.name);
  }

  InstallState state = sample_state();
  state.stamps[longest_path] = {1, 100};
  const std::string too_long = longest_path + "x";
  write_state(replaced(to_json(state), "\"" + longest_path + "\"",
                       "\"" + longest_path + "\":{\"size\":1,\"modified_ns\":100},\"" + too_long + "\""));
  const auto loaded = load_state(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->stamps, state.stamps) << "only the stamp for the longer path is dropped";
  // A dropped stamp is still checked.
  write_state(replaced(to_json(state), "\"" + longest_path + "\":{\"size\":1,",
                       "\"" + too_long + "\":{\"size\":-1,\"modified_ns\":100},\"" + longest_path + "\":{\"size\":1,"));
  EXPECT_FALSE(load_state(dir_));

  write_pending(R"({"files":[")" + longest_path + R"("]})");
  EXPECT_EQ(load_pending(dir_), PendingStatus::present({{longest_path}}));
  write_pending(R"({"files":[")" + too_long + R"("]})");
  EXPECT_EQ(load_pending(dir_), PendingStatus::damaged());
}

TEST_F(RecordsTest, RepeatedStampPathKeepsTheLaterStamp) {
  write_state(R"({"manifest":)" + kManifest +
              R"(,"stamps":{"bin/game.exe":{"size":1,"modified_ns":100},"x":[5,500],"bin/game.exe":[2,200]}})");
  const auto state = load_state(dir_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stamps, (std::map<std::string, Stamp>{{"bin/game.exe", {2, 200}}, {"x", {5, 500}}}));
}

TEST_F(RecordsTest, InstallRecordIsNoneWithoutARealFile) {
  EXPECT_FALSE(load_state(dir_));
  // A temporary file left by a failed write is never a record.
  write_file(state_dir_ / "state.json.tmp", kState);
  EXPECT_FALSE(load_state(dir_));
  fs::create_directory(state_dir_ / kStateFileName);
  EXPECT_FALSE(load_state(dir_));
  EXPECT_FALSE(load_state(dir_ / "missing"));
}

TEST_F(RecordsTest, ARecordThatIsNoRegularFileIsNeverFollowedOrWaitedOn) {
  // Good records elsewhere, which would load through a followed link.
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / kStateFileName, kState);
  write_file(elsewhere / kPendingFileName, R"({"files":["a"]})");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& record, const fs::path& target);
  } cases[] = {
      {"pipe", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }},
      {"link to a good record", [](const fs::path& r, const fs::path& t) { fs::create_symlink(t, r); }},
      {"dangling link",
       [](const fs::path& r, const fs::path& t) { fs::create_symlink(t.parent_path() / "missing", r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string_view name : {kStateFileName, kPendingFileName}) {
      fs::remove(state_dir_ / name);
      c.plant(state_dir_ / name, elsewhere / name);
    }
    EXPECT_EQ(without_waiting_on(state_dir_ / kStateFileName, [&] { return installed_version(dir_); }),
              std::nullopt);
    EXPECT_EQ(without_waiting_on(state_dir_ / kPendingFileName, [&] { return load_pending(dir_); }),
              PendingStatus::damaged());
  }
}

TEST_F(RecordsTest, NothingIsReadThroughALinkedStateFolder) {
  write_state(kState);
  write_pending(R"({"files":["a"]})");
  ASSERT_TRUE(load_state(dir_));
  link_state_dir();
  ASSERT_TRUE(fs::exists(state_dir_ / kStateFileName));
  EXPECT_FALSE(load_state(dir_));
  EXPECT_FALSE(installed_version(dir_));
  EXPECT_EQ(load_pending(dir_), PendingStatus::damaged());
}

TEST_F(RecordsTest, InterruptedUpdateRecordReadingRules) {
  struct Case {
    std::string name;
    std::string bytes;
    PendingStatus status;
  } cases[] = {
      {"empty set", R"({"files":[]})", PendingStatus::present({})},
      {"one path", R"({"files":["bin/game.exe"]})", PendingStatus::present({{"bin/game.exe"}})},
      {"same path twice", R"({"files":["a","b","a"]})", PendingStatus::present({{"a", "b"}})},
      {"further key", R"({"note":[{}],"files":["a"],"more":null})", PendingStatus::present({{"a"}})},
      {"array form", R"([["a"]])", PendingStatus::present({{"a"}})},
      {"white space after", "{\"files\":[\"a\"]}\r\n \t", PendingStatus::present({{"a"}})},
      {"deep .zb-patch allowed", R"({"files":["sub/.zb-patch/x"]})", PendingStatus::present({{"sub/.zb-patch/x"}})},
      {"two dots", R"({"files":["a","a/../b"]})", PendingStatus::damaged()},
      {"only two dots", R"({"files":[".."]})", PendingStatus::damaged()},
      {"drive letter", R"({"files":["C:/Windows/x"]})", PendingStatus::damaged()},
      {"absolute", R"({"files":["/etc/passwd"]})", PendingStatus::damaged()},
      {"state folder", R"({"files":[".zb-patch/state.json"]})", PendingStatus::damaged()},
      {"zero bytes", "", PendingStatus::damaged()},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\":[]}", PendingStatus::damaged()},
      {"text after", R"({"files":[]}x)", PendingStatus::damaged()},
      {"files missing", R"({})", PendingStatus::damaged()},
      {"files twice", R"({"files":["a"],"files":["b"]})", PendingStatus::damaged()},
      {"files null", R"({"files":null})", PendingStatus::damaged()},
      {"files a string", R"({"files":"a"})", PendingStatus::damaged()},
      {"files an object", R"({"files":{"a":1}})", PendingStatus::damaged()},
      {"a number in files", R"({"files":["a",1]})", PendingStatus::damaged()},
      {"array form too short", R"([])", PendingStatus::damaged()},
      {"array form too long", R"([["a"],1])", PendingStatus::damaged()},
      {"not JSON", R"({"files":["a"])", PendingStatus::damaged()},
  };
  const common::UniqueFd root(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  for (const auto& c : cases) {
    write_pending(c.bytes);
    EXPECT_EQ(load_pending(dir_), c.status) << c.name;
    // None of these paths is on disk: a run holds none of them.
    const auto held = load_pending(open_state_dir(), PendingBeside{root.get(), nullptr, nullptr});
    EXPECT_EQ(held.kind(), c.status.kind()) << c.name;
    if (const Pending* p = held.pending()) {
      EXPECT_EQ(p->files, std::set<std::string>{}) << c.name;
    }
  }
}

// A record far larger than any install writes (a sparse file here) is not
// read into memory: it is unreadable, like a damaged one.
TEST_F(RecordsTest, ARecordLargerThanAnyInstallWritesIsUnreadable) {
  const auto sparse = [](const fs::path& record, std::uint64_t size) {
    write_file(record, "");
    ASSERT_EQ(::truncate(record.c_str(), static_cast<off_t>(size)), 0) << record;
  };
  constexpr std::uint64_t kTebibyte = std::uint64_t{1} << 40;
  write_state(kState);
  sparse(state_dir_ / kPendingFileName, kTebibyte);
  EXPECT_EQ(load_pending(dir_), PendingStatus::damaged());
  EXPECT_EQ(installed_version(dir_), "1.4.0+build_7");

  sparse(state_dir_ / kStateFileName, kTebibyte);
  EXPECT_FALSE(load_state(dir_));
  EXPECT_EQ(installed_version(dir_), std::nullopt);
  EXPECT_EQ(installed_launch_target(dir_), std::nullopt);
}

constexpr long kMostKib = testing::kMostRecordKib;
using testing::kPeakMemoryCounts;

// `judge` run in a forked child that does nothing else: whether it held, and
// the child's peak resident size in KiB.
std::pair<bool, long> judged_in_child(const std::function<bool()>& judge) {
  const pid_t child = ::fork();
  if (child < 0) return {false, 0};
  if (child == 0) ::_exit(judge() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

// A damaged record just under the cap costs no more than reading up to its
// first fault: a reader that held the whole file would peak at a gigabyte.
// The peak is the resident size of a child that does nothing else.
TEST_F(RecordsTest, ADamagedRecordJustUnderTheCapIsJudgedWithoutHoldingIt) {
  struct Case {
    std::string_view record;
    std::function<bool()> judged_damaged;
  };
  const Case cases[] = {
      {kStateFileName, [&] { return !load_state(dir_) && !installed_version(dir_) && !installed_launch_target(dir_); }},
      {kPendingFileName, [&] { return load_pending(dir_) == PendingStatus::damaged(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto path = state_dir_ / c.record;
    write_file(path, "{x");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kRecordSizeLimit - 1)), 0);

    const auto [damaged, peak_kib] = judged_in_child(c.judged_damaged);
    EXPECT_TRUE(damaged) << "not judged damaged";
    EXPECT_LT(peak_kib, kMostKib) << "peak resident KiB";
    fs::remove(path);
  }
}

// 64 MB of short stamps for paths outside the manifest, as the launcher's
// status and Play read the record and as a run of the installed manifest
// does: each holds none of them, so the record costs no more than its
// manifest. Written in pieces, so that the child starts small.
TEST_F(RecordsTest, AValidRecordOfManyStampsOutsideItsManifestIsReadWithoutHoldingThem) {
  {
    std::ofstream out(state_dir_ / kStateFileName, std::ios::binary | std::ios::trunc);
    out << R"({"manifest":)" << kManifest << R"(,"stamps":{)";
    std::string piece;
    for (std::size_t i = 0, bytes = 0; bytes < 64'000'000; ++i) {
      const auto at = piece.size();
      piece += '"' + std::to_string(1'000'000 + i) + R"(":[1,1],)";
      bytes += piece.size() - at;
      if (piece.size() > (1 << 20)) {
        out << piece;
        piece.clear();
      }
    }
    out << piece << R"("bin/game.exe":{"size":100,"modified_ns":1700000000123456700}}})";
  }
  const auto run_manifest = ValidManifest::validated(sample_state().manifest).value();
  const std::pair<const char*, std::function<bool()>> readers[] = {
      {"installed version", [&] { return installed_version(dir_) == "1.4.0+build_7"; }},
      {"launch target", [&] { return installed_launch_target(dir_) == "bin/game.exe"; }},
      {"installed manifest", [&] { return load_installed_manifest(dir_) == sample_state().manifest; }},
      {"a run's read",
       [&] {
         const auto record = load_state(dir_, run_manifest);
         return record && record->stamps == sample_state().stamps && record->other_stamps;
       }},
  };
  for (const auto& [name, read] : readers) {
    const auto [read_well, peak_kib] = judged_in_child(read);
    EXPECT_TRUE(read_well) << name;
    if (kPeakMemoryCounts) {
      EXPECT_LT(peak_kib, kMostKib) << name << ": peak resident KiB";
    }
  }
}

// Read beside the install folder for a run or an uninstall, the record
// holds only the paths that still leave something to do, whatever it lists.
TEST_F(RecordsTest, AnInterruptedUpdatesPathsAreHeldOnlyWhereTheyStillMatter) {
  const auto hash = parse_chunk_hash(kHexA).value();
  Manifest recorded = sample_state().manifest;
  recorded.files["old.dat"] = {100, {hash}};
  for (const auto& file : {"here.dat", "data/x1", "bin/game.exe", "old.dat", "file.dat", "elsewhere/inside"}) {
    fs::create_directories((dir_ / file).parent_path());
    write_file(dir_ / file, "on disk");
  }
  fs::create_directories(dir_ / "empty" / "deeper");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  const common::UniqueFd root(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  const auto run_manifest = sample_state().manifest;
  const PendingBeside beside{root.get(), &run_manifest, &recorded};

  write_pending(R"({"files":[)"
                // Looked at anyway, as files of a manifest.
                R"("bin/game.exe","old.dat",)"
                // On disk, or something there: a link, a folder.
                R"("here.dat","link","empty",)"
                // Through a link to a folder, as a walk to the file goes.
                R"("link/inside",)"
                // Nothing there, nor any folder above but the install folder.
                R"("gone.dat","none/x","file.dat/x",)"
                // Nothing there, below folders that are: one for each.
                R"("data/x2","data/x3","data/sub/y","empty/deeper/z","empty/deeper/w","empty/q"]})");
  EXPECT_EQ(load_pending(open_state_dir(), beside),
            PendingStatus::present({{"data/x2", "empty", "empty/deeper/z", "empty/q", "here.dat", "link",
                                     "link/inside"}}));
  EXPECT_EQ(load_pending(dir_, beside), load_pending(open_state_dir(), beside)) << "by path";

  // Without manifests, their files are held as well, as they are there.
  EXPECT_EQ(load_pending(open_state_dir(), PendingBeside{root.get(), nullptr, nullptr}),
            PendingStatus::present({{"bin/game.exe", "data/x2", "empty", "empty/deeper/z", "empty/q", "here.dat",
                                     "link", "link/inside", "old.dat"}}));
}

TEST_F(RecordsTest, InterruptedUpdateRecordAbsentOnlyWhenThereIsNone) {
  EXPECT_EQ(load_pending(dir_), PendingStatus::absent());
  write_file(state_dir_ / "pending.json.tmp", R"({"files":["a"]})");
  EXPECT_EQ(load_pending(dir_), PendingStatus::absent());
  EXPECT_EQ(load_pending(dir_ / "missing"), PendingStatus::absent());

  fs::create_directory(state_dir_ / kPendingFileName);
  EXPECT_EQ(load_pending(dir_), PendingStatus::damaged());

  // A file where the state folder belongs: no folder, so no record.
  fs::remove_all(state_dir_);
  write_file(state_dir_, R"({"files":["a"]})");
  EXPECT_EQ(load_pending(dir_), PendingStatus::absent());
  EXPECT_FALSE(load_state(dir_));
}

TEST_F(RecordsTest, PendingStatusCarriesTheRecordOnlyWhenPresent) {
  EXPECT_EQ(PendingStatus::absent().kind(), PendingStatus::Kind::Absent);
  EXPECT_EQ(PendingStatus::absent().pending(), nullptr);
  EXPECT_EQ(PendingStatus::damaged().kind(), PendingStatus::Kind::Damaged);
  EXPECT_EQ(PendingStatus::damaged().pending(), nullptr);
  const auto present = PendingStatus::present({{"a"}});
  ASSERT_NE(present.pending(), nullptr);
  EXPECT_EQ(present.pending()->files, (std::set<std::string>{"a"}));
}

TEST_F(RecordsTest, InstalledVersionAndLaunchTarget) {
  EXPECT_EQ(installed_version(dir_), std::nullopt);
  EXPECT_EQ(installed_launch_target(dir_), std::nullopt);

  write_state(kState);
  // The launch target need not exist on disk.
  ASSERT_FALSE(fs::exists(dir_ / "bin/game.exe"));
  EXPECT_EQ(installed_version(dir_), "1.4.0+build_7");
  EXPECT_EQ(installed_launch_target(dir_), "bin/game.exe");

  // Read anew on every call: nothing is remembered.
  write_state(replaced(kState, R"("version":"1.4.0+build_7")", R"("version":"1.5.0")"));
  EXPECT_EQ(installed_version(dir_), "1.5.0");

  for (const auto& bad : {kState + "x", R"({"manifest":)" + kManifest + "}",
                          replaced(kState, R"("min_size":64)", R"("min_size":63)")}) {
    write_state(bad);
    EXPECT_EQ(installed_version(dir_), std::nullopt) << bad;
    EXPECT_EQ(installed_launch_target(dir_), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zb::patch
