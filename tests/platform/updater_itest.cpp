// The self-update facility against the update host of testing/: release
// descriptions, packages signed with the real minisign tool, and the install
// run by a program of its own that plays the running launcher.
#include "platform/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/minisign.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/update_release.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"

namespace zb::platform {
namespace {

namespace fs = std::filesystem;
using common::MinisignError;

// Exercises the updater against a suite-wide local host that serves a release description and
// signed packages. The fixture publishes the packages once; each test then rewrites the
// description or sets a fault, and calls check, download or verify in its own process. Install
// replaces and restarts the calling program, so it is tested through a separate runner copied into
// a folder per case, judged by its exit status, its standard error and what is left in that
// folder. The host, the key and the published packages are static state shared by the tests, so a
// test must publish the description it needs before it calls check.
constexpr std::string_view kUserAgent = testing::kLauncherUserAgent;
// Adds its arguments to a file beside itself, so a test sees that it was started, how and how often.
constexpr std::string_view kNewLauncher = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.started\"\n";
// Any bytes other than kNewLauncher will do: they give a genuine signature that does not fit the
// offered package, and stand in for an installed executable that must stay as it is.
constexpr std::string_view kOtherBytes = "#!/bin/sh\nexit 0\n";

// Expected texts come from the same table as the actual ones, so the tests pin which error is
// reported and not its wording.
std::string minisign_text(MinisignError e) { return std::string(common::error_text(e)); }

// The fixture's name hides the class under test inside this unnamed namespace, which is why the
// code below spells that one platform::Updater.
class Updater : public testing::UpdateHostSuite {
 protected:
  static void SetUpTestSuite() {
    start_host("updater", kNewLauncher);
    // A fatal assertion inside start_host only leaves that function. Without this check the
    // publishing below would go on to dereference a server that may not exist.
    if (HasFatalFailure()) return;
    auto unrelated = testing::publish_package(*server_, key_, "unrelated", kOtherBytes);
    ASSERT_TRUE(unrelated) << unrelated.error();
    unrelated_ = *unrelated;
    // Signs the same bytes as the good package, so a refusal can only come from the kind of
    // signature.
    auto legacy = testing::publish_package(*server_, key_, "launcher-legacy", kNewLauncher,
                                           testing::SignatureKind::legacy);
    ASSERT_TRUE(legacy) << legacy.error();
    legacy_ = *legacy;
  }

