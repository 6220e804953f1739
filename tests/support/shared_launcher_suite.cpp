/*
 * Keeps one launcher for a whole suite through static state: start_session fills session_ or, on
 * failure, start_error_, which SetUp then shows for each case. Cases poll the page with
 * page_shows, and end_session must come last to release both the launcher and its environment.
 */
#include "tests/support/shared_launcher_suite.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace zb::testing {

void SharedLauncherSuite::start_session(std::string_view ready, std::string_view what,
                                       std::chrono::milliseconds limit) {
  start_error_.clear();
  try {
    session_ = &LauncherSession::shared();
  } catch (const std::exception& e) {
    start_error_ = e.what();
    session_ = nullptr;
    return;
  }
  if (!page_shows(ready, limit)) {
    // The log is read before session_ is cleared, because the pointer is the only way to it here.
    start_error_ = std::string(what) + " never showed\n" + session_->log();
    session_ = nullptr;
  }
}

void SharedLauncherSuite::end_session() {
  LauncherSession::end_shared();
  session_ = nullptr;
  // Reset only after the launcher has ended, so the changed environment holds for its whole life.
  launcher_env_.reset();
}

bool SharedLauncherSuite::page_shows(std::string_view script, std::chrono::milliseconds limit,
                                    std::string_view args) {
  // The script runs at least once, even with a limit of zero, because the deadline is checked
  // after each try.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (session_->execute(script, args) == common::json::Value(true)) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SharedLauncherSuite::TearDown() {
  if (HasFailure() && session_ != nullptr) std::fprintf(stderr, "%s\n", session_->log().c_str());
}

}  // namespace zb::testing
