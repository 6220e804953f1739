/*
 * Runs the loading, saving and page output of the launcher settings against real files in a
 * temporary folder and compares whole results: the settings read, the exact bytes written and the
 * names left in the folder. Loading lays a file's values over given defaults, and a file that is
 * refused or unreadable must give those defaults without their previous folders. Saving must
 * either put a complete new file in place or report an error and leave the old bytes as they were,
 * with no temporary file behind. Some tests change process-wide state such as the umask, a
 * resource limit or a signal handler, and put it back before later tests run.
 */
#include "app/shared/settings.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"

namespace zb::app {
namespace {

namespace fs = std::filesystem;
using zb::testing::read_file;
using zb::testing::write_file;

using zb::testing::names_in;
using zb::testing::set_immutable;

// Gives each test its own folder. Paths made immutable are remembered, so that TearDown can unlock
// them also when an assertion or a skip ends the test early.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zb::testing::make_temp_dir("settings"); }
  void TearDown() override {
    // The flags must go first: an immutable folder refuses to have its entries removed, even by
    // root, and remove_all would fail on it.
    for (const auto& p : immutable_) set_immutable(p, false);
    fs::remove_all(dir_);
  }

  // Gives false where the flag cannot be set, so that the caller can skip what depends on it. Only
  // paths that were really locked are noted for unlocking.
  bool make_immutable(const fs::path& p) {
    if (!set_immutable(p, true)) return false;
    immutable_.push_back(p);
    return true;
  }

  fs::path dir_;
  std::vector<fs::path> immutable_;
};

// Stands in for the defaults that the launcher passes to load_settings. The previous folder is a
// marker that no file text here names, so it shows up in a comparison if loading carries it over.
Settings sample_defaults() {
  auto d = default_settings("/home/u/.local/share");
  // Must never leak into a loaded result.
  d.previous_install_dirs = {"/from/the/defaults"};
  return d;
}

// The URL is compared with default_api_url() and also checked for its scheme and its path ending,
// so a change of the built-in value that breaks either one still fails here.
TEST(SettingsDefaults, AreTheBuiltInUrlLiveAndTheGameFolderUnderLocalData) {
  const auto d = default_settings("/home/u/.local/share");
  EXPECT_EQ(d.api_url, default_api_url());
  EXPECT_TRUE(d.api_url.starts_with("https://")) << d.api_url;
  EXPECT_TRUE(d.api_url.ends_with("/api/v1")) << d.api_url;
  EXPECT_EQ(d.channel, "live");
  EXPECT_EQ(d.install_dir, fs::path("/home/u/.local/share/Zembrithal/Game"));
  EXPECT_TRUE(d.previous_install_dirs.empty());
}

// Each file text, whether the reader accepts it, and the settings it loads
// as over sample_defaults().
TEST_F(SettingsTest, FileTextsLoadAsTheirValuesOrAsTheDefaults) {
  // What a load gives when the file adds nothing: the sample defaults with an empty list of
  // previous folders.
  const Settings base = [] {
    auto s = sample_defaults();
    s.previous_install_dirs.clear();
    return s;
  }();
  // Applies a change to a copy of base, so that a case spells out just the fields in which its
  // result differs from the defaults.
  auto with = [&](auto change) {
    Settings s = base;
    change(s);
    return s;
  };
  // The fields valid and expected are separate because load_settings gives the same settings for
  // "{}" and for a refused text; only deserialize_stored tells the two apart.
  struct Case {
    const char* label;
    std::string text;
    bool valid;
    Settings expected;
  };
  // Accepted texts come first, refused ones after the blank line. Many refused texts also hold a
  // good "channel":"beta" while base has "live", so a reader that kept the good part of a bad file
  // would fail: one bad value discards the whole file.
  const std::vector<Case> cases = {
      {"empty object", "{}", true, base},
      {"channel only", R"({"channel":"beta"})", true, with([](Settings& s) { s.channel = "beta"; })},
      {"null means default", R"({"api_url":null,"channel":null,"install_dir":null})", true, base},
      {"all four, escapes decoded",
       R"({"api_url":"https://a.test/x","channel":"ptr","install_dir":"/g/J\u00f6rg \"x\"","previous_install_dirs":["/old/a","C:\\b"]})",
       true, with([](Settings& s) {
         s.api_url = "https://a.test/x";
         s.channel = "ptr";
         s.install_dir = "/g/J\xC3\xB6rg \"x\"";
         s.previous_install_dirs = {"/old/a", "C:\\b"};
       })},
      {"empty strings are values", R"({"install_dir":"","channel":""})", true, with([](Settings& s) {
         // An empty string replaces the default, unlike null, which keeps it.
         s.install_dir = "";
         s.channel = "";
       })},
      {"values kept untrimmed", R"({"channel":" beta "})", true, with([](Settings& s) { s.channel = " beta "; })},
      {"unknown and differently cased keys skipped", R"({"theme":{"x":[1,{"y":null}]},"Channel":"c","API_URL":5})",
       true, base},
      {"key matched after unescaping", R"({"chan\u006eel":"beta"})", true, with([](Settings& s) { s.channel = "beta"; })},
      {"empty list", R"({"previous_install_dirs":[]})", true, base},
      {"white space around", " \t\r\n{\"channel\" : \"beta\"}\n\n \t\r", true,
       with([](Settings& s) { s.channel = "beta"; })},
      {"array form, three", R"(["https://a.test", null, "/d"])", true, with([](Settings& s) {
         // In the array form the position names the field: api_url, channel, install_dir, then the
         // previous folders. Here the null in second place leaves channel at "live", and the
         // missing fourth element gives an empty list.
         s.api_url = "https://a.test";
         s.install_dir = "/d";
       })},
      {"array form, four", R"([null, "beta", null, ["/x", "/y"]])", true, with([](Settings& s) {
         // The nulls in first and third place keep the default URL and game folder. Three or four
         // elements are accepted; two or five are refused further down.
         s.channel = "beta";
         s.previous_install_dirs = {"/x", "/y"};
       })},
      // Skipped members need only be well-formed.
      {"skipped numbers beyond double range", R"({"zoom":1e400,"shrink":[-1e400],"channel":"beta"})", true,
       with([](Settings& s) { s.channel = "beta"; })},
      {"skipped lone surrogate escapes", R"({"name":"\udc00 \ud800x","tags":{"\ud800":1},"channel":"beta"})", true,
       with([](Settings& s) { s.channel = "beta"; })},
      {"skipped nesting of any depth",
       R"({"layout":)" + std::string(5000, '[') + "{}" + std::string(5000, ']') + R"(,"channel":"beta"})", true,
       with([](Settings& s) { s.channel = "beta"; })},