  // Runs as 0.5.5 unless told otherwise; the tests therefore offer 0.6.0 for an update and 0.5.5
  // for none.
  static SelfUpdateConfig config(std::string running = "0.5.5") {
    return host_config(std::move(running), std::string(kUserAgent));
  }
  // Throws where create fails, because googletest's fatal assertions need a function returning
  // void. The exception still fails the test that called it.
  static platform::Updater updater(const SelfUpdateConfig& c = config()) {
    auto made = platform::Updater::create(c);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  static void offer(std::string_view version, const testing::PublishedPackage& package,
                    const std::optional<std::string>& notes = std::nullopt) {
    offer_package(version, notes, package);
  }

  struct InstallCase {
    const char* name;
    // Called just before the runner starts, so it decides what that run finds on the host.
    std::function<void()> publish;
    int exit_status;
    // Also used with exit status 0 when the runner reports a refused second install. Empty means
    // that standard error must be empty too.
    std::string error;  // how the runner's standard error ends, for a failed step
    // Starts the runner through a symbolic link, which has to be a link still after the run.
    bool through_link = false;
    bool read_only_folder = false;
    std::string mode = "";  // the runner's
    // Every flock of the runner fails with ENOLCK, as on an NFS home
    // without a lock daemon.
    bool locks_fail = false;
  };

  // The runner, under a filter that fails its locks when asked.
  static zb::Result<testing::ProgramRun, std::string> run_runner(const fs::path& start,
                                                                 const std::vector<std::string>& args,
                                                                 bool locks_fail) {
    if (!locks_fail) return testing::run_program(start, args, std::chrono::seconds(60));
    // The filter is set in a child so that the test process keeps working locks. Only text comes
    // back from there, so the exit status and the standard error are packed into one string, the
    // status on the first line.
    const std::string text = testing::in_child([&]() -> std::string {
      if (!testing::fail_flock_with(ENOLCK)) return "no filter";
      auto ran = testing::run_program(start, args, std::chrono::seconds(60));
      return ran ? fmt::format("{}\n{}", ran->exit_status, ran->err) : "no run: " + ran.error();
    });
    const auto line_end = text.find('\n');
    // Text without a line break is one of the child's own failure messages, such as "no filter". A
    // finished run has at least the break after its status: "0\n" is status 0 with nothing on
    // standard error.
    if (line_end == std::string::npos) return std::unexpected(text);
    // The middle member stays empty because run_install looks only at the exit status and the
    // standard error.
    return testing::ProgramRun{std::stoi(text.substr(0, line_end)), "", text.substr(line_end + 1)};
  }

  // The runner in a folder of its own, started as the running launcher.
  static void run_install(const InstallCase& c) {
    SCOPED_TRACE(c.name);
    // A folder for each case lets the listings below demand an exact set of names, so the case
    // names must be unique and usable as file names.
    const fs::path dir = root_ / "install" / c.name;
    const fs::path bin = dir / "bin";
    const fs::path exe = bin / "zembrithal-launcher";
    fs::create_directories(bin);
    fs::copy_file(ZB_UPDATER_RUNNER, exe);
    // Read before the run, as the reference for the cases in which the executable must not change.
    const std::string runner_bytes = testing::read_file(exe);
    fs::path start = exe;
    if (c.through_link) {
      fs::create_directories(dir / "links");
      start = dir / "links" / "launcher";
      fs::create_symlink(exe, start);
    }
    // This must come after the copy, since nothing can be created in an immutable folder.
    // Permission bits would not do: root is not bound by them, and they would give "Permission
    // denied" instead of the expected "Operation not permitted".
    if (c.read_only_folder && !testing::set_immutable(bin, true)) {
      std::fprintf(stderr, "%s: skipped, no immutable folders on this file system\n", c.name);
      return;
    }
    c.publish();
    // The order is the runner's command line: endpoint, key, running version and, if there is one,
    // the mode. The same list is later compared with what the new launcher was started with.
    std::vector<std::string> args{testing::description_url(*server_), key_.pubkey, "0.5.5"};
    if (!c.mode.empty()) args.push_back(c.mode);
    const auto ran = run_runner(start, args, c.locks_fail);
    // Lifted before the first assertion, because a failing ASSERT returns at once and would leave
    // a folder that cannot be deleted.
    if (c.read_only_folder) testing::set_immutable(bin, false);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_status, c.exit_status) << ran->err;
    if (c.exit_status == 0) {
      // Replaced in place, runnable, and started with the running one's arguments.
      EXPECT_TRUE(testing::read_file(exe) == kNewLauncher) << "the executable was not replaced";
      // lstat does not follow links, so the check for a regular file would fail if the executable
      // had been replaced by a link.
      struct stat st{};
      ASSERT_EQ(::lstat(exe.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      // The new launcher appends one line per argument, so equality also proves a single start: a
      // second one would double the lines. The file is expected in bin even when the runner came
      // through a link, because the script names it after the path it was started by.
      EXPECT_EQ(testing::read_file(bin / "zembrithal-launcher.started"), fmt::format("{}\n", fmt::join(args, "\n")));
      // The exact set shows that no temporary file remains, nor the copy made in the
      // "replaced-first" mode.
      EXPECT_EQ(testing::names_in(bin), (std::set<std::string>{"zembrithal-launcher", "zembrithal-launcher.started"}));
      // Only the end is compared, so a message may carry a prefix in front of the expected text.
      EXPECT_TRUE(c.error.empty() ? ran->err.empty() : ran->err.ends_with(c.error + "\n")) << ran->err;
    } else {
      EXPECT_TRUE(c.error.empty() ? ran->err.empty() : ran->err.ends_with(c.error + "\n")) << ran->err;
      // Nothing written: the very same file, alone in its folder.
      EXPECT_TRUE(testing::read_file(exe) == runner_bytes) << "the executable changed";
      // The missing ".started" file also shows that the new launcher was not run.
      EXPECT_EQ(testing::names_in(bin), (std::set<std::string>{"zembrithal-launcher"}));
    }
    // The update has to replace the file behind the link and leave the link alone.
    if (c.through_link) {
      EXPECT_TRUE(fs::is_symlink(start));
    }
  }

  static inline testing::PublishedPackage unrelated_, legacy_;
};

TEST_F(Updater, CheckOffersOnlyANewerRelease) {
  struct Case {
    const char* announced;
    const char* running;
    std::optional<std::string> notes;
    bool offered;
  };
  // The pairs of 0.5.9 and 0.5.10 rule out comparison as text, where "0.5.10" would sort before
  // "0.5.9".
  const std::vector<Case> cases = {
      {"0.5.5", "0.5.5", "Same", false},
      {"0.5.4", "0.5.5", std::nullopt, false},
      {"0.5.9", "0.5.10", std::nullopt, false},
      {"0.5.10", "0.5.9", "Ten after nine", true},
      {"0.6.0", "0.5.5", std::nullopt, true},
  };
  for (const auto& c : cases) {
    offer(c.announced, good_, c.notes);
    const auto got = updater(config(c.running)).check();
    // Two layers are checked: the outer result says that the description was fetched and read, the
    // inner optional whether it holds something newer.
    ASSERT_TRUE(got) << c.announced << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.offered) << c.announced << " to " << c.running;
    if (!c.offered) continue;
    EXPECT_EQ((*got)->version, c.announced);
    EXPECT_EQ((*got)->notes, c.notes);
    EXPECT_EQ((*got)->url, good_.url);
  }
  // One GET of the configured address, asking for JSON, with the facility's own user agent.
  const auto seen = server_->requests();
  // Five cases make five requests, so a check costs one request whether or not it ends in an
  // offer.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/launcher/latest.json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
}

// A run that was killed while it wrote leaves its temporary file; the next
// check removes such files of this executable, and nothing else: not a
// link (nor what it names), not another program's, not one being written.
TEST_F(Updater, TheNextCheckRemovesTheTemporaryFilesOfEarlierAttempts) {
  const fs::path dir = root_ / "leftovers";
  const fs::path bin = dir / "bin";
  const fs::path exe = bin / "zembrithal-launcher";
  fs::create_directories(bin);
  testing::write_file(exe, std::string(kOtherBytes));
  testing::write_file(dir / "outside", "not the launcher's");
  // Only the first two names have exactly eight lowercase hex digits after "update-" and may go.
  // The others have seven or nine digits, capitals, another program's name, or characters that are
  // not hex digits.
  for (const char* name : {".zembrithal-launcher.update-0123abcd", ".zembrithal-launcher.update-ffffffff",
                           ".zembrithal-launcher.update-0123abc", ".zembrithal-launcher.update-0123abcde",
                           ".zembrithal-launcher.update-0123ABCD", ".other-launcher.update-0123abcd",
                           ".zembrithal-launcher.update-in-use0"}) {
    testing::write_file(bin / name, "half a launcher");
  }
  fs::create_symlink(dir / "outside", bin / ".zembrithal-launcher.update-11111111");
  // The name fits the pattern, but this is a directory and so has to stay.
  fs::create_directory(bin / ".zembrithal-launcher.update-22222222");
  // Another instance is writing this one right now.
  const fs::path in_use = bin / ".zembrithal-launcher.update-33333333";
  testing::write_file(in_use, "being written");
  // A flock belongs to the open file description, so this lock also holds against a second open in
  // the same process. It lasts until writer is closed at the end of the test, and must be held
  // before check runs.
  common::UniqueFd writer(::open(in_use.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  // Offers the running version, which shows that the clean-up does not depend on finding an
  // update.
  offer("0.5.5", good_);
  SelfUpdateConfig c = config();
  // Directs the clean-up at the prepared folder and the name prefix used there.
  c.executable = exe;
  const auto got = updater(c).check();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(testing::names_in(bin),
            (std::set<std::string>{"zembrithal-launcher", ".zembrithal-launcher.update-0123abc",
                                   ".zembrithal-launcher.update-0123abcde", ".zembrithal-launcher.update-0123ABCD",
                                   ".other-launcher.update-0123abcd", ".zembrithal-launcher.update-in-use0",
                                   ".zembrithal-launcher.update-11111111", ".zembrithal-launcher.update-22222222",
                                   ".zembrithal-launcher.update-33333333"}));
  EXPECT_EQ(testing::read_file(dir / "outside"), "not the launcher's");
  EXPECT_TRUE(testing::read_file(exe) == kOtherBytes);
}

TEST_F(Updater, CheckFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the error text; empty: no release
  };
  // The text is captured by value because the returned function runs later, in the loop, when the
  // parameter is gone.
  const auto with = [](std::string json) { return [json] { testing::write_description(*server_, json); }; };
  const std::string url = good_.url;
  const std::vector<Case> cases = {
      {"no description", [] { fs::remove(testing::release_dir(*server_) / "latest.json"); },
       "Could not fetch a valid release JSON from the remote"},
      {"a server error", [] { server_->set_faults({.status = 503}); },
       "Could not fetch a valid release JSON from the remote"},
      {"nothing published", [] { server_->set_faults({.status = 204}); }, ""},
      {"another platform only",
       with(fmt::format(R"({{"version":"0.6.0","platforms":{{"windows-x86_64":{{"url":"{}","signature":"s"}}}}}})",
                        url)),
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no url", with(R"({"version":"0.6.0","signature":"s"})"), "the `url` field was not set on the updater response"},
      {"no signature", with(fmt::format(R"({{"version":"0.6.0","url":"{}"}})", url)),
       "the `signature` field was not set on the updater response"},
      {"a date that is none",
       with(fmt::format(R"({{"version":"0.6.0","pub_date":"yesterday","url":"{}","signature":"s"}})", url)),
       "invalid value for `pub_date`: expected an RFC 3339 date and time such as 2025-10-14T10:00:00Z"},
      {"not JSON", with("<html>maintenance</html>"),
       "the release JSON could not be read: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Faults stay set until cleared, so the 503 of one case would otherwise hide the cause the
    // next one looks for.
    server_->clear_faults();
    // A valid newer release goes up first and arrange then spoils it, so what arrange does is the
    // only reason for the outcome. For the 204 answer that outcome is success without a release,
    // although 0.6.0 lies on the host.
    offer("0.6.0", good_);
    c.arrange();
    const auto got = updater().check();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }

  auto unreachable = config();
  // Nothing listens on this port, so the connection is refused; 111 is Linux's number for that
  // error. Only the start and the end of the message are compared.
  unreachable.endpoint = fmt::format("https://127.0.0.1:{}/launcher/latest.json", testing::closed_port());
  const auto got = updater(unreachable).check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(fmt::format("error sending request for url ({}): ", unreachable.endpoint)))
      << got.error();
  EXPECT_TRUE(got.error().ends_with("Connection refused (os error 111)")) << got.error();
}

TEST_F(Updater, CreateRefusesAnUnusableConfiguration) {
  auto bad_key = config();
  // Cutting the encoded key short leaves text that no longer decodes to a whole key.
  bad_key.pubkey = key_.pubkey.substr(0, 100);
  auto bad_version = config("0.5");
  auto bad_endpoint = config();
  bad_endpoint.endpoint = "latest.json";
  // Each configuration has one bad field, and create itself must report it, before any check is
  // made.
  for (const auto& [c, want] : std::vector<std::pair<SelfUpdateConfig, std::string>>{
           {bad_key, minisign_text(MinisignError::InvalidEncoding)},
           {bad_version, "the running launcher's version: \"0.5\" is not a semantic version such as 1.2.3"},
           {bad_endpoint, "invalid update endpoint latest.json: relative URL without a base"},
       }) {
    const auto made = platform::Updater::create(c);
    ASSERT_FALSE(made) << want;
    EXPECT_EQ(made.error(), want);
  }
}

TEST_F(Updater, DownloadAsksForThePackageAndHoldsItWhole) {
  const auto u = updater();
  // Built by hand, which shows that download needs only a release and no earlier check on the same
  // updater.
  LauncherRelease release{"0.6.0", std::nullopt, std::nullopt, good_.url, good_.signature_file};
  const auto got = u.download(release);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kNewLauncher);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);

  release.url = server_->url("/launcher/packages/missing");
  const auto missing = u.download(release);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");

  // A transfer cut short is no package.
  server_->set_faults({.cut_after_bytes = 4, .paths = {"/launcher/packages/"}});
  // Back to the existing package, so the failure comes from the transfer ending after 4 bytes and
  // not from the address.
  release.url = good_.url;
  const auto cut = u.download(release);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("request or response body error for url (")) << cut.error();
}

TEST_F(Updater, VerifyAcceptsOnlyTheConfiguredKeysSignatureOfTheseBytes) {
  const std::string good = good_.signature_file;
  std::string altered_comment = good;
  // The leading line break skips the "untrusted comment:" line, which also contains the words
  // searched for. The searched text is 18 characters long, so the first 8 characters of the
  // comment itself are overwritten and the length stays the same.
  altered_comment.replace(altered_comment.find("\ntrusted comment: ") + 18, 8, "LAUNCHER");
  struct Case {
    const char* name;
    std::string signature;
    std::string want;  // empty: verified
  };
  // Both the plain signature file and its base64 form are accepted. The unrelated package is
  // signed with the right key, so it gets past the key id and fails on the bytes, while the
  // foreign one already fails on the key id.
  const std::vector<Case> cases = {
      {"the signature file in base64", testing::base64(good), ""},
      {"the signature file as written", good, ""},
      {"signed with another key", testing::base64(foreign_.signature_file),
       minisign_text(MinisignError::KeyIdMismatch)},
      {"the signature of other bytes", testing::base64(unrelated_.signature_file),
       minisign_text(MinisignError::SignatureMismatch)},
      {"a trusted comment changed", testing::base64(altered_comment),
       minisign_text(MinisignError::TrustedCommentMismatch)},
      {"a legacy signature", testing::base64(legacy_.signature_file), minisign_text(MinisignError::LegacySignature)},
      {"no signature at all", "bm90IGEgc2lnbmF0dXJl", minisign_text(MinisignError::InvalidEncoding)},
      {"not base64", "not a signature!", minisign_text(MinisignError::InvalidEncoding)},
      {"empty", "", minisign_text(MinisignError::InvalidEncoding)},
  };
  const auto u = updater();
  for (const auto& c : cases) {
    const LauncherRelease release{"0.6.0", std::nullopt, std::nullopt, good_.url, c.signature};
    // The bytes are the same in all cases; only the signature varies.
    const auto got = u.verify(release, std::string(kNewLauncher));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->bytes(), kNewLauncher);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

TEST_F(Updater, InstallReplacesTheRunningExecutableOnlyWithAVerifiedPackage) {
  // In the "twice" case, status 0 also proves that the second install did not call its exit
  // function, which would have made it 100. After "replaced-first" the running file is no longer
  // the one at its path, and Linux marks its /proc/self/exe link as deleted, yet the update must
  // still land at that path.
  const std::vector<InstallCase> cases = {
      {"verified", [] { offer("0.6.0", good_); }, 0, ""},
      {"started through a link", [] { offer("0.6.0", good_); }, 0, "", true},
      {"replaced meanwhile by another instance", [] { offer("0.6.0", good_); }, 0, "", false, false,
       "replaced-first"},
      {"installed twice", [] { offer("0.6.0", good_); }, 0,
       "the launcher update is already installed; the launcher is restarting", false, false, "twice"},
      {"signed with another key", [] { offer("0.6.0", foreign_); }, 3,
       minisign_text(MinisignError::KeyIdMismatch)},
      {"a signature of other bytes",
       [] {
         // offer takes address and signature from one package, so this mixed description is
         // written directly.
         testing::write_description(*server_, testing::description_json("0.6.0", std::nullopt, good_.url,
                                                                       unrelated_.signature_file));
       },
       3, minisign_text(MinisignError::SignatureMismatch)},
      {"a missing package",
       [] {
         // The signature is a good one, so the failure can only come from the download.
         testing::write_description(*server_, testing::description_json(
                                                   "0.6.0", std::nullopt, server_->url("/launcher/packages/gone"),
                                                   good_.signature_file));
       },
       3, "`Download request failed with status: 404 Not Found`"},
      {"nothing newer", [] { offer("0.5.5", good_); }, 4, ""},
      {"a folder that cannot be written", [] { offer("0.6.0", good_); }, 3, "Operation not permitted (os error 1)",
       false, true},
      {"where file locks fail", [] { offer("0.6.0", good_); }, 0, "", false, false, "", true},
  };
  // A fatal assertion leaves only run_install, so the remaining cases still run.
  for (const auto& c : cases) run_install(c);
}

}  // namespace
}  // namespace zb::platform
