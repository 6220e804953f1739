/*
 * Builds an App over folders below one root and sends it commands by name, with each answer handed
 * back through a future. Both constructors go the same way: default settings, an HTTP client, an
 * API client, a session, the state, and last the App, which shares the fake window with the test.
 * start() and call() wrap a command in a Call whose Responder fulfils a promise; start() returns
 * the future at once, while call() waits on it.
 */
#include "tests/support/app_fixture.hpp"

#include <stdexcept>

#include "app/account/api.hpp"
#include "app/config/config.hpp"
#include "common/http.hpp"
#include "tests/support/launcher_version.hpp"

namespace zb::testing {

std::string answer_text(const zb::app::Answer& answer) {
  // The variant is tried as a reply, then as an error; what is left must be a Rejection, or
  // std::get throws.
  if (const auto* reply = std::get_if<std::string>(&answer)) return *reply;
  if (const auto* error = std::get_if<zb::app::ApiError>(&answer)) return "error " + zb::app::serialize_api_error(*error);
  return "rejected " + std::get<zb::app::Rejection>(answer).text;
}

TestApp::TestApp(const std::filesystem::path& root) {
  defaults = zb::app::default_settings(root / "local");
  auto http = zb::common::build_http_client(std::string(kLauncherUserAgent));
  auto api = zb::app::api_new("https://accounts.invalid/api/v1", *http);
  if (!http || !api) throw std::runtime_error("test app: no client");
  zb::app::Session session{*api, "net.zembrithal.launcher.test", "Zembrithal Launcher", std::nullopt};
  auto state = std::make_unique<zb::app::AppState>(root / "config" / "settings.json", root / "local" / "Saved",
                                                   *http, defaults, std::move(session),
                                                   std::vector<std::string>{zb::app::manifest_pubkey()});
  app = std::make_unique<zb::app::App>(std::move(state), window);
}

TestApp::TestApp(const std::filesystem::path& root, std::string_view api_url, std::string credential_service) {
  defaults = zb::app::default_settings(root / "local");
  // Set before the state gets `defaults`, so that the settings and the API client name the same
  // service.
  defaults.api_url = std::string(api_url);
  auto http = zb::common::build_http_client(std::string(kLauncherUserAgent));
  if (!http) throw std::runtime_error("test app: no client");
  auto api = zb::app::api_new(api_url, *http);
  if (!api) throw std::runtime_error("test app: " + api.error().message);
  zb::app::Session session{*api, std::move(credential_service), "Zembrithal Launcher (test-host)", std::nullopt};
  auto state = std::make_unique<zb::app::AppState>(root / "config" / "settings.json", root / "local" / "Saved",
                                                   *http, defaults, std::move(session),
                                                   std::vector<std::string>{zb::app::manifest_pubkey()});
  app = std::make_unique<zb::app::App>(std::move(state), window);
}

std::future<zb::app::Answer> TestApp::start(std::string_view name, std::string_view args_json) {
  // The Responder shares ownership of the promise, so the command may answer after this function
  // has returned. A promise takes one value: a second answer to the same call would make set_value
  // throw.
  auto promise = std::make_shared<std::promise<zb::app::Answer>>();
  auto answered = promise->get_future();
  zb::app::Call c{std::string(name), std::string(args_json), nullptr,
                  zb::app::Responder([promise](zb::app::Answer a) { promise->set_value(std::move(a)); })};
  // An unknown name throws here, whereas call() returns none for it, so a test that checks for a
  // missing command has to use call().
  if (!zb::app::dispatch(*app, std::move(c))) throw std::runtime_error("no such command");
  return answered;
}

std::optional<zb::app::Answer> TestApp::call(std::string_view name, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<zb::app::Answer>>();
  auto answered = promise->get_future();
  zb::app::Call c{std::string(name), std::string(args_json), nullptr,
                  zb::app::Responder([promise](zb::app::Answer a) { promise->set_value(std::move(a)); })};
  if (!zb::app::dispatch(*app, std::move(c))) return std::nullopt;
  // A deadline, not a pace: a browser sign-in starts a program and speaks
  // TLS, which on a loaded machine took more than 10 s.
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // An answer that comes after this throw still finds its promise, which the Responder keeps
    // alive.
    throw std::runtime_error("no answer within 60 s");
  }
  return answered.get();
}

}  // namespace zb::testing
