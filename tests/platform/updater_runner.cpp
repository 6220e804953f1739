// Plays the running launcher for the self-update install test: copied into a
// temporary folder and started there, it looks for an update at ENDPOINT,
// fetches, verifies and installs it over its own file, then ends as the
// facility asks. Exit codes: the one given to end the process (0) after an
// install, 3 when a step failed (its text on standard error), 4 when there
// was nothing newer.
//
// MODE "replaced-first": before installing, its own file is replaced by a
// copy, as another launcher instance that updated itself would do.
// MODE "twice": installs a second time after the first install; that one's
// error goes to standard error.
//
// Usage: updater_runner ENDPOINT PUBKEY VERSION [MODE]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: updater_runner ENDPOINT PUBKEY VERSION [MODE]\n", stderr);
    return 2;
  }
  const std::string_view mode = argc == 5 ? argv[4] : "";
  zb::platform::SelfUpdateConfig config;
  config.endpoint = argv[1];
  config.pubkey = argv[2];
  config.current_version = argv[3];
  config.user_agent = "ZembrithalLauncher/test";
  const auto fail = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 3;
  };
  auto updater = zb::platform::Updater::create(config);
  if (!updater) return fail(updater.error());
  auto release = updater->check();
  if (!release) return fail(release.error());
  if (!*release) return 4;
  auto package = updater->download(**release);
  if (!package) return fail(package.error());
  auto verified = updater->verify(**release, std::move(*package));
  if (!verified) return fail(verified.error());
  if (mode == "replaced-first") {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path copy = self.parent_path() / ".copy";
    fs::copy_file(self, copy);
    fs::rename(copy, self);
  }
  std::optional<int> exit_code;
  auto installed = updater->install(*verified, [&](int code) { exit_code = code; });
  if (!installed) return fail(installed.error());
  if (mode == "twice") {
    if (auto again = updater->install(*verified, [&](int code) { exit_code = code + 100; }); !again) {
      std::fprintf(stderr, "%s\n", again.error().c_str());
    }
  }
  return exit_code.value_or(5);
}
