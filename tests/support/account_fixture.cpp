/*
 * Drives the fake account service from the test's side: it starts the server, steers it by
 * replacing JSON files in its state folder, and picks out the requests it logged. Starting comes
 * first, because the service helpers take the server object it returns. The credential helpers
 * need no server and work on one user entry per credential service; a store failure is recorded as
 * a non-fatal gtest failure, so the calling test runs on.
 */
#include "tests/support/account_fixture.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/paths.hpp"

namespace zb::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUser = "session";

}  // namespace

zb::Result<TestServer, std::string> start_account_service() {
  auto started = TestServer::start(source_dir() / "testing" / "account_service.py");
  if (!started) return started;
  // Points this process's CA variables at the service's CA.
  if (auto client = trusting_client(*started); !client) return std::unexpected(client.error());
  return started;
}

std::string account_api_url(const TestServer& service) { return service.url("/api/v1"); }

void set_service_switches(const TestServer& service, std::string_view json_object) {
  replace_file(service.state_dir() / "service.json", json_object);
}

void set_canned_answers(const TestServer& service, std::string_view json_object) {
  replace_file(service.state_dir() / "answers.json", json_object);
}

void reset_account_service(const TestServer& service) {
  set_service_switches(service, "{}");
  set_canned_answers(service, "{}");
  service.clear_faults();
  service.clear_requests();
}

std::vector<SeenRequest> api_calls(const TestServer& service, std::string_view below) {
  const std::string want = "/api/v1/" + std::string(below);
  std::vector<SeenRequest> found;
  for (auto& seen : service.requests()) {
    // With `below` = "login", a request for "/api/v1/login?x=1" is cut at the '?' and matches,
    // while "/api/v1/login/2" does not. Without a '?', find gives npos and the whole path is
    // compared.
    if (seen.path.substr(0, seen.path.find('?')) == want) found.push_back(std::move(seen));
  }
  return found;
}

std::optional<std::string> stored_secret(std::string_view credential_service) {
  auto read = platform::read_credential(credential_service, kUser);
  EXPECT_TRUE(read.has_value()) << read.error();
  // A failed read was recorded above and then looks like an empty store to the caller.
  return read ? *read : std::nullopt;
}

void store_secret(std::string_view credential_service, std::string_view secret) {
  auto written = platform::write_credential(credential_service, kUser, secret);
  EXPECT_TRUE(written.has_value()) << written.error();
}

void delete_secret(std::string_view credential_service) {
  auto deleted = platform::delete_credential(credential_service, kUser);
  EXPECT_TRUE(deleted.has_value()) << deleted.error();
}

}  // namespace zb::testing
