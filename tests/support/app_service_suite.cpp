/*
 * Runs the launcher's commands against one fake account service shared by the whole suite. The
 * service starts once; before each case SetUp resets it, deletes the remembered sign-in unless the
 * suite leaves it alone, and makes a fresh folder. No App exists until the case calls start_app(),
 * which must come before call() and the accessors, since they use app_ without a check.
 */
#include "tests/support/app_service_suite.hpp"

#include <utility>

#include "common/json.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/paths.hpp"

namespace zb::testing {

void AppServiceSuite::SetUpTestSuite() {
  auto started = start_account_service();
  ASSERT_TRUE(started) << started.error();
  service_.emplace(std::move(*started));
}

void AppServiceSuite::SetUp() {
  ASSERT_TRUE(service_.has_value()) << "the account service did not start";
  reset_account_service(*service_);
  if (remembered_ == Remembered::forgotten) delete_secret(credential_service_);
  root_ = make_temp_dir(folder_name_.c_str());
}

void AppServiceSuite::TearDown() {
  app_.reset();
  std::filesystem::remove_all(root_);
}

void AppServiceSuite::start_app() {
  app_.reset();
  app_.emplace(root_, account_api_url(*service_), credential_service_);
}

std::string AppServiceSuite::call(std::string_view name, std::string_view args) {
  auto answer = app_->call(name, args);
  return answer ? answer_text(*answer) : "<not a command>";
}

void AppServiceSuite::offer_release(std::string_view version, const std::string& manifest_url) {
  namespace json = common::json;
  const json::Value release = json::Value::object({{"channel", "live"},
                                                   {"version", std::string(version)},
                                                   {"manifest_url", manifest_url},
                                                   {"published_at", "2024-05-01T10:00:00Z"}});
  const json::Value switches = json::Value::object({{"releases", json::Value::object({{"live", release}})}});
  // This replaces all of service.json, so switches the case set earlier are gone, and a second
  // offer takes the place of the first.
  set_service_switches(*service_, json::write_compact(switches));
}

}  // namespace zb::testing
