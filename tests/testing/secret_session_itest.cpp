// The private Secret Service session the credential tests run in
// (tests/support/secret_session): once the rerun returns, everything the
// session started has ended, so that the test program ends after it and its
// guard finds nothing of it running. dbus-run-session ends its bus daemon
// without waiting for it, and the keyring ends after the bus: beside other
// runs the guard found the bus daemon still running in 3 runs of 100.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {
namespace {

// Where the program, run inside the session, writes what it found there.
constexpr const char* kFoundVar = "ZB_TEST_SESSION_FOUND";

// The process id of the owner of `name` on the session bus; 0 when none.
long owner_of(const std::string& name) {
  const auto run = run_program("dbus-send",
                               {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name},
                               std::chrono::seconds(60));
  if (!run || run->exit_status != 0) return 0;
  const auto at = run->out.find("uint32 ");
  return at == std::string::npos ? 0 : std::atol(run->out.c_str() + at + 7);
}

// Inside the session: the bus daemon, the keyring and a process left
// running, as one that outlasts the session for as long as it likes, by
// their ids.
int report_session(const char* to) {
  const auto left =
      start_child({"sleep", "600"}, {ChildFd::file(1, "/dev/null", O_WRONLY), ChildFd::file(2, "/dev/null", O_WRONLY)});
  if (!left) return 3;
  write_file(to, std::to_string(owner_of("org.freedesktop.DBus")) + " " +
                     std::to_string(owner_of("org.freedesktop.secrets")) + " " + std::to_string(*left));
  return 0;
}

TEST(SecretSession, WhatItStartedHasEndedWhenTheRerunReturns) {
  OwnedFolder dir(make_temp_dir("secret-session"));
  const auto found = dir.path() / "found";
  const ScopedEnv env(kFoundVar, found.string());
  char program[] = "secret_session_itest";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(rerun_in_secret_session(1, argv), 0);

  long bus = 0, keyring = 0, left = 0;
  std::istringstream(read_file(found)) >> bus >> keyring >> left;
  ASSERT_GT(bus, 0) << "no bus daemon in the session";
  ASSERT_GT(keyring, 0) << "no keyring in the session";
  ASSERT_GT(left, 0) << "nothing left running in the session";
  // None runs on or waits to be reaped: a zombie is still a process.
  for (const long pid : {bus, keyring, left}) {
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "pid " << pid << " still there";
    EXPECT_EQ(errno, ESRCH) << "pid " << pid;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the session left";
}

}  // namespace
}  // namespace zb::testing

int main(int argc, char** argv) {
  if (zb::testing::in_secret_session()) {
    const char* to = std::getenv(zb::testing::kFoundVar);
    return to == nullptr ? 2 : zb::testing::report_session(to);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
