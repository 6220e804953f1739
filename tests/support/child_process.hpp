#pragma once
// The one way a test starts a program: its arguments, its environment and
// its descriptors as asked, every other descriptor of the test left behind
// (they are all O_CLOEXEC). A program that cannot be started is an error of
// the start, with the system's reason, never a child that exits with 127.
// And the one way a test runs a piece of itself in a forked copy, where the
// piece may change what the test process must keep (its limits, its user).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zb::testing {

// Names to set, or with a value of none to remove.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The environment of this process with `changes` made.
std::vector<std::string> environment_with(const EnvChanges& changes);

// The program's full path: `name` itself when it holds a slash, else the
// first executable of that name in PATH, as a shell finds it; none when
// there is none.
std::optional<std::string> find_program(std::string_view name);

// What one of the child's descriptors becomes.
struct ChildFd {
  enum class Kind { from, file, closed };
  int target = -1;
  Kind kind = Kind::from;
  int source = -1;             // from: a descriptor of this process
  std::filesystem::path path;  // file: opened with `flags` (and mode 0644)
  int flags = 0;

  static ChildFd from(int target, int source) { return {target, Kind::from, source, {}, 0}; }
  static ChildFd file(int target, std::filesystem::path path, int flags) {
    return {target, Kind::file, -1, std::move(path), flags};
  }
  static ChildFd closed(int target) { return {target, Kind::closed, -1, {}, 0}; }
};

// How the child's life is tied to the test's, as flags.
enum ChildFlags : unsigned {
  kNoChildFlags = 0,
  // Killed (SIGKILL) when the test program ends first, even by a crash.
  kDieWithParent = 1,
  // A process group of its own, so that it and what it starts end together.
  kOwnGroup = 2,
};

// Starts `argv` (argv[0] as find_program finds it) with `fds` set in their
// order (descriptors not named there are the test's own 0, 1, 2) and `env`
// (none: this process's own). The child's process id; or
// "starting <program>: <reason>".
zb::Result<pid_t, std::string> start_child(const std::vector<std::string>& argv, const std::vector<ChildFd>& fds = {},
                                           const std::optional<std::vector<std::string>>& env = std::nullopt,
                                           unsigned flags = kNoChildFlags);

// An exit status as a shell reports it: the exit code, or 128 + the signal.
int exit_code(int wait_status);

// Waits for the child's end (interrupted waits are made again); its
// exit_code.
int wait_child(pid_t pid);

// Runs `body` in a forked copy of this process and returns the text it
// returned ("no pipe" or "no child" when the copy could not run).
std::string in_child(const std::function<std::string()>& body);

// In a forked copy: a process run as root becomes the user nobody, whom
// rights bind; false when it cannot. Any other user stays who it is.
bool drop_root();

}  // namespace zb::testing