      {"empty file", "", false, base},
      {"only white space", "  \n", false, base},
      {"number for a text", R"({"channel":5})", false, base},
      {"boolean for a text", R"({"api_url":true})", false, base},
      {"object for a text", R"({"install_dir":{}})", false, base},
      {"null list", R"({"channel":"beta","previous_install_dirs":null})", false, base},
      {"string for the list", R"({"previous_install_dirs":"/a"})", false, base},
      {"number in the list", R"({"channel":"beta","previous_install_dirs":["/a",1]})", false, base},
      {"repeated key", R"({"channel":"a","install_dir":"/x","channel":"b"})", false, base},
      {"repeated key, same value", R"({"channel":"a","channel":"a"})", false, base},
      {"repeated through an escape", R"({"channel":"a","chan\u006eel":"a"})", false, base},
      {"trailing byte", R"({"channel":"beta"} x)", false, base},
      {"second value", R"({"channel":"beta"}{})", false, base},
      {"byte-order mark", "\xEF\xBB\xBF{\"channel\":\"beta\"}", false, base},
      {"form feed is not JSON white space", "{\"channel\":\"beta\"}\f", false, base},
      {"raw control character", "{\"channel\":\"be\x01ta\"}", false, base},
      {"invalid UTF-8 in a value", "{\"install_dir\":\"/g/\xFF\"}", false, base},
      {"invalid UTF-8 in a skipped key", "{\"th\xFF\":1,\"channel\":\"beta\"}", false, base},
      {"invalid UTF-8 in a skipped value", "{\"theme\":\"\xC3\",\"channel\":\"beta\"}", false, base},
      {"lone surrogate escape", R"({"channel":"\ud800"})", false, base},
      {"number beyond double range for a read key", R"({"channel":"beta","previous_install_dirs":[1e400]})", false,
       base},
      {"skipped value of bad form", R"({"zoom":1.e5,"channel":"beta"})", false, base},
      {"skipped nesting left open", R"({"layout":)" + std::string(100000, '['), false, base},
      {"trailing comma", R"({"channel":"beta",})", false, base},
      {"cut short", R"({"channel":"beta")", false, base},
      {"array form, two", R"([null, null])", false, base},
      {"array form, five", R"([null, null, null, [], null])", false, base},
      {"array form, wrong type", R"([null, 1, null])", false, base},
      {"a bare string", R"("beta")", false, base},
      {"null document", "null", false, base},
  };
  const auto file = dir_ / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The parser is asked directly first, then the same text goes through a file, so a wrong
    // verdict can be told from a wrong merge with the defaults.
    EXPECT_EQ(deserialize_stored(c.text).has_value(), c.valid);
    write_file(file, c.text);
    EXPECT_EQ(load_settings(file, sample_defaults()), c.expected);
  }
}

