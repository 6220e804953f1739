// Runs one test program and makes sure it leaves nothing running.
//
//   zb-test-guard PROGRAM [ARG...]
//
// As a child subreaper it adopts every orphan the test leaves, so once the
// test program has ended, whatever still runs below the guard was started by
// the test and not ended by it. Each such process is named on standard error
// with its command line, ended (SIGTERM, then SIGKILL), and the run fails
// with exit code 1 even where the test program passed. A process left
// holding ctest's pipe would otherwise keep ctest waiting until the test's
// time limit, with no word of who holds it.
//
// The exit code is the test program's otherwise; a test program ended by a
// signal ends the guard by the same signal, so ctest reports it as before.
// SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the guard go to the test
// program.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The text of a file under /proc, or what could be read of it: a process
// that ends meanwhile fails the read (ESRCH), and is then simply gone.
std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

struct Process {
  pid_t pid;
  char state;
};

// Every living process below this one, parents before their children. A
// zombie holds no descriptor and is not listed, but its children are.
std::vector<Process> descendants() {
  std::multimap<pid_t, Process> by_parent;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string stat = proc_text(std::string("/proc/") + entry->d_name + "/stat");
    // The name in parentheses may hold spaces and parentheses itself.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(rest >> state >> parent)) continue;
    by_parent.emplace(static_cast<pid_t>(parent), Process{static_cast<pid_t>(pid), state});
  }
  ::closedir(proc);
  std::vector<Process> found;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [from, to] = by_parent.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      todo.push_back(it->second.pid);
      if (it->second.state != 'Z' && it->second.state != 'X') found.push_back(it->second);
    }
  }
  return found;
}

std::string command_line(pid_t pid) {
  std::string text = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  if (text.empty()) {
    text = proc_text("/proc/" + std::to_string(pid) + "/comm");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text = "[" + text + "]";
  }
  return text;
}

void reap_ended() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends every process below this one: SIGTERM first, SIGKILL to what is
// still there after a grace, again for anything started meanwhile, until
// nothing is left.
void end_all(std::vector<Process> left) {
  using Clock = std::chrono::steady_clock;
  for (const auto& p : left) ::kill(p.pid, SIGTERM);
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!left.empty()) {
    reap_ended();
    left = descendants();
    if (left.empty()) break;
    if (Clock::now() >= give_up)
      for (const auto& p : left) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reap_ended();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zb-test-guard PROGRAM [ARG...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "zb-test-guard: cannot adopt orphans: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = forward;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : kForwarded) ::sigaction(sig, &action, nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "zb-test-guard: cannot start %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    for (const int sig : kForwarded) ::signal(sig, SIG_DFL);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zb-test-guard: cannot start %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_child = child;

  // Orphans adopted meanwhile are reaped as they end.
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      std::fprintf(stderr, "zb-test-guard: waiting for %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
  }
  g_child = 0;

  reap_ended();
  const auto left = descendants();
  if (!left.empty()) {
    std::fprintf(stderr, "zb-test-guard: %s left %zu process%s running, now ended:\n", argv[1], left.size(),
                 left.size() == 1 ? "" : "es");
    for (const auto& p : left) std::fprintf(stderr, "  pid %d: %s\n", p.pid, command_line(p.pid).c_str());
    std::fflush(stderr);
    end_all(left);
  }

  if (WIFSIGNALED(status)) {
    std::fflush(nullptr);
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return code != 0 ? code : (left.empty() ? 0 : 1);
}
