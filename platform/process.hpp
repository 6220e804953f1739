#pragma once
// Starting other programs: with an argument list and never through a shell,
// every descriptor of the launcher but the standard three closed in the
// child, with the environment the launcher received at its start (see
// keep_entry_environment), every signal at its default and none blocked.
// `start_detached` does not wait: a started program that ends is reaped in
// the background, so none lingers as a zombie.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zb::platform {

// Keeps the environment as the program received it for every program it
// starts later, whatever is set afterwards (the web view shell sets
// variables meant for the launcher alone). Call first thing at entry,
// before any other thread runs; later calls change nothing. Without it a
// started program gets the environment of the moment it starts.
void keep_entry_environment();

// Opens /dev/null on each of standard input, output and error that the
// launcher was started without, so that no file or socket it opens later
// takes that number and receives a stray error line. Call first thing.
void hold_standard_descriptors() noexcept;

// Starts `words[0]` with argv `words`, in `working_dir` (the launcher's own
// when empty); `search_path` looks the name up in PATH. The started
// program's id, or common::os_error_text of the failure to start (EINVAL
// for a word holding a NUL byte, which no argument can carry). Nobody waits
// for it here: that is the caller's.
zb::Result<pid_t, std::string> spawn_process(std::vector<std::string> words,
                                             const std::filesystem::path& working_dir, bool search_path);

// Starts `program` with exactly `args` (argv[0] is the program as given) in
// the launcher's own working folder. `search_path` looks the
// name up in PATH; otherwise `program` is a path used as it stands. The error
// is common::os_error_text of the failure to start.
zb::Result<void, std::string> start_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, bool search_path);

namespace detail {
struct ProgramWatch;
}

// A program started by start_watched, reaped in the background when it
// ends whether or not anyone asks; copies share it.
class StartedProgram {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StartedProgram(std::shared_ptr<detail::ProgramWatch> watch) : watch_(std::move(watch)) {}

  Clock::time_point started_at() const;
  // How it failed, once it ended by `until` with an exit code other than 0
  // ("xdg-open exited with code 3") or by a signal ("xdg-open was ended by
  // signal 9"); none when it ended well or still runs then. Waits until it
  // ends or `until` passes, whichever comes first.
  std::optional<std::string> failure_by(Clock::time_point until) const;

 private:
  std::shared_ptr<detail::ProgramWatch> watch_;
};

// start_detached, keeping an eye on the program's end.
zb::Result<StartedProgram, std::string> start_watched(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args, bool search_path);

}  // namespace zb::platform