// Each path here fails in a different way, yet all must end in the same result, with no error
// reaching the caller and no waiting.
TEST_F(SettingsTest, AFileThatCannotBeReadLoadsAsTheDefaultsWithoutPreviousFolders) {
  auto expected = sample_defaults();
  expected.previous_install_dirs.clear();

  EXPECT_EQ(load_settings(dir_ / "missing.json", sample_defaults()), expected);
  // On Linux a folder can be opened for reading and only the read itself fails, so this reaches a
  // later step than the missing file does.
  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(load_settings(dir_ / "folder.json", sample_defaults()), expected);
  // A pipe with no writer must not stall the start.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes, so a plain open would hang
  // the test here instead of failing it.
  EXPECT_EQ(load_settings(dir_ / "pipe.json", sample_defaults()), expected);
  write_file(dir_ / "file", "x");
  // The parent is a regular file, so the lookup ends with "not a directory" and not with "no such
  // file".
  EXPECT_EQ(load_settings(dir_ / "file" / "settings.json", sample_defaults()), expected);
  // Endless or huge: never read into memory.
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  // /dev/zero reports a size of 0 and never reaches an end, so a check of the reported size alone
  // would not stop the read.
  EXPECT_EQ(load_settings(dir_ / "zero.json", sample_defaults()), expected);
  write_file(dir_ / "sparse.json", "");
  // 8 << 30 is 8 GiB. Growing the file by truncate leaves a hole, so it takes next to no disk
  // space while its reported size is far beyond the cap.
  ASSERT_EQ(::truncate((dir_ / "sparse.json").c_str(), off_t{8} << 30), 0);
  EXPECT_EQ(load_settings(dir_ / "sparse.json", sample_defaults()), expected);
}

// A valid file is read up to the cap and not at all beyond it.
TEST_F(SettingsTest, AFileLargerThanTheCapCountsAsUnreadable) {
  // The padding goes inside a string of a skipped key, so the text is valid JSON at both sizes and
  // only the size can decide the outcome.
  const std::string head = R"({"channel":"beta","notes":")";
  const std::string tail = R"("})";
  struct Case {
    std::size_t size;
    std::string channel;
  } cases[] = {{kMaxSettingsFileSize, "beta"}, {kMaxSettingsFileSize + 1, "live"}};
  for (const auto& c : cases) {
    // The head has 27 bytes and the tail 2, so the padding is the wanted size less 29 and the file
    // is exactly c.size bytes long. At the cap "beta" is read; one byte more and the default
    // "live" comes back.
    write_file(dir_ / "settings.json", head + std::string(c.size - head.size() - tail.size(), ' ') + tail);
    EXPECT_EQ(load_settings(dir_ / "settings.json", sample_defaults()).channel, c.channel) << c.size;
  }
}

