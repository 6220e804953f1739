/*
 * Starts one server for the whole suite, then builds the shared client from it, so server_ must be
 * filled before trust_server() runs.
 */
#include "tests/support/trusted_server_suite.hpp"

#include <utility>

namespace zb::testing {

void TrustedServerSuite::SetUpTestSuite() {
  auto started = TestServer::start();
  ASSERT_TRUE(started) << started.error();
  server_.emplace(std::move(*started));
  trust_server();
}

void TrustedServerSuite::trust_server() {
  auto client = trusting_client(*server_);
  ASSERT_TRUE(client) << client.error();
  client_.emplace(*client);
}

}  // namespace zb::testing
