/*
 * Checks what write_error_line does by putting the test's own descriptors in place of standard
 * error: some that can't be written to, and a pipe whose content is read back. StandardErrorSwap
 * does the exchange for the length of a scope, and the results are checked after that scope, when
 * the real stream is back.
 */
#include "common/error_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"

namespace zb::common {
namespace {

// Puts `replacement` (or nothing, for -1) on standard error while it lives.
class StandardErrorSwap {
 public:
  // The copy gets a number of 3 or above, clear of the standard streams, and is made before the
  // body gives descriptor 2 away.
  explicit StandardErrorSwap(int replacement) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    if (replacement >= 0) {
      ::dup2(replacement, STDERR_FILENO);
    } else {
      ::close(STDERR_FILENO);
    }
  }
  // Runs before saved_ is destroyed, so the copy is still open when it goes back to descriptor 2.
  ~StandardErrorSwap() { ::dup2(saved_.get(), STDERR_FILENO); }
  StandardErrorSwap(const StandardErrorSwap&) = delete;
  StandardErrorSwap& operator=(const StandardErrorSwap&) = delete;

 private:
  UniqueFd saved_;
};

TEST(ErrorLine, ALineThatCannotBeWrittenIsLostAndNothingElseHappens) {
  struct Case {
    const char* label;
    std::function<UniqueFd()> open;
  } cases[] = {
      {"closed", [] { return UniqueFd(); }},
      {"full", [] { return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }},
      {"a pipe nobody reads",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
         ::close(ends[0]);
         return UniqueFd(ends[1]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueFd target = c.open();
    // None of the three failing writes gives ENOENT by itself (they give EBADF, ENOSPC and EPIPE),
    // so a leaked errno shows.
    errno = ENOENT;
    {
      StandardErrorSwap swap(target.get());
      write_error_line("lost");
    }
    EXPECT_EQ(errno, ENOENT) << "the caller's errno stays";
    // Reaching here means SIGPIPE did not end the program; none is left
    // pending either, to strike once it is unblocked.
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
}

TEST(ErrorLine, AWritableStreamGetsTheTextAndALineFeed) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  {
    StandardErrorSwap swap(writer.get());
    write_error_line("removed 3 game files");
    write_error_line("");
  }
  // The swap's copy of the write end is gone already; closing this last one lets the loop below
  // reach end of file.
  writer.reset();
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "removed 3 game files\n\n");
}

}  // namespace
}  // namespace zb::common
