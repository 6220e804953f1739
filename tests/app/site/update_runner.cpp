// Plays the running launcher for the install_launcher_update test: copied
// into a temporary folder and started there, it runs the command against
// ENDPOINT with a test App over ROOT and prints the answer. It exits with
// the code the command asked the application to end with, or 3 when it
// asked for none.
//
// Usage: update_runner ROOT ENDPOINT PUBKEY VERSION
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "app/core/startup.hpp"
#include "app/site/launcher_update.hpp"
#include "tests/support/app_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: update_runner ROOT ENDPOINT PUBKEY VERSION\n", stderr);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  zb::testing::TestApp app(argv[1]);
  zb::platform::SelfUpdateConfig config;
  config.endpoint = argv[2];
  config.pubkey = argv[3];
  config.current_version = argv[4];
  config.user_agent = zb::app::user_agent();
  const zb::app::Answer answer = zb::app::install_launcher_update(*app, config);
  if (const auto* reply = std::get_if<std::string>(&answer)) {
    std::printf("%s\n", reply->c_str());
  } else if (const auto* error = std::get_if<zb::app::ApiError>(&answer)) {
    std::printf("error %s\n", zb::app::serialize_api_error(*error).c_str());
  } else {
    std::printf("rejected %s\n", std::get<zb::app::Rejection>(answer).text.c_str());
  }
  std::fflush(stdout);
  const auto& codes = app.window->exit_codes;
  return codes.size() == 1 ? codes.front() : 3;
}
