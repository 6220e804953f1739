#include "tests/support/secret_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

namespace fs = std::filesystem;

namespace {

// The processes whose parent this one is, adopted ones included.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // A process that ends meanwhile fails the read and is passed over.
    const common::UniqueFd fd(::open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[512];
    const ssize_t n = fd.valid() ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buffer, ')');
    char state = 0;
    long parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == ::getpid())
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// dbus-run-session ends its bus daemon without waiting for it, and the
// keyring ends once the bus is gone: both are orphans this process adopted.
// Each is ended (it has no use without the session) and waited for.
void end_what_the_session_left() {
  for (;;) {
    const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
    if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
    if (ended < 0) return;  // ECHILD: nothing left
    for (const pid_t child : children()) ::kill(child, SIGKILL);
    while (::waitpid(-1, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

bool in_secret_session() { return std::getenv(kSecretSessionVar) != nullptr; }

int rerun_in_secret_session(int argc, char** argv) {
  OwnedFolder home(make_temp_dir("secret-home"));
  // The keyring's control socket lies in the runtime folder.
  OwnedFolder runtime(make_socket_dir("secret-run"));
  const auto h = home.path().string();
  const std::vector<std::string> env = environment_with({{kSecretSessionVar, "1"},
                                                         {"HOME", h},
                                                         {"XDG_RUNTIME_DIR", runtime.path().string()},
                                                         {"XDG_DATA_HOME", h + "/.local/share"},
                                                         {"XDG_CONFIG_HOME", h + "/.config"},
                                                         {"XDG_CACHE_HOME", h + "/.cache"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                         {"GNOME_KEYRING_CONTROL", std::nullopt},
                                                         {"DISPLAY", std::nullopt},
                                                         {"WAYLAND_DISPLAY", std::nullopt}});
  std::vector<std::string> args{
      "dbus-run-session", "--", "sh", "-c",
      // The daemon's first process may end before the daemon owns its bus
      // name; a call made then would have the bus start a second one.
      "printf zb-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null \\\n"
      "  || { echo 'gnome-keyring-daemon did not start' >&2; exit 99; }\n"
      "i=0; while [ $i -lt 500 ]; do\n"
      "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n"
      "    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true' \\\n"
      "    && exec \"$0\" \"$@\"\n"
      "  sleep 0.01; i=$((i + 1))\n"
      "done\n"
      "echo 'the keyring did not come up on the session bus' >&2; exit 99",
      fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // What the session leaves on ending is adopted here, so that this program
  // ends after it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    throw std::runtime_error(std::string("cannot adopt the session's orphans: ") + std::strerror(errno));
  auto started = start_child(args, {}, env);
  if (!started) throw std::runtime_error(started.error());
  const int code = wait_child(*started);
  end_what_the_session_left();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  return code;
}

}  // namespace zb::testing
