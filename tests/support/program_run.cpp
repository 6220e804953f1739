/*
 * Runs a child with its output and error streams on two pipes and collects both in one poll loop
 * until each has ended or the limit has passed, then reaps the child. Failing to make a pipe or to
 * start the child gives an error. A program that starts and then fails, or is killed at the limit,
 * still gives a ProgramRun with its status and what was read.
 */
#include "tests/support/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"

namespace zb::testing {

namespace fs = std::filesystem;
using common::UniqueFd;

zb::Result<ProgramRun, std::string> run_program(const fs::path& program, const std::vector<std::string>& args,
                                                std::optional<std::chrono::milliseconds> limit,
                                                const EnvChanges& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = start_child(argv,
                             {ChildFd::file(0, "/dev/null", O_RDONLY), ChildFd::from(1, out_write.get()),
                              ChildFd::from(2, err_write.get())},
                             environment_with(env));
  // The parent's copies of the write ends must go before reading starts: while one is open, its
  // pipe never reaches its end and the loop would wait on it.
  out_write.reset();
  err_write.reset();
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        // Leaves without draining the pipes, as a descendant of the killed program may still hold
        // them open.
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a closed writer may show as POLLHUP alone, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so a finished stream no longer wakes the loop while
        // the other goes on.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  run.exit_status = wait_child(pid);
  return run;
}

}  // namespace zb::testing