// A file too large to be read may still be the player's settings: a save
// leaves it, and the file a link names, as they are.
TEST_F(SettingsTest, ASaveNeverReplacesAFileTooLargeToBeRead) {
  const auto file = dir_ / "settings.json";
  const auto real = dir_ / "real.json";
  const Settings s{"https://a.test", "beta", "/g", {}};
  // The save has to measure the file that a link leads to, not the link itself, so both ways of
  // reaching the large file are tried.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "through a link" : "the file itself");
    fs::remove(file);
    fs::remove(real);
    // The entry that really holds the bytes; with a link, file is only the name that leads to it.
    const fs::path large = linked ? real : file;
    write_file(large, "");
    // One byte over the cap, made as a hole, so that no 128 MiB have to be written.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kMaxSettingsFileSize + 1)), 0);
    if (linked) fs::create_symlink(real, file);

    const auto r = save_settings_file(s, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the settings file is larger than 128 MiB; it is kept as it is");
    EXPECT_EQ(fs::file_size(large), kMaxSettingsFileSize + 1);
    EXPECT_EQ(fs::is_symlink(file), linked);
    // The exact set of names is compared, so a temporary file under any name would be noticed.
    const std::set<std::string> names =
        linked ? std::set<std::string>{"real.json", "settings.json"} : std::set<std::string>{"settings.json"};
    EXPECT_EQ(names_in(dir_), names) << "no temporary file left";
  }
}

TEST_F(SettingsTest, AFileIsReadThroughALink) {
  write_file(dir_ / "real.json", R"({"channel":"beta"})");
  fs::create_symlink(dir_ / "real.json", dir_ / "settings.json");
  EXPECT_EQ(load_settings(dir_ / "settings.json", sample_defaults()).channel, "beta");
}

// Fixes the format on disk: two spaces of indent, keys in a set order, an empty list as [] on one
// line and no line break after the closing brace.
TEST_F(SettingsTest, TheFileIsWrittenByteForByte) {
  const Settings none{"https://accounts.test/api/v1", "live", "/home/u/.local/share/Zembrithal/Game", {}};
  Settings two = none;
  two.previous_install_dirs = {"/mnt/a", "/mnt/b"};
  const Settings escapes{"https://a.test/\"q\"", "a\\b\n\t\r\b\f\x01\x1f\x7f", "C:\\Games\\Zem", {"/x\"y"}};
  const Settings non_ascii{"https://a.test", "live", "/home/j\xC3\xB6rg/\xE6\xB8\xB8\xE6\x88\xB2",
                           {"/\xF0\x9F\x8E\xAE"}};
  struct Case {
    const char* label;
    Settings settings;
    std::string bytes;
  };
  const Case cases[] = {
      {"no folders", none,
       "{\n"
       "  \"api_url\": \"https://accounts.test/api/v1\",\n"
       "  \"channel\": \"live\",\n"
       "  \"install_dir\": \"/home/u/.local/share/Zembrithal/Game\",\n"
       "  \"previous_install_dirs\": []\n"
       "}"},
      {"two folders", two,
       "{\n"
       "  \"api_url\": \"https://accounts.test/api/v1\",\n"
       "  \"channel\": \"live\",\n"
       "  \"install_dir\": \"/home/u/.local/share/Zembrithal/Game\",\n"
       "  \"previous_install_dirs\": [\n"
       "    \"/mnt/a\",\n"
       "    \"/mnt/b\"\n"
       "  ]\n"
       "}"},
      {"escapes", escapes,
       "{\n"
       "  \"api_url\": \"https://a.test/\\\"q\\\"\",\n"
       "  \"channel\": \"a\\\\b\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\",\n"
       "  \"install_dir\": \"C:\\\\Games\\\\Zem\",\n"
       "  \"previous_install_dirs\": [\n"
       "    \"/x\\\"y\"\n"
       "  ]\n"
       "}"},
      {"non-ASCII unescaped", non_ascii,
       "{\n"
       "  \"api_url\": \"https://a.test\",\n"
       "  \"channel\": \"live\",\n"
       "  \"install_dir\": \"/home/j\xC3\xB6rg/\xE6\xB8\xB8\xE6\x88\xB2\",\n"
       "  \"previous_install_dirs\": [\n"
       "    \"/\xF0\x9F\x8E\xAE\"\n"
       "  ]\n"
       "}"},
  };
  const auto file = dir_ / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one file, so each save after the first also replaces the one before it.
    ASSERT_TRUE(save_settings_file(c.settings, file));
    EXPECT_EQ(read_file(file), c.bytes);
    // What is written reads back as the same settings.
    EXPECT_EQ(load_settings(file, sample_defaults()), c.settings);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
  }
}

