#pragma once
// The game_status command: the installed game against the latest release of
// its channel. The session lock is held only across the account-service call.
#include <expected>
#include <string_view>

#include "app/account/service_records.hpp"
#include "app/shared/api_error.hpp"
#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"
#include "common/result.hpp"

namespace zb::app {

// {"latest":{...},"installed":"1.0.0"|null,"state":"not_installed"|"update_available"|"up_to_date"}
Answer game_status(App& app);

// The latest release of `channel`, asked under the session lock (patch asks
// the same).
zb::Result<Release, ApiError> ask_latest_release(AppState& state, std::string_view channel);

}  // namespace zb::app
