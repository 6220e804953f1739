#pragma once
// A test suite over the shared launcher of its program (see
// LauncherSession::shared): started for the suite with the environment this
// program has then (launcher_env_ changes it until the session ends), ready
// once a script in its page says so, and ended with the suite. Without a
// launcher every case fails at once with the start's own words; a case that
// fails prints the launcher's log.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/launcher_session.hpp"
#include "tests/support/scoped_env.hpp"

namespace zb::testing {

class SharedLauncherSuite : public ::testing::Test {
 protected:
  // Starts the shared launcher and waits until `ready` (a function body)
  // returns true; `what` names that state in the error when it never comes.
  static void start_session(std::string_view ready, std::string_view what,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
  static void end_session();

  // True once `script` (a function body) returns true within `limit`; a page
  // that is gone or loading again answers with an error meanwhile.
  static bool page_shows(std::string_view script, std::chrono::milliseconds limit = std::chrono::seconds(20),
                         std::string_view args = "[]");

  void SetUp() override { ASSERT_NE(session_, nullptr) << start_error_; }
  void TearDown() override;

  static inline LauncherSession* session_ = nullptr;
  static inline std::string start_error_;
  // What the launcher (and what it starts) finds in its environment.
  static inline std::optional<ScopedEnv> launcher_env_;
};

}  // namespace zb::testing
