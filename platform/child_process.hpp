#pragma once
// A started program that the launcher waits for: started with posix_spawn,
// with exactly the given arguments, in a given working folder, never through
// a shell and never looked up in PATH. The child inherits the launcher's
// standard streams and nothing else: every other descriptor is closed in the
// child, whether or not it was opened close-on-exec; it gets the environment
// the launcher received at its start, with every signal at its default and
// none blocked (platform/process.hpp).
//
// Guarantees: a process that nobody waited for is reaped in the background
// when its owner goes away, so none lingers as a zombie.
// Not guaranteed: an exit code for a program ended by a signal (it has none).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zb::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Blocks until the program ends; its exit code, or none when waiting
  // failed or the program was ended by a signal. Waits only once.
  std::optional<int> wait();

  explicit ChildProcess(pid_t pid) : pid_(pid) {}

 private:
  void reap_in_background() noexcept;
  pid_t pid_ = -1;
};

// Starts `program` (a path used as it stands, made absolute against the
// launcher's working folder first) with argv[0] the program and then
// exactly `args`, in `working_dir`. The error is common::os_error_text of the
// failure (a missing program, a missing working folder).
zb::Result<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& working_dir);

}  // namespace zb::platform
