#pragma once
// A test suite over the launcher's commands and the fake account service
// (testing/account_service.py): the service runs for the whole suite; each
// case starts with the service reset, a temporary folder of its own and (by
// default) no remembered sign-in, and start_app() starts an App over that folder and the service, remembering
// sign-ins under the suite's credential service (again for a fresh start).
// The App goes before the folder at the end of each case.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "app/shared/app_state.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {

class AppServiceSuite : public ::testing::Test {
 protected:
  // Whether each case starts without a remembered sign-in; leaving it alone
  // needs no credential store.
  enum class Remembered { forgotten, untouched };

  // `credential_service` keeps this program's remembered sign-ins apart;
  // `folder_name` names the cases' temporary folders.
  AppServiceSuite(std::string credential_service, std::string folder_name,
                  Remembered remembered = Remembered::forgotten)
      : credential_service_(std::move(credential_service)),
        folder_name_(std::move(folder_name)),
        remembered_(remembered) {}

  static void SetUpTestSuite();
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override;
  void TearDown() override;

  void start_app();
  zb::app::AppState& state() { return *app_->app->state; }
  std::filesystem::path install_dir() { return (*state().settings.lock())->install_dir; }
  std::optional<zb::app::Auth> auth() { return state().session.lock()->auth; }
  // Whether a patch or an uninstall holds the update slot.
  bool slot_taken() { return (*state().patching.lock())->has_value(); }
  // The answer as one text (answer_text), or "<not a command>".
  std::string call(std::string_view name, std::string_view args = "{}");

  // Makes `version` the release the service offers on "live".
  static void offer_release(std::string_view version, const std::string& manifest_url);

  static inline std::optional<TestServer> service_;
  const std::string credential_service_;
  const std::string folder_name_;
  const Remembered remembered_;
  std::filesystem::path root_;
  std::optional<TestApp> app_;
};

}  // namespace zb::testing
