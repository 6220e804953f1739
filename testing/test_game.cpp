// A stand-in for the game in launcher tests and the local test service.
//
// Told through its environment (the launcher passes its own on unchanged):
//   ZB_TEST_GAME_REPORT  a file to write {"cwd","args","fds","ignored",
//                        "blocked","env"} to, one JSON line appended per run:
//                        the working folder, every argument after the
//                        program, the descriptors it was started with beyond
//                        0, 1 and 2 (what they are), the signals it was
//                        started with ignored and blocked ("PIPE", or the
//                        number of a real-time one), and its environment
//                        ("NAME=value" in its order). A first argument
//                        --report-to=FILE names the file instead, for tests
//                        that start it directly.
//   ZB_TEST_GAME_HOLD    a named pipe: the game stays running until its
//                        writer closes it
//   ZB_TEST_GAME_EXIT    the exit code (default 0), or "kill" to end by SIGKILL
//   ZB_TEST_GAME_EXIT_FILE  a file whose text, when it exists, stands for
//                        ZB_TEST_GAME_EXIT (a test can change it between runs)
//   ZB_TEST_GAME_STAY_SECONDS  stay running up to this many seconds, in a
//                        window of its own on DISPLAY that ends the game
//                        sooner when it is closed (make run sets it, so that
//                        the player sees the game run; the tests do not)
// Without ZB_TEST_GAME_REPORT it writes nothing and exits at once with 0
// unless told otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The descriptors open at start beyond the standard three, as "N:target".
std::vector<std::string> inherited_fds() {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    found.push_back(std::string(e->d_name) + ":" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(dir);
  return found;
}

std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : std::to_string(sig);
}

// The signals set to be ignored, and those blocked, at start.
std::pair<std::vector<std::string>, std::vector<std::string>> signal_state() {
  std::vector<std::string> ignored, blocked;
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(signal_name(sig));
    if (sigismember(&mask, sig) == 1) blocked.push_back(signal_name(sig));
  }
  return {ignored, blocked};
}

std::string json_strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + json_string(items[i]);
  return out + "]";
}

// The game "runs" for up to `seconds`: in a window when there is a display,
// until the window is closed.
void stay(unsigned seconds) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  Display* d = std::getenv("DISPLAY") != nullptr ? XOpenDisplay(nullptr) : nullptr;
  if (d == nullptr) {
    std::this_thread::sleep_until(until);
    return;
  }
  const int screen = DefaultScreen(d);
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 520, 150, 0, WhitePixel(d, screen),
                                       BlackPixel(d, screen));
  const char title[] = "Zembrithal (stand-in game)";
  XStoreName(d, w, title);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>("zb-test-game"), const_cast<char*>("zb-test-game")};
  XSetClassHint(d, w, &hint);
  Atom close = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &close, 1);
  XSelectInput(d, w, ExposureMask | StructureNotifyMask);
  XMapWindow(d, w);
  XFlush(d);
  const std::string lines[] = {
      "The stand-in game is running.",
      "Close this window to end it, or it ends by itself after " + std::to_string(seconds) + " s.",
  };
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose && e.xexpose.count == 0) {
        GC gc = DefaultGC(d, screen);
        XSetForeground(d, gc, WhitePixel(d, screen));
        for (int i = 0; i < 2; ++i) {
          XDrawString(d, w, gc, 24, 56 + 28 * i, lines[i].c_str(), static_cast<int>(lines[i].size()));
        }
      } else if ((e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == close) ||
                 e.type == DestroyNotify) {
        XCloseDisplay(d);
        return;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  XCloseDisplay(d);
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  const std::vector<std::string> fds = inherited_fds();
  const auto [ignored, blocked] = signal_state();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const char* report = std::getenv("ZB_TEST_GAME_REPORT");
  constexpr std::string_view kReportTo = "--report-to=";
  if (argc > 1 && std::string_view(argv[1]).starts_with(kReportTo)) report = argv[1] + kReportTo.size();
  if (report != nullptr) {
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
    std::string line = "{\"cwd\":" + json_string(cwd) + ",\"args\":";
    line += json_strings(std::vector<std::string>(argv + 1, argv + argc));
    line += ",\"fds\":" + json_strings(fds);
    line += ",\"ignored\":" + json_strings(ignored) + ",\"blocked\":" + json_strings(blocked);
    line += ",\"env\":" + json_strings(env) + "}\n";
    const int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    ::close(fd);
  }
  if (const char* hold = std::getenv("ZB_TEST_GAME_HOLD")) {
    const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }
  if (const char* seconds = std::getenv("ZB_TEST_GAME_STAY_SECONDS")) {
    const long n = std::strtol(seconds, nullptr, 10);
    if (n > 0) stay(static_cast<unsigned>(n));
  }
  const char* exit_code = std::getenv("ZB_TEST_GAME_EXIT");
  char told[16] = {};
  if (const char* file = std::getenv("ZB_TEST_GAME_EXIT_FILE")) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = ::read(fd, told, sizeof told - 1);
      ::close(fd);
      if (n > 0) {
        told[n] = '\0';
        if (char* end = std::strpbrk(told, "\r\n")) *end = '\0';
        exit_code = told;
      }
    }
  }
  if (exit_code != nullptr && std::strcmp(exit_code, "kill") == 0) ::raise(SIGKILL);
  return exit_code != nullptr ? std::atoi(exit_code) : 0;
}
