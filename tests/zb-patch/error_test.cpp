/*
 * Pins down how the updater's error values present themselves: the sentence shown to a user, the
 * structured debug form, the kind, the bare text and the underlying system error. Each test builds
 * its errors through the factories or from an errno value and compares the results with literal
 * strings, so a change of wording or punctuation fails here. The expected I/O texts contain Linux
 * errno numbers and their English messages. The tests share no state and can run in any order.
 */
#include "zb-patch/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zb::patch {
namespace {

// The I/O cases pass their cause both as a plain errno value and as a std::error_code, and both
// must end in the same "message (os error N)" form.
TEST(PatchErrorDisplay, EveryVariantShowsItsText) {
  struct Case {
    PatchError error;
    std::string display;
  } cases[] = {
      {PatchError::http("x: HTTP 404 Not Found"), "download failed: x: HTTP 404 Not Found"},
      {PatchError::manifest("no size for chunk ab"), "invalid manifest: no size for chunk ab"},
      {PatchError::integrity("\"a\" changed"), "integrity check failed: \"a\" changed"},
      {PatchError::unverified("unreadable signature"), "the update could not be verified (unreadable signature)"},
      {PatchError::busy(), "another update of this install directory is running"},
      {PatchError::cancelled(), "cancelled"},
      {io_error(kOpening, "/games/Z/.zb-patch/lock", ENOENT),
       "opening /games/Z/.zb-patch/lock: No such file or directory (os error 2)"},
      {io_error(kReplacingInUse, "/g/bin/game", EACCES),
       "replacing (is the game still running?) /g/bin/game: Permission denied (os error 13)"},
      {io_error(kCreating, "/g", std::make_error_code(std::errc::file_exists)),
       "creating /g: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Formatting through fmt has to agree with display(), so either can be used in a message.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(PatchErrorDisplay, IoErrorFromARealFailureCarriesTheSystemMessage) {
  const std::filesystem::path missing = "/nonexistent-zb-dir/lock";
  ASSERT_LT(::open(missing.c_str(), O_RDONLY | O_CLOEXEC), 0);
  // This has to stay close behind the failed open, because errno keeps the reason only until
  // another call changes it.
  const auto e = io_error(kOpening, missing, errno);
  EXPECT_EQ(e.display(), "opening /nonexistent-zb-dir/lock: No such file or directory (os error 2)");
  // ASSERT rather than EXPECT, since the next lines dereference the pointer and a null one would
  // crash the test.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->code(), ENOENT);
  EXPECT_EQ(e.source()->kind(), IoErrorKind::NotFound);
}

TEST(PatchErrorDisplay, PathThatIsNotUtf8ShowsReplacementCharacters) {
  // Bytes 0xff and a lone continuation byte cannot be UTF-8; the rest stays.
  const std::filesystem::path path(std::string("/g/sa\xffve/\xc3\xa9t\xe9" "/x\x80"));
  const auto e = io_error(kRemoving, path, ENOENT);
  // Each invalid byte becomes one U+FFFD, written here as ef bf bd: 0xff, the 0xe9 that starts a
  // sequence cut off by the slash, and the final 0x80. The valid pair c3 a9 passes through
  // unchanged.
  EXPECT_EQ(e.text(), "removing /g/sa\xef\xbf\xbdve/\xc3\xa9t\xef\xbf\xbd/x\xef\xbf\xbd");
  EXPECT_EQ(display_path(path), "/g/sa\xef\xbf\xbdve/\xc3\xa9t\xef\xbf\xbd/x\xef\xbf\xbd");
  // Valid non-ASCII and characters a quoted form would escape stay as they are.
  EXPECT_EQ(display_path("/g/\"q\"\t\xe6\x97\xa5"), "/g/\"q\"\t\xe6\x97\xa5");
}

TEST(BackgroundTaskError, WrapsTheRuntimeTextAsKindOther) {
  struct Case {
    std::string_view runtime_text;
    std::string display;
  } cases[] = {
      {"task 7 panicked", "background task: task 7 panicked"},
      {"task 12 panicked with message \"disk on fire\"", "background task: task 12 panicked with message \"disk on fire\""},
      {"task 3 was cancelled", "background task: task 3 was cancelled"},
  };
  for (const auto& c : cases) {
    const auto e = background_task_error(c.runtime_text);
    EXPECT_EQ(e.display(), c.display);
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->kind(), IoErrorKind::Other);
    // The cause is a text and not an errno, so there is no code to report.
    EXPECT_EQ(e.source()->code(), std::nullopt);
    // The source holds the runtime text alone; the "background task: " prefix comes from the outer
    // error's context.
    EXPECT_EQ(e.source()->display(), c.runtime_text);
  }
}

TEST(PatchErrorSource, OnlyIoHasTheOperatingSystemErrorAsSource) {
  const auto io = io_error(kSyncing, "/g/.zb-patch/state.json.tmp", EIO);
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(*io.source(), IoError::from_errno(EIO));
  EXPECT_EQ(io.source()->display(), "Input/output error (os error 5)");
  for (const auto& e : {PatchError::http("a"), PatchError::manifest("a"), PatchError::integrity("a"),
                        PatchError::unverified("a"), PatchError::busy(), PatchError::cancelled()}) {
    EXPECT_EQ(e.source(), nullptr) << e.debug();
  }
}

TEST(PatchErrorKind, FollowsTheDeclaredOrder) {
  EXPECT_EQ(io_error(kReading, "/a", EIO).kind(), PatchError::Kind::Io);
  EXPECT_EQ(PatchError::http("").kind(), PatchError::Kind::Http);
  EXPECT_EQ(PatchError::manifest("").kind(), PatchError::Kind::Manifest);
  EXPECT_EQ(PatchError::integrity("").kind(), PatchError::Kind::Integrity);
  EXPECT_EQ(PatchError::unverified("").kind(), PatchError::Kind::Unverified);
  EXPECT_EQ(PatchError::busy().kind(), PatchError::Kind::Busy);
  EXPECT_EQ(PatchError::cancelled().kind(), PatchError::Kind::Cancelled);
  // text() returns the argument as given, without the sentence that display() wraps around it.
  EXPECT_EQ(PatchError::unverified("bad trusted key: x").text(), "bad trusted key: x");
}

// The source prints as Os with its code when it came from errno, and as Custom when it came from a
// text. In the manifest case the quotes, the backslash and the newline of the input each come out
// as a two-character escape.
TEST(PatchErrorDebug, StructuredFormWithEscapedTexts) {
  struct Case {
    PatchError error;
    std::string debug;
  } cases[] = {
      {io_error(kOpening, "/g/.zb-patch/lock", ENOENT),
       R"(Io { context: "opening /g/.zb-patch/lock", source: Os { code: 2, kind: NotFound, message: "No such file or directory" } })"},
      {background_task_error("task 7 panicked"),
       R"(Io { context: "background task", source: Custom { kind: Other, error: "task 7 panicked" } })"},
      {PatchError::manifest("path \"a\\b\"\n"), R"(Manifest("path \"a\\b\"\n"))"},
      {PatchError::http("t"), R"(Http("t"))"},
      {PatchError::integrity("t"), R"(Integrity("t"))"},
      {PatchError::unverified("t"), R"(Unverified("t"))"},
      {PatchError::busy(), "Busy"},
      {PatchError::cancelled(), "Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// Each level of nesting indents by four more spaces and each field ends in a comma, the last one
// included. A variant without a payload, such as Busy, stays on one line.
TEST(PatchErrorDebug, PrettyFormPutsEachFieldOnItsOwnIndentedLine) {
  EXPECT_EQ(io_error(kOpening, "/g/lock", ENOENT).debug_pretty(),
            "Io {\n"
            "    context: \"opening /g/lock\",\n"
            "    source: Os {\n"
            "        code: 2,\n"
            "        kind: NotFound,\n"
            "        message: \"No such file or directory\",\n"
            "    },\n"
            "}");
  EXPECT_EQ(PatchError::http("t").debug_pretty(), "Http(\n    \"t\",\n)");
  EXPECT_EQ(PatchError::busy().debug_pretty(), "Busy");
}

// EACCES and EPERM share one kind. EIO falls to Uncategorized, which is distinct from the Other
// given to background task failures.
TEST(IoErrorKinds, CommonErrnoValues) {
  struct Case {
    int code;
    IoErrorKind kind;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound},      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied}, {EEXIST, IoErrorKind::AlreadyExists},
      {ENOTDIR, IoErrorKind::NotADirectory}, {EISDIR, IoErrorKind::IsADirectory},
      {ENOSPC, IoErrorKind::StorageFull},   {EWOULDBLOCK, IoErrorKind::WouldBlock},
      {EIO, IoErrorKind::Uncategorized},
  };
  for (const auto& c : cases) EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind) << c.code;
}

}  // namespace
}  // namespace zb::patch
