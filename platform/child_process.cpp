/*
 * Starts a child and ties its pid to one movable object, with -1 for none. Waiting and background
 * reaping both take the pid out first, so one child is never waited for by both. Destruction and
 * move assignment use the background path, which does not block on the child.
 */
#include "platform/child_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error_text.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

namespace zb::platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child must be handed off before its pid is overwritten, or nothing here could reap
    // it.
    reap_in_background();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_in_background(); }

std::optional<int> ChildProcess::wait() {
  if (pid_ < 0) return std::nullopt;
  // Cleared before the wait: once reaped, the number may belong to another process, so the
  // destructor must not see it.
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

void ChildProcess::reap_in_background() noexcept {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    // Captured by value because the detached thread may outlive this object.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the launcher ends.
  }
}

zb::Result<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& working_dir) {
  // The child changes folder before exec, so a relative program would be
  // looked for below the new folder.
  std::error_code ec;
  // From "/opt", "bin/run" becomes "/opt/bin/run" whatever working_dir is.
  const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(common::os_error_text(ec.value()));
  std::vector<std::string> words{absolute.native()};
  words.insert(words.end(), args.begin(), args.end());
  auto pid = spawn_process(std::move(words), working_dir, /*search_path=*/false);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return ChildProcess(*pid);
}

}  // namespace zb::platform
