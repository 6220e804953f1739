#pragma once
// One running launcher: the shared state, the task runtime the commands run
// on, and the application as the commands see it (events, folder picker,
// exit). Made once by the start-up; never replaced.
#include <memory>

#include "app/shared/app_state.hpp"
#include "app/shared/bridge.hpp"
#include "common/task.hpp"

namespace zb::app {

struct App {
  App(std::unique_ptr<AppState> state, std::shared_ptr<AppHandle> handle)
      : state(std::move(state)), handle(std::move(handle)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::unique_ptr<AppState> state;
  std::shared_ptr<AppHandle> handle;
  common::Runtime runtime;  // last: its tasks end before the state goes
};

}  // namespace zb::app
