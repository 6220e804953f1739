#pragma once
// The fake account service (testing/account_service.py) for the sign-in
// tests: started once per test program, its switches and canned answers
// replaced in one step, the calls it received, and the remembered sign-in as
// the credential store holds it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

// Starts the service; the CA variables of this process are pointed at its
// test CA (see trusting_client), so clients built afterwards trust it.
zb::Result<TestServer, std::string> start_account_service();

// The service's base URL as a launcher setting: "https://127.0.0.1:N/api/v1".
std::string account_api_url(const TestServer& service);

// service.json and answers.json of the service's state folder ("{}": none).
void set_service_switches(const TestServer& service, std::string_view json_object);
void set_canned_answers(const TestServer& service, std::string_view json_object);
// Switches, canned answers, fault switches and the request log cleared.
void reset_account_service(const TestServer& service);

// The requests whose path (without the query) is /api/v1/ + `below`, in the
// order they arrived.
std::vector<SeenRequest> api_calls(const TestServer& service, std::string_view below);

// The secret of the remembered sign-in ("session" of `credential_service`);
// none when nothing is stored. Test failures, not errors, when the store fails.
std::optional<std::string> stored_secret(std::string_view credential_service);
void store_secret(std::string_view credential_service, std::string_view secret);
void delete_secret(std::string_view credential_service);

}  // namespace zb::testing
