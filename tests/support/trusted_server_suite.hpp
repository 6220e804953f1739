#pragma once
// A test suite over one HTTPS test server and a client of the launcher's
// kind that trusts its test CA, both for all the cases. Each case starts and
// ends with the server's fault switches off, and starts with its request log
// empty.
#include <optional>

#include <gtest/gtest.h>

#include "common/http.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

class TrustedServerSuite : public ::testing::Test {
 protected:
  // testing/https_server.py and the client.
  static void SetUpTestSuite();
  static void TearDownTestSuite() {
    client_.reset();
    server_.reset();
  }
  // For a suite that puts a server of its own into server_: the client.
  static void trust_server();

  void SetUp() override {
    ASSERT_TRUE(server_.has_value()) << "the test server did not start";
    server_->clear_faults();
    server_->clear_requests();
  }
  void TearDown() override {
    if (server_) server_->clear_faults();
  }

  static inline std::optional<TestServer> server_;
  static inline std::optional<common::HttpClient> client_;
};

}  // namespace zb::testing