TEST_F(SettingsTest, SavingCreatesTheMissingFoldersAndReplacesALongerFile) {
  // Neither "config" nor the folder below it exists yet, so the save has to create two levels.
  const auto file = dir_ / "config" / "net.zembrithal.launcher" / "settings.json";
  const Settings s{"https://a.test", "live", "/g", {}};
  ASSERT_TRUE(save_settings_file(s, file));
  EXPECT_EQ(load_settings(file, sample_defaults()), s);

  Settings longer = s;
  // Makes the file more than 500 bytes longer than the one saved next. Writing over it in place
  // without cutting it would leave old bytes after the closing brace.
  longer.previous_install_dirs = {std::string(500, 'x'), "/y"};
  ASSERT_TRUE(save_settings_file(longer, file));
  ASSERT_TRUE(save_settings_file(s, file));
  // Nothing of the longer file is left behind the new end.
  EXPECT_EQ(read_file(file).back(), '}');
  EXPECT_EQ(load_settings(file, sample_defaults()), s);
}

// Whatever stands beside the file under the old fixed temporary name, or
// any other, neither blocks a save nor is followed or touched by it.
TEST_F(SettingsTest, EntriesLeftBesideTheFileNeitherBlockNorRedirectASave) {
  const auto file = dir_ / "settings.json";
  const auto left = dir_ / "settings.json.tmp";
  // Lies outside the save's business: a save that wrote through one of the planted links would
  // change "target" or create "new" in here.
  const auto outside = dir_ / "outside";
  fs::create_directory(outside);
  write_file(outside / "target", "keep me");
  const Settings s{"https://a.test", "beta", "/g", {}};

  // Each plant puts a different kind of entry under the name settings.json.tmp. The dangling link
  // would let a careless open create its target, and the pipe would make one block.
  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"a stale file", [&] { write_file(left, std::string(4096, 'z')); }},
      {"a link to a file", [&] { fs::create_symlink(outside / "target", left); }},
      {"a dangling link", [&] { fs::create_symlink(outside / "new", left); }},
      {"a folder", [&] { fs::create_directories(left / "inside"); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(left.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(file);
    // remove_all is needed because the folder case leaves an entry inside; for a link it removes
    // the link and not what it names.
    fs::remove_all(left);
    c.plant();
    // symlink_status looks at the entry itself, so a link is recorded as a link and the later
    // comparison notices if it was replaced by a file.
    const auto planted = fs::symlink_status(left).type();
    ASSERT_TRUE(save_settings_file(s, file));
    EXPECT_EQ(load_settings(file, sample_defaults()), s);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"outside", "settings.json", "settings.json.tmp"}));
    EXPECT_EQ(fs::symlink_status(left).type(), planted) << "left as it was";
    EXPECT_EQ(read_file(outside / "target"), "keep me");
    // Only "target" may be here; a "new" would mean that the dangling link was followed.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"target"});
  }
}

