/*
 * Starts programs and forked copies of the test process and collects what they report. start_child
 * does its lookups and allocations before the fork, so that the child has just system calls left
 * to make; a close-on-exec pipe then tells the parent whether the program really started. in_child
 * stays in the forked copy instead, runs a function there and sends its text back through a pipe.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

extern char** environ;

namespace zb::testing {

namespace {

using common::UniqueFd;

// The pointers lead into `words`, which must stay alive and unchanged while the result is in use.
// execve finds the end of the list by the null pointer.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls: a failed step sends
// its errno up the pipe and ends the child.
[[noreturn]] void child_failed(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Changed names are left out here and added below, so that each appears once at most. With A
    // set to "2" and B to none, "A=1" and "B=1" are both dropped and "A=2" is added.
    if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    // With "/a:/b" the first round tries "/a/name" and drops "/a:"; the second finds no colon,
    // tries "/b/name" and stops.
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

zb::Result<pid_t, std::string> start_child(const std::vector<std::string>& argv_words, const std::vector<ChildFd>& fds,
                                           const std::optional<std::vector<std::string>>& env_words, unsigned flags) {
  const std::string name = argv_words.empty() ? std::string() : argv_words.front();
  const auto fail = [&](int error) { return std::unexpected(fmt::format("starting {}: {}", name, std::strerror(error))); };
  const auto program = find_program(name);
  if (!program) return fail(ENOENT);
  // `argv` and `envp` point into these copies, which therefore have to live until execve.
  std::vector<std::string> args = argv_words;
  std::vector<std::string> env = env_words ? *env_words : environment_with({});
  const auto argv = c_strings(args);
  const auto envp = c_strings(env);

  // Every descriptor the child reads from, and its report pipe, above the
  // ones it sets, so that setting one never overwrites another.
  int lowest = 3;
  // With targets 0, 1 and 5, `lowest` becomes 6. A source that was itself descriptor 1 is then
  // read from its copy at 6 or higher, even after 1 has been set.
  for (const auto& fd : fds) lowest = std::max(lowest, fd.target + 1);
  std::vector<UniqueFd> sources;
  for (const auto& fd : fds) {
    // Entries of the other kinds get a -1 placeholder, which keeps `sources` and `fds` in step for
    // the shared index in the child.
    sources.emplace_back(fd.kind == ChildFd::Kind::from ? ::fcntl(fd.source, F_DUPFD_CLOEXEC, lowest) : -1);
    if (fd.kind == ChildFd::Kind::from && !sources.back().valid()) return fail(errno);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd report_read(ends[0]), report_write(ends[1]);
  report_write = UniqueFd(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, lowest));
  if (!report_write.valid()) return fail(errno);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    const int report = report_write.get();
    if ((flags & kDieWithParent) != 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have ended before the request took hold.
      if (::getppid() != parent) ::_exit(127);
    }
    if ((flags & kOwnGroup) != 0 && ::setpgid(0, 0) != 0) child_failed(report);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const ChildFd& fd = fds[i];
      switch (fd.kind) {
        case ChildFd::Kind::from:
          // dup2 clears close-on-exec on the target, so the program keeps it, while the copy in
          // `sources` closes at execve.
          if (::dup2(sources[i].get(), fd.target) < 0) child_failed(report);
          break;
        case ChildFd::Kind::file: {
          const int opened = ::open(fd.path.c_str(), fd.flags, 0644);
          if (opened < 0) child_failed(report);
          // open returns the target itself when that number is the lowest free one; closing it
          // then would undo the step.
          if (opened != fd.target) {
            if (::dup2(opened, fd.target) < 0) child_failed(report);
            ::close(opened);
          }
          break;
        }
        case ChildFd::Kind::closed:
          ::close(fd.target);
          break;
      }
    }
    ::execve(program->c_str(), argv.data(), envp.data());
    child_failed(report);
  }
  // While the parent held a write end too, the read below would wait forever after a successful
  // execve.
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // A successful execve closes the child's write end, so the read returns 0 bytes. A whole int is
  // the errno of a failed step; that child has ended and is reaped here, leaving no zombie.
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)wait_child(pid);
    return fail(error);
  }
  return pid;
}

int exit_code(int wait_status) {
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code(status);
}

std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  UniqueFd read_end(out[0]), write_end(out[1]);
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    read_end.reset();
    // The copy leaves through _exit afterwards, so the test program's exit handlers do not run a
    // second time.
    const std::string text = body();
    (void)!::write(write_end.get(), text.data(), text.size());
    ::_exit(0);
  }
  write_end.reset();
  std::string text;
  // The text is read to its end before waitpid: a child blocked on a full pipe could not end while
  // the parent waited for it.
  char buffer[512];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

bool drop_root() {
  constexpr uid_t kNobody = 65534;
  // The groups go first, because a process that has become nobody may no longer change them.
  // Setting the real, effective and saved ids together leaves no id to return to root with.
  return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                              ::setresuid(kNobody, kNobody, kNobody) == 0);
}

}  // namespace zb::testing
