#include "tests/support/secret_session.hpp"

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

#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

namespace fs = std::filesystem;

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

  auto started = start_child(args, {}, env);
  if (!started) throw std::runtime_error(started.error());
  return wait_child(*started);
}

}  // namespace zb::testing