// A settings file reached through links is replaced where it lies, beside
// its own folder's entries, and keeps its mode; the links stay links.
TEST_F(SettingsTest, TheFileALinkNamesIsReplacedAndKeepsItsMode) {
  const auto file = dir_ / "settings.json";
  const auto dotfiles = dir_ / "dotfiles";
  const auto real = dotfiles / "launcher.json";
  const Settings old_settings{"https://a.test", "live", "/old", {"/older"}};
  const Settings new_settings{"https://a.test", "beta", "/new", {}};
  struct Case {
    const char* label;
    std::function<void()> plant;
    mode_t mode;
  } cases[] = {
      {"a relative link", [&] { fs::create_symlink("dotfiles/launcher.json", file); }, 0600},
      {"an absolute link", [&] { fs::create_symlink(real, file); }, 0640},
      {"a chain of links",
       [&] {
         // A relative link is resolved from the folder it lies in, so this one leads to
         // dotfiles/launcher.json although settings.json is one level up.
         fs::create_symlink("launcher.json", dotfiles / "current.json");
         fs::create_symlink(dotfiles / "current.json", file);
       },
       0600},
      {"no link", [] {}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dotfiles);
    fs::remove(file);
    fs::create_directory(dotfiles);
    c.plant();
    // The links are planted before their target exists. is_symlink looks at the link itself and so
    // answers rightly while it still dangles; write_file then creates the target.
    const fs::path target = fs::is_symlink(file) ? real : file;
    write_file(target, "{}");
    // chmod is not subject to the umask, so the file has exactly the mode of the case, whatever
    // umask the test runs under.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    // Taken after the target is written, so a save that only replaces must leave both sets
    // unchanged.
    const std::set<std::string> before_here = names_in(dir_), before_there = names_in(dotfiles);

    ASSERT_TRUE(save_settings_file(old_settings, file));
    // The second save shows that the first left links and mode in a state from which saving works
    // again.
    ASSERT_TRUE(save_settings_file(new_settings, file));
    // Reads the target by its own path, not through the link, to show that the new bytes landed
    // there.
    EXPECT_EQ(load_settings(target, sample_defaults()), new_settings);
    EXPECT_EQ(fs::is_symlink(file), target != file);
    struct stat st {};
    // lstat does not follow links, so this proves that the target is a regular file and was not
    // itself turned into a link.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(names_in(dir_), before_here) << "no temporary file left";
    EXPECT_EQ(names_in(dotfiles), before_there);
  }
}

// What the launcher writes it must be able to read back and save again: a
// file its owner may not both read and write is replaced by one of the
// usual mode; any other keeps its mode.
TEST_F(SettingsTest, AReplacementIsAlwaysReadableAndWritableByItsOwner) {
  const auto file = dir_ / "settings.json";
  const Settings s{"https://a.test", "beta", "/g", {}};
  // The owner's bits alone decide. 0400 and 0500 lack writing and 0200 lacks reading, so they
  // become 0644; 0066 gives others access but the owner none, so it does too. 0600 and 0700 have
  // both and stay.
  struct Case {
    mode_t before;
    mode_t after;
  } cases[] = {
      {0000, 0644}, {0400, 0644}, {0200, 0644}, {0444, 0644}, {0066, 0644}, {0500, 0644},
      {0600, 0600}, {0640, 0640}, {0604, 0604}, {0660, 0660}, {0700, 0700}, {0666, 0666},
  };
  // With a fixed umask the usual mode is a known 0644. It also shows that a kept mode is not
  // masked: 0660 and 0666 must survive, though 022 would clear their write bits for group and
  // others.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.before));
    fs::remove(file);
    write_file(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_TRUE(save_settings_file(s, file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Compared as octal text, so that a failure prints 0644 and not 420.
    EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 07777), fmt::format("{:04o}", c.after));
  }
  ::umask(old_mask);
}

