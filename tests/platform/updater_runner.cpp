// Plays the running launcher for the self-update install test: copied into a
// temporary folder and started there, it looks for an update at ENDPOINT,
// fetches, verifies and installs it over its own file, then ends as the
// facility asks. Exit codes: the one given to end the process (0) after an
// install, 3 when a step failed (its text on standard error), 4 when there
// was nothing newer.
//
// Usage: updater_runner ENDPOINT PUBKEY VERSION
#include <cstdio>
#include <optional>
#include <string>

#include "platform/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: updater_runner ENDPOINT PUBKEY VERSION\n", stderr);
    return 2;
  }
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
  std::optional<int> exit_code;
  auto installed = updater->install(*verified, [&](int code) { exit_code = code; });
  if (!installed) return fail(installed.error());
  return exit_code.value_or(5);
}