// A save killed before its rename left its temporary file; the next save
// removes the files of that pattern, and nothing else: not a link (nor what
// it names), not a folder, not another file's, not one a running save holds.
TEST_F(SettingsTest, TheNextSaveRemovesWhatKilledSavesLeft) {
  const auto file = dir_ / "settings.json";
  const auto outside = dir_ / "outside";
  write_file(outside, "keep me");
  // The pattern is the settings file's own name, a dot, 16 lower-case hex digits and ".tmp".
  const std::set<std::string> left = {"settings.json.0123456789abcdef.tmp", "settings.json.ffffffffffffffff.tmp"};
  // Near misses, each off in one way: upper-case digits, 15 digits, 17 digits, a longer ending, a
  // "g" among the digits, no digits, another file's name, and a letter before the name.
  const std::set<std::string> others = {
      "settings.json.0123456789ABCDEF.tmp", "settings.json.0123456789abcde.tmp", "settings.json.0123456789abcdef0.tmp",
      "settings.json.0123456789abcdef.tmpx", "settings.json.0123456789abcdeg.tmp", "settings.json.tmp",
      "launcher.json.0123456789abcdef.tmp", "xsettings.json.0123456789abcdef.tmp"};
  for (const auto& name : left) write_file(dir_ / name, std::string(4096, 'z'));
  for (const auto& name : others) write_file(dir_ / name, "not ours");
  // The link and the folder have names that match the pattern exactly, so only their type can save
  // them from removal.
  fs::create_symlink(outside, dir_ / "settings.json.1111111111111111.tmp");
  fs::create_directory(dir_ / "settings.json.2222222222222222.tmp");
  // Another launcher is writing this one right now.
  const auto held = dir_ / "settings.json.3333333333333333.tmp";
  write_file(held, "being written");
  common::UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // A flock lock belongs to the opened file, not to the process. A save in this same process that
  // opens the file anew therefore meets the lock just as another launcher would.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  const Settings s{"https://a.test", "beta", "/g", {"/old"}};
  ASSERT_TRUE(save_settings_file(s, file));
  // The two names in left are absent from the expected set: they are the only entries that the
  // save may remove.
  std::set<std::string> expected = others;
  expected.insert({"outside", "settings.json", "settings.json.1111111111111111.tmp",
                   "settings.json.2222222222222222.tmp", "settings.json.3333333333333333.tmp"});
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_EQ(load_settings(file, sample_defaults()), s);
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_EQ(read_file(held), "being written");

  // Once its writer is gone, it is a left-over like the others.
  writer.reset();
  // Closing the descriptor dropped the lock, so the same file that survived the first save is
  // removed by this one.
  ASSERT_TRUE(save_settings_file(s, file));
  EXPECT_FALSE(fs::exists(held));
}

// A link that ends in anything but a file is our own entry to replace; what
// it pointed at is never touched. A new file gets the usual mode.
TEST_F(SettingsTest, ALinkToANonFileIsReplacedByTheFile) {
  const auto file = dir_ / "settings.json";
  const Settings s{"https://a.test", "beta", "/g", {}};
  // A device of the test's own, so a faulty save cannot replace the
  // machine's /dev/null.
  const auto device = dir_ / "null";
  // Making a device node needs the CAP_MKNOD privilege; without it the test stops here with the
  // system's error text.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
  fs::create_symlink(device, file);
  ASSERT_TRUE(save_settings_file(s, file));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(load_settings(file, sample_defaults()), s);
  EXPECT_TRUE(fs::is_character_file(device));

  // 027 clears writing for the group and all access for others, so the new file must be 0640 and
  // not the 0644 that 022 gives. This shows that the mode of a new file follows the umask.
  const mode_t old_mask = ::umask(027);
  fs::remove(file);
  // The result is kept and checked only after the umask is back: a failing ASSERT returns at once
  // and would leave the changed umask to the tests that follow.
  const auto saved = save_settings_file(s, file);
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsTest, AFailedWriteLeavesTheOldFileAsItWas) {
  const auto folder = dir_ / "net.zembrithal.launcher";
  const auto file = folder / "settings.json";
  const Settings old_settings{"https://a.test", "live", "/old", {"/older"}};
  const Settings new_settings{"https://a.test", "beta", "/new", {}};
  ASSERT_TRUE(save_settings_file(old_settings, file));
  const std::string old_bytes = read_file(file);

  // The write itself fails: the file may grow no larger than 8 bytes.
  {
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Growing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead, which is the error the save must report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // No assertion stands between this call and the restoring of limit and handler, since an early
    // return would keep every file the process writes at 8 bytes.
    auto r = save_settings_file(new_settings, file);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), common::os_error_text(EFBIG));
    EXPECT_EQ(read_file(file), old_bytes);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"}) << "the temporary file is removed";
  }
  zb::Result<void, std::string> r;

  // A path that is no text: nothing is written.
  Settings bad = new_settings;
  // The byte FF occurs nowhere in valid UTF-8. It is in the second folder, so checking only the
  // first entry would not find it.
  bad.previous_install_dirs = {"/ok", "/g/\xFF"};
  r = save_settings_file(bad, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInvalidUtf8Path);
  bad = new_settings;
  // C3 starts a two-byte character whose second byte is missing.
  bad.install_dir = "/g/\xC3";
  r = save_settings_file(bad, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInvalidUtf8Path);
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});

  // The folder may not be changed.
  if (!make_immutable(folder)) GTEST_SKIP() << "chattr +i is not available here";
  // An immutable folder refuses new entries and renames even for root, which mode bits would not
  // do. This part comes last, so where the flag is not available the checks above have already
  // run.
  r = save_settings_file(new_settings, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::os_error_text(EPERM));
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsTest, AFolderThatCannotBeMadeIsTheError) {
  // A regular file stands where a parent folder is needed, so creating "launcher" below it must
  // fail, and the file must not be replaced to make room.
  write_file(dir_ / "config", "a file");
  auto r = save_settings_file(Settings{"u", "live", "/g", {}}, dir_ / "config" / "launcher" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::os_error_text(ENOTDIR));
  // Spells the text out in addition to the helper's result, so that a change in the helper's
  // wording is noticed too.
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir_ / "config"), "a file");
}

TEST(SettingsPageForm, IsCompactAndAppendedAsTheNextValue) {
  const Settings s{"https://a.test/api/v1", "live", "/home/j\xC3\xB6rg/Game", {"/a\\b", "/c"}};
  common::json::Writer out;
  // The writer is left inside an open object after a key, so serialize_settings has to add exactly
  // one value and leave the writer ready for the next key.
  out.begin_object().key("settings");
  ASSERT_TRUE(serialize_settings(s, out));
  out.key("patching").boolean(false).end_object();
  // The page form has no white space and adds previous_install_dir_count, which the stored file
  // does not have. The literal is split because a raw string would not decode \xC3\xB6.
  EXPECT_EQ(out.text(),
            R"({"settings":{"api_url":"https://a.test/api/v1","channel":"live","install_dir":"/home/j)"
            "\xC3\xB6"
            R"(rg/Game","previous_install_dirs":["/a\\b","/c"],"previous_install_dir_count":2},"patching":false})");

  common::json::Writer empty;
  ASSERT_TRUE(serialize_settings(Settings{"u", "c", "", {}}, empty));
  EXPECT_EQ(empty.text(),
            R"({"api_url":"u","channel":"c","install_dir":"","previous_install_dirs":[],)"
            R"("previous_install_dir_count":0})");
}

// However many folders the settings remember, the page gets the first few
// and their count.
TEST(SettingsPageForm, ListsTheFirstPreviousFoldersAndCountsAll) {
  // Tries the limit itself, where nothing is left out, one more, where the last folder is dropped,
  // and a very long list.
  for (const std::size_t count : {kPreviousDirsShown, kPreviousDirsShown + 1, std::size_t{150'000}}) {
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < count; ++i) dirs.push_back("/old/" + std::to_string(i));
    common::json::Writer out;
    ASSERT_TRUE(serialize_settings(Settings{"u", "c", "/g", FolderList(dirs)}, out));
    std::string listed;
    // Builds the quoted, comma-separated start of the list, such as "/old/0","/old/1". Each count
    // is at least kPreviousDirsShown, so dirs[i] stays in range.
    for (std::size_t i = 0; i < kPreviousDirsShown; ++i) listed += (i > 0 ? ",\"" : "\"") + dirs[i] + "\"";
    EXPECT_EQ(out.text(), R"({"api_url":"u","channel":"c","install_dir":"/g","previous_install_dirs":[)" + listed +
                              R"(],"previous_install_dir_count":)" + std::to_string(count) + "}")
        << count;
  }
}

TEST(SettingsPageForm, APathThatIsNoTextFailsAndWritesNothing) {
  // The bad text is once the game folder and once the second previous folder. ED A0 80 is a
  // surrogate written in UTF-8 style, which is not valid UTF-8 although the bytes have the right
  // shape.
  for (const Settings& s : {Settings{"u", "c", "/g/\xFF", {}}, Settings{"u", "c", "/g", {"/ok", "/\xED\xA0\x80"}}}) {
    common::json::Writer out;
    const auto r = serialize_settings(s, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
    // The URL and the channel before the bad path are fine, so an empty output shows that nothing
    // is written ahead of the failure.
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace zb::app
